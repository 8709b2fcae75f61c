/*
 * Pins down the cycle rules with literal inputs and expected values, so no device, disk or sender
 * is needed. Tables hold the cases for recipes, progress lines, console reports and verdicts,
 * while loops over kImageKinds make a newly added kind face the general expectations as well. The
 * seeded tests use fixed seeds and therefore give the same result on every run; a change in the
 * number or order of draws can still alter the plans and cuts they see.
 */
#include "update_cycle.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace powercut;

TEST(UpdateCycle, KindNamesRoundTrip) {
  std::set<std::string> names;
  for (TImageKind kind : kImageKinds) {
    // Starts as kGood, so for that kind only the returned true proves the parse; for the others
    // the value has to change.
    TImageKind parsed = TImageKind::kGood;
    ASSERT_TRUE(ParseImageKind(ImageKindName(kind), &parsed)) << ImageKindName(kind);
    EXPECT_EQ(parsed, kind);
    names.insert(ImageKindName(kind));
  }
  // Two kinds sharing a name would collapse into one entry of the set.
  EXPECT_EQ(names.size(), kImageKindCount);
  TImageKind kind = TImageKind::kSigned;
  // This text extends "bad-crc" and is a prefix of "bad-crc-next", so it fails only if names are
  // compared whole. `kind` starts as kSigned to show that a failed parse leaves it alone.
  EXPECT_FALSE(ParseImageKind("bad-crc-", &kind));
  EXPECT_FALSE(ParseImageKind("", &kind));
  EXPECT_EQ(kind, TImageKind::kSigned);
}

TEST(UpdateCycle, RecipeOfEachKind) {
  struct Case {
    TImageKind kind;
    uint32_t counter;
    // A std::string, so that EXPECT_EQ against the recipe's C string compares the text and not the
    // pointers; `outcome` is one for the same reason.
    std::string version;
    const char* sign;
    bool corrupt, key;
    uint32_t firstBlock;
    std::string outcome;
  };
  // The expected counters belong to a current counter of 7: 8 is the next one, 6 the one before.
  // Block 226 is the last of 227.
  const Case cases[] = {
      {TImageKind::kGood, 0, "1.05.0", "none", false, false, 0, "Success"},
      // Made from the fallback's earlier image: a good image otherwise.
      {TImageKind::kAdaptive, 0, "1.05.0", "none", false, false, 0, "Success"},
      {TImageKind::kCounterNext, 8, "1.05.0", "none", false, false, 0, "Success"},
      {TImageKind::kCounterFar, 4000000000u, "1.05.0", "none", false, false, 0, "Success"},
      {TImageKind::kBadCrc, 0, "1.05.0", "none", true, false, 0, "Bad firmware crc!"},
      {TImageKind::kBadCrcNext, 8, "1.05.0", "none", true, false, 0, "Bad firmware crc!"},
      {TImageKind::kSigned, 0, "1.05.0", "device", false, true, 0, "Success"},
      {TImageKind::kUnsigned, 0, "1.05.0", "none", false, true, 0, "Bad firmware signature!"},
      {TImageKind::kOtherKeyNext, 8, "1.05.0", "other", false, true, 0, "Bad firmware signature!"},
      // The fallback holds it before (counter current - 1, as left unverified); its last block
      // alone is sent.
      {TImageKind::kDowngradeLast, 6, "1.03.0", "device", false, true, 226,
       "Firmware version is older than the current one!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ImageKindName(c.kind));
    TImageRecipe r = RecipeFor(c.kind, 7);
    EXPECT_EQ(r.counter, c.counter);
    EXPECT_EQ(r.version, c.version);
    EXPECT_EQ(r.firstBlock, c.firstBlock);
    // Folds the two signing flags into one word to match the table's single column.
    EXPECT_STREQ(r.signDeviceKey ? "device" : r.signOtherKey ? "other" : "none", c.sign);
    EXPECT_EQ(r.corrupt, c.corrupt);
    EXPECT_EQ(r.deviceHasKey, c.key);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.adaptive, c.kind == TImageKind::kAdaptive);
  }
  // The byte lies in the payload, past block 0's header.
  EXPECT_GT(CorruptOffset(), 65536u);
}

// Per kind and cut mode, how many cycles a plan has.
std::map<std::pair<TImageKind, TCutMode>, int> Count(const std::vector<TPlannedCycle>& plan) {
  std::map<std::pair<TImageKind, TCutMode>, int> n;
  // The map creates a missing pair with count 0, so a pair the plan never made also reads as 0 in
  // the expectations.
  for (const TPlannedCycle& c : plan) ++n[{c.kind, c.mode}];
  return n;
}

