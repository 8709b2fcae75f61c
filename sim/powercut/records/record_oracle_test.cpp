#include "record_oracle.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace powercut;

constexpr uint64_t kSeed = 12345;

// "NAME VERSION SIZE CRC" of a step, as the device prints it; `as` replaces the name.
std::string Fields(const TOracleState& s, uint64_t step, const std::string& as = "") {
  TPlannedRecord r = PlanStep(s.seed, step, s.names);
  char text[96];
  std::snprintf(text, sizeof text, "%s %u %d %08" PRIx32, (as.empty() ? r.name : as).c_str(),
                r.version, r.size, r.crc);
  return text;
}
std::string Loaded(const TOracleState& s, uint64_t step) {
  return "kpc loaded " + Fields(s, step) + "\n";
}
std::string Storing(const TOracleState& s, uint64_t step) {
  return "kpc storing " + std::to_string(step) + " " + Fields(s, step) + "\n";
}
std::string Stored(const TOracleState& s, uint64_t step) {
  return "kpc stored " + std::to_string(step) + " " + Fields(s, step) + "\n";
}

// The first step after `from` that stores record `name`.
uint64_t StepOf(const TOracleState& s, const std::string& name, uint64_t from) {
  for (uint64_t step = from;; ++step) {
    if (PlanStep(s.seed, step, s.names).name == name) return step;
  }
}

TEST(RecordPlan, CoversEverySizeBothVersionsAndIsRepeatable) {
  bool sizes[5] = {}, versions[3] = {}, same = false, changed = false;
  unsigned last = 0;
  for (uint64_t step = 0; step < 200; ++step) {
    TPlannedRecord r = PlanStep(kSeed, step, 1);
    for (int i = 0; i < 5; ++i) sizes[i] |= r.size == kRecordSizes[i];
    versions[r.version] = true;
    if (step > 0) (r.version == last ? same : changed) = true;
    last = r.version;
    EXPECT_EQ(r.crc, PlanStep(kSeed, step, 1).crc);
  }
  for (bool seen : sizes) EXPECT_TRUE(seen);
  EXPECT_TRUE(versions[1] && versions[2] && same && changed);
  EXPECT_NE(PlanStep(kSeed, 3, 1).dataSeed, PlanStep(kSeed + 1, 3, 1).dataSeed);
}

// A campaign over one name: cycle 1 acknowledges steps 0 and 1 and is cut while storing 2.
class OracleTest : public ::testing::Test {
 protected:
  TOracleState state = NewState(kSeed, 1);
  void SetUp() override {
    EXPECT_EQ(GuestArguments(state, true), "load pc0:1,2 store 12345 0 1");
    TCycleResult first =
        CheckCycle(&state, "kpc none pc0\nkpc loads-done\n" + Storing(state, 0) + Stored(state, 0) +
                               Storing(state, 1) + Stored(state, 1) + Storing(state, 2));
    ASSERT_TRUE(first.findings.empty());
    ASSERT_EQ(first.stores, 2u);
    ASSERT_EQ(state.acked["pc0"], 1);
    ASSERT_EQ(state.inflight, 2);
    ASSERT_EQ(state.next, 3u);
  }
};

TEST_F(OracleTest, EachLoadResultAfterACut) {
  TPlannedRecord acked = PlanStep(kSeed, 1, 1);
  struct Case {
    const char* name;
    std::string output;
    bool violated;
    int64_t ackedAfter;
  } cases[] = {
      {"the record being stored", Loaded(state, 2), false, 2},
      {"the acknowledged record", Loaded(state, 1), false, 1},
      {"an older record", Loaded(state, 0), true, 1},
      {"no record at all", "kpc none pc0\n", true, 1},
      {"a record never stored", Loaded(state, 7), true, 1},
      {"the acknowledged record, torn",
       "kpc loaded pc0 " + std::to_string(acked.version) + " " + std::to_string(acked.size) +
           " 00000000\n",
       true, 1},
  };
  for (const Case& c : cases) {
    TOracleState s = state;
    // The loads try the version of the record being stored first.
    unsigned v = PlanStep(kSeed, 2, 1).version;
    EXPECT_EQ(GuestArguments(s, true),
              "load pc0:" + std::to_string(v) + "," + std::to_string(3 - v) + " store 12345 3 1");
    TCycleResult r = CheckCycle(&s, "console noise\n" + c.output + "kpc loads-done\n");
    EXPECT_FALSE(r.harnessError) << c.name;
    EXPECT_EQ(!r.findings.empty(), c.violated) << c.name;
    EXPECT_EQ(s.acked["pc0"], c.ackedAfter) << c.name;
    EXPECT_EQ(s.violated, c.violated ? 1u : 0u) << c.name;
    EXPECT_EQ(s.cycles, 2u) << c.name;
  }
}

