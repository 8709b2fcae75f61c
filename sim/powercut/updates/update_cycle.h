#pragma once

// The rules of the update campaign's cycles (scripts/powercut updates drives them through
// fwupdate-cycle): which image each cycle sends and where its cut falls, drawn from the seed;
// where the update resumes after the reboot; and the cycle's verdict from the oracle's and the
// resumed update's results. Plain functions of their arguments, no I/O.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace powercut {

// The kinds of image a cycle sends, in the order of the campaign's summary. The last three go
// to a device with a firmware key.
enum class TImageKind {
  kGood,          // a good image (counter 0)
  kCounterNext,   // a good image built with the counter the Updater stamps (current + 1)
  kCounterFar,    // a good image built with counter 4000000000
  kBadCrc,        // a payload byte changed after the build: the CRC-64 fails
  kBadCrcNext,    // the same, with counter current + 1
  kSigned,        // a good image signed with the device's key
  kUnsigned,      // a good image, not signed
  kOtherKeyNext,  // signed with another key, with counter current + 1
};
constexpr TImageKind kImageKinds[] = {
    TImageKind::kGood,     TImageKind::kCounterNext,  TImageKind::kCounterFar,
    TImageKind::kBadCrc,   TImageKind::kBadCrcNext,   TImageKind::kSigned,
    TImageKind::kUnsigned, TImageKind::kOtherKeyNext,
};
constexpr size_t kImageKindCount = sizeof(kImageKinds) / sizeof(kImageKinds[0]);

// The kind's name on the command line and in the summary ("good", "bad-crc-next"...).
const char* ImageKindName(TImageKind kind);
// Sets *kind to the kind named `name`; false for an unknown name (*kind unchanged).
bool ParseImageKind(const std::string& name, TImageKind* kind);

// How fwimage builds the image of a kind.
struct TImageRecipe {
  uint32_t counter = 0;  // --counter; 0: none (fwimage's default, 0)
  bool signDeviceKey = false;
  bool signOtherKey = false;
  bool corrupt = false;  // change one payload byte after the build (CorruptOffset)
  bool deviceHasKey = false;
  const char* outcome = "";  // how the Updater ends a whole update: "Success" or its error
};

// The recipe of `kind` for a device whose current header carries `currentCounter`.
TImageRecipe RecipeFor(TImageKind kind, uint32_t currentCounter);

// The byte a corrupt image has changed: inside the payload, in block 100.
uint64_t CorruptOffset();

// Where a cycle's cut falls: after the Updater wrote the last block (while it stamps and
// checks the image), or anywhere in the update.
enum class TCutMode { kFinal, kUpdate };
const char* CutModeName(TCutMode mode);

struct TPlannedCycle {
  TImageKind kind;
  TCutMode mode;
};

// The campaign's `count` cycles from `seed`: each round of kImageKindCount cycles sends every
// kind once, in an order of its own; the cut falls after the last block in the first round
// and every other one after it, anywhere in the update in the others. Then the cycles are
// shuffled. The same seed gives the same plan.
std::vector<TPlannedCycle> PlanCycles(uint32_t seed, size_t count);

// What the fallback holds before a cycle: the firmware before the current one ("older"), or
// a finished update not yet booted, marked newer than the current header ("newer").
enum class TFallbackBefore { kOlder, kNewer };
const char* FallbackBeforeName(TFallbackBefore before);

struct TCycleDraw {
  TFallbackBefore before;
  uint32_t cutMs;       // the cut, this many ms after the start (or the last block)
  uint32_t replaySeed;  // the random disk model's seed
};

// One machine's draws, cycle after cycle, from its seed.
class TCycleDrawer {
 public:
  explicit TCycleDrawer(uint32_t seed);
  // The next cycle's draw. `windowMs`: how long the whole update (or its part from the last
  // block on) took without a cut; the cut falls in [0, 1.25 windowMs), so that some cuts come
  // after the update ended.
  TCycleDraw Next(uint32_t windowMs);

 private:
  uint64_t state_;
};

// The block the update resumes from after the reboot, from fwsend's output before the cut:
// its last progress line ("N/M blocks") less one, as the Updater answers a chunk once it has
// handed the block to its writer, before the write, so the last block answered may be lost in
// a cut. 0 when there is no progress line.
size_t ResumeBlock(const std::string& output);

// What the device had reported before the cut, from its console: "fwsend: Success", or the
// Updater's error as fwsend prints it ('the Updater reported "...'), or nothing.
enum class TReported { kNone, kSuccess, kRefused };
TReported ReportedBeforeCut(const std::string& console);
const char* ReportedName(TReported reported);

// The results of one cycle.
struct TCycleResults {
  bool oracleAfterCut = false;     // the oracle found the fallback sound after the cut
  int resumeStatus = 0;            // fwsend's exit status in the resumed update
  std::string resumeOutput;        // its output
  bool oracleAfterResume = false;  // the oracle found the fallback sound after it
  size_t fromBlock = 0;            // where it resumed
};

// The cycle's verdict on `kind`: "survived", or "violated..." with why. A good image must end
// in "Success" (status 0), a bad one in the Updater's error (status 1, its reason in the
// output); a failed resume is reported first, then a fallback that was unsound after the cut,
// then one unsound after the resumed update.
std::string CycleVerdict(TImageKind kind, const TCycleResults& results);

}  // namespace powercut