TEST(UpdateCycle, PlanTakesEveryKindOncePerRoundAndAlternatesTheCut) {
  // Three rounds: the first and the third cut after the last block, the second anywhere; an
  // adaptive update anywhere in all three (its last block may be one it skips).
  auto n = Count(PlanCycles(42, 3 * kImageKindCount));
  for (TImageKind kind : kImageKinds) {
    const bool adaptive = kind == TImageKind::kAdaptive;
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ((n[{kind, TCutMode::kFinal}]), adaptive ? 0 : 2) << ImageKindName(kind);
    EXPECT_EQ((n[{kind, TCutMode::kUpdate}]), adaptive ? 3 : 1) << ImageKindName(kind);
  }
  // A part of a round: distinct kinds, cut after the last block but the adaptive one.
  auto part = PlanCycles(42, 5);
  ASSERT_EQ(part.size(), 5u);
  std::set<TImageKind> kinds;
  for (const TPlannedCycle& c : part) {
    kinds.insert(c.kind);
    EXPECT_EQ(c.mode, c.kind == TImageKind::kAdaptive ? TCutMode::kUpdate : TCutMode::kFinal);
  }
  EXPECT_EQ(kinds.size(), 5u);
  EXPECT_TRUE(PlanCycles(42, 0).empty());
}

TEST(UpdateCycle, PlanAndDrawsFollowTheSeed) {
  // TPlannedCycle has no equality operator, so the plans are compared field by field and in order.
  auto same = [](const std::vector<TPlannedCycle>& a, const std::vector<TPlannedCycle>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i].kind != b[i].kind || a[i].mode != b[i].mode) return false;
    }
    return true;
  };
  EXPECT_TRUE(same(PlanCycles(7, 20), PlanCycles(7, 20)));
  // Guards against a plan that ignores its seed.
  EXPECT_FALSE(same(PlanCycles(7, 20), PlanCycles(8, 20)));

  // Two drawers with the same seed must not influence each other: their calls are interleaved
  // here, and shared state would make the draws diverge.
  TCycleDrawer a(5), b(5);
  for (int i = 0; i < 10; ++i) {
    TCycleDraw x = a.Next(1000), y = b.Next(1000);
    EXPECT_EQ(x.before, y.before);
    EXPECT_EQ(x.cutMs, y.cutMs);
    EXPECT_EQ(x.replaySeed, y.replaySeed);
  }
}

TEST(UpdateCycle, CutFallsWithinAQuarterPastTheWindow) {
  TCycleDrawer drawer(1);
  uint32_t latest = 0;
  std::set<TFallbackBefore> befores;
  for (int i = 0; i < 2000; ++i) {
    TCycleDraw d = drawer.Next(800);
    // 800 * 5 / 4 is 1000, and the remainder of a division by 1000 is at most 999.
    EXPECT_LT(d.cutMs, 1000u);
    latest = std::max(latest, d.cutMs);
    befores.insert(d.before);
  }
  EXPECT_GT(latest, 800u);  // some cuts come after the update ended
  // Next draws only kOlder and kNewer; kImage comes from FallbackBeforeFor alone, so two values
  // are all there can be.
  EXPECT_EQ(befores.size(), 2u);
  // A zero window has to give a cut at 0 rather than a division by zero.
  EXPECT_EQ(drawer.Next(0).cutMs, 0u);
}

TEST(UpdateCycle, ALastChunkAloneGoesOverItsOwnImageWithItsOwnWindow) {
  // The five times all differ, so a window taken from the wrong field shows up as a wrong number.
  TCalibration cal;
  cal.fullMs = 30000;
  cal.finalMs = 3000;
  cal.lastChunkFullMs = 4000;
  cal.lastChunkFinalMs = 2900;
  cal.adaptiveMs = 9000;
  for (TImageKind kind : kImageKinds) {
    SCOPED_TRACE(ImageKindName(kind));
    const bool last = kind == TImageKind::kDowngradeLast;
    const bool adaptive = kind == TImageKind::kAdaptive;
    // kNewer is passed as the drawn state because it differs from kImage, which tells an override
    // from a value passed through.
    EXPECT_EQ(FallbackBeforeFor(kind, TFallbackBefore::kNewer),
              last ? TFallbackBefore::kImage : TFallbackBefore::kNewer);
    EXPECT_EQ(CutWindowMs(kind, TCutMode::kUpdate, cal), last ? 4000u : adaptive ? 9000u : 30000u);
    // The adaptive kind is expected to get the general 3000 here: its own time applies only to
    // kUpdate. PlanCycles never pairs it with kFinal, but the function still has an answer.
    EXPECT_EQ(CutWindowMs(kind, TCutMode::kFinal, cal), last ? 2900u : 3000u);
  }
  EXPECT_STREQ(FallbackBeforeName(TFallbackBefore::kImage), "image");
  // It resumes from its last block, whatever the console says.
  EXPECT_EQ(ResumeBlockFor(TImageKind::kDowngradeLast, ""), 226u);
  // The progress line alone would give 12 - 1 = 11, which the kind's first block, 226, overrides.
  // The signed image below starts at block 0 and so keeps the 11.
  EXPECT_EQ(ResumeBlockFor(TImageKind::kDowngradeLast, "fwsend: 12/227 blocks\n"), 226u);
  EXPECT_EQ(ResumeBlockFor(TImageKind::kSigned, "fwsend: 12/227 blocks\n"), 11u);
  // An adaptive update runs the same command again, from block 0; unmeasured, its window is a
  // full update's.
  EXPECT_EQ(ResumeBlockFor(TImageKind::kAdaptive, "fwsend: 12/227 blocks\n"), 0u);
  cal.adaptiveMs = 0;
  EXPECT_EQ(CutWindowMs(TImageKind::kAdaptive, TCutMode::kUpdate, cal), 30000u);
}

