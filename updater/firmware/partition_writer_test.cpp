#include <cerrno>
#include <climits>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include "firmware/block_zero.h"
#include "firmware/firmware_header.h"
#include "firmware/firmware_test_util.h"
#include "firmware/partition_writer.h"
#include "signing/image_signature.h"

using fwtest::Bytes;
using Lines = std::vector<std::string>;

namespace {

// Records the order of the operations and leaves out the flushes and sync(), which would flush
// the machine's disks; fault-injection tests replace single operations on top of this.
struct FakeOps {
  static int attempt;               // open() calls so far
  static int failOpenUpTo;          // open() fails for attempts 1..n
  static int failSeekUpTo;          // lseek() fails while attempt <= n
  static int shortWriteUpTo;        // write() stores only half the block while attempt <= n
  static int failFlushUpTo;         // fdatasync() fails with EIO while attempt <= n
  static bool corruptBlock0;        // a whole-block write at offset 0 stores one byte changed
  static std::string failReadPath;  // pread() of this device fails with EIO ...
  static off_t failReadFrom;        // ... from this offset on
  static int failReadFd;            // its descriptor, once opened for reading
  static std::string calls;         // one letter per operation: o(pen) s(eek) w(rite) f(lush)
                                    // c(lose) S(ync)
  static std::vector<std::pair<off_t, size_t>> writes;  // position and size of each write
  static std::set<int> readFds;                         // descriptors opened for reading

  static void reset() {
    attempt = failOpenUpTo = failSeekUpTo = shortWriteUpTo = failFlushUpTo = 0;
    corruptBlock0 = false;
    failReadPath.clear();
    failReadFrom = 0;
    failReadFd = -1;
    calls.clear();
    writes.clear();
  }
  // Reads (of the header, block 0, the whole partition) pass through unrecorded: the script
  // is about the write attempts.
  static bool isRead(int fd) { return readFds.count(fd) != 0; }
  static int open(const char* path, int flags) {
    if ((flags & O_ACCMODE) == O_RDONLY) {
      int fd = RealDeviceFileOps().open(path, flags);
      if (fd >= 0) readFds.insert(fd);
      if (fd >= 0 && path == failReadPath) failReadFd = fd;
      return fd;
    }
    ++attempt;
    if (!calls.empty()) calls += '|';  // each attempt starts with an open
    calls += 'o';
    if (attempt <= failOpenUpTo) {
      errno = EIO;
      return -1;
    }
    return RealDeviceFileOps().open(path, flags);
  }
  static off_t seek(int fd, off_t offset, int whence) {
    if (isRead(fd)) return RealDeviceFileOps().seek(fd, offset, whence);
    calls += 's';
    if (attempt <= failSeekUpTo) {
      errno = EINVAL;
      return -1;
    }
    return RealDeviceFileOps().seek(fd, offset, whence);
  }
  static ssize_t write(int fd, const void* data, size_t length) {
    calls += 'w';
    const off_t position = lseek(fd, 0, SEEK_CUR);
    writes.emplace_back(position, length);
    if (attempt <= shortWriteUpTo) length /= 2;
    if (corruptBlock0 && position == 0 && length == kBlockSize) {
      Bytes changed(static_cast<const unsigned char*>(data),
                    static_cast<const unsigned char*>(data) + length);
      changed[1000] ^= 0x01;
      return RealDeviceFileOps().write(fd, changed.data(), length);
    }
    return RealDeviceFileOps().write(fd, data, length);
  }
  static int flush(int) {
    calls += 'f';
    if (attempt <= failFlushUpTo) {
      errno = EIO;
      return -1;
    }
    return 0;
  }
  // close() may change errno even when it succeeds: the cause reported must be the errno of
  // the call that failed, taken before the close.
  static int close(int fd) {
    if (fd == failReadFd) failReadFd = -1;
    if (readFds.erase(fd) != 0) return ::close(fd);
    calls += 'c';
    const int result = ::close(fd);
    errno = EINTR;
    return result;
  }
  static void sync() { calls += 'S'; }
  static ssize_t pread(int fd, void* buffer, size_t length, off_t offset) {
    if (fd == failReadFd && offset + static_cast<off_t>(length) > failReadFrom) {
      errno = EIO;
      return -1;
    }
    return RealDeviceFileOps().pread(fd, buffer, length, offset);
  }
};
int FakeOps::attempt, FakeOps::failOpenUpTo, FakeOps::failSeekUpTo, FakeOps::shortWriteUpTo,
    FakeOps::failFlushUpTo;
bool FakeOps::corruptBlock0;
std::string FakeOps::failReadPath;
off_t FakeOps::failReadFrom;
int FakeOps::failReadFd;
std::string FakeOps::calls;
std::vector<std::pair<off_t, size_t>> FakeOps::writes;
std::set<int> FakeOps::readFds;
const DeviceFileOps kFakeOps = [] {
  DeviceFileOps ops = RealDeviceFileOps();
  ops.open = FakeOps::open;
  ops.seek = FakeOps::seek;
  ops.write = FakeOps::write;
  ops.flush = FakeOps::flush;
  ops.close = FakeOps::close;
  ops.sync = FakeOps::sync;
  ops.pread = FakeOps::pread;
  return ops;
}();

uint32_t CounterOf(const Bytes& device) {
  uint32_t counter;
  memcpy(&counter, device.data() + kUpdateCounterOffset, sizeof counter);
  return counter;
}

// The update counter in block 0 of the device at `path`, read alone.
uint32_t CounterOfDevice(const std::string& path) {
  uint32_t counter = 0;
  int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_EQ(::pread(fd, &counter, sizeof counter, kUpdateCounterOffset), 4);
  ::close(fd);
  return counter;
}

Bytes pattern(uint32_t seed) {
  Bytes block(kBlockSize);
  std::mt19937 gen(seed);
  for (auto& b : block) b = static_cast<unsigned char>(gen());
  return block;
}

// A device of the partition's size, erased to 0xFF but for an older firmware's header block
// (update counter 5) at its start; a current header of version 1.05.12 with update counter 7.
class WriterTest : public ::testing::Test {
 protected:
  fwtest::TempDir dir;
  fwtest::FakeCmdline cmdline{dir};
  fwtest::LogCapture log;
  std::string header = dir.file("header.img");
  std::string fallback = dir.file("fallback.img");

