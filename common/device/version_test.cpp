/*
 * Pins the version text and the version order with tables of headers that the Version helper
 * builds. The order is checked in both directions and by sign alone.
 */
#include "device/version.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

namespace {

wire::FirmwareHeaderData Version(uint32_t major, uint32_t minor, uint32_t patch) {
  // Zeroed first, so that the fields no test sets are the same in each header.
  wire::FirmwareHeaderData h = {};
  h.versionMajor = major;
  h.versionMinor = minor;
  h.versionPatch = patch;
  return h;
}

TEST(Version, TextHasTheMinorAtLeastTwoDigitsWide) {
  struct Case {
    wire::FirmwareHeaderData header;
    const char* text;
  } cases[] = {
      {Version(1, 5, 12), "1.05.12"},
      {Version(2, 123, 0), "2.123.0"},
      {Version(0, 0, 0), "0.00.0"},
      {Version(10, 10, 10), "10.10.10"},
      {Version(UINT_MAX, UINT_MAX, UINT_MAX), "4294967295.4294967295.4294967295"},
  };
  for (const auto& c : cases) EXPECT_EQ(device::VersionText(c.header), c.text);
}

TEST(Version, FormatCutsToTheBufferAndTerminates) {
  char small[5];
  // The fill shows that the call itself writes the terminator: 1.05.12 has seven characters, and
  // five bytes hold 1.05 and the zero.
  memset(small, '#', sizeof small);
  device::FormatVersion(Version(1, 5, 12), small, sizeof small);
  EXPECT_STREQ(small, "1.05");
}

TEST(Version, OrdersByMajorThenMinorThenPatch) {
  struct Case {
    wire::FirmwareHeaderData a, b;
    int order;
  } cases[] = {
      {Version(1, 4, 0), Version(1, 4, 0), 0},
      {Version(1, 3, 9), Version(1, 4, 0), -1},
      {Version(1, 4, 0), Version(1, 3, 99), 1},
      {Version(0, 99, 99), Version(1, 0, 0), -1},
      {Version(2, 0, 0), Version(1, 99, 99), 1},
      {Version(1, 4, 1), Version(1, 4, 2), -1},
      // Each number is a whole unsigned word: no sign, no wrap-around.
      {Version(0x80000000u, 0, 0), Version(1, 0, 0), 1},
      {Version(1, 0, 0xFFFFFFFFu), Version(1, 1, 0), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(device::VersionText(c.a) + " vs " + device::VersionText(c.b));
    const int got = device::CompareVersions(c.a, c.b);
    // Reduces the result to -1, 0 or 1, so that the test holds for a result of any size: 5 would
    // give 1 - 0 = 1.
    EXPECT_EQ((got > 0) - (got < 0), c.order);
    const int reverse = device::CompareVersions(c.b, c.a);
    EXPECT_EQ((reverse > 0) - (reverse < 0), -c.order);
  }
}

}  // namespace
