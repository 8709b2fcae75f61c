#include "modules/mqtt_module_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Splits an ACL text into its lines; every line but the last must end in " \n".
std::vector<std::string> AclLines(const std::string& acl, std::string* error) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = acl.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(acl.substr(start));
      return lines;
    }
    if (end == start || acl[end - 1] != ' ') *error = "line without trailing blank";
    lines.push_back(acl.substr(start, end - start - 1));
    start = end + 1;
  }
}

bool AnyRowGrants(const std::string& rule) {
  for (const MqttModuleInfo& row : MqttModuleTable) {
    std::string dummy;
    for (const std::string& line : AclLines(row.acl, &dummy)) {
      if (line == rule) return true;
    }
  }
  return false;
}

TEST(MqttModuleTable, UpdaterRowIsExact) {
  static const char kAcl[] =
      "topic readwrite updater/camera/chunk/response \n"
      "topic readwrite updater/camera/chunk/put \n"
      "topic readwrite updater/camera/status \n"
      "topic write device/hardreset \n"
      "topic write events/syslog";
  ASSERT_EQ(sizeof(kAcl) - 1, 183u);
  EXPECT_STREQ(kUpdaterModule->name, "Updater");
  ASSERT_EQ(std::strlen(kUpdaterModule->acl), 183u);
  EXPECT_EQ(std::memcmp(kUpdaterModule->acl, kAcl, 184), 0);
}

TEST(MqttModuleTable, FirmwareSenderRowPutsChunksAndReadsReplies) {
  EXPECT_STREQ(kFirmwareSenderModule->name, "FirmwareSender");
  EXPECT_STREQ(kFirmwareSenderModule->acl,
               "topic readwrite updater/camera/chunk/put \n"
               "topic read updater/camera/chunk/response \n"
               "topic read updater/camera/status");
}

TEST(MqttModuleTable, RowsHaveUniqueNamesAndWellFormedRules) {
  const std::regex rule("topic (read|write|readwrite) [A-Za-z0-9_]+(/[A-Za-z0-9_]+)*");
  std::set<std::string> names;
  for (const MqttModuleInfo& row : MqttModuleTable) {
    ASSERT_NE(row.name, nullptr);
    ASSERT_NE(row.acl, nullptr);
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(std::regex_match(row.name, std::regex("[A-Z][A-Za-z0-9]*")));
    // The broker user name is the name plus "_lcl" and must fit 64 bytes with its terminator.
    EXPECT_LE(std::strlen(row.name) + 4, 63u);
    EXPECT_TRUE(names.insert(row.name).second) << "duplicate name";
    std::string error;
    std::vector<std::string> lines = AclLines(row.acl, &error);
    EXPECT_EQ(error, "");
    for (const std::string& line : lines) {
      EXPECT_TRUE(std::regex_match(line, rule)) << "bad rule '" << line << "'";
    }
  }
  EXPECT_EQ(names.size(), kMqttModuleCount);
}

TEST(MqttModuleTable, TopicsTheUpdaterWritesHaveReaders) {
  EXPECT_TRUE(AnyRowGrants("topic read device/hardreset"));
  EXPECT_TRUE(AnyRowGrants("topic read events/syslog"));
}

TEST(MqttModuleTable, EachPointerIsItsRow) {
  const MqttModuleInfo* const pointers[] = {
      kUpdaterModule,    kFirmwareSenderModule, kCallManagerModule, kDoorLockModule,
      kCameraModule,     kDisplayModule,        kAudioModule,       kKeypadModule,
      kCardReaderModule, kNetworkManagerModule, kSettingsModule,    kEventLoggerModule,
      kWatchdogModule};
  static_assert(sizeof(pointers) / sizeof(pointers[0]) == kMqttModuleCount, "one per row");
  for (std::size_t i = 0; i < kMqttModuleCount; ++i) {
    EXPECT_EQ(pointers[i], &MqttModuleTable[i]) << "row " << i;
    EXPECT_EQ(FindMqttModule(MqttModuleTable[i].name), &MqttModuleTable[i]);
  }
}

TEST(MqttModuleTable, FindIsExact) {
  EXPECT_EQ(FindMqttModule("updater"), nullptr);
  EXPECT_EQ(FindMqttModule("Update"), nullptr);
  EXPECT_EQ(FindMqttModule(""), nullptr);
  EXPECT_EQ(FindMqttModule(nullptr), nullptr);
}

}  // namespace