TEST(UpdateCycle, ResumeBlockFromTheLastProgressLine) {
  // Each count is expected back less one, with 0 and 1 both giving 0. When one line holds two
  // counts the later one wins: 227 gives 226. In the last two cases the malformed text comes after
  // a valid 30, so the answer 29 shows that it was skipped and didn't reset the result.
  const std::pair<const char*, size_t> cases[] = {
      {"", 0},
      {"fwsend: connected\n", 0},
      {"fwsend: (0/227 blocks)\n", 0},
      {"fwsend: (1/227 blocks)\n", 0},
      {"fwsend: 12/227 blocks\nfwsend: 57/227 blocks, 3 MB/s\n", 56},
      {"fwsend: sent (226/227 blocks) 227/227 blocks\n", 226},
      // Not a progress line: no space or '(' before the count, no total, no "blocks".
      {"fwsend: 30/227 blocks\nx99/227 blocks\n", 29},
      {"fwsend: 30/227 blocks\n 99/ blocks\n 98/227 block\n", 29},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResumeBlock(c.first), c.second) << c.first;
  }
}

TEST(UpdateCycle, ReportedBeforeTheCut) {
  // The third case has no line ending, as when the console stops right after the word. In the last
  // one, "Successor" goes on with a letter and the bare "Success" lacks the colon and space before
  // it, so neither counts.
  const std::pair<const char*, TReported> cases[] = {
      {"fwsend: 227/227 blocks\nfwsend: Success\n", TReported::kSuccess},
      {"fwsend: Success: 227 blocks sent, written and verified in 31.0 s\r\n", TReported::kSuccess},
      {"fwupdate-lastchunk: Success", TReported::kSuccess},
      {"fwsend: the Updater reported \"Bad firmware crc!\"\n", TReported::kRefused},
      {"fwupdate-lastchunk: the Updater reported \"Firmware version is older than the current "
       "one!\"\r\n",
       TReported::kRefused},
      {"fwsend: 3/227 blocks\n", TReported::kNone},
      // Not a sender's outcome line.
      {"fwsend: Successor\nSuccess\n", TReported::kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(ReportedBeforeCut(c.first), c.second) << c.first;
  EXPECT_STREQ(ReportedName(TReported::kNone), "none");
}

TEST(UpdateCycle, Verdicts) {
  const std::string refusedCrc = "fwsend: the Updater reported \"Bad firmware crc!\"\n";
  struct Case {
    TImageKind kind;
    bool afterCut;
    int status;
    std::string output;
    bool afterResume;
    std::string verdict;
  };
  // The violated cases separate the conditions: a right reason with status 0, status 1 with the
  // wrong reason, and an unsound fallback after a resume that ended as expected. Where the oracle
  // failed both times, the check after the cut is the one named.
  const Case cases[] = {
      {TImageKind::kGood, true, 0, "", true, "survived"},
      {TImageKind::kBadCrc, true, 1, refusedCrc, true, "survived"},
      // A failed resume comes first, whatever the oracle said after the cut.
      {TImageKind::kSigned, false, 1, "", true,
       "violated: the update from block 41 did not end in Success"},
      {TImageKind::kBadCrcNext, true, 0, refusedCrc, true,
       "violated: the update from block 41 did not end in \"Bad firmware crc!\" (status 0)"},
      {TImageKind::kUnsigned, true, 1, refusedCrc, true,
       "violated: the update from block 41 did not end in \"Bad firmware signature!\" "
       "(status 1)"},
      {TImageKind::kCounterFar, false, 0, "", false, "violated after the cut"},
      {TImageKind::kOtherKeyNext, true, 1,
       "fwsend: the Updater reported \"Bad firmware signature!\"\n", false,
       "violated after the resumed update"},
      {TImageKind::kDowngradeLast, true, 1,
       "fwupdate-lastchunk: the Updater reported \"Firmware version is older than the current "
       "one!\"\n",
       true, "survived"},
      {TImageKind::kDowngradeLast, false, 0, "fwupdate-lastchunk: Success\n", false,
       "violated: the update from block 41 did not end in \"Firmware version is older than the "
       "current one!\" (status 0)"},
  };
  for (const Case& c : cases) {
    TCycleResults r;
    r.oracleAfterCut = c.afterCut;
    r.resumeStatus = c.status;
    r.resumeOutput = c.output;
    r.oracleAfterResume = c.afterResume;
    // Serves only to show up in the message; the verdict itself doesn't depend on it.
    r.fromBlock = 41;
    EXPECT_EQ(CycleVerdict(c.kind, r), c.verdict) << ImageKindName(c.kind);
  }
}

}  // namespace
