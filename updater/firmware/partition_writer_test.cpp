#include <cerrno>
#include <climits>
#include <random>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include "firmware/firmware_header.h"
#include "firmware/partition_writer.h"
#include "firmware_test_util.h"

using fwtest::Bytes;
using Lines = std::vector<std::string>;

namespace {

// Records the order of the operations and leaves out the flushes and sync(), which would flush
// the machine's disks; fault-injection tests replace single operations on top of this.
struct FakeOps {
  static int attempt;         // open() calls so far
  static int failOpenUpTo;    // open() fails for attempts 1..n
  static int failSeekUpTo;    // lseek() fails while attempt <= n
  static int shortWriteUpTo;  // write() stores only half the block while attempt <= n
  static int failFlushUpTo;   // fdatasync() fails with EIO while attempt <= n
  static std::string calls;   // one letter per operation: o(pen) s(eek) w(rite) f(lush)
                              // c(lose) S(ync)

  static void reset() {
    attempt = failOpenUpTo = failSeekUpTo = shortWriteUpTo = failFlushUpTo = 0;
    calls.clear();
  }
  static int open(const char* path, int flags) {
    ++attempt;
    if (!calls.empty()) calls += '|';  // each attempt starts with an open
    calls += 'o';
    if (attempt <= failOpenUpTo) {
      errno = EIO;
      return -1;
    }
    return realPartitionFileOps().open(path, flags);
  }
  static off_t seek(int fd, off_t offset, int whence) {
    calls += 's';
    if (attempt <= failSeekUpTo) {
      errno = EINVAL;
      return -1;
    }
    return realPartitionFileOps().seek(fd, offset, whence);
  }
  static ssize_t write(int fd, const void* data, size_t length) {
    calls += 'w';
    if (attempt <= shortWriteUpTo) length /= 2;
    return realPartitionFileOps().write(fd, data, length);
  }
  static int flush(int) {
    calls += 'f';
    if (attempt <= failFlushUpTo) {
      errno = EIO;
      return -1;
    }
    return 0;
  }
  static int close(int fd) {
    calls += 'c';
    return ::close(fd);
  }
  static void sync() { calls += 'S'; }
};
int FakeOps::attempt, FakeOps::failOpenUpTo, FakeOps::failSeekUpTo, FakeOps::shortWriteUpTo,
    FakeOps::failFlushUpTo;
std::string FakeOps::calls;
const PartitionFileOps kFakeOps = {FakeOps::open,  FakeOps::seek,  FakeOps::write,
                                   FakeOps::flush, FakeOps::close, FakeOps::sync};

uint32_t counterOf(const Bytes& device) {
  uint32_t counter;
  memcpy(&counter, device.data() + kUpdateCounterOffset, sizeof counter);
  return counter;
}

Bytes pattern(uint32_t seed) {
  Bytes block(kBlockSize);
  std::mt19937 gen(seed);
  for (auto& b : block) b = static_cast<unsigned char>(gen());
  return block;
}

// A device of the partition's size, erased to 0xFF; a current header of version 1.05.12.
class WriterTest : public ::testing::Test {
 protected:
  fwtest::TempDir dir;
  fwtest::FakeCmdline cmdline{dir};
  fwtest::LogCapture log;
  std::string header = dir.file("header.img");
  std::string fallback = dir.file("fallback.img");

