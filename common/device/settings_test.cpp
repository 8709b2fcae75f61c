#include "device/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "testing/temp_dir.h"

namespace {

// Each file is the device's own unless its variable names another; an empty variable does not.
TEST(Settings, TheEnvironmentNamesAnotherFile) {
  struct Case {
    const char* variable;
    const char* (*path)();
    const char* own;
  } cases[] = {
      {device::kFirmwareKeyEnv, device::FirmwareKeyPath, "/etc/updater/firmware.pub"},
      {device::kAllowDowngradeEnv, device::AllowDowngradePath, "/etc/updater/allow-downgrade"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    unsetenv(c.variable);
    EXPECT_STREQ(c.path(), c.own);
    setenv(c.variable, "", 1);
    EXPECT_STREQ(c.path(), c.own);
    setenv(c.variable, "/tmp/x", 1);
    EXPECT_STREQ(c.path(), "/tmp/x");
    unsetenv(c.variable);
  }
  // The device's own key path is handed out as the constant itself.
  EXPECT_EQ(device::FirmwareKeyPath(), device::kFirmwareKeyPath);
}

TEST(Settings, AnythingAtTheDowngradePathAllowsIt) {
  fwtest::TempDir dir;
  const std::string allow = dir.file("allow");
  setenv(device::kAllowDowngradeEnv, allow.c_str(), 1);
  EXPECT_FALSE(device::IsDowngradeAllowed());
  dir.write("allow", "");
  EXPECT_TRUE(device::IsDowngradeAllowed());
  unlink(allow.c_str());
  // A link that leads nowhere is still something the operator put there.
  ASSERT_EQ(symlink(dir.file("gone").c_str(), allow.c_str()), 0);
  EXPECT_TRUE(device::IsDowngradeAllowed());
  unsetenv(device::kAllowDowngradeEnv);
}

}  // namespace