  void SetUp() override {
    FakeOps::reset();
    SetDeviceFileOps(&kFakeOps);
    fwtest::WriteFile(header, fwtest::HeaderBlock(1, 5, 12, 7));
    fwtest::WriteFile(fallback, erasedWithHeader(5));
    cmdline.set("console=ttyS0 header=" + header + " fallback=" + fallback + " quiet\n");
  }
  void TearDown() override { SetDeviceFileOps(nullptr); }

  static Bytes erasedWithHeader(uint32_t counter) {
    Bytes device = fwtest::HeaderBlock(1, 4, 0, counter);
    device.resize(kFallbackPartitionSize, 0xFF);
    return device;
  }
  Bytes blockOf(const Bytes& device, uint32_t index) {
    return Bytes(device.begin() + index * kBlockSize, device.begin() + (index + 1) * kBlockSize);
  }
  // The lines logged since the last call.
  Lines takeLines() {
    Lines out = log.Texts();
    log.Clear();
    return out;
  }
};

TEST_F(WriterTest, ConstructorLogsTheSelectedFallback) {
  Updater writer;
  EXPECT_STREQ(writer.fallback(), fallback.c_str());
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].first, LOG_INFO);
  EXPECT_EQ(log.Lines()[0].second, "[I] Updater::Updater. Selected fallback: '" + fallback + "'");
}

TEST_F(WriterTest, WithoutFallbackKeyEverythingFailsAsNotDefined) {
  cmdline.set("console=ttyS0 header=" + header + " quiet\n");
  Updater writer;
  Bytes data = pattern(1);
  EXPECT_EQ(writer.reflashBlock64k(data.data(), 0), 0);
  EXPECT_EQ(writer.verifyPartition(), 0);
  EXPECT_EQ(takeLines(), (Lines{"[E] Can't find burn partition in cmdline!",
                                "[E] Updater::reflashBlock64k. Fallback partition not defined!",
                                "[E] Updater::verifyPartition. Fallback partition not defined!"}));
  EXPECT_EQ(log.Lines().size(), 0u);
  EXPECT_EQ(FakeOps::attempt, 0);
}

TEST_F(WriterTest, BlocksLandAtTheirOffsetsAndNothingElseChanges) {
  Updater writer;
  takeLines();
  const Bytes first = pattern(1), second = pattern(2), last = pattern(3);
  ASSERT_EQ(writer.reflashBlock64k(first.data(), 0), 1);
  ASSERT_EQ(writer.reflashBlock64k(second.data(), 1), 1);
  ASSERT_EQ(writer.reflashBlock64k(last.data(), 226), 1);
  EXPECT_EQ(takeLines(), (Lines{"[I] Updater:burn offset:0, size:65536",
                                "[I] Updater:burn offset:65536, size:65536",
                                "[I] Updater:burn offset:14811136, size:65536"}));
  // Each block is flushed through its own descriptor before the close, then sync() follows.
  EXPECT_EQ(FakeOps::calls, "oswfcS|oswfcS|oswfcS");

  Bytes device = fwtest::ReadFile(fallback);
  ASSERT_EQ(device.size(), kFallbackPartitionSize);
  // Block 0 as sent but for its counter word (next test).
  Bytes block0 = blockOf(device, 0);
  memcpy(block0.data() + kUpdateCounterOffset, first.data() + kUpdateCounterOffset, 4);
  EXPECT_EQ(block0, first);
  EXPECT_EQ(blockOf(device, 1), second);
  EXPECT_EQ(blockOf(device, 226), last);
  for (uint32_t index = 2; index < 226; ++index) {
    ASSERT_EQ(blockOf(device, index), Bytes(kBlockSize, 0xFF)) << index;
  }
}

