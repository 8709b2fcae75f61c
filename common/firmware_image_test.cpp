/*
 * Tests the update counter helpers against each other: one makes a value that is not newer than
 * the current counter, another makes one that is, and IsCounterNewer judges both. A counter is
 * newer when either the plain or the wrap-around comparison says so.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "wire/firmware_image.h"

namespace {

using wire::IsCounterNewer;
using wire::StampedCounter;
using wire::UnverifiedCounter;

// Around zero, the middle of the range and the top, where the plain and the wrap-around
// comparison disagree.
constexpr uint32_t kCurrents[] = {0,          1,          7,          0x7FFFFFFE, 0x7FFFFFFF,
                                  0x80000000, 0x80000001, 0xFFFFFFFE, 0xFFFFFFFF};

TEST(UpdateCounterTest, AnUnverifiedBlockIsNewerByNoComparison) {
  for (uint32_t current : kCurrents) {
    const uint32_t unverified = UnverifiedCounter(current);
    EXPECT_FALSE(IsCounterNewer(unverified, current)) << current;
    EXPECT_LE(unverified, current) << "a plain comparison takes it as newer: " << current;
    EXPECT_LE(static_cast<int32_t>(unverified - current), 0) << "wrap-around: " << current;
  }
  // One below the current counter, but held at 0: wrapping to 0xFFFFFFFF would make it plainly
  // newer than 0.
  EXPECT_EQ(UnverifiedCounter(7), 6u);
  EXPECT_EQ(UnverifiedCounter(0), 0u);
  EXPECT_EQ(UnverifiedCounter(0xFFFFFFFF), 0xFFFFFFFEu);
}

TEST(UpdateCounterTest, TheStampIsNewerAndEitherComparisonCounts) {
  for (uint32_t current : kCurrents) EXPECT_TRUE(IsCounterNewer(StampedCounter(current), current));
  // The stamp wraps. 0 is plainly older than 0xFFFFFFFF, but 0 - 0xFFFFFFFF is 1 as a signed word,
  // so it still counts as newer.
  EXPECT_EQ(StampedCounter(0xFFFFFFFF), 0u);
  struct Case {
    uint32_t counter, current;
    bool newer;
  } cases[] = {
      {8, 7, true},           {7, 7, false},         {6, 7, false},
      {4000000000u, 7, true},  // plainly newer, older with wrap-around
      {0, 0xFFFFFFFF, true},   // older plainly, newer with wrap-around
      {0x80000000, 0, true},  {0xFFFFFFFF, 0, true}, {0, 0x80000001, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsCounterNewer(c.counter, c.current), c.newer) << c.counter << " vs " << c.current;
  }
}

}  // namespace
