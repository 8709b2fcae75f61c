// Whether the Updater's stderr is the journal, as $JOURNAL_STREAM tells it.
#include "frame/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <syslog.h>

#include <string>
#include <utility>
#include <vector>

#include "testing/temp_dir.h"

namespace {

std::string Identity(const struct stat& st) {
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

TEST(StreamIsJournalTest, OnlyTheExactFileOfTheDescriptorCounts) {
  fwtest::TempDir dir;
  const int fd = open(dir.write("stderr", "").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat own, other;
  ASSERT_EQ(fstat(fd, &own), 0);
  ASSERT_EQ(stat(dir.write("other", "").c_str(), &other), 0);
  const std::string self = Identity(own);
  const std::string dev = std::to_string(static_cast<unsigned long long>(own.st_dev));
  const std::string ino = std::to_string(static_cast<unsigned long long>(own.st_ino));
  EXPECT_TRUE(StreamIsJournal(fd, self.c_str()));
  const std::string notIt[] = {
      Identity(other),                             // another file on the same device
      std::to_string(own.st_dev + 1) + ":" + ino,  // the same inode number elsewhere
      self + "0",
      self + " ",
      " " + self,
      self + ":1",
      dev + ":",
      ":" + ino,
      dev,
      "",
      "-" + dev + ":" + ino,
      dev + ":+" + ino,
      "99999999999999999999999:" + ino,
  };
  for (const std::string& value : notIt) EXPECT_FALSE(StreamIsJournal(fd, value.c_str())) << value;
  EXPECT_FALSE(StreamIsJournal(fd, nullptr));
  close(fd);
  EXPECT_FALSE(StreamIsJournal(fd, self.c_str())) << "a closed descriptor";
}

std::vector<std::pair<int, std::string>> g_lines;

// The level gives the prefix and the priority together; a line longer than the buffer is cut,
// never overrun.
TEST(LogTest, TheLevelGivesPrefixAndPriority) {
  SetLogSink([](int priority, const char* text) { g_lines.emplace_back(priority, text); });
  Log(LogLevel::kInfo, "burn offset:%d", 65536);
  Log(LogLevel::kError, "%s", "Burn failed!!!");
  Log(LogLevel::kError, "%s", std::string(2000, 'x').c_str());
  SetLogSink(nullptr);
  ASSERT_EQ(g_lines.size(), 3u);
  EXPECT_EQ(g_lines[0], std::make_pair(LOG_INFO, std::string("[I] burn offset:65536")));
  EXPECT_EQ(g_lines[1], std::make_pair(LOG_ERR, std::string("[E] Burn failed!!!")));
  EXPECT_EQ(g_lines[2].second, "[E] " + std::string(1019, 'x'));
}

}  // namespace
