#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "mqtt_client.h"
#include "mqtt_local_account.h"
#include "testing/temp_dir.h"

namespace {

// Sets MQTT_LOCAL_ACCOUNT_KEY_FILE for the scope of the object.
class KeyFileEnv {
 public:
  explicit KeyFileEnv(const std::string& file) {
    setenv("MQTT_LOCAL_ACCOUNT_KEY_FILE", file.c_str(), 1);
  }
  ~KeyFileEnv() { unsetenv("MQTT_LOCAL_ACCOUNT_KEY_FILE"); }
};

// Binary key: a zero byte, a line feed and CR LF must all count as key bytes.
const std::string kBinaryKey("k\0y\n\xff\xe3\r\n", 8);

struct Vector {
  std::string key;
  const char* client;
  const char* suffix;
  const char* user;
  const char* password;  // checked with `openssl dgst -sha256 -mac HMAC`, first 48 digits
};

TEST(LocalAccount, DerivesUserAndPasswordFromKeyFile) {
  const Vector vectors[] = {
      {kBinaryKey, "Updater", "_lcl", "Updater_lcl",
       "7edaf86ff7c05c24ef971c1f78dc14f867a36db6ff15f5d8"},
      {kBinaryKey, "FirmwareSender", "_lcl", "FirmwareSender_lcl",
       "30afee4f1d05d8bcd22e3f030dac186ba0cbb605ab4e6479"},
      {"secret", "Updater", "_lcl", "Updater_lcl",
       "ea22a4d3b06e900607d2ae16c5d22ab7730b8465332f907e"},
      {"secret", "Updater_", "lcl", "Updater_lcl",  // only the joined user name matters
       "ea22a4d3b06e900607d2ae16c5d22ab7730b8465332f907e"},
  };
  fwtest::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.user);
    std::string file = dir.write("key", v.key);
    char user[64], password[64];
    std::memset(user, 'x', sizeof user);
    std::memset(password, 'x', sizeof password);
    {
      KeyFileEnv env(file);
      ASSERT_EQ(BuildMqttLocalAccountCredentials(v.client, v.suffix, user, password), 1);
    }
    EXPECT_STREQ(user, v.user);
    EXPECT_STREQ(password, v.password);
    char user2[64], password2[64];
    ASSERT_EQ(BuildMqttLocalAccountCredentialsWithKeyFile(file.c_str(), v.client, v.suffix, user2,
                                                          password2),
              1);
    EXPECT_STREQ(user2, v.user);
    EXPECT_STREQ(password2, v.password);
  }
}

TEST(LocalAccount, UserNameMustFitSixtyFourBytes) {
  fwtest::TempDir dir;
  std::string file = dir.write("key", "secret");
  char user[64], password[64];
  std::string name59(59, 'A');  // + "_lcl" = 63 characters + terminator = 64 bytes
  ASSERT_EQ(BuildMqttLocalAccountCredentialsWithKeyFile(file.c_str(), name59.c_str(), "_lcl", user,
                                                        password),
            1);
  EXPECT_EQ(std::strlen(user), 63u);
  EXPECT_EQ(std::strlen(password), 48u);

  std::string name60(60, 'A');
  std::memset(user, 'x', sizeof user);
  std::memset(password, 'x', sizeof password);
  EXPECT_EQ(BuildMqttLocalAccountCredentialsWithKeyFile(file.c_str(), name60.c_str(), "_lcl", user,
                                                        password),
            0);
  EXPECT_EQ(std::string(user, sizeof user), std::string(64, '\0'));
  EXPECT_EQ(std::string(password, sizeof password), std::string(64, '\0'));
}

TEST(LocalAccount, NoCredentialsWithoutUsableKey) {
  fwtest::TempDir dir;
  const std::string cases[] = {
      dir.path() + "/missing",  // no such file
      dir.write("empty", ""),   // empty
      dir.path(),               // a folder: cannot be read
  };
  for (const std::string& file : cases) {
    SCOPED_TRACE(file);
    char user[64], password[64];
    std::memset(user, 'x', sizeof user);
    std::memset(password, 'x', sizeof password);
    KeyFileEnv env(file);
    EXPECT_EQ(BuildMqttLocalAccountCredentials("Updater", "_lcl", user, password), 0);
    EXPECT_EQ(std::string(user, sizeof user), std::string(64, '\0'));
    EXPECT_EQ(std::string(password, sizeof password), std::string(64, '\0'));
  }
}

TEST(LocalAccount, NullArgumentsGiveNoCredentials) {
  fwtest::TempDir dir;
  std::string file = dir.write("key", "secret");
  char user[64], password[64];
  EXPECT_EQ(
      BuildMqttLocalAccountCredentialsWithKeyFile(file.c_str(), nullptr, "_lcl", user, password),
      0);
  EXPECT_EQ(
      BuildMqttLocalAccountCredentialsWithKeyFile(file.c_str(), "Updater", nullptr, user, password),
      0);
  EXPECT_EQ(BuildMqttLocalAccountCredentialsWithKeyFile(nullptr, "Updater", "_lcl", user, password),
            0);
  EXPECT_EQ(BuildMqttLocalAccountCredentialsWithKeyFile(file.c_str(), "Updater", "_lcl", nullptr,
                                                        password),
            0);
}

}  // namespace
