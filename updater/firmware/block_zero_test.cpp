/*
 * Tests the rule that an image older than the current firmware is refused unless a downgrade is
 * allowed. The fixture puts a 1.4.0 header in a temporary file, names it on a fake kernel command
 * line and points the downgrade setting at a path where no file exists yet. The tests change these
 * files between calls and compare both the verdict and the captured log.
 */
#include "firmware/block_zero.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <cstdlib>
#include <string>

#include "firmware/firmware_test_util.h"

namespace {

FirmwareHeaderData Version(uint32_t major, uint32_t minor, uint32_t patch) {
  FirmwareHeaderData h;
  fwtest::Bytes block = fwtest::HeaderBlock(major, minor, patch, 0);
  memcpy(&h, block.data(), sizeof h);
  return h;
}

// The current version comes from the header= device, read at each call.
class VersionGuardTest : public ::testing::Test {
 protected:
  VersionGuardTest() : cmdline(dir) {
    cmdline.set("console=ttyS0 header=" + dir.file("header") + " quiet\n");
    fwtest::WriteFile(dir.file("header"), fwtest::HeaderBlock(1, 4, 0, 7));
    setenv(kAllowDowngradeEnv, dir.file("allow").c_str(), 1);
  }
  // The environment belongs to the whole process, so the setting would otherwise reach later
  // tests.
  ~VersionGuardTest() override { unsetenv(kAllowDowngradeEnv); }

  std::string OnlyLine() {
    EXPECT_EQ(log.Lines().size(), 1u);
    // EXPECT_EQ does not stop the function, so an empty log must be caught before it is indexed.
    if (log.Lines().empty()) return "";
    EXPECT_EQ(log.Lines()[0].first, LOG_INFO);
    return log.Lines()[0].second;
  }

  // Declared before cmdline, which is built from it: members are constructed in this order.
  fwtest::TempDir dir;
  fwtest::FakeCmdline cmdline;
  fwtest::LogCapture log;
};

TEST_F(VersionGuardTest, AnOlderImageIsRefusedUnlessAllowed) {
  // An equal version passes as well, and neither accepted image logs a line.
  EXPECT_TRUE(IsImageVersionAcceptable(Version(1, 4, 0)));
  EXPECT_TRUE(IsImageVersionAcceptable(Version(1, 5, 0)));
  EXPECT_TRUE(log.Lines().empty());

  // The minor number decides before the patch: 1.3.9 is older than 1.4.0 although 9 is more than
  // 0.
  EXPECT_FALSE(IsImageVersionAcceptable(Version(1, 3, 9)));
  EXPECT_EQ(OnlyLine(),
            "[I] Image version 1.03.9 is older than the current 1.04.0: refused (to "
            "install it on purpose, create '" +
                dir.file("allow") + "' for that update)");

  // The setting is a file that exists; it is looked at on every call.
  log.Clear();
  // An empty file is enough, since its existence is the setting.
  dir.write("allow", "");
  EXPECT_TRUE(IsImageVersionAcceptable(Version(0, 9, 0)));
  EXPECT_EQ(OnlyLine(), "[I] Image version 0.09.0 is older than the current 1.04.0: allowed by '" +
                            dir.file("allow") + "'");
  unlink(dir.file("allow").c_str());
  EXPECT_FALSE(IsImageVersionAcceptable(Version(0, 9, 0)));

  // And so is the current header: a newer one raises the bar.
  fwtest::WriteFile(dir.file("header"), fwtest::HeaderBlock(2, 0, 0, 8));
  EXPECT_FALSE(IsImageVersionAcceptable(Version(1, 5, 0)));
}

TEST_F(VersionGuardTest, WithoutAValidCurrentHeaderNothingIsCompared) {
  struct Case {
    const char* what;
    fwtest::Bytes header;  // empty: no header= on the command line
  } cases[] = {
      {"erased", fwtest::Bytes(kBlockSize, 0xFF)},
      {"short", fwtest::Bytes(100, 0)},
      {"not named", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.Clear();
    if (c.header.empty()) {
      // This case must stay last: the command line is not put back, so a later case would have no
      // header= either.
      cmdline.set("console=ttyS0 quiet\n");
    } else {
      fwtest::WriteFile(dir.file("header"), c.header);
    }
    // 0.1.0 would be refused against the fixture's 1.4.0, so acceptance shows that no comparison
    // took place.
    EXPECT_TRUE(IsImageVersionAcceptable(Version(0, 1, 0)));
    bool said = false;
    for (const auto& line : log.Lines()) {
      said = said || line.second ==
                         "[I] No valid current firmware header: the image's version "
                         "0.01.0 is not compared";
    }
    EXPECT_TRUE(said);
  }
}

}  // namespace
