#include <climits>
#include <string>

#include <gtest/gtest.h>
#include <syslog.h>

#include "firmware/firmware_header.h"
#include "firmware/firmware_test_util.h"

using fwtest::Bytes;

namespace {

struct CmdlineCase {
  const char* name;
  std::string cmdline;
  const char* key;
  unsigned int capacity;
  bool found;
  std::string value;
};

std::string padding(size_t n) { return std::string(n, 'p'); }

class CmdlineTest : public ::testing::TestWithParam<CmdlineCase> {
 protected:
  fwtest::TempDir dir;
  fwtest::FakeCmdline cmdline{dir};
};

TEST_P(CmdlineTest, FindsValueOrLeavesDestinationUntouched) {
  const CmdlineCase& c = GetParam();
  cmdline.set(c.cmdline);
  char dst[4096];
  memset(dst, '#', sizeof dst);
  ASSERT_LE(c.capacity, sizeof dst);
  int result = readCmdlineValue(c.key, dst, c.capacity);
  if (c.found) {
    ASSERT_EQ(result, 1);
    EXPECT_EQ(std::string(dst), c.value);
    // Nothing is written behind the terminating zero.
    EXPECT_EQ(dst[c.value.size() + 1], '#');
  } else {
    EXPECT_EQ(result, 0);
    for (size_t i = 0; i < sizeof dst; ++i) ASSERT_EQ(dst[i], '#') << "byte " << i;
  }
}

const std::string kDefault = "console=ttyS0 header=P1 fallback=P2 quiet\n";

INSTANTIATE_TEST_SUITE_P(
    Keys, CmdlineTest,
    ::testing::Values(
        CmdlineCase{"HeaderInTheMiddle", kDefault, "header=", 128, true, "P1"},
        CmdlineCase{"FallbackInTheMiddle", kDefault, "fallback=", 256, true, "P2"},
        CmdlineCase{"KeyAtLineStart", "fallback=/dev/b quiet\n", "fallback=", 256, true, "/dev/b"},
        CmdlineCase{"LastWordBeforeNewline", "console=ttyS0 fallback=/dev/b\n", "fallback=", 256,
                    true, "/dev/b"},
        CmdlineCase{"LastWordWithoutNewline", "console=ttyS0 fallback=/dev/b", "fallback=", 256,
                    true, "/dev/b"},
        CmdlineCase{"InsideLongerWordIgnored", "xheader=P1 quiet\n", "header=", 128, false, ""},
        CmdlineCase{"LongerWordBeforeRealKey", "xfallback=/dev/a fallback=/dev/b\n",
                    "fallback=", 256, true, "/dev/b"},
        CmdlineCase{"LongerWordAfterRealKey", "fallback=/dev/b xfallback=/dev/a\n",
                    "fallback=", 256, true, "/dev/b"},
        CmdlineCase{"TabIsNoSeparatorBeforeKey", "quiet\tfallback=/dev/a\n", "fallback=", 256,
                    false, ""},
        CmdlineCase{"TabDoesNotEndValue", "fallback=/dev/a\tb quiet\n", "fallback=", 256, true,
                    "/dev/a\tb"},
        CmdlineCase{"EmptyValue", "console=ttyS0 fallback= quiet\n", "fallback=", 256, true, ""},
        CmdlineCase{"EmptyValueAtEnd", "console=ttyS0 fallback=\n", "fallback=", 256, true, ""},
        CmdlineCase{"EmptyValueCapacityOne", "fallback= quiet\n", "fallback=", 1, true, ""},
        CmdlineCase{"ValueOfCapacityMinusOne", "header=abcdefg quiet\n", "header=", 8, true,
                    "abcdefg"},
        CmdlineCase{"ValueOfCapacity", "header=abcdefg quiet\n", "header=", 7, false, ""},
        CmdlineCase{"CapacityZero", "header=abc quiet\n", "header=", 0, false, ""},
        CmdlineCase{"KeyMissing", "console=ttyS0 quiet\n", "header=", 128, false, ""},
        CmdlineCase{"OnlyFirstLineRead", "quiet\nfallback=/dev/b\n", "fallback=", 256, false, ""},
        CmdlineCase{"EmptyFile", "", "fallback=", 256, false, ""},
        // The first 2,046 characters are searched, no further.
        CmdlineCase{"KeyBehindLimit", padding(2040) + " fallback=/dev/b\n", "fallback=", 256, false,
                    ""},
        CmdlineCase{"ValueEndsExactlyAtLimit", padding(2030) + " fallback=/dev/b", "fallback=", 256,
                    true, "/dev/b"},
        CmdlineCase{"ValueEndsAtLimitThenNewline", padding(2030) + " fallback=/dev/b\n",
                    "fallback=", 256, true, "/dev/b"},
        CmdlineCase{"ValueEndsAtLimitThenSpace", padding(2030) + " fallback=/dev/b quiet\n",
                    "fallback=", 256, true, "/dev/b"},
        CmdlineCase{"ValueCutByLimit", padding(2030) + " fallback=/dev/bb quiet\n",
                    "fallback=", 256, false, ""},
        CmdlineCase{"ValueBeforeLimitSpaceAfter", padding(2029) + " fallback=/dev/b quiet\n",
                    "fallback=", 256, true, "/dev/b"}),
    [](const ::testing::TestParamInfo<CmdlineCase>& info) { return info.param.name; });

TEST(Cmdline, MissingFileFails) {
  fwtest::TempDir dir;
  fwtest::FakeCmdline cmdline(dir);
  char dst[8] = "keep";
  EXPECT_EQ(readCmdlineValue("header=", dst, sizeof dst), 0);
  EXPECT_STREQ(dst, "keep");
}

TEST(Cmdline, PaddingCasesSitAtTheLimit) {
  // Guards the limit cases above against miscounting: the value's last character is
  // character 2,046 of the line.
  EXPECT_EQ((padding(2030) + " fallback=/dev/b").size(), 2046u);
}

struct VersionCase {
  uint32_t major, minor, patch;
  const char* text;
};

TEST(VersionText, FormatsMinorWithTwoDigits) {
  const VersionCase cases[] = {
      {1, 5, 12, "1.05.12"},
      {2, 123, 0, "2.123.0"},
      {0, 0, 0, "0.00.0"},
      {10, 10, 10, "10.10.10"},
      {UINT_MAX, UINT_MAX, UINT_MAX, "4294967295.4294967295.4294967295"},
  };
  for (const VersionCase& c : cases) {
    FirmwareHeaderData h = {};
    h.versionMajor = c.major;
    h.versionMinor = c.minor;
    h.versionPatch = c.patch;
    EXPECT_STREQ(versionText(h), c.text);
  }
}

TEST(HeaderValidity, MagicAndLengthBounds) {
  struct Case {
    uint32_t magic, length1, length2;
    bool valid;
  } cases[] = {
      {kFirmwareMagic, 65536, 65536, true},      {kFirmwareMagic, 134217728, 134217728, true},
      {kFirmwareMagic, 65536, 134217728, true},  {kFirmwareMagic, 65535, 65536, false},
      {kFirmwareMagic, 65536, 65535, false},     {kFirmwareMagic, 134217729, 65536, false},
      {kFirmwareMagic, 65536, 134217729, false}, {kFirmwareMagic, 0, 0, false},
      {0x8EF094A6, 65536, 65536, false},         {0xFFFFFFFF, 65536, 65536, false},
  };
  for (const Case& c : cases) {
    FirmwareHeaderData h = {};
    h.magic = c.magic;
    h.length1 = c.length1;
    h.length2 = c.length2;
    EXPECT_EQ(isValidFirmwareHeader(h), c.valid)
        << std::hex << c.magic << " " << std::dec << c.length1 << " " << c.length2;
  }
}

TEST(HeaderLayout, FieldsSitAtTheirBytes) {
  const unsigned char bytes[48] = {
      0,    0,    0,    0,    0x8E, 0xF0, 0x94, 0xA6, 0,  0, 0, 0,  // magic
      1,    0,    0,    0,    5,    0,    0,    0,    12, 0, 0, 0,  // version
      0,    0,    1,    0,    0,    0,    0,    8,                  // lengths
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 7,  0, 0, 0,  // crc, counter
      0,    0,    0,    0};
  FirmwareHeaderData h;
  memcpy(&h, bytes, sizeof h);
  EXPECT_EQ(h.magic, kFirmwareMagic);
  EXPECT_EQ(h.length1, kMinFirmwareLength);
  EXPECT_EQ(h.length2, kMaxFirmwareLength);
  EXPECT_EQ(h.crc64(), 0x0102030405060708ull);
  EXPECT_EQ(h.updateCounter, 7u);
  EXPECT_TRUE(isValidFirmwareHeader(h));
  EXPECT_STREQ(versionText(h), "1.05.12");
}

class CurrentHeaderTest : public ::testing::Test {
 protected:
  fwtest::TempDir dir;
  fwtest::FakeCmdline cmdline{dir};
  fwtest::LogCapture log;
  std::string device = dir.file("header.img");
  void SetUp() override { cmdline.set("console=ttyS0 header=" + device + " quiet\n"); }
};

TEST_F(CurrentHeaderTest, ReadsFirst48BytesOfAFullBlock) {
  Bytes block = fwtest::headerBlock(3, 7, 1, 42);
  block[47] = 0x5A;  // the reserved word is copied as stored
  block.resize(kBlockSize + 100, 0);
  fwtest::WriteFile(device, block);
  FirmwareHeaderData h = {};
  ASSERT_EQ(FirmwareHeader(&h), 1);
  EXPECT_EQ(memcmp(&h, block.data(), sizeof h), 0);
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(CurrentHeaderTest, ShortOrMissingDeviceFailsSilently) {
  for (size_t size : {size_t{0}, size_t{48}, size_t{kBlockSize - 1}}) {
    Bytes block = fwtest::headerBlock(3, 7, 1, 42);
    block.resize(size);
    fwtest::WriteFile(device, block);
    FirmwareHeaderData h;
    memset(&h, 0xAB, sizeof h);
    EXPECT_EQ(FirmwareHeader(&h), 0) << size;
    EXPECT_EQ(h.magic, 0xABABABABu);
  }
  unlink(device.c_str());
  FirmwareHeaderData h = {};
  EXPECT_EQ(FirmwareHeader(&h), 0);
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(CurrentHeaderTest, MissingOrOverlongKeyIsLogged) {
  fwtest::WriteFile(device, fwtest::headerBlock(3, 7, 1, 42));
  for (const std::string& text :
       {std::string("console=ttyS0 quiet\n"), "header=/" + std::string(127, 'a') + " quiet\n"}) {
    cmdline.set(text);
    log.Clear();
    FirmwareHeaderData h = {};
    EXPECT_EQ(FirmwareHeader(&h), 0);
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].first, LOG_ERR);
    EXPECT_EQ(log.Lines()[0].second, "[E] FirmwareHeader. Can't find current header in cmdline!");
  }
}

}  // namespace