// Whatever counter an image brings, block 0 goes out with one that no boot loader takes as
// newer than the current header's: an image never marks itself.
TEST_F(WriterTest, BlockZeroCarriesTheUnverifiedCounter) {
  struct Case {
    uint32_t current, sent, written;
  } cases[] = {
      {7, 8, 6}, {7, 4000000000u, 6}, {7, 0xFFFFFFFF, 6}, {0, 1, 0}, {0xFFFFFFFF, 0, 0xFFFFFFFE}};
  for (const Case& c : cases) {
    fwtest::WriteFile(header, fwtest::HeaderBlock(1, 5, 12, c.current));
    Bytes block0 = fwtest::HeaderBlock(2, 0, 0, c.sent);
    Updater writer;
    ASSERT_EQ(writer.reflashBlock64k(block0.data(), 0), 1);
    EXPECT_EQ(CounterOf(fwtest::ReadFile(fallback)), c.written) << c.current << " " << c.sent;
    EXPECT_EQ(CounterOf(block0), c.sent) << "the caller's block changed";
  }
}

// A fallback that a boot loader would take as newer (stamped by an earlier update, or by
// "Success" before a stray chunk) loses that mark, flushed, before anything else is written.
TEST_F(WriterTest, AFallbackMarkedNewerIsUnmarkedBeforeTheFirstWrite) {
  struct Case {
    uint32_t current, fallbackCounter;
    bool marked;
  } cases[] = {{7, 8, true},  {7, 4000000000u, true}, {0xFFFFFFFF, 0, true},
               {7, 7, false}, {7, 6, false},          {7, 0, false}};
  const Bytes data = pattern(5);
  for (const Case& c : cases) {
    fwtest::WriteFile(header, fwtest::HeaderBlock(1, 5, 12, c.current));
    const Bytes before = erasedWithHeader(c.fallbackCounter);
    fwtest::WriteFile(fallback, before);
    Updater writer;
    takeLines();
    FakeOps::reset();
    ASSERT_EQ(writer.reflashBlock64k(data.data(), 5), 1);
    ASSERT_EQ(writer.reflashBlock64k(data.data(), 6), 1);
    const Bytes device = fwtest::ReadFile(fallback);
    using Write = std::pair<off_t, size_t>;
    if (c.marked) {
      // The counter word alone, flushed, then the blocks; the mark is looked at once.
      EXPECT_EQ(FakeOps::writes,
                (std::vector<Write>{{40, 4}, {327680, kBlockSize}, {393216, kBlockSize}}));
      EXPECT_EQ(FakeOps::calls, "oswfcS|oswfcS|oswfcS");
      EXPECT_EQ(CounterOf(device), wire::UnverifiedCounter(c.current));
      EXPECT_EQ(takeLines(), (Lines{"[I] Updater: fallback marked newer (update counter " +
                                        std::to_string(c.fallbackCounter) + "), unmarked to " +
                                        std::to_string(wire::UnverifiedCounter(c.current)),
                                    "[I] Updater:burn offset:327680, size:65536",
                                    "[I] Updater:burn offset:393216, size:65536"}));
    } else {
      EXPECT_EQ(FakeOps::writes, (std::vector<Write>{{327680, kBlockSize}, {393216, kBlockSize}}));
      EXPECT_EQ(CounterOf(device), c.fallbackCounter);
    }
    Bytes rest = device;
    memcpy(rest.data() + kUpdateCounterOffset, before.data() + kUpdateCounterOffset, 4);
    memcpy(rest.data() + 5 * kBlockSize, before.data() + 5 * kBlockSize, 2 * kBlockSize);
    EXPECT_TRUE(rest == before) << "bytes besides the counter and the two blocks changed";
  }
}

TEST_F(WriterTest, NothingIsWrittenWhenTheMarkCannotBeJudgedOrRemoved) {
  const Bytes data = pattern(5);
  fwtest::WriteFile(fallback, erasedWithHeader(8));
  {
    // Without the current header's counter nothing tells a marked fallback apart.
    cmdline.set("fallback=" + fallback + "\n");
    Updater writer;
    takeLines();
    EXPECT_EQ(writer.reflashBlock64k(data.data(), 5), 0);
    EXPECT_EQ(takeLines(), Lines{"[E] Can't find current header in cmdline!"});
    EXPECT_EQ(FakeOps::attempt, 0);
  }
  cmdline.set("header=" + header + " fallback=" + fallback + "\n");
  Updater writer;
  takeLines();
  FakeOps::failFlushUpTo = 2;
  EXPECT_EQ(writer.reflashBlock64k(data.data(), 5), 0);
  const std::string cause =
      "[E] Updater: flush of '" + fallback + "' at offset 40 failed: Input/output error";
  EXPECT_EQ(takeLines(),
            (Lines{"[I] Updater: fallback marked newer (update counter 8), unmarked to 6",
                   "[E] Error on burn, retry...", cause, "[E] Burn failed!!!",
                   "[E] Updater: couldn't unmark the fallback; it may still be marked newer"}));
  EXPECT_EQ(blockOf(fwtest::ReadFile(fallback), 5), Bytes(kBlockSize, 0xFF));
  // The next write tries again.
  EXPECT_EQ(writer.reflashBlock64k(data.data(), 5), 1);
  EXPECT_EQ(CounterOf(fwtest::ReadFile(fallback)), 6u);
}

