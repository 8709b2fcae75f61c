/*
 * Checks log parsing and replay together: each test composes a log in memory, runs it against a
 * small disk image and compares the result sector by sector. LogBuilder appends entries in call
 * order and touches the superblock only when told to, so the place of Super() in a chain decides
 * which entries count as recorded. ReplayTest::Run writes log and disk to files, parses, replays
 * and hands back the disk. Because untouched sectors keep their 0xEE filler, a dropped write can
 * be told from a discard, which leaves zeros.
 */
#include "replay.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "testing/temp_dir.h"
#include "write_log.h"

namespace {

using fwtest::Bytes;
using namespace blklog;

// Overwrites `bytes` bytes in place, lowest first, so the result does not depend on the host's
// byte order. The range must already exist in `out`, as nothing is resized here.
void PutLe(Bytes* out, size_t at, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) (*out)[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

// Writes a log as qemu's blklogwrites does: header sector, then the data sectors.
class LogBuilder {
 public:
  // Sector 0 starts as zeros, which the reader takes for a superblock that was never written; a
  // log built without Super() tests that case.
  explicit LogBuilder(uint32_t sectorSize = 512) : sectorSize_(sectorSize), log_(sectorSize) {}

  // The length is rounded down to whole log sectors while all of `data` is appended, so the data
  // must be a multiple of the sector size or the entries after it are misaligned.
  LogBuilder& Write(uint64_t sector, const Bytes& data, uint64_t flags = 0) {
    return Entry(sector, data.size() / sectorSize_, flags, &data);
  }
  LogBuilder& Flush() { return Entry(0, 0, kFlushFlag, nullptr); }
  LogBuilder& Discard(uint64_t sector, uint64_t sectors) {
    return Entry(sector, sectors, kDiscardFlag, nullptr);
  }
  LogBuilder& Mark(const std::string& text) {
    Entry(0, 0, kMarkFlag, nullptr);
    // The mark's header is the last sector at this point, so counting back from the end finds its
    // data_len field at byte 24. The text must fit in the sector after the 32-byte header.
    PutLe(&log_, log_.size() - sectorSize_ + 24, text.size(), 8);
    memcpy(&log_[log_.size() - sectorSize_ + kEntrySize], text.data(), text.size());
    return *this;
  }
  // The superblock as the filter writes it on a flush: counting the entries so far.
  LogBuilder& Super() { return SuperCounting(entries_); }
  // Rewrites sector 0 in place and appends nothing, so a later call replaces the earlier count, as
  // a second flush would.
  LogBuilder& SuperCounting(uint64_t entries) {
    PutLe(&log_, 0, kLogMagic, 8);
    PutLe(&log_, 8, kLogVersion, 8);
    PutLe(&log_, 16, entries, 8);
    PutLe(&log_, 24, sectorSize_, 4);
    return *this;
  }
  // Drops bytes from the end but leaves the superblock's count alone, so a counted entry can end
  // up incomplete.
  LogBuilder& Cut(size_t bytes) {
    log_.resize(log_.size() - bytes);
    return *this;
  }
  const Bytes& bytes() const { return log_; }

 private:
  LogBuilder& Entry(uint64_t sector, uint64_t sectors, uint64_t flags, const Bytes* data) {
    size_t at = log_.size();
    log_.resize(at + sectorSize_, 0);
    PutLe(&log_, at, sector, 8);
    PutLe(&log_, at + 8, sectors, 8);
    PutLe(&log_, at + 16, flags, 8);
    // Only writes pass data. A discard still has its length in the header, but the next entry
    // follows directly after it.
    if (data != nullptr) log_.insert(log_.end(), data->begin(), data->end());
    ++entries_;
    return *this;
  }

  uint32_t sectorSize_;
  Bytes log_;
  uint64_t entries_ = 0;
};

Bytes Fill(size_t size, unsigned char value) { return Bytes(size, value); }

// A disk of 64 sectors of 0xEE, replayed from a log.
class ReplayTest : public ::testing::Test {
 protected:
  static constexpr size_t kDiskSize = 64 * 512;
  fwtest::TempDir dir;

  // Replays `log` onto a fresh disk; returns the disk, or an empty one with `error` set.
  Bytes Run(const LogBuilder& log, const uint64_t* seed, TReplayResult* result = nullptr,
            TWriteLog* parsed = nullptr, std::string* error = nullptr) {
    return Run(log.bytes(), seed, result, parsed, error);
  }
  Bytes Run(const Bytes& log, const uint64_t* seed, TReplayResult* result = nullptr,
            TWriteLog* parsed = nullptr, std::string* error = nullptr) {
    fwtest::WriteFile(dir.file("log"), log);
    fwtest::WriteFile(dir.file("disk"), Fill(kDiskSize, 0xEE));
    int logFd = open(dir.file("log").c_str(), O_RDONLY);
    int diskFd = open(dir.file("disk").c_str(), O_RDWR);
    TWriteLog local;
    TReplayResult localResult;
    std::string localError;
    if (parsed == nullptr) parsed = &local;
    if (result == nullptr) result = &localResult;
    if (error == nullptr) error = &localError;
    // Replay starts only if parsing succeeded, and both report into the same `error`, so a caller
    // sees the message of whichever step failed.
    bool ok = ReadWriteLog(logFd, kDefaultSectorSize, parsed, error) &&
              ReplayWriteLog(*parsed, logFd, diskFd, seed, result, error);
    close(logFd);
    close(diskFd);
    return ok ? fwtest::ReadFile(dir.file("disk")) : Bytes();
  }
  // `index` is in 512-byte disk sectors, whatever sector size the log uses.
  static Bytes Sector(const Bytes& disk, size_t index) {
    return Bytes(disk.begin() + index * 512, disk.begin() + (index + 1) * 512);
  }
};

TEST_F(ReplayTest, StrictKeepsExactlyWhatPrecedesTheLastFlush) {
  LogBuilder log;
  log.Write(0, Fill(1024, 0x01))
      .Discard(2, 1)
      .Flush()
      .Super()
      .Mark("between")
      .Write(1, Fill(512, 0x02))  // overwrites a flushed sector, then is flushed itself
      .Write(3, Fill(512, 0x03))
      .Flush()
      .Super()
      .Write(4, Fill(2048, 0x04))  // after the last flush: lost
      .Write(0, Fill(512, 0x05));  // lost too, so sector 0 keeps its flushed content
  TReplayResult result;
  TWriteLog parsed;
  Bytes disk = Run(log, nullptr, &result, &parsed);
  ASSERT_EQ(disk.size(), kDiskSize);
  EXPECT_EQ(parsed.entries.size(), 9u);  // the two after the superblock's count as well
  // The second Super() came after seven entries: write, discard, flush, mark, two writes, flush.
  // The last flush is entry 6, so six entries precede it. The two writes after it cover 4 + 1 = 5
  // sectors.
  EXPECT_EQ(parsed.counted, 7u);
  EXPECT_EQ(parsed.entries[3].mark, "between");
  EXPECT_EQ(result.flushes, 2u);
  EXPECT_EQ(result.durableEntries, 6u);
  EXPECT_EQ(result.laterSectors, 5u);
  EXPECT_EQ(result.keptSectors, 0u);
  EXPECT_EQ(Sector(disk, 0), Fill(512, 0x01));
  EXPECT_EQ(Sector(disk, 1), Fill(512, 0x02));
  EXPECT_EQ(Sector(disk, 2), Fill(512, 0x00));  // discarded: zeros
  EXPECT_EQ(Sector(disk, 3), Fill(512, 0x03));
  for (size_t s = 4; s < 64; ++s) ASSERT_EQ(Sector(disk, s), Fill(512, 0xEE)) << s;
}

TEST_F(ReplayTest, FuaWritesSurviveButMakeNothingElseDurable) {
  LogBuilder log;  // no superblock: the filter writes it on the first flush only
  log.Write(0, Fill(512, 0x01))
      .Write(1, Fill(1024, 0x02), kFuaFlag)
      .Write(2, Fill(512, 0x03));  // after the FUA write, over its second sector
  TReplayResult result;
  TWriteLog parsed;
  Bytes disk = Run(log, nullptr, &result, &parsed);
  ASSERT_EQ(disk.size(), kDiskSize);
  EXPECT_FALSE(parsed.hasSuper);
  // Without a flush entry nothing is durable by position, so the two sectors kept are exactly
  // those of the FUA write. Sector 2 shows its content because the later plain write over it was
  // dropped.
  EXPECT_EQ(result.flushes, 0u);
  EXPECT_EQ(result.keptSectors, 2u);
  EXPECT_EQ(Sector(disk, 0), Fill(512, 0xEE));
  EXPECT_EQ(Sector(disk, 1), Fill(512, 0x02));
  EXPECT_EQ(Sector(disk, 2), Fill(512, 0x02));
}

TEST_F(ReplayTest, RandomKeepsOrDropsWholeSectorsRepeatablyPerSeed) {
  LogBuilder log;
  log.Write(0, Fill(512, 0x01)).Flush().Super();
  // 62 sectors after the flush, in two writes; sector 63 is written twice.
  Bytes first(31 * 512), second(32 * 512);
  // Each sector gets its own value and none is 0xEE, so a sector that landed in the wrong place is
  // noticed as well as a torn one. Sector s holds s up to 31, then 100 + (s - 32).
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<unsigned char>(1 + i / 512);
  for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<unsigned char>(100 + i / 512);
  log.Write(1, first).Write(32, second).Write(63, Fill(512, 0xAA));

  uint64_t seed = 7, other = 8;
  TReplayResult result;
  Bytes disk = Run(log, &seed, &result);
  ASSERT_EQ(disk.size(), kDiskSize);
  EXPECT_EQ(Run(log, &seed), disk) << "the same seed gives the same disk";
  EXPECT_NE(Run(log, &other), disk) << "another seed gives another disk";

  EXPECT_EQ(Sector(disk, 0), Fill(512, 0x01));  // flushed: always there
  // 31 + 32 + 1 sectors: the count is of sectors written, so the second write to sector 63 counts
  // again.
  EXPECT_EQ(result.laterSectors, 64u);
  EXPECT_GT(result.keptSectors, 0u);
  EXPECT_LT(result.keptSectors, 64u);
  size_t kept = 0;
  for (size_t s = 1; s < 63; ++s) {
    Bytes now = Sector(disk, s);
    unsigned char written = static_cast<unsigned char>(s < 32 ? s : 100 + (s - 32));
    ASSERT_TRUE(now == Fill(512, written) || now == Fill(512, 0xEE)) << "torn inside sector " << s;
    // The assertion above has shown the sector to be uniform, so its first byte tells whether the
    // write was kept. Sector 63 is left out of this count, having two possible writers.
    kept += now[0] == written;
  }
  EXPECT_GT(kept, 10u);
  EXPECT_LT(kept, 52u);
  Bytes last = Sector(disk, 63);
  EXPECT_TRUE(last == Fill(512, 0xAA) || last == Fill(512, 162) || last == Fill(512, 0xEE));
}

TEST_F(ReplayTest, LargerLogSectorsCountInTheirOwnUnit) {
  LogBuilder log(4096);
  // Log sector 1 of 4096 bytes is disk bytes 4096 to 8191, that is 512-byte sectors 8 to 15. The
  // superblock's sector size must win over the default of 512 that Run passes.
  log.Write(1, Fill(4096, 0x11)).Flush().Super();
  Bytes disk = Run(log, nullptr);
  ASSERT_EQ(disk.size(), kDiskSize);
  for (size_t s = 0; s < 8; ++s) EXPECT_EQ(Sector(disk, s), Fill(512, 0xEE));
  for (size_t s = 8; s < 16; ++s) EXPECT_EQ(Sector(disk, s), Fill(512, 0x11));
}

TEST_F(ReplayTest, AnEntryCutShortByTheKillEndsTheLog) {
  LogBuilder log;
  log.Write(0, Fill(512, 0x01)).Flush().Super().Write(1, Fill(1024, 0x02)).Cut(100);
  TWriteLog parsed;
  // Strict replay would drop this unflushed write even if it had been parsed, so the test uses
  // random replay, where it could have reached the disk.
  uint64_t seed = 1;
  Bytes disk = Run(log, &seed, nullptr, &parsed);
  ASSERT_EQ(disk.size(), kDiskSize);
  EXPECT_EQ(parsed.entries.size(), 2u);
  EXPECT_EQ(parsed.stop, "entry data cut short");
  EXPECT_EQ(Sector(disk, 1), Fill(512, 0xEE));
}

TEST_F(ReplayTest, BadLogsAreRefused) {
  Bytes badMagic = LogBuilder().Flush().Super().bytes();
  badMagic[0] ^= 0xFF;
  Bytes badVersion = LogBuilder().Flush().Super().bytes();
  badVersion[8] = 2;
  Bytes badFlags = LogBuilder().Write(0, Fill(512, 1)).Flush().Super().bytes();
  // The low flags byte of the first entry, whose header starts at byte 512; 0x40 is outside the
  // four known flags.
  badFlags[512 + 16] = 0x40;
  struct Case {
    const char* name;
    Bytes log;
    const char* error;
  } cases[] = {
      {"BadMagic", badMagic, "not a write log (bad superblock magic)"},
      {"BadVersion", badVersion, "unsupported write log version 2"},
      {"UnknownFlags", badFlags, "entry 0 of the 2 counted: unknown entry flags"},
      {"CountedEntryCut", LogBuilder().Write(0, Fill(1024, 1)).Flush().Super().Cut(600).bytes(),
       "entry 0 of the 2 counted: entry data cut short"},
      {"PastTheDiskEnd", LogBuilder().Write(63, Fill(1024, 1)).Flush().Super().bytes(),
       "entry 0 writes past the end of the disk (sector 63, 2 sectors of 512 bytes)"},
  };
  // The last case parses without error and is refused by the replay: sectors 63 and 64 are
  // written, but the disk ends at 63. In CountedEntryCut the 600 bytes removed take the whole
  // flush entry and 88 bytes of the write's data.
  for (const Case& c : cases) {
    std::string error;
    EXPECT_TRUE(Run(c.log, nullptr, nullptr, nullptr, &error).empty()) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
}

}  // namespace
