#include "firmware/firmware_key.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>

#include "firmware/firmware_test_util.h"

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

// What is at the device's own path decides (the key is not required there): nothing means
// no signature checks, and says so; anything else must be a readable key, or the Updater
// does not start. A FIFO is refused at once instead of waited on.
TEST_F(FirmwareKeyTest, AtTheDevicePathAnythingButNothingMustBeAKey) {
  signing::Key pair;
  ASSERT_TRUE(pair.Generate());
  ASSERT_TRUE(pair.WriteKeyPair(dir.file("k").c_str(), dir.file("k.pub").c_str(), nullptr));
  ASSERT_EQ(symlink(dir.file("gone.pub").c_str(), dir.file("dangling").c_str()), 0);
  ASSERT_EQ(symlink(dir.file("k.pub").c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
  struct Case {
    std::string path;
    int result;
    int priority;
    std::string line;  // the start of the one line logged
  } cases[] = {
      {dir.file("absent"), 0, LOG_INFO,
       "[I] Firmware signatures are not checked: no key file '" + dir.file("absent") + "'"},
      {dir.file("dangling"), -1, LOG_ERR,
       "[E] Firmware key: key file '" + dir.file("dangling") + "' is a link to '" +
           dir.file("gone.pub") + "', which does not exist; not starting"},
      {dir.file("fifo"), -1, LOG_ERR,
       "[E] Firmware key: key file '" + dir.file("fifo") + "': not a regular file; not starting"},
      {dir.file("link"), 1, LOG_INFO,
       "[I] Firmware signatures are checked with key id " + signing::KeyIdText(pair.id())},
  };
  for (const Case& c : cases) {
    log.Clear();
    signing::Key key;
    auto loading = std::async(std::launch::async,
                              [&] { return LoadFirmwareKeyAt(c.path.c_str(), false, &key); });
    if (loading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Let a reader blocked on the FIFO go, so that the test ends.
      int writer = open(c.path.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) close(writer);
      ADD_FAILURE() << c.path << ": still loading after 10 s";
    }
    EXPECT_EQ(loading.get(), c.result) << c.path;
    EXPECT_EQ(key.empty(), c.result != 1) << c.path;
    ASSERT_EQ(log.Lines().size(), 1u) << c.path;
    EXPECT_EQ(log.Lines()[0].first, c.priority) << c.path;
    EXPECT_EQ(log.Lines()[0].second.rfind(c.line, 0), 0u) << log.Lines()[0].second;
  }
}

}  // namespace