// A fallback of another size never verifies: said once when an update starts.
// No image written into a fallback of another size could verify: the first block is refused,
// with both sizes named, and nothing is written.
TEST_F(WriterTest, AFallbackOfAnotherSizeIsRefusedAtTheFirstBlock) {
  const Bytes data = pattern(5);
  for (size_t size : {size_t{kFallbackPartitionSize} + kBlockSize, size_t{8} * kBlockSize,
                      size_t{kFallbackPartitionSize}}) {
    Bytes device = erasedWithHeader(5);
    device.resize(size, 0xFF);
    fwtest::WriteFile(fallback, device);
    Updater writer;
    takeLines();
    FakeOps::reset();
    const bool fits = size == kFallbackPartitionSize;
    EXPECT_EQ(writer.reflashBlock64k(data.data(), 3), fits ? 1 : 0) << size;
    const Lines expected = fits ? Lines{"[I] Updater:burn offset:196608, size:65536"}
                                : Lines{"[E] Updater: the fallback partition '" + fallback +
                                        "' is " + std::to_string(size) +
                                        " bytes, not the 14876672 of an image: nothing is written"};
    EXPECT_EQ(takeLines(), expected) << size;
    EXPECT_EQ(FakeOps::writes.empty(), !fits) << size;
    if (!fits) {
      EXPECT_TRUE(fwtest::ReadFile(fallback) == device) << size;
    }
  }
}

TEST_F(WriterTest, BlocksOutsideThePartitionAreRefused) {
  struct Case {
    unsigned int index;
    const char* line;
  } cases[] = {
      {227, "[E] Out of range!!! partition size = 14876672, write offset = 14876672"},
      {65536, "[E] Out of range!!! partition size = 14876672, write offset = 4294967296"},
      {65537, "[E] Out of range!!! partition size = 14876672, write offset = 4295032832"},
      {UINT_MAX, "[E] Out of range!!! partition size = 14876672, write offset = 281474976645120"},
  };
  Updater writer;
  takeLines();
  const Bytes data = pattern(9);
  for (const Case& c : cases) {
    EXPECT_EQ(writer.reflashBlock64k(data.data(), c.index), 0);
    EXPECT_EQ(takeLines(), Lines{c.line});
  }
  EXPECT_EQ(FakeOps::attempt, 0);
  // Nothing aliased onto a low block.
  EXPECT_EQ(fwtest::ReadFile(fallback), erasedWithHeader(5));
}

TEST_F(WriterTest, MissingDeviceIsNotCreated) {
  unlink(fallback.c_str());
  Updater writer;
  takeLines();
  const Bytes data = pattern(4);
  EXPECT_EQ(writer.reflashBlock64k(data.data(), 3), 0);
  EXPECT_EQ(takeLines(),
            Lines{"[E] Can't read block 0 of '" + fallback + "': No such file or directory"});
  EXPECT_NE(access(fallback.c_str(), F_OK), 0);
}

struct RetryCase {
  const char* name;
  int failOpenUpTo, failSeekUpTo, shortWriteUpTo, failFlushUpTo;
  int result;
  const char* calls;
  const char* cause;  // the last attempt's, after "[E] Updater: " and before "Burn failed"
};

