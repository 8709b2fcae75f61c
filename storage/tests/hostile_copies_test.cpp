// The record store on copy paths that hold something other than its own files, and two
// processes on one name: each case says what the operations return and what they must leave
// behind. The copies are real files in a temporary folder, reached through FileStorage.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "keepsake/Storage.h"
#include "keepsake/StorageService.h"
#include "testing/temp_dir.h"

using fwtest::Bytes;
using fwtest::FileExists;
using fwtest::ReadFile;
using fwtest::TempDir;
using fwtest::WriteFile;

namespace {

// The copy folders storage0/ and storage1/ in a temporary folder, and what a case needs.
class Copies {
 public:
  Copies() {
    mkdir(dir_.file("storage0").c_str(), 0700);
    mkdir(dir_.file("storage1").c_str(), 0700);
  }
  std::string Path(const std::string& name) const { return dir_.file(name); }
  std::string First() const { return Path("storage0/rec"); }
  std::string Second() const { return Path("storage1/rec"); }

  StorageService Service(unsigned int version) const {
    std::string root = dir_.path();
    return StorageService(
        version,
        [root](void* path) -> Storage* {
          return new FileStorage((root + static_cast<const char*>(path)).c_str(), false);
        },
        "rec");
  }
  bool Store(unsigned int version, Bytes data) const {
    return Service(version).Store(data.data(), static_cast<int>(data.size()));
  }
  // The record of `version`, or "(none)" when the load fails.
  std::string Load(unsigned int version) const {
    unsigned char buffer[64] = {};
    if (!Service(version).Load(buffer, sizeof buffer)) return "(none)";
    return std::string(reinterpret_cast<char*>(buffer),
                       std::strlen(reinterpret_cast<char*>(buffer)));
  }
  int InfoSource() const {
    TKeepsakeInfo info = {0, 0, 0};
    Service(0).GetInfo(&info);
    return info.source;
  }

