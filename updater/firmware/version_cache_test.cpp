// The current version is read once per process; this binary holds only this test so that the
// first call happens here.
#include <gtest/gtest.h>

#include "firmware/firmware_header.h"
#include "firmware/firmware_test_util.h"

TEST(CurrentVersionText, FailureTextIsCachedForTheProcess) {
  fwtest::TempDir dir;
  fwtest::FakeCmdline cmdline(dir);
  fwtest::LogCapture log;
  cmdline.set("console=ttyS0 quiet\n");
  EXPECT_STREQ(currentVersionText(), "0.00.0");

  // The header becomes readable, yet the cached text stays.
  std::string device = dir.file("header.img");
  fwtest::WriteFile(device, fwtest::headerBlock(3, 14, 2, 0));
  cmdline.set("console=ttyS0 header=" + device + " quiet\n");
  FirmwareHeaderData h = {};
  ASSERT_EQ(FirmwareHeader(&h), 1);
  EXPECT_STREQ(currentVersionText(), "0.00.0");
  EXPECT_STREQ(currentVersionText(), "0.00.0");
  // versionText has its own buffer and does not touch the cache.
  EXPECT_STREQ(versionText(h), "3.14.2");
  EXPECT_STREQ(currentVersionText(), "0.00.0");
}
