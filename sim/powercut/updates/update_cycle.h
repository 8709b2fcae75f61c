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

// The kinds of image a cycle sends, in the order of the campaign's summary. The last four go
// to a device with a firmware key.
enum class TImageKind {
  kGood,  // a good image (counter 0)
  // A good image made from the earlier image in the fallback with a few of its pieces
  // changed, sent by fwsend from its file without --from-block: the blocks the fallback
  // already holds are skipped, and after a cut the same command carries the update on.
  kAdaptive,
  kCounterNext,   // a good image built with the counter the Updater stamps (current + 1)
  kCounterFar,    // a good image built with counter 4000000000
  kBadCrc,        // a payload byte changed after the build: the CRC-64 fails
  kBadCrcNext,    // the same, with counter current + 1
  kSigned,        // a good image signed with the device's key
  kUnsigned,      // a good image, not signed
  kOtherKeyNext,  // signed with another key, with counter current + 1
  // An older image (1.03.0, counter current - 1) signed with the device's key, which the
  // fallback already holds, as the firmware before the current one leaves it: only its last
  // block is sent, with the last flag (a downgrade's last chunk). The device allows no
  // downgrade.
  kDowngradeLast,
};
constexpr TImageKind kImageKinds[] = {
    TImageKind::kGood,          TImageKind::kAdaptive, TImageKind::kCounterNext,
    TImageKind::kCounterFar,    TImageKind::kBadCrc,   TImageKind::kBadCrcNext,
    TImageKind::kSigned,        TImageKind::kUnsigned, TImageKind::kOtherKeyNext,
    TImageKind::kDowngradeLast,
};
constexpr size_t kImageKindCount = sizeof(kImageKinds) / sizeof(kImageKinds[0]);

// The kind's name on the command line and in the summary ("good", "bad-crc-next"...).
const char* ImageKindName(TImageKind kind);
// Sets *kind to the kind named `name`; false for an unknown name (*kind unchanged).
bool ParseImageKind(const std::string& name, TImageKind* kind);

// How fwimage builds the image of a kind.
struct TImageRecipe {
  uint32_t counter = 0;            // --counter; 0: none (fwimage's default, 0)
  const char* version = "1.05.0";  // --version (the current header is 1.04.0)
  bool signDeviceKey = false;
  bool signOtherKey = false;
  bool corrupt = false;  // change one payload byte after the build (CorruptOffset)
  bool deviceHasKey = false;
  // The first block sent: 0 for the whole image; the last block when the fallback already
  // holds the image and only the last chunk is sent.
  uint32_t firstBlock = 0;
  // Made from the fallback's earlier image and sent as the same command after a cut (the
  // update starts from block 0 again; fwsend skips what is already there).
  bool adaptive = false;
  const char* outcome = "";  // how the Updater ends the update: "Success" or its error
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
// and every other one after it, anywhere in the update in the others; an adaptive update's cut
// falls anywhere in every round, as its last block may be one it skips. Then the cycles are
// shuffled. The same seed gives the same plan.
std::vector<TPlannedCycle> PlanCycles(uint32_t seed, size_t count);

// What the fallback holds before a cycle: the firmware before the current one ("older"), a
// finished update not yet booted, marked newer than the current header ("newer"), or the image
// that the cycle sends its last block of ("image").
enum class TFallbackBefore { kOlder, kNewer, kImage };
const char* FallbackBeforeName(TFallbackBefore before);

// What the fallback holds before a cycle of `kind`: the image itself when only its last block
// is sent, else `drawn`.
TFallbackBefore FallbackBeforeFor(TImageKind kind, TFallbackBefore drawn);

// How long an update took without a cut, measured on the machine: of the signed image in all
// and from the write of its last block on, and the same for a last chunk sent alone.
struct TCalibration {
  uint32_t fullMs = 0, finalMs = 0;
  uint32_t lastChunkFullMs = 0, lastChunkFinalMs = 0;
  uint32_t adaptiveMs = 0;  // an adaptive update in all (0: not measured, fullMs is used)
};

// The window that a cycle's cut is drawn from (TCycleDrawer::Next): the time that the part of
// the update it falls into took without a cut, for the way `kind` is sent.
uint32_t CutWindowMs(TImageKind kind, TCutMode mode, const TCalibration& calibration);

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

// The block a cycle of `kind` resumes from: ResumeBlock, and never before the kind's first
// block; 0 for an adaptive update, which runs the same command again.
size_t ResumeBlockFor(TImageKind kind, const std::string& output);

// What the device had reported before the cut, from its console: "SENDER: Success", or
// the Updater's error as the senders print it ('the Updater reported "...'), or nothing.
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