 private:
  TempDir dir_;
};

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

mode_t TypeAt(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 ? (status.st_mode & S_IFMT) : 0;
}

struct HostileCase {
  const char* name;
  std::function<void(const Copies&)> run;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

const HostileCase kCases[] = {
    {"LinkAtFirstCopyToAFileElsewhere",
     [](const Copies& c) {
       ASSERT_TRUE(c.Store(1, Text("old")));
       WriteFile(c.Path("victim"), Text("precious"));
       unlink(c.First().c_str());
       ASSERT_EQ(symlink(c.Path("victim").c_str(), c.First().c_str()), 0);
       EXPECT_FALSE(c.Store(1, Text("new")));
       EXPECT_EQ(c.Load(1), "old");  // from the second copy; the repair of the first fails
       EXPECT_EQ(c.InfoSource(), 2);
       // Left behind: the file elsewhere untouched, the link a link, the second copy as was.
       EXPECT_EQ(ReadFile(c.Path("victim")), Text("precious"));
       EXPECT_EQ(TypeAt(c.First()), S_IFLNK);
     }},
    {"DanglingLinkAtSecondCopy",
     [](const Copies& c) {
       ASSERT_EQ(symlink(c.Path("nowhere").c_str(), c.Second().c_str()), 0);
       EXPECT_EQ(c.InfoSource(), 0);
       EXPECT_EQ(c.Load(1), "(none)");
       EXPECT_FALSE(c.Store(1, Text("new")));  // the first copy is written, the second refused
       EXPECT_EQ(c.Load(1), "new");
       EXPECT_FALSE(FileExists(c.Path("nowhere")));  // the link's target was never created
       EXPECT_EQ(TypeAt(c.Second()), S_IFLNK);
     }},
    {"LinkFromSecondCopyToFirstMakesNoSecondCopy",
     [](const Copies& c) {
       ASSERT_TRUE(c.Store(1, Text("old")));
       unlink(c.Second().c_str());
       ASSERT_EQ(symlink("../storage0/rec", c.Second().c_str()), 0);
       EXPECT_FALSE(c.Store(1, Text("new")));  // one file is not two copies
       EXPECT_EQ(c.Load(1), "new");
       EXPECT_EQ(TypeAt(c.Second()), S_IFLNK);
     }},
    {"HardLinkBetweenTheCopies",
     [](const Copies& c) {
       ASSERT_TRUE(c.Store(1, Text("old")));
       unlink(c.Second().c_str());
       ASSERT_EQ(link(c.First().c_str(), c.Second().c_str()), 0);
       // Neither name is a copy of its own: refused at once, never waiting for its own lock.
       EXPECT_FALSE(c.Store(1, Text("new")));
       EXPECT_EQ(c.Load(1), "(none)");
       EXPECT_EQ(ReadFile(c.Second()), ReadFile(c.First()));
       EXPECT_EQ(ReadFile(c.First()).size(), 16u + 3u);
     }},
    {"FifoAtFirstCopy",
     [](const Copies& c) {
       ASSERT_TRUE(c.Store(1, Text("old")));
       unlink(c.First().c_str());
       ASSERT_EQ(mkfifo(c.First().c_str(), 0600), 0);
       EXPECT_EQ(c.Load(1), "old");  // returns at once instead of waiting for a writer
       EXPECT_FALSE(c.Store(1, Text("new")));
       EXPECT_EQ(c.InfoSource(), 2);
       EXPECT_EQ(TypeAt(c.First()), S_IFIFO);
       EXPECT_EQ(c.Load(1), "old");
     }},
    {"FolderAtFirstCopy",
     [](const Copies& c) {
       ASSERT_TRUE(c.Store(1, Text("old")));
       unlink(c.First().c_str());
       ASSERT_EQ(mkdir(c.First().c_str(), 0700), 0);
       WriteFile(c.First() + "/inside", Text("x"));
       EXPECT_EQ(c.Load(1), "old");
       EXPECT_FALSE(c.Store(1, Text("new")));
       EXPECT_EQ(TypeAt(c.First()), S_IFDIR);
       EXPECT_EQ(ReadFile(c.First() + "/inside"), Text("x"));
     }},
    {"BothCopyFoldersOneFolder",
     [](const Copies& c) {
       // One folder at both copy paths: each operation returns (never waiting for its own
       // lock) and the second copy fails, as one file is not two copies.
       ASSERT_EQ(rmdir(c.Path("storage1").c_str()), 0);
       ASSERT_EQ(symlink("storage0", c.Path("storage1").c_str()), 0);
       EXPECT_FALSE(c.Store(1, Text("new")));
       EXPECT_EQ(c.Load(1), "new");
       EXPECT_EQ(c.InfoSource(), 1);
       EXPECT_EQ(ReadFile(c.First()).size(), 16u + 3u);
     }},
    {"FoldersThemselvesMayBeLinks",
     [](const Copies& c) {
       ASSERT_EQ(rename(c.Path("storage0").c_str(), c.Path("real0").c_str()), 0);
       ASSERT_EQ(symlink("real0", c.Path("storage0").c_str()), 0);
       EXPECT_TRUE(c.Store(1, Text("new")));
       EXPECT_EQ(c.Load(1), "new");
       EXPECT_EQ(ReadFile(c.Path("real0/rec")), ReadFile(c.Second()));
     }},
};

class HostileCopies : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileCopies, LeaveWhatIsNotTheirsAndFailOnlyThatCopy) {
  alarm(60);  // a blocked open ends the test instead of hanging it
  testing::internal::CaptureStderr();
  Copies copies;
  GetParam().run(copies);
  testing::internal::GetCapturedStderr();
  alarm(0);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileCopies, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<HostileCase>& info) {
                           return std::string(info.param.name);
                         });

