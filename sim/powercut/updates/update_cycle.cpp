/*
 * A cycle starts as a kind and cut mode from PlanCycles, gets its cut time from TCycleDrawer
 * through the window CutWindowMs picks, and ends in CycleVerdict, with the sender's text parsed in
 * between to find the resume block. RecipeFor is the one place that tells kinds apart; the other
 * functions ask it with counter 0, as the fields they read don't depend on the counter. Randomness
 * comes from a 64-bit state that NextRandom advances, so adding, dropping or reordering a draw
 * changes what a given seed yields from there on.
 */
#include "update_cycle.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "powercut/splitmix.h"
#include "wire/firmware_image.h"

namespace powercut {

namespace {

// The upper half of the campaigns' generator's next value.
uint32_t NextRandom(uint64_t* state) { return static_cast<uint32_t>(SplitMix(state) >> 32); }

// Fisher-Yates from the back: slot i - 1 is swapped with one of the slots 0 to i - 1, itself
// included. A list of n items takes n - 1 draws; an empty or single-item list takes none.
template <typename T>
void Shuffle(std::vector<T>* items, uint64_t* state) {
  for (size_t i = items->size(); i > 1; --i) {
    size_t j = NextRandom(state) % i;
    std::swap((*items)[i - 1], (*items)[j]);
  }
}

// Indexed by the enum's value, so the names must stand in TImageKind's order; the assertion below
// checks only how many there are.
constexpr const char* kKindNames[] = {
    "good",         "adaptive", "counter-next", "counter-far",    "bad-crc",
    "bad-crc-next", "signed",   "unsigned",     "other-key-next", "downgrade-last",
};
static_assert(sizeof(kKindNames) / sizeof(kKindNames[0]) == kImageKindCount, "one name a kind");

}  // namespace

const char* ImageKindName(TImageKind kind) { return kKindNames[static_cast<size_t>(kind)]; }

bool ParseImageKind(const std::string& name, TImageKind* kind) {
  for (TImageKind k : kImageKinds) {
    if (name == ImageKindName(k)) {
      *kind = k;
      return true;
    }
  }
  return false;
}

TImageRecipe RecipeFor(TImageKind kind, uint32_t currentCounter) {
  TImageRecipe r;
  r.outcome = "Success";
  switch (kind) {
    case TImageKind::kGood:
      break;
    case TImageKind::kAdaptive:
      r.adaptive = true;
      break;
    case TImageKind::kCounterNext:
      r.counter = currentCounter + 1;
      break;
    case TImageKind::kCounterFar:
      r.counter = 4000000000u;
      break;
    case TImageKind::kBadCrc:
    case TImageKind::kBadCrcNext:
      // Counter 0 means that none is passed to the build: with current counter 7, bad-crc gives 0
      // and bad-crc-next gives 8.
      r.counter = kind == TImageKind::kBadCrcNext ? currentCounter + 1 : 0;
      r.corrupt = true;
      r.outcome = "Bad firmware crc!";
      break;
    case TImageKind::kSigned:
      r.signDeviceKey = true;
      r.deviceHasKey = true;
      break;
    case TImageKind::kUnsigned:
      r.deviceHasKey = true;
      r.outcome = "Bad firmware signature!";
      break;
    case TImageKind::kOtherKeyNext:
      r.counter = currentCounter + 1;
      r.signOtherKey = true;
      r.deviceHasKey = true;
      r.outcome = "Bad firmware signature!";
      break;
    case TImageKind::kDowngradeLast:
      r.counter = wire::UnverifiedCounter(currentCounter);
      r.version = "1.03.0";
      r.signDeviceKey = true;
      r.deviceHasKey = true;
      // Block numbers start at 0, so this is the last one. A nonzero firstBlock is also how
      // FallbackBeforeFor, CutWindowMs and ResumeBlockFor recognise an update that sends its last
      // chunk alone.
      r.firstBlock = wire::kFallbackBlockCount - 1;
      r.outcome = "Firmware version is older than the current one!";
      break;
  }
  return r;
}

uint64_t CorruptOffset() { return 100ull * wire::kBlockSize + 7; }

const char* CutModeName(TCutMode mode) { return mode == TCutMode::kFinal ? "final" : "update"; }

std::vector<TPlannedCycle> PlanCycles(uint32_t seed, size_t count) {
  uint64_t state = seed;
  std::vector<TPlannedCycle> cycles;
  std::vector<TImageKind> round;
  for (size_t c = 0; c < count; ++c) {
    // The order is redrawn only when a round starts. If `count` is no multiple of the number of
    // kinds, the last round stops early, still without a repeated kind.
    if (c % kImageKindCount == 0) {
      round.assign(std::begin(kImageKinds), std::end(kImageKinds));
      Shuffle(&round, &state);
    }
    const TImageKind kind = round[c % kImageKindCount];
    // With ten kinds, cycles 0-9 cut in the final part, 10-19 anywhere, 20-29 in the final part
    // again.
    TCutMode mode = c / kImageKindCount % 2 == 0 ? TCutMode::kFinal : TCutMode::kUpdate;
    if (RecipeFor(kind, 0).adaptive) mode = TCutMode::kUpdate;
    cycles.push_back({kind, mode});
  }
  // Runs after the modes are set, so each kind keeps its mode while the two modes get mixed across
  // the campaign.
  Shuffle(&cycles, &state);
  return cycles;
}

const char* FallbackBeforeName(TFallbackBefore before) {
  static const char* const kNames[] = {"older", "newer", "image"};
  return kNames[static_cast<size_t>(before)];
}

TFallbackBefore FallbackBeforeFor(TImageKind kind, TFallbackBefore drawn) {
  return RecipeFor(kind, 0).firstBlock != 0 ? TFallbackBefore::kImage : drawn;
}

// An adaptive kind in final mode, or one with adaptiveMs 0, falls through to the general windows
// below.
uint32_t CutWindowMs(TImageKind kind, TCutMode mode, const TCalibration& calibration) {
  if (RecipeFor(kind, 0).adaptive && mode == TCutMode::kUpdate && calibration.adaptiveMs != 0)
    return calibration.adaptiveMs;
  const bool lastChunk = RecipeFor(kind, 0).firstBlock != 0;
  if (mode == TCutMode::kFinal)
    return lastChunk ? calibration.lastChunkFinalMs : calibration.finalMs;
  return lastChunk ? calibration.lastChunkFullMs : calibration.fullMs;
}

TCycleDrawer::TCycleDrawer(uint32_t seed) : state_(seed) {}

TCycleDraw TCycleDrawer::Next(uint32_t windowMs) {
  TCycleDraw d;
  d.before = NextRandom(&state_) % 2 == 0 ? TFallbackBefore::kOlder : TFallbackBefore::kNewer;
  // Widened to 64 bits before the multiplication, which could overflow 32 bits. A window of 800
  // gives a span of 1000, so cuts fall from 0 to 999 ms.
  uint64_t span = static_cast<uint64_t>(windowMs) * 5 / 4;
  // A span of 0 would be a division by zero. That case also skips the draw, which shifts the later
  // values of this drawer.
  d.cutMs = span == 0 ? 0 : static_cast<uint32_t>(NextRandom(&state_) % span);
  d.replaySeed = NextRandom(&state_);
  return d;
}

size_t ResumeBlock(const std::string& output) {
  // The last "N/M blocks" whose N follows a space or '(' (fwsend's progress lines).
  size_t last = 0;
  bool found = false;
  for (size_t at = output.find(" blocks"); at != std::string::npos;
       at = output.find(" blocks", at + 1)) {
    size_t slash = output.rfind('/', at);
    // A slash at index 0 has no count before it, and `slash - 1` below would wrap around.
    if (slash == std::string::npos || slash == 0) continue;
    size_t totalStart = slash + 1;
    if (totalStart == at || output.find_first_not_of("0123456789", totalStart) != at) {
      continue;
    }
    // Steps back over the digits before the slash to the character in front of them. In "fwsend:
    // 57/227 blocks" that is the space, and strtoul then reads 57 and stops at the slash.
    size_t start = output.find_last_not_of("0123456789", slash - 1);
    if (start == slash - 1 || start == std::string::npos) continue;
    if (output[start] != ' ' && output[start] != '(') continue;
    last = std::strtoul(output.c_str() + start + 1, nullptr, 10);
    found = true;
  }
  // Counts 0 and 1 both give block 0; the test for zero keeps the subtraction from wrapping.
  return found && last > 0 ? last - 1 : 0;
}

size_t ResumeBlockFor(TImageKind kind, const std::string& output) {
  if (RecipeFor(kind, 0).adaptive) return 0;
  const size_t first = RecipeFor(kind, 0).firstBlock;
  const size_t resume = ResumeBlock(output);
  return resume > first ? resume : first;
}

TReported ReportedBeforeCut(const std::string& console) {
  // "SENDER: Success" at a line's end or before a colon ("fwsend: Success: 227 blocks...").
  const std::string success = ": Success";
  for (size_t at = console.find(success); at != std::string::npos;
       at = console.find(success, at + 1)) {
    const size_t end = at + success.size();
    // Text that ends right after the word counts as a finished line.
    const char next = end < console.size() ? console[end] : '\n';
    if (next == ':' || next == '\r' || next == '\n') {
      return TReported::kSuccess;
    }
  }
  // Looked for only after the whole console showed no success, so a success wins over a refusal
  // wherever the two stand.
  if (console.find("the Updater reported \"") != std::string::npos) return TReported::kRefused;
  return TReported::kNone;
}

const char* ReportedName(TReported reported) {
  switch (reported) {
    case TReported::kSuccess:
      return "success";
    case TReported::kRefused:
      return "refused";
    case TReported::kNone:
      break;
  }
  return "none";
}

std::string CycleVerdict(TImageKind kind, const TCycleResults& results) {
  const std::string outcome = RecipeFor(kind, 0).outcome;
  const std::string from = std::to_string(results.fromBlock);
  if (outcome == "Success") {
    if (results.resumeStatus != 0) {
      // For a good image the exit status alone decides; the output is not consulted.
      return "violated: the update from block " + from + " did not end in Success";
    }
  } else if (results.resumeStatus != 1 ||
             results.resumeOutput.find("the Updater reported \"" + outcome + "\"") ==
                 std::string::npos) {
    return "violated: the update from block " + from + " did not end in \"" + outcome +
           "\" (status " + std::to_string(results.resumeStatus) + ")";
  }
  if (!results.oracleAfterCut) return "violated after the cut";
  if (!results.oracleAfterResume) return "violated after the resumed update";
  return "survived";
}

}  // namespace powercut
