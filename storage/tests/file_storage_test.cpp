/*
 * Checks FileStorage on real files: opening, reading, writing, seeking, truncating, and the
 * messages it logs on failure. Each entry of kCases pairs a name with a function, and the one
 * parameterized test runs that function in a temporary folder made for it. The cases share no
 * files, but stderr capture, the syslog connection and the file size limit belong to the whole
 * process, so a case that changes one of these puts it back before it ends.
 */
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <functional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "keepsake/Storage.h"
#include "testing/temp_dir.h"

using fwtest::Bytes;
using fwtest::FileExists;
using fwtest::ReadFile;
using fwtest::TempDir;
using fwtest::WriteFile;

namespace {

// Every operation of a store that could not be opened fails without touching anything.
void ExpectClosed(FileStorage& storage) {
  unsigned char byte = 0;
  // A valid buffer and size, so that the refusal can only come from the storage being closed.
  EXPECT_FALSE(storage.Write(&byte, 1));
  // An open file at its end gives 0 instead, so callers can tell the two apart.
  EXPECT_EQ(storage.Read(&byte, 1), -1);
  EXPECT_FALSE(storage.SetCurrentPosition(0));
  EXPECT_EQ(storage.GetCurrentPosition(), -1);
  EXPECT_FALSE(storage.Truncate(0));
  // StorageService::Store relies on the negative size to recognise a copy that cannot be opened.
  EXPECT_EQ(storage.GetTotalSize(), -1);
  EXPECT_FALSE(storage.Flush());
}

struct FileStorageCase {
  const char* name;
  std::function<void(const TempDir& dir)> run;
};

// GoogleTest finds this by argument type; without it, a failing case would be shown as raw bytes.
void PrintTo(const FileStorageCase& c, std::ostream* os) { *os << c.name; }

const FileStorageCase kCases[] = {
    {"MissingFolderFailsLogsAndIsNotMade",
     [](const TempDir& dir) {
       openlog("file_storage_test", LOG_PERROR, LOG_USER);  // log lines also on stderr
       // Capturing starts before the constructor, because opening is what logs the message.
       testing::internal::CaptureStderr();
       FileStorage storage((dir.file("absent/file")).c_str(), false);
       ExpectClosed(storage);
       std::string log = testing::internal::GetCapturedStderr();
       closelog();
       EXPECT_NE(log.find("[E] FileStorage: Cannot open file '" + (dir.file("absent/file")) + "'"),
                 std::string::npos)
           << log;
       // Failed operations log with the prefix "FileStorage::", while the open message has a
       // single colon, so this search cannot match the line expected above.
       EXPECT_EQ(log.find("FileStorage::"), std::string::npos) << "later failures are silent";
       EXPECT_FALSE(FileExists(dir.file("absent")));
     }},
    {"ReadWriteCreatesMissingFileEmptyWithMode0600",
     [](const TempDir& dir) {
       FileStorage storage((dir.file("f")).c_str(), false);
       EXPECT_EQ(storage.GetTotalSize(), 0);
       unsigned char byte;
       EXPECT_EQ(storage.Read(&byte, 1), 0);
       EXPECT_EQ(storage.GetCurrentPosition(), 0);
       EXPECT_TRUE(storage.Flush());  // also syncs the folder of the new file
       struct stat status;
       ASSERT_EQ(stat((dir.file("f")).c_str(), &status), 0);
       // The mask drops the file type bits. A common umask such as 022 does not disturb the
       // result, since 0600 has none of those bits.
       EXPECT_EQ(status.st_mode & 0777, 0600u);
     }},
    {"ReadOnlyDoesNotCreate",
     [](const TempDir& dir) {
       FileStorage storage((dir.file("f")).c_str(), true);
       ExpectClosed(storage);
       EXPECT_FALSE(FileExists(dir.file("f")));
     }},
    {"ReadOnlyReadsButCannotWrite",
     [](const TempDir& dir) {
       WriteFile(dir.file("f"), {1, 2, 3});
       FileStorage storage((dir.file("f")).c_str(), true);
       unsigned char buffer[8];
       EXPECT_EQ(storage.Read(buffer, 8), 3);  // short count near the end
       EXPECT_EQ(buffer[2], 3);
       testing::internal::CaptureStderr();
       // The read left the position at 3, so a write that got through would append a byte and show
       // in the comparison below.
       EXPECT_FALSE(storage.Write(buffer, 1));
       EXPECT_NE(testing::internal::GetCapturedStderr().find("FileStorage::Write: "),
                 std::string::npos);
       EXPECT_EQ(ReadFile(dir.file("f")), (Bytes{1, 2, 3}));
     }},
    {"FailedReadReportsAndIsMinusOne",
     [](const TempDir& dir) {
       WriteFile(dir.file("f"), {1, 2, 3});
       FileStorage storage((dir.file("f")).c_str(), true);
       // A buffer the process may not write: the read itself fails (EFAULT).
       void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
       ASSERT_NE(page, MAP_FAILED);
       testing::internal::CaptureStderr();
       // The file has 3 bytes to deliver, so the kernel really has to copy into the protected
       // page.
       EXPECT_EQ(storage.Read(static_cast<unsigned char*>(page), 3), -1);
       EXPECT_NE(testing::internal::GetCapturedStderr().find("FileStorage::Read: "),
                 std::string::npos);
       munmap(page, 4096);
     }},
    {"StoppedWriteReportsItsOwnCause",
     [](const TempDir& dir) {
       // A file size limit stops the write part-way, as a full disk does; the message names
       // that cause, not an error left over from an earlier call.
       FileStorage storage((dir.file("f")).c_str(), false);
       struct rlimit saved;
       ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
       // Only the soft limit is lowered; the hard limit stays, so the process can raise the soft
       // one again without privileges.
       struct rlimit limit = saved;
       limit.rlim_cur = 100;
       // By default this signal ends the process; ignored, it lets the write fail with EFBIG
       // instead.
       signal(SIGXFSZ, SIG_IGN);
       ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
       unsigned char data[300] = {};
       // A write that stops short at 100 of 300 bytes succeeds as a system call and leaves errno
       // alone, so a message built from errno at that point would name this planted error.
       errno = EEXIST;
       testing::internal::CaptureStderr();
       bool written = storage.Write(data, 300);
       std::string log = testing::internal::GetCapturedStderr();
       // Lifted before the checks, as the limit would also hit whatever else the process writes to
       // files.
       setrlimit(RLIMIT_FSIZE, &saved);
       EXPECT_FALSE(written);
       EXPECT_NE(log.find("FileStorage::Write: " + std::string(std::strerror(EFBIG))),
                 std::string::npos)
           << log;
       EXPECT_EQ(storage.GetCurrentPosition(), 100);  // what was written
     }},
    {"ExistingFileOpensAtPositionZeroUnchanged",
     [](const TempDir& dir) {
       WriteFile(dir.file("f"), {9, 8, 7});
       FileStorage storage((dir.file("f")).c_str(), false);
       EXPECT_EQ(storage.GetCurrentPosition(), 0);
       EXPECT_EQ(storage.GetTotalSize(), 3);
       unsigned char byte;
       EXPECT_EQ(storage.Read(&byte, 1), 1);
       EXPECT_EQ(byte, 9);
       EXPECT_EQ(storage.GetCurrentPosition(), 1);
     }},
    {"WriteOfZeroBytesIsTrue",
     [](const TempDir& dir) {
       FileStorage storage((dir.file("f")).c_str(), false);
       unsigned char byte = 0;
       // Empty records need this: ClearFileStorage stores 0 bytes, and WriteCopy gives up when
       // Write returns false.
       EXPECT_TRUE(storage.Write(&byte, 0));
       EXPECT_EQ(storage.GetTotalSize(), 0);
     }},
    {"WritePastEndLeavesZeroGap",
     [](const TempDir& dir) {
       FileStorage storage((dir.file("f")).c_str(), false);
       unsigned char data[2] = {0xAA, 0xBB};
       // WriteCopy depends on seeking past the end: in a new copy it writes the data at 16 before
       // the header at 0.
       EXPECT_TRUE(storage.SetCurrentPosition(5));
       EXPECT_EQ(storage.GetTotalSize(), 0);  // seeking alone does not extend
       EXPECT_TRUE(storage.Write(data, 2));
       EXPECT_EQ(storage.GetCurrentPosition(), 7);
       EXPECT_EQ(ReadFile(dir.file("f")), (Bytes{0, 0, 0, 0, 0, 0xAA, 0xBB}));
     }},
    {"NegativeTruncateIsFalseAndKeepsFile",
     [](const TempDir& dir) {
       WriteFile(dir.file("f"), {1, 2, 3});
       FileStorage storage((dir.file("f")).c_str(), false);
       EXPECT_FALSE(storage.Truncate(-1));
       EXPECT_EQ(ReadFile(dir.file("f")), (Bytes{1, 2, 3}));
     }},
    {"TruncateCutsOrExtendsWithoutMovingPosition",
     [](const TempDir& dir) {
       WriteFile(dir.file("f"), {1, 2, 3, 4, 5, 6});
       FileStorage storage((dir.file("f")).c_str(), false);
       EXPECT_TRUE(storage.SetCurrentPosition(5));
       EXPECT_TRUE(storage.Truncate(2));
       // WriteCopy takes the header's size from the position after Truncate, so a cut that moved
       // it would record a wrong length.
       EXPECT_EQ(storage.GetCurrentPosition(), 5);
       EXPECT_EQ(ReadFile(dir.file("f")), (Bytes{1, 2}));
       // Growing from 2 to 4 bytes must give zeros, not the 3 and 4 that were cut off.
       EXPECT_TRUE(storage.Truncate(4));
       EXPECT_EQ(ReadFile(dir.file("f")), (Bytes{1, 2, 0, 0}));
     }},
    {"NegativePositionAndSizesAreRefused",
     [](const TempDir& dir) {
       // More bytes than the 4-byte buffer below, so a size of -1 taken as a huge unsigned number
       // would overrun it.
       WriteFile(dir.file("f"), Bytes(64, 7));
       FileStorage storage((dir.file("f")).c_str(), false);
       EXPECT_FALSE(storage.SetCurrentPosition(-1));
       EXPECT_EQ(storage.GetCurrentPosition(), 0);
       unsigned char buffer[4] = {};
       EXPECT_EQ(storage.Read(buffer, -1), -1);  // no read into a 4-byte buffer
       EXPECT_FALSE(storage.Write(buffer, -1));
       EXPECT_EQ(storage.GetCurrentPosition(), 0);
       EXPECT_EQ(ReadFile(dir.file("f")), Bytes(64, 7));
     }},
};

class FileStorageTest : public testing::TestWithParam<FileStorageCase> {};

TEST_P(FileStorageTest, Behaves) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // The storages live inside the case's function, so they are closed before dir is destroyed.
  GetParam().run(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, FileStorageTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<FileStorageCase>& info) {
                           // GoogleTest requires these names to be unique and made of letters,
                           // digits or underscores, which binds each new entry of kCases.
                           return std::string(info.param.name);
                         });

}  // namespace