// A record that tells its own round: 4 bytes of round number, then a length that varies with
// it, filled with bytes derived from it. A load that mixes two records, or a record and a
// half-written copy, does not check out.
Bytes RoundRecord(unsigned int round) {
  Bytes data(8 + (round * 37) % 700);
  std::memcpy(data.data(), &round, 4);
  for (size_t i = 4; i < data.size(); ++i) data[i] = static_cast<unsigned char>(round * 131 + i);
  return data;
}

bool IsRoundRecord(const unsigned char* data, int length, unsigned int* round) {
  if (length < 8) return false;
  std::memcpy(round, data, 4);
  Bytes expected = RoundRecord(*round);
  return static_cast<size_t>(length) == expected.size() &&
         std::memcmp(expected.data(), data, expected.size()) == 0;
}

// What a loader saw while another process or thread stored rounds 1..N of one name.
struct LoaderView {
  unsigned int seen = 0;  // the newest round loaded
  int loads = 0, mixed = 0, reverted = 0, failed = 0;
};

// Loads until `done` (checked before each load) said the storer had finished, and once more.
// Every load must give a whole record of a round no older than the last it saw.
LoaderView LoadWhileStoring(const Copies& copies, const std::function<bool()>& done) {
  LoaderView view;
  unsigned char buffer[1024];
  for (bool last = false; !last;) {
    last = done();
    int length = 0;
    bool loaded = copies.Service(7).LoadInto(
        [&buffer](int, unsigned char** target, int* capacity) {
          *target = buffer;
          *capacity = sizeof buffer;
          return true;
        },
        &length);
    ++view.loads;
    unsigned int round = 0;
    if (!loaded) {
      ++view.failed;
    } else if (!IsRoundRecord(buffer, length, &round)) {
      ++view.mixed;
    } else if (round < view.seen) {
      ++view.reverted;
    } else {
      view.seen = round;
    }
  }
  return view;
}

bool StoreRounds(const Copies& copies, unsigned int rounds) {
  bool ok = true;
  for (unsigned int round = 1; round <= rounds; ++round) {
    Bytes data = RoundRecord(round);
    ok = copies.Service(7).Store(data.data(), static_cast<int>(data.size())) && ok;
  }
  return ok;
}

void ExpectClean(const LoaderView& view, unsigned int rounds, const Copies& copies) {
  EXPECT_EQ(view.failed + view.mixed + view.reverted, 0)
      << view.loads << " loads: " << view.failed << " failed, " << view.mixed << " wrong, "
      << view.reverted << " older than one loaded before";
  EXPECT_EQ(view.seen, rounds);
  EXPECT_EQ(ReadFile(copies.First()), ReadFile(copies.Second()));
}

// One process stores while another loads (and so repairs) the same name, as the keepsake tool
// may while the record's own program stores. In the end both copies hold the last round.
TEST(TwoProcesses, StoreAndLoadOfOneNameNeverMixOrRevertRecords) {
  constexpr unsigned int kRounds = 3000;
  Copies copies;
  ASSERT_TRUE(copies.Store(7, RoundRecord(0)));
  pid_t storer = fork();
  ASSERT_GE(storer, 0);
  if (storer == 0) _exit(StoreRounds(copies, kRounds) ? 0 : 1);
  int status = 0;
  LoaderView view =
      LoadWhileStoring(copies, [&] { return waitpid(storer, &status, WNOHANG) == storer; });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a store failed";
  ExpectClean(view, kRounds, copies);
}

// The same between two threads of one process: the locks belong to each open file, not to
// the process.
TEST(TwoThreads, StoreAndLoadOfOneNameNeverMixOrRevertRecords) {
  constexpr unsigned int kRounds = 1000;
  Copies copies;
  ASSERT_TRUE(copies.Store(7, RoundRecord(0)));
  std::atomic<bool> finished{false};
  bool stored = false;
  std::thread storer([&] {
    stored = StoreRounds(copies, kRounds);
    finished = true;
  });
  LoaderView view = LoadWhileStoring(copies, [&] { return finished.load(); });
  storer.join();
  EXPECT_TRUE(stored);
  ExpectClean(view, kRounds, copies);
}

}  // namespace
