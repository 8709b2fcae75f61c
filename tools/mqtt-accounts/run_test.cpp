#include "run.h"

#include <gtest/gtest.h>

#include <string>

#include "modules/mqtt_module_table.h"
#include "testing/temp_dir.h"

namespace mqtt_accounts {
namespace {

std::string Text(const std::string& path) {
  const fwtest::Bytes bytes = fwtest::ReadFile(path);
  return std::string(bytes.begin(), bytes.end());
}

// --list and --acl together: the names on stdout, the modules' rules and then the senders' in
// the file; a sender's password is neither needed nor made for the ACL alone.
TEST(MqttAccountsRunTest, ListAndAclWithASender) {
  fwtest::TempDir dir;
  Request request;
  request.list = true;
  request.acl = dir.file("acl");
  request.senders = {{"remote", dir.file("pw"), ""}};
  testing::internal::CaptureStdout();
  EXPECT_EQ(mqtt_accounts::Run(&request), 0);
  const std::string names = testing::internal::GetCapturedStdout();
  EXPECT_EQ(names.rfind(std::string(MqttModuleTable[0].name) + "\n", 0), 0u) << names;
  EXPECT_EQ(Text(request.acl),
            FormatAcl(MqttModuleTable, kMqttModuleCount) + FormatSenderAcl(request.senders));
  EXPECT_FALSE(fwtest::FileExists(dir.file("pw")));
}

// An unknown module stops the run before any file is written.
TEST(MqttAccountsRunTest, UnknownModuleWritesNothing) {
  fwtest::TempDir dir;
  Request request;
  request.client_config = dir.file("client");
  request.module = "NoSuchModule";
  request.acl = dir.file("acl");
  testing::internal::CaptureStderr();
  EXPECT_EQ(mqtt_accounts::Run(&request), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "mqtt-accounts: no module named 'NoSuchModule' (see --list)\n");
  EXPECT_FALSE(fwtest::FileExists(request.client_config));
  EXPECT_FALSE(fwtest::FileExists(request.acl));
}

// A sender password that cannot be read fails the password file, which is not written.
TEST(MqttAccountsRunTest, UnreadableSenderPasswordLeavesNoPasswordFile) {
  fwtest::TempDir dir;
  Request request;
  request.passwd = dir.file("passwd");
  request.acl = dir.file("acl");
  request.senders = {{"remote", dir.path(), ""}};  // a folder, not a password file
  testing::internal::CaptureStderr();
  EXPECT_EQ(mqtt_accounts::Run(&request), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("mqtt-accounts: ", 0), 0u) << err;
  EXPECT_FALSE(fwtest::FileExists(request.passwd));
  EXPECT_FALSE(fwtest::FileExists(request.acl));
}

}  // namespace
}  // namespace mqtt_accounts
