#include "firmware/firmware_key.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <cstdlib>
#include <string>

#include "firmware_test_util.h"

namespace {

// The key file named by the environment, as the simulated device names it; the default path
// under /etc is the device's own and is tried in the end-to-end tests.
class FirmwareKeyTest : public ::testing::Test {
 protected:
  ~FirmwareKeyTest() override { unsetenv(kFirmwareKeyEnv); }
  fwtest::TempDir dir;
  fwtest::LogCapture log;
};

TEST_F(FirmwareKeyTest, APublicKeyIsLoadedAndNamedInTheLog) {
  signing::Key pair;
  ASSERT_TRUE(pair.Generate());
  ASSERT_TRUE(pair.WriteKeyPair(dir.file("k").c_str(), dir.file("k.pub").c_str(), nullptr));
  setenv(kFirmwareKeyEnv, dir.file("k.pub").c_str(), 1);
  EXPECT_STREQ(FirmwareKeyPath(), dir.file("k.pub").c_str());
  signing::Key key;
  EXPECT_EQ(LoadFirmwareKey(&key), 1);
  EXPECT_EQ(key.id(), pair.id());
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].first, LOG_INFO);
  EXPECT_EQ(log.Lines()[0].second, "[I] Firmware signatures are checked with key id " +
                                       signing::KeyIdText(pair.id()) + " from '" +
                                       dir.file("k.pub") + "'");
  setenv(kFirmwareKeyEnv, "", 1);
  EXPECT_STREQ(FirmwareKeyPath(), kFirmwareKeyPath);
}

TEST_F(FirmwareKeyTest, APresentButBadKeyFileIsAStartUpError) {
  signing::Key pair;
  ASSERT_TRUE(pair.Generate());
  ASSERT_TRUE(pair.WriteKeyPair(dir.file("k").c_str(), dir.file("k.pub").c_str(), nullptr));
  dir.write("garbage", "not a key\n");
  struct Case {
    std::string path;
    const char* reason;
  } cases[] = {
      {dir.file("garbage"), "not a PEM Ed25519 public key"},
      {dir.file("k"), "not a PEM Ed25519 public key"},  // the private key by mistake
      {dir.path(), "Is a directory"},
      {dir.file("missing"), "No such file or directory"},  // named, so it must be there
  };
  for (const Case& c : cases) {
    log.Clear();
    setenv(kFirmwareKeyEnv, c.path.c_str(), 1);
    signing::Key key;
    EXPECT_EQ(LoadFirmwareKey(&key), -1) << c.path;
    EXPECT_TRUE(key.empty());
    ASSERT_EQ(log.Lines().size(), 1u) << c.path;
    EXPECT_EQ(log.Lines()[0].first, LOG_ERR);
    const std::string line = log.Lines()[0].second;
    EXPECT_EQ(line.rfind("[E] Firmware key: key file '" + c.path + "'", 0), 0u) << line;
    EXPECT_NE(line.find(c.reason), std::string::npos) << line;
  }
}

}  // namespace
