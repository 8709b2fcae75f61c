/*
 * Tests the Updater's header functions: command-line lookup, version text, validity bounds, byte
 * layout and reading the current header. The first tests work on values in memory or a fake
 * command line. The CurrentHeaderTest cases put an ordinary file in place of the header device,
 * name it in the fake command line and check the result, the output record and the captured log
 * together.
 */
#include <climits>
#include <string>

#include <gtest/gtest.h>
#include <syslog.h>

#include "firmware/firmware_header.h"
#include "firmware/firmware_test_util.h"

using fwtest::Bytes;

namespace {

// The command line and the version text are the device's, tested in common/device; these are
// the Updater's own results on top of them.
TEST(Cmdline, TheUpdatersLookupAnswersOneOrZero) {
  fwtest::TempDir dir;
  fwtest::FakeCmdline cmdline(dir);
  cmdline.set("console=ttyS0 header=P1 fallback=P2 quiet\n");
  char dst[8] = "keep";
  EXPECT_EQ(readCmdlineValue("fallback=", dst, sizeof dst), 1);
  EXPECT_STREQ(dst, "P2");
  // "P2" needs three bytes with its terminating zero, so a capacity of 2 fails and must leave the
  // earlier value in place.
  EXPECT_EQ(readCmdlineValue("fallback=", dst, 2), 0);
  EXPECT_STREQ(dst, "P2");
}

TEST(VersionText, OneSharedBuffer) {
  FirmwareHeaderData a = {}, b = {};
  a.versionMajor = 1;
  a.versionMinor = 5;
  a.versionPatch = 12;
  b.versionMajor = 2;
  b.versionMinor = 123;
  const char* first = versionText(a);
  EXPECT_STREQ(first, "1.05.12");
  // The same pointer comes back, so `first` now shows the version of `b`.
  EXPECT_EQ(versionText(b), first);
  EXPECT_STREQ(first, "2.123.0");
}

TEST(HeaderValidity, MagicAndLengthBounds) {
  // Lengths are tried at both inclusive bounds, 65,536 and 134,217,728, and one step outside them,
  // each field in turn. 0x8EF094A6 is the magic with its bytes in reverse order, which must not
  // pass.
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
    EXPECT_EQ(wire::IsValidFirmwareHeader(h), c.valid)
        << std::hex << c.magic << " " << std::dec << c.length1 << " " << c.length2;
  }
}

TEST(HeaderLayout, FieldsSitAtTheirBytes) {
  // Little-endian words: the length bytes 0, 0, 1, 0 give 0x10000 and 0, 0, 0, 8 give 0x8000000,
  // the two bounds. The CRC's low word comes first, so its bytes run from 08 down to 01.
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
  EXPECT_TRUE(wire::IsValidFirmwareHeader(h));
  EXPECT_STREQ(versionText(h), "1.05.12");
}

class CurrentHeaderTest : public ::testing::Test {
 protected:
  // Declared first because `cmdline` and `device` are built from it; it is also destroyed last,
  // after they are gone.
  fwtest::TempDir dir;
  fwtest::FakeCmdline cmdline{dir};
  fwtest::LogCapture log;
  std::string device = dir.file("header.img");
  void SetUp() override { cmdline.set("console=ttyS0 header=" + device + " quiet\n"); }
};

TEST_F(CurrentHeaderTest, ReadsFirst48BytesOfAFullBlock) {
  Bytes block = fwtest::HeaderBlock(3, 7, 1, 42);
  block[47] = 0x5A;  // the reserved word is copied as stored
  // The extra 100 bytes show that a device longer than one block is accepted.
  block.resize(kBlockSize + 100, 0);
  fwtest::WriteFile(device, block);
  FirmwareHeaderData h = {};
  ASSERT_EQ(FirmwareHeader(&h), 1);
  EXPECT_EQ(memcmp(&h, block.data(), sizeof h), 0);
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(CurrentHeaderTest, ShortOrMissingDeviceFailsSilently) {
  // 48 bytes hold the whole record and 65,535 lack just one byte, yet both must fail: a full block
  // is required.
  for (size_t size : {size_t{0}, size_t{48}, size_t{kBlockSize - 1}}) {
    Bytes block = fwtest::HeaderBlock(3, 7, 1, 42);
    block.resize(size);
    fwtest::WriteFile(device, block);
    FirmwareHeaderData h;
    // A known pattern, so that the check of `magic` below shows a failed read left the record
    // untouched.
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
  // The file holds a full header block, so the failures below come from the command line.
  fwtest::WriteFile(device, fwtest::HeaderBlock(3, 7, 1, 42));
  // The second value is a slash and 127 letters, 128 characters in all, one more than the limit.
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