  void SetUp() override {
    FakeOps::reset();
    setPartitionFileOpsForTesting(&kFakeOps);
    fwtest::WriteFile(header, fwtest::headerBlock(1, 5, 12, 7));
    fwtest::WriteFile(fallback, Bytes(kFallbackPartitionSize, 0xFF));
    cmdline.set("console=ttyS0 header=" + header + " fallback=" + fallback + " quiet\n");
  }
  void TearDown() override { setPartitionFileOpsForTesting(nullptr); }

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
  EXPECT_EQ(blockOf(device, 0), first);
  EXPECT_EQ(blockOf(device, 1), second);
  EXPECT_EQ(blockOf(device, 226), last);
  for (uint32_t index = 2; index < 226; ++index) {
    ASSERT_EQ(blockOf(device, index), Bytes(kBlockSize, 0xFF)) << index;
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
  EXPECT_EQ(fwtest::ReadFile(fallback), Bytes(kFallbackPartitionSize, 0xFF));
}

TEST_F(WriterTest, MissingDeviceIsNotCreated) {
  unlink(fallback.c_str());
  Updater writer;
  takeLines();
  const Bytes data = pattern(4);
  EXPECT_EQ(writer.reflashBlock64k(data.data(), 3), 0);
  EXPECT_EQ(takeLines(), (Lines{"[E] Error on burn, retry...", "[E] Burn failed!!!"}));
  EXPECT_NE(access(fallback.c_str(), F_OK), 0);
}

struct RetryCase {
  const char* name;
  int failOpenUpTo, failSeekUpTo, shortWriteUpTo, failFlushUpTo;
  int result;
  const char* calls;
};

class RetryTest : public WriterTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(RetryTest, TwoAttemptsAtMost) {
  const RetryCase& c = GetParam();
  Updater writer;
  takeLines();
  FakeOps::failOpenUpTo = c.failOpenUpTo;
  FakeOps::failSeekUpTo = c.failSeekUpTo;
  FakeOps::shortWriteUpTo = c.shortWriteUpTo;
  FakeOps::failFlushUpTo = c.failFlushUpTo;
  const Bytes data = pattern(5);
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
    EXPECT_EQ(takeLines(), (Lines{"[E] Error on burn, retry...", "[E] Burn failed!!!"}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RetryTest,
    ::testing::Values(RetryCase{"OpenFailsOnce", 1, 0, 0, 0, 1, "o|oswfcS"},
                      RetryCase{"SeekFailsOnce", 0, 1, 0, 0, 1, "osc|oswfcS"},
                      RetryCase{"ShortWriteOnce", 0, 0, 1, 0, 1, "oswcS|oswfcS"},
                      RetryCase{"FlushFailsOnce", 0, 0, 0, 1, 1, "oswfcS|oswfcS"},
                      RetryCase{"OpenFailsTwice", 2, 0, 0, 0, 0, "o|o"},
                      RetryCase{"SeekFailsTwice", 0, 2, 0, 0, 0, "osc|osc"},
                      RetryCase{"ShortWriteTwice", 0, 0, 2, 0, 0, "oswcS|oswcS"},
                      RetryCase{"FlushFailsTwice", 0, 0, 0, 2, 0, "oswfcS|oswfcS"}),
    [](const ::testing::TestParamInfo<RetryCase>& info) { return info.param.name; });

TEST_F(WriterTest, PathLengthThreeIsTriedTwoIsNot) {
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  fwtest::WriteFile("abc", Bytes(2 * kBlockSize, 0xFF));
  fwtest::WriteFile("ab", Bytes(2 * kBlockSize, 0xFF));
  const Bytes data = pattern(6);

  cmdline.set("fallback=ab quiet\n");
  Updater two;
  EXPECT_STREQ(two.fallback(), "ab");
  EXPECT_EQ(two.reflashBlock64k(data.data(), 1), 0);
  EXPECT_EQ(two.verifyPartition(), 0);

  // The real operations, sync() included, for once.
  setPartitionFileOpsForTesting(nullptr);
  cmdline.set("fallback=abc quiet\n");
  Updater three;
  EXPECT_EQ(three.reflashBlock64k(data.data(), 1), 1);
  Bytes written = fwtest::ReadFile("abc");
  ASSERT_EQ(written.size(), 2 * kBlockSize);
  EXPECT_EQ(blockOf(written, 1), data);
  EXPECT_EQ(fwtest::ReadFile("ab"), Bytes(2 * kBlockSize, 0xFF));
  ASSERT_EQ(chdir(cwd), 0);

  EXPECT_EQ(takeLines(), (Lines{"[I] Updater::Updater. Selected fallback: 'ab'",
                                "[E] Updater::reflashBlock64k. Fallback partition not defined!",
                                "[E] Updater::verifyPartition. Fallback partition not defined!",
                                "[I] Updater::Updater. Selected fallback: 'abc'",
                                "[I] Updater:burn offset:65536, size:65536"}));
}

TEST_F(WriterTest, FinalizeStampsTheNextCounterOnly) {
  struct Case {
    uint32_t current, expected;
  } cases[] = {{7, 8}, {0, 1}, {0xFFFFFFFF, 0}};
  for (const Case& c : cases) {
    fwtest::WriteFile(header, fwtest::headerBlock(9, 9, 9, c.current));
    Bytes image = pattern(c.current);
    image.resize(kFallbackPartitionSize, 0xAB);
    fwtest::WriteFile(fallback, image);
    Updater writer;
    takeLines();
    ASSERT_EQ(writer.finalizeUpdate(), 1);
    EXPECT_EQ(takeLines(), Lines{"[I] Updater:burn offset:0, size:65536"});

    Bytes device = fwtest::ReadFile(fallback);
    uint32_t counter;
    memcpy(&counter, device.data() + kUpdateCounterOffset, sizeof counter);
    EXPECT_EQ(counter, c.expected);
    memcpy(device.data() + kUpdateCounterOffset, image.data() + kUpdateCounterOffset, 4);
    EXPECT_TRUE(device == image) << "bytes other than the counter changed";
  }
}

TEST_F(WriterTest, FinalizeFailures) {
  const Bytes block0 = fwtest::headerBlock(2, 0, 0, 0);
  fwtest::WriteFile(fallback, block0);
  struct Case {
    const char* name;
    std::string cmdline;
    size_t headerSize, fallbackSize;
    Lines lines;
  } cases[] = {
      {"NoHeaderKey",
       "fallback=" + fallback + "\n",
       kBlockSize,
       kBlockSize,
       {"[E] Can't find current header in cmdline!"}},
      {"ShortHeader", "header=" + header + " fallback=" + fallback, kBlockSize - 1, kBlockSize, {}},
      {"NoFallbackKey",
       "header=" + header + "\n",
       kBlockSize,
       kBlockSize,
       {"[E] Can't find burn partition in cmdline!"}},
      {"ShortFallback",
       "header=" + header + " fallback=" + fallback,
       kBlockSize,
       kBlockSize - 1,
       {}},
  };
  for (const Case& c : cases) {
    Updater writer;  // built with the full command line of the fixture
    takeLines();
    Bytes h = fwtest::headerBlock(1, 5, 12, 7);
    h.resize(c.headerSize);
    fwtest::WriteFile(header, h);
    Bytes f = block0;
    f.resize(c.fallbackSize);
    fwtest::WriteFile(fallback, f);
    cmdline.set(c.cmdline);
    EXPECT_EQ(writer.finalizeUpdate(), 0) << c.name;
    EXPECT_EQ(takeLines(), c.lines) << c.name;
    EXPECT_EQ(fwtest::ReadFile(fallback), f) << c.name;
    cmdline.set("header=" + header + " fallback=" + fallback + "\n");
  }
  EXPECT_EQ(FakeOps::attempt, 0);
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
    fwtest::WriteFile(path, fwtest::headerBlock(2, 0, 0, 0));
    cmdline.set("header=" + header + " fallback=" + path + "\n");
    Updater writer;
    EXPECT_EQ(std::string(writer.fallback()), c.selected ? path : "") << c.length;
    takeLines();
    EXPECT_EQ(writer.finalizeUpdate(), c.stamped ? 1 : 0) << c.length;
    const Lines expected = c.stamped ? Lines{"[I] Updater:burn offset:0, size:65536"}
                                     : Lines{"[E] Can't find burn partition in cmdline!"};
    EXPECT_EQ(takeLines(), expected) << c.length;
    ::unlink(path.c_str());
  }
}

// A fallback partition holding an image whose block 0 carries `counter`.
Bytes ImageWithCounter(const std::string& fallback, uint32_t counter) {
  Bytes image = fwtest::headerBlock(2, 0, 0, counter);
  image.resize(kFallbackPartitionSize, 0xAB);
  fwtest::WriteFile(fallback, image);
  return image;
}

TEST_F(WriterTest, RestoreImageCounterUndoesOnlyTheStamp) {
  const Bytes image = ImageWithCounter(fallback, 0x01020304);
  Updater writer;
  takeLines();
  // Nothing stamped yet: nothing to undo, nothing touched.
  EXPECT_EQ(writer.restoreImageCounter(), 1);
  EXPECT_EQ(FakeOps::attempt, 0);

  ASSERT_EQ(writer.finalizeUpdate(), 1);
  ASSERT_EQ(counterOf(fwtest::ReadFile(fallback)), 8u);
  FakeOps::calls.clear();
  takeLines();
  EXPECT_EQ(writer.restoreImageCounter(), 1);
  EXPECT_EQ(FakeOps::calls, "oswfcS");  // flushed like any block
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_TRUE(fwtest::ReadFile(fallback) == image);

  // Undone once: a second call changes nothing.
  FakeOps::calls.clear();
  EXPECT_EQ(writer.restoreImageCounter(), 1);
  EXPECT_EQ(FakeOps::calls, "");
}

TEST_F(WriterTest, RestoreImageCounterFailureIsReported) {
  ImageWithCounter(fallback, 3);
  Updater writer;
  ASSERT_EQ(writer.finalizeUpdate(), 1);
  takeLines();
  FakeOps::failFlushUpTo = FakeOps::attempt + 2;
  EXPECT_EQ(writer.restoreImageCounter(), 0);
  EXPECT_EQ(takeLines(), (Lines{"[E] Error on burn, retry...", "[E] Burn failed!!!"}));
  // Still stamped, so a later call tries again.
  EXPECT_EQ(writer.restoreImageCounter(), 1);
  EXPECT_EQ(counterOf(fwtest::ReadFile(fallback)), 3u);
}

// A whole update: every block written, block 0 stamped, the partition verified.
class VerifyTest : public WriterTest {
 protected:
  Bytes image;
  void SetUp() override {
    WriterTest::SetUp();
    image.resize(kFallbackPartitionSize);
    std::mt19937 gen(77);
    for (auto& b : image) b = static_cast<unsigned char>(gen());
    Bytes h = fwtest::headerBlock(2, 123, 0, 0);
    memcpy(image.data(), h.data(), sizeof(FirmwareHeaderData));
    fwtest::stampCrc(image);
  }
};

TEST_F(VerifyTest, FullUpdateVerifiesAfterTheCounterStamp) {
  Updater writer;
  for (uint32_t index = 0; index < kFallbackBlockCount; ++index) {
    ASSERT_EQ(writer.reflashBlock64k(image.data() + index * kBlockSize, index), 1);
  }
  ASSERT_EQ(writer.finalizeUpdate(), 1);
  takeLines();
  ASSERT_EQ(writer.verifyPartition(), 1);
  EXPECT_EQ(takeLines(), (Lines{"[I] Update is ok!",
                                "[I] Updater:current SW version: 1.05.12 --> new SW version: "
                                "2.123.0"}));
  EXPECT_EQ(log.Lines().size(), 0u);

  Bytes device = fwtest::ReadFile(fallback);
  EXPECT_EQ(device[kUpdateCounterOffset], 8);
  device[kUpdateCounterOffset] = 0;
  EXPECT_TRUE(device == image);
}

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
    fwtest::stampCrc(small);  // correct for its size, so only the length decides
    fwtest::WriteFile(fallback, small);
    EXPECT_EQ(writer.verifyPartition(), c.result) << c.size;
  }
  unlink(fallback.c_str());
  EXPECT_EQ(writer.verifyPartition(), 0);
}

}  // namespace