TEST_F(OracleTest, ARecordOnceLoadedIsNeverOutdatedByALaterLoad) {
  // Cycle 2 loads the record that was being stored, then the power goes before any store.
  ASSERT_TRUE(CheckCycle(&state, Loaded(state, 2) + "kpc loads-done\n").findings.empty());
  EXPECT_EQ(state.acked["pc0"], 2);
  // Cycle 3 may no longer return step 1, which was acknowledged before it.
  TOracleState later = state;
  EXPECT_FALSE(CheckCycle(&later, Loaded(later, 1) + "kpc loads-done\n").findings.empty());
  EXPECT_TRUE(CheckCycle(&state, Loaded(state, 2) + "kpc loads-done\n").findings.empty());
}

TEST_F(OracleTest, ACutDuringTheLoadsLeavesTheStepInFlight) {
  TCycleResult r = CheckCycle(&state, "kpc load");  // cut before the first line was out
  EXPECT_TRUE(r.findings.empty());
  EXPECT_EQ(state.inflight, 2);
  EXPECT_EQ(state.next, 3u);
  EXPECT_TRUE(CheckCycle(&state, Loaded(state, 2) + "kpc loads-done\n").findings.empty());
}

TEST_F(OracleTest, ALineCutShortCountsAsNotPrinted) {
  // The acknowledgement of step 3 was being printed when the power went: step 3 stays the one
  // in flight, and step 2 (loaded) the acknowledged record.
  std::string stored = Stored(state, 3);
  TCycleResult r = CheckCycle(&state, Loaded(state, 2) + "kpc loads-done\n" + Storing(state, 3) +
                                          stored.substr(0, stored.size() - 1));
  EXPECT_FALSE(r.harnessError);
  EXPECT_TRUE(r.findings.empty());
  EXPECT_EQ(state.acked["pc0"], 2);
  EXPECT_EQ(state.inflight, 3);
  // Cut inside a word of the "storing" line: nothing to check, step 3 may still have begun.
  TOracleState s = NewState(kSeed, 1);
  EXPECT_FALSE(CheckCycle(&s, "kpc none pc0\nkpc loads-done\nkpc storing 0 pc").harnessError);
  EXPECT_EQ(s.inflight, 0);
}

TEST_F(OracleTest, OtherNamesMustKeepTheirRecordExactly) {
  TOracleState s = NewState(kSeed, 2);
  const uint64_t a = StepOf(s, "pc0", 0), b = StepOf(s, "pc1", 0);
  const uint64_t last = std::max(a, b);
  std::string output = "kpc none pc0\nkpc none pc1\nkpc loads-done\n";
  for (uint64_t step = 0; step <= last; ++step) output += Storing(s, step) + Stored(s, step);
  ASSERT_TRUE(CheckCycle(&s, output).findings.empty());
  const std::string inflightName = PlanStep(kSeed, last + 1, 2).name;
  const std::string otherName = inflightName == "pc0" ? "pc1" : "pc0";
  // The other name must return its own acknowledged record, not the one being stored.
  const std::string mixedUp = "kpc loaded " + Fields(s, last + 1, otherName) + "\n";
  const std::string own = Loaded(s, static_cast<uint64_t>(s.acked[otherName]));
  TOracleState copy = s;
  EXPECT_TRUE(CheckCycle(&copy, own + Loaded(s, last + 1) + "kpc loads-done\n").findings.empty());
  EXPECT_FALSE(CheckCycle(&s, mixedUp + Loaded(s, last + 1) + "kpc loads-done\n").findings.empty());
}

TEST_F(OracleTest, OutputOffThePlanIsAHarnessError) {
  for (const std::string& output : std::vector<std::string>{
           Storing(state, 4), Stored(state, 3).replace(11, 1, "9"), std::string("kpc none pc7\n"),
           "kpc loaded pc0 1 10\n", "kpc failed 3 " + Fields(state, 3) + "\n"}) {
    TOracleState s = state;
    TCycleResult r = CheckCycle(&s, Loaded(s, 2) + "kpc loads-done\n" + output);
    EXPECT_TRUE(r.harnessError) << output;
  }
}

TEST_F(OracleTest, StateSurvivesItsFile) {
  TOracleState read;
  std::string error;
  ASSERT_TRUE(ParseState(FormatState(state), &read, &error)) << error;
  EXPECT_EQ(FormatState(read), FormatState(state));
  EXPECT_FALSE(ParseState("keepsake-oracle 1\nnames 2\nacked pc0 1\n", &read, &error));
  EXPECT_FALSE(ParseState("something else", &read, &error));
}

}  // namespace