class RetryTest : public WriterTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(RetryTest, TwoAttemptsAtMost) {
  const RetryCase& c = GetParam();
  Updater writer;
  const Bytes data = pattern(5);
  ASSERT_EQ(writer.reflashBlock64k(data.data(), 4), 1);  // the fallback's mark is settled
  takeLines();
  FakeOps::reset();
  FakeOps::failOpenUpTo = c.failOpenUpTo;
  FakeOps::failSeekUpTo = c.failSeekUpTo;
  FakeOps::shortWriteUpTo = c.shortWriteUpTo;
  FakeOps::failFlushUpTo = c.failFlushUpTo;
  EXPECT_EQ(writer.reflashBlock64k(data.data(), 5), c.result);
  EXPECT_EQ(FakeOps::attempt, 2);
  // A full write is flushed before the close; sync() follows each attempt that reached the
  // write, short or not; a failed flush is a failed attempt.
  EXPECT_EQ(FakeOps::calls, c.calls);
  if (c.result == 1) {
    EXPECT_EQ(takeLines(),
              (Lines{"[E] Error on burn, retry...", "[I] Updater:burn offset:327680, size:65536"}));
    EXPECT_EQ(blockOf(fwtest::ReadFile(fallback), 5), data);
  } else {
    char cause[512];
    snprintf(cause, sizeof cause, c.cause, fallback.c_str());
    EXPECT_EQ(takeLines(), (Lines{"[E] Error on burn, retry...",
                                  std::string("[E] Updater: ") + cause, "[E] Burn failed!!!"}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RetryTest,
    ::testing::Values(RetryCase{"OpenFailsOnce", 1, 0, 0, 0, 1, "o|oswfcS", nullptr},
                      RetryCase{"SeekFailsOnce", 0, 1, 0, 0, 1, "osc|oswfcS", nullptr},
                      RetryCase{"ShortWriteOnce", 0, 0, 1, 0, 1, "oswcS|oswfcS", nullptr},
                      RetryCase{"FlushFailsOnce", 0, 0, 0, 1, 1, "oswfcS|oswfcS", nullptr},
                      RetryCase{"OpenFailsTwice", 2, 0, 0, 0, 0, "o|o",
                                "open of '%s' at offset 327680 failed: Input/output error"},
                      RetryCase{"SeekFailsTwice", 0, 2, 0, 0, 0, "osc|osc",
                                "seek of '%s' at offset 327680 failed: Invalid argument"},
                      RetryCase{"ShortWriteTwice", 0, 0, 2, 0, 0, "oswcS|oswcS",
                                "write of '%s' at offset 327680 stored 32768 of 65536 bytes"},
                      RetryCase{"FlushFailsTwice", 0, 0, 0, 2, 0, "oswfcS|oswfcS",
                                "flush of '%s' at offset 327680 failed: Input/output error"}),
    [](const ::testing::TestParamInfo<RetryCase>& info) { return info.param.name; });

TEST_F(WriterTest, PathLengthThreeIsTriedTwoIsNot) {
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  Bytes small = fwtest::HeaderBlock(1, 4, 0, 5);
  small.resize(kFallbackPartitionSize, 0xFF);
  fwtest::WriteFile("abc", small);
  fwtest::WriteFile("ab", small);
  const Bytes data = pattern(6);

  cmdline.set("header=" + header + " fallback=ab quiet\n");
  Updater two;
  EXPECT_STREQ(two.fallback(), "ab");
  EXPECT_EQ(two.reflashBlock64k(data.data(), 1), 0);
  EXPECT_EQ(two.verifyPartition(), 0);

  // The real operations, sync() included, for once.
  SetDeviceFileOps(nullptr);
  cmdline.set("header=" + header + " fallback=abc quiet\n");
  Updater three;
  EXPECT_EQ(three.reflashBlock64k(data.data(), 1), 1);
  Bytes written = fwtest::ReadFile("abc");
  ASSERT_EQ(written.size(), kFallbackPartitionSize);
  EXPECT_EQ(blockOf(written, 1), data);
  EXPECT_EQ(fwtest::ReadFile("ab"), small);
  ASSERT_EQ(chdir(cwd), 0);

  EXPECT_EQ(takeLines(), (Lines{"[I] Updater::Updater. Selected fallback: 'ab'",
                                "[E] Updater::reflashBlock64k. Fallback partition not defined!",
                                "[E] Updater::verifyPartition. Fallback partition not defined!",
                                "[I] Updater::Updater. Selected fallback: 'abc'",
                                "[I] Updater:burn offset:65536, size:65536"}));
}

// A one-block image whose CRC-64 is stored: the smallest partition that verifies.
Bytes OneBlockImage(const std::string& path, uint32_t counter) {
  Bytes image = fwtest::HeaderBlock(2, 0, 0, counter);
  fwtest::StampCrc(image);
  fwtest::WriteFile(path, image);
  return image;
}

TEST_F(WriterTest, FinalizeFailuresStampNothing) {
  const std::string shortHeader =
      "[E] Can't read the current header '" + header + "': only 65535 of 65536 bytes";
  struct Case {
    const char* name;
    std::string cmdline;
    size_t headerSize;
    Lines lines;
  } cases[] = {
      {"NoHeaderKey",
       "fallback=" + fallback + "\n",
       kBlockSize,
       {"[E] Can't find current header in cmdline!"}},
      {"ShortHeader", "header=" + header + " fallback=" + fallback, kBlockSize - 1, {shortHeader}},
      {"NoFallbackKey",
       "header=" + header + "\n",
       kBlockSize,
       {"[E] Can't find burn partition in cmdline!"}},
      {"AnotherFallback",
       "header=" + header + " fallback=" + fallback + "x\n",
       kBlockSize,
       {"[E] Updater: the command line names the fallback '" + fallback + "x', not '" + fallback +
        "' that this update wrote: nothing is stamped"}},
  };
  for (const Case& c : cases) {
    Updater writer;  // built with the full command line of the fixture
    takeLines();
    Bytes h = fwtest::HeaderBlock(1, 5, 12, 7);
    h.resize(c.headerSize);
    fwtest::WriteFile(header, h);
    const Bytes image = OneBlockImage(fallback, 0);
    cmdline.set(c.cmdline);
    EXPECT_EQ(writer.finalizeUpdate(nullptr), Updater::FinalizeResult::kNotFinalized) << c.name;
    EXPECT_EQ(takeLines(), c.lines) << c.name;
    EXPECT_EQ(fwtest::ReadFile(fallback), image) << c.name;
    cmdline.set("header=" + header + " fallback=" + fallback + "\n");
  }
  EXPECT_EQ(FakeOps::attempt, 0);

  // A device that verifies but holds less than a whole block 0 cannot take the stamp.
  Bytes small = OneBlockImage(fallback, 0);
  small.resize(5000);
  fwtest::StampCrc(small);
  fwtest::WriteFile(fallback, small);
  Updater writer;
  takeLines();
  EXPECT_EQ(writer.finalizeUpdate(nullptr), Updater::FinalizeResult::kNotFinalized);
  EXPECT_EQ(takeLines(), Lines{"[E] Updater: '" + fallback + "' is shorter than a block"});
  EXPECT_EQ(fwtest::ReadFile(fallback), small);
}

// The constructor reads "fallback=" with room for 255 characters, finalizeUpdate with room
// for 127: a longer path is written to block by block but never stamped.
TEST_F(WriterTest, FallbackPathRoomOfConstructorAndFinalize) {
  struct Case {
    size_t length;
    bool selected, stamped;
  } cases[] = {{127, true, true},
               {128, true, false},
               {200, true, false},
               {255, true, false},
               {256, false, false}};
  for (const Case& c : cases) {
    std::string path = dir.path() + "/";
    ASSERT_LT(path.size(), c.length);
    path += std::string(c.length - path.size(), 'p');
    OneBlockImage(path, 0);
    cmdline.set("header=" + header + " fallback=" + path + "\n");
    Updater writer;
    EXPECT_EQ(std::string(writer.fallback()), c.selected ? path : "") << c.length;
    takeLines();
    EXPECT_EQ(writer.finalizeUpdate(nullptr),
              c.stamped ? Updater::FinalizeResult::kOk : Updater::FinalizeResult::kNotFinalized)
        << c.length;
    const Lines expected =
        c.stamped ? Lines{"[I] Updater:burn offset:0, size:65536", "[I] Update is ok!",
                          "[I] Updater:current SW version: 1.05.12 --> new SW version: 2.00.0"}
                  : Lines{"[E] Can't find burn partition in cmdline!"};
    EXPECT_EQ(takeLines(), expected) << c.length;
    ::unlink(path.c_str());
  }
}

// A whole image written through reflashBlock64k, ready to be finalised.
class FinalizeTest : public WriterTest {
 protected:
  Bytes image;
  void SetUp() override {
    WriterTest::SetUp();
    image.resize(kFallbackPartitionSize);
    std::mt19937 gen(77);
    for (auto& b : image) b = static_cast<unsigned char>(gen());
    Bytes h = fwtest::HeaderBlock(2, 123, 0, 8);  // a counter that would pass as the stamp
    memcpy(image.data(), h.data(), sizeof(FirmwareHeaderData));
    fwtest::StampCrc(image);
  }
  // Writes every block of `content` and clears the record of file operations.
  void writeAll(Updater& writer, const Bytes& content) {
    for (uint32_t index = 0; index < kFallbackBlockCount; ++index) {
      ASSERT_EQ(writer.reflashBlock64k(content.data() + index * kBlockSize, index), 1);
    }
    takeLines();
    FakeOps::reset();
  }
  // The device with `counter` in place of the image's own.
  Bytes imageWithCounter(Bytes content, uint32_t counter) {
    memcpy(content.data() + kUpdateCounterOffset, &counter, sizeof counter);
    return content;
  }
};

TEST_F(FinalizeTest, AVerifiedImageIsStampedAfterItsCheck) {
  struct Case {
    uint32_t current, stamped;
  } cases[] = {{7, 8}, {0, 1}, {0xFFFFFFFF, 0}};
  for (const Case& c : cases) {
    fwtest::WriteFile(header, fwtest::HeaderBlock(1, 5, 12, c.current));
    Updater writer;
    writeAll(writer, image);
    ASSERT_EQ(writer.finalizeUpdate(nullptr), Updater::FinalizeResult::kOk);
    // The log lines of a good update, in their usual order; the check itself logs nothing.
    EXPECT_EQ(takeLines(), (Lines{"[I] Updater:burn offset:0, size:65536", "[I] Update is ok!",
                                  "[I] Updater:current SW version: 1.05.12 --> new SW version: "
                                  "2.123.0"}));
    EXPECT_EQ(FakeOps::writes, (std::vector<std::pair<off_t, size_t>>{{0, kBlockSize}}));
    EXPECT_TRUE(fwtest::ReadFile(fallback) == imageWithCounter(image, c.stamped)) << c.current;
  }
}

TEST_F(FinalizeTest, ARefusedImageIsNeverMarkedNewer) {
  signing::Key key;
  ASSERT_TRUE(key.Generate());
  Bytes badCrc = image;
  badCrc[kBlockSize * 100] ^= 0x01;
  struct Case {
    const char* name;
    const Bytes& content;
    const signing::Key* key;
    Updater::FinalizeResult result;
  } cases[] = {
      {"bad CRC-64", badCrc, nullptr, Updater::FinalizeResult::kBadCrc},
      {"unsigned, with a key", image, &key, Updater::FinalizeResult::kBadSignature},
  };
  for (const Case& c : cases) {
    Updater writer;
    writeAll(writer, c.content);
    EXPECT_EQ(writer.finalizeUpdate(c.key), c.result) << c.name;
    EXPECT_TRUE(FakeOps::writes.empty()) << c.name << ": something was written";
    EXPECT_EQ(CounterOf(fwtest::ReadFile(fallback)), 6u) << c.name;
  }
}

// A read error in the middle of the check is named with its cause, not taken for a CRC-64
// mismatch, and nothing is stamped; verifyPartition names it the same way.
TEST_F(FinalizeTest, AReadErrorInTheCheckIsNamedNotTakenForABadCrc) {
  Updater writer;
  writeAll(writer, image);
  FakeOps::failReadPath = fallback;
  FakeOps::failReadFrom = 100 * off_t{kBlockSize};
  const Lines cause = {"[E] Updater: cannot read '" + fallback +
                       "' to check it: Input/output error"};
  EXPECT_EQ(writer.finalizeUpdate(nullptr), Updater::FinalizeResult::kNotFinalized);
  EXPECT_EQ(takeLines(), cause);
  EXPECT_TRUE(FakeOps::writes.empty()) << "something was written";
  EXPECT_EQ(CounterOf(fwtest::ReadFile(fallback)), 6u);
  EXPECT_EQ(writer.verifyPartition(), 0);
  EXPECT_EQ(takeLines(), cause);
}

TEST_F(FinalizeTest, AStampThatFailsOrReadsBackOtherwiseIsTakenBack) {
  const std::string failed =
      "[E] Updater: flush of '" + fallback + "' at offset 0 failed: Input/output error";
  const std::string other =
      "[E] Updater: block 0 of '" + fallback + "' does not read back as checked and stamped";
  struct Case {
    const char* name;
    int failFlushUpTo;
    bool corrupt;
    Lines lines;
  } cases[] = {
      {"flush fails", 2, false, {"[E] Error on burn, retry...", failed, "[E] Burn failed!!!"}},
      {"the medium changes a byte", 0, true, {"[I] Updater:burn offset:0, size:65536", other}},
  };
  for (const Case& c : cases) {
    Updater writer;
    writeAll(writer, image);
    FakeOps::failFlushUpTo = c.failFlushUpTo;
    FakeOps::corruptBlock0 = c.corrupt;
    EXPECT_EQ(writer.finalizeUpdate(nullptr), Updater::FinalizeResult::kNotFinalized) << c.name;
    EXPECT_EQ(takeLines(), c.lines) << c.name;
    // The stamp's attempts, then the counter word alone.
    EXPECT_EQ(FakeOps::writes.back(), (std::pair<off_t, size_t>{40, 4})) << c.name;
    EXPECT_EQ(CounterOf(fwtest::ReadFile(fallback)), 6u) << c.name;
  }
}

// The fallback already holds a whole image (none of it came through chunks): only the last
// block arrives. Every rule is judged on the partition as the check reads it.
TEST_F(FinalizeTest, TheRulesJudgeThePartitionAsCheckedNotTheChunks) {
  signing::Key key;
  ASSERT_TRUE(key.Generate());
  auto signedImage = [&](uint32_t major, uint32_t minor) {
    Bytes content = image;
    Bytes h = fwtest::HeaderBlock(major, minor, 0, 6);
    memcpy(content.data(), h.data(), sizeof(FirmwareHeaderData));
    EXPECT_TRUE(signing::SignImage(content.data(), content.size(), key));
    fwtest::StampCrc(content);
    return content;
  };
  const Bytes older = signedImage(1, 3);  // the current header is 1.05.12
  const Bytes newer = signedImage(1, 6);
  const std::string allow = dir.file("allow-downgrade");
  setenv(kAllowDowngradeEnv, allow.c_str(), 1);
  struct Case {
    const char* name;
    const Bytes& content;
    bool allowed;
    Updater::FinalizeResult result;
    uint32_t counter;  // block 0's afterwards
  } cases[] = {
      {"older, signed", older, false, Updater::FinalizeResult::kOlderVersion, 6},
      {"older, allowed", older, true, Updater::FinalizeResult::kOk, 8},
      {"newer, signed", newer, false, Updater::FinalizeResult::kOk, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fwtest::WriteFile(fallback, c.content);
    if (c.allowed) fwtest::WriteFile(allow, {});
    Updater writer;
    const uint32_t last = kFallbackBlockCount - 1;
    ASSERT_EQ(writer.reflashBlock64k(c.content.data() + last * kBlockSize, last), 1);
    EXPECT_EQ(writer.finalizeUpdate(&key), c.result);
    EXPECT_EQ(CounterOf(fwtest::ReadFile(fallback)), c.counter);
    ::unlink(allow.c_str());
  }
  unsetenv(kAllowDowngradeEnv);
}

// The current counter is read again at every block and at the end: a header provisioned or
// rewritten under an update never leaves the fallback marked newer than the new counter.
TEST_F(FinalizeTest, ACounterThatChangesUnderAnUpdateIsMetAtTheNextStep) {
  Bytes badCrc = image;
  badCrc[kBlockSize * 100] ^= 0x01;
  struct Case {
    const char* name;
    uint32_t before, after;
    bool atTheEnd;  // the header changes after the last block, before finalisation
  } cases[] = {
      {"lowered between blocks", 7, 3, false},
      {"provisioned over an erased header", 0xFFFFFFFF, 7, false},
      {"lowered before the check", 7, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fwtest::WriteFile(header, fwtest::HeaderBlock(1, 5, 12, c.before));
    Updater writer;
    const uint32_t switchAt = c.atTheEnd ? kFallbackBlockCount : 1;
    for (uint32_t index = 0; index < kFallbackBlockCount; ++index) {
      if (index == switchAt) fwtest::WriteFile(header, fwtest::HeaderBlock(1, 5, 12, c.after));
      ASSERT_EQ(writer.reflashBlock64k(badCrc.data() + index * kBlockSize, index), 1);
      const uint32_t counter = CounterOfDevice(fallback);
      ASSERT_FALSE(wire::IsCounterNewer(counter, index >= switchAt ? c.after : c.before))
          << "block " << index << " left counter " << counter;
    }
    if (c.atTheEnd) fwtest::WriteFile(header, fwtest::HeaderBlock(1, 5, 12, c.after));
    EXPECT_EQ(writer.finalizeUpdate(nullptr), Updater::FinalizeResult::kBadCrc);
    EXPECT_EQ(CounterOf(fwtest::ReadFile(fallback)), wire::UnverifiedCounter(c.after));
  }
}

// Refused at the first block, before anything is written: a fallback that is the running
// firmware's own device, and one whose path finalisation could not look up again.
TEST_F(WriterTest, AFallbackThatCannotEndWellIsRefusedBeforeAnyWrite) {
  const std::string link = dir.file("header-link");
  ASSERT_EQ(::symlink(header.c_str(), link.c_str()), 0);
  std::string longPath = dir.path() + "/";
  longPath += std::string(130 - longPath.size(), 'p');
  ASSERT_EQ(::symlink(fallback.c_str(), longPath.c_str()), 0);
  struct Case {
    const char* name;
    std::string fallbackPath, headerPath, line;
  } cases[] = {
      {"the same path", header, header,
       "[E] Updater: the fallback '" + header + "' is the current firmware's device (header= '" +
           header + "'): nothing is written"},
      {"another path to the same file", link, header,
       "[E] Updater: the fallback '" + link + "' is the current firmware's device (header= '" +
           header + "'): nothing is written"},
      {"a path of 130 characters", longPath, header,
       "[E] Updater: the fallback path '" + longPath +
           "' is 130 characters long, more than the 127 that finalisation looks up: nothing is "
           "written"},
  };
  const Bytes headerBefore = fwtest::ReadFile(header);
  const Bytes fallbackBefore = fwtest::ReadFile(fallback);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cmdline.set("header=" + c.headerPath + " fallback=" + c.fallbackPath + " quiet\n");
    Updater writer;
    takeLines();
    EXPECT_EQ(writer.reflashBlock64k(pattern(3).data(), 0), 0);
    EXPECT_EQ(takeLines(), Lines{c.line});
    EXPECT_TRUE(FakeOps::writes.empty());
  }
  EXPECT_TRUE(fwtest::ReadFile(header) == headerBefore);
  EXPECT_TRUE(fwtest::ReadFile(fallback) == fallbackBefore);
}

// The read-only check that tools and benchmarks use.
class VerifyTest : public FinalizeTest {};

TEST_F(VerifyTest, AnyChangeOutsideBytes32To47FailsSilently) {
  Updater writer;
  takeLines();
  // Bytes 32..39 hold the CRC itself; the counter and the reserved word may change freely.
  for (size_t position : {size_t{40}, size_t{43}, size_t{44}, size_t{47}}) {
    Bytes changed = image;
    changed[position] ^= 0x01;
    fwtest::WriteFile(fallback, changed);
    EXPECT_EQ(writer.verifyPartition(), 1) << "byte " << position;
  }
  takeLines();
  for (size_t position : {size_t{0}, size_t{4}, size_t{31}, size_t{48}, size_t{4095}, size_t{65535},
                          size_t{65536}, size_t{kFallbackPartitionSize - 1}}) {
    Bytes changed = image;
    changed[position] ^= 0x80;
    fwtest::WriteFile(fallback, changed);
    EXPECT_EQ(writer.verifyPartition(), 0) << "byte " << position;
  }
  EXPECT_TRUE(log.Lines().empty());
  // The checksum runs to the device's end: a longer device no longer matches.
  Bytes longer = image;
  longer.push_back(0xFF);
  fwtest::WriteFile(fallback, longer);
  EXPECT_EQ(writer.verifyPartition(), 0);
}

TEST_F(VerifyTest, ShortDevices) {
  Updater writer;
  struct Case {
    size_t size;
    int result;
  } cases[] = {{48, 0}, {4095, 0}, {4096, 1}, {5000, 1}, {65535, 1}, {65537, 1}};
  for (const Case& c : cases) {
    Bytes small(image.begin(), image.begin() + c.size);
    fwtest::StampCrc(small);  // correct for its size, so only the length decides
    fwtest::WriteFile(fallback, small);
    EXPECT_EQ(writer.verifyPartition(), c.result) << c.size;
  }
  unlink(fallback.c_str());
  EXPECT_EQ(writer.verifyPartition(), 0);
}

}  // namespace
