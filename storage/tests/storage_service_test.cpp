#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "copy_header.h"
#include "keepsake/Storage.h"
#include "keepsake/StorageService.h"
#include "keepsake/record_paths.h"
#include "testing/temp_dir.h"

using fwtest::Bytes;
using fwtest::FileExists;
using fwtest::ReadFile;
using fwtest::TempDir;
using fwtest::WriteFile;

namespace {

const Bytes kEmptyV0 = {0x10, 0, 0, 0, 0x61, 0xC1, 0xD8, 0x19, 0x61, 0xC1, 0xD8, 0x19, 0, 0, 0, 0};
const Bytes kAbcV1 = {0x13, 0,    0,    0, 0xF6, 0x12, 0xAC, 0x88, 0x38, 0xD1,
                      0xF9, 0x23, 0x01, 0, 0,    0,    0x61, 0x62, 0x63};

Bytes Pattern(size_t length, unsigned char seed) {
  Bytes data(length);
  for (size_t i = 0; i < length; ++i) data[i] = static_cast<unsigned char>(seed + i * 7 + i / 251);
  return data;
}

// A copy file whose header says `size` (true or not), with the header CRC that matches it and
// the data CRC of `data`: the writer's own header code, so that a lying size gets past the
// header CRC and reaches the size checks.
Bytes CraftCopy(unsigned int size, unsigned int version, const Bytes& data) {
  TStorageHeader header =
      keepsake::SealedHeader(size, version, data.data(), static_cast<unsigned int>(data.size()));
  Bytes copy(16 + data.size());
  std::memcpy(copy.data(), &header, 16);
  std::copy(data.begin(), data.end(), copy.begin() + 16);
  return copy;
}

// The two copy folders inside a temporary folder: the factory maps the service's
// "/storage0/<name>" and "/storage1/<name>" there.
class ServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir((dir_.file("storage0")).c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir_.file("storage1")).c_str(), 0700), 0);
  }

  StorageFactory Factory() {
    return [this](void* path) -> Storage* {
      ++factoryCalls_;
      return new FileStorage((dir_.path() + static_cast<const char*>(path)).c_str(), false);
    };
  }
  StorageService Service(unsigned int version, const char* name = "rec") {
    return StorageService(version, Factory(), name);
  }
  std::string First(const std::string& name = "rec") { return dir_.file("storage0/" + name); }
  std::string Second(const std::string& name = "rec") { return dir_.file("storage1/" + name); }

  // Stores `data` under "rec" and checks both copies came out the same.
  void Store(unsigned int version, Bytes data) {
    ASSERT_TRUE(Service(version).Store(data.data(), static_cast<int>(data.size())));
    ASSERT_EQ(ReadFile(First()), ReadFile(Second()));
  }

  // Loads "rec" into a buffer of `capacity` bytes filled with 0xEE; returns the buffer.
  bool Load(unsigned int version, size_t capacity, Bytes* buffer) {
    buffer->assign(capacity, 0xEE);
    return Service(version).Load(buffer->data(), static_cast<int>(capacity));
  }

  TKeepsakeInfo Info(const char* name = "rec") {
    TKeepsakeInfo info = {-1, -1, 7777};
    Service(0, name).GetInfo(&info);
    return info;
  }

  TempDir dir_;
  int factoryCalls_ = 0;
};

TEST_F(ServiceTest, WorkedCopiesAreExact) {
  Store(0, {});
  EXPECT_EQ(ReadFile(First()), kEmptyV0);
  Store(1, {'a', 'b', 'c'});
  EXPECT_EQ(ReadFile(First()), kAbcV1);
  // The crafted copies of the other tests are sealed as the writer seals them.
  EXPECT_EQ(CraftCopy(16 + 3, 1, {'a', 'b', 'c'}), kAbcV1);
  EXPECT_EQ(CraftCopy(16, 0, {}), kEmptyV0);

  Bytes buffer;
  ASSERT_TRUE(Load(1, 3, &buffer));
  EXPECT_EQ(buffer, (Bytes{'a', 'b', 'c'}));
  TKeepsakeInfo info = Info();
  EXPECT_EQ(info.source, 1);
  EXPECT_EQ(info.dataSize, 3);
  EXPECT_EQ(info.version, 1u);
}

TEST_F(ServiceTest, NameNeverStoredCreatesEmptyCopies) {
  Bytes buffer;
  EXPECT_FALSE(Load(0, 8, &buffer));
  EXPECT_EQ(buffer, Bytes(8, 0xEE));
  EXPECT_TRUE(FileExists(First()));
  EXPECT_TRUE(ReadFile(First()).empty());
  EXPECT_TRUE(ReadFile(Second()).empty());
  TKeepsakeInfo info = Info();
  EXPECT_EQ(info.source, 0);
  EXPECT_EQ(info.dataSize, 0);
  EXPECT_EQ(info.version, 0u);
}

TEST_F(ServiceTest, EmptyRecordLoadsOnlyForItsVersion) {
  Store(0, {});
  Bytes buffer;
  EXPECT_TRUE(Load(0, 4, &buffer));
  EXPECT_EQ(buffer, Bytes(4, 0xEE));  // nothing written
  EXPECT_TRUE(Service(0).Load(nullptr, 0));
  EXPECT_FALSE(Load(3, 4, &buffer));
  EXPECT_EQ(ReadFile(First()), kEmptyV0);  // neither copy rewritten
  EXPECT_EQ(ReadFile(Second()), kEmptyV0);
}

TEST_F(ServiceTest, StaleSecondCopyIsRewrittenFromFirst) {
  Store(1, Pattern(50, 3));
  Bytes fresh = Pattern(70, 9);
  ASSERT_TRUE(Service(2).StoreCore(
      std::unique_ptr<Storage>(new FileStorage(First().c_str(), false)).get(), fresh.data(), 70));
  Bytes buffer;
  ASSERT_TRUE(Load(2, 100, &buffer));
  EXPECT_TRUE(std::equal(fresh.begin(), fresh.end(), buffer.begin()));
  EXPECT_EQ(buffer[70], 0xEE);
  EXPECT_EQ(ReadFile(First()), ReadFile(Second()));
}

TEST_F(ServiceTest, DamagedFirstCopyIsRewrittenFromSecond) {
  Bytes data = Pattern(40, 1);
  Store(5, data);
  Bytes damaged = ReadFile(First());
  damaged[16 + 20] ^= 0x01;
  WriteFile(First(), damaged);

  // The header alone is still sound, so the info comes from the first copy.
  TKeepsakeInfo info = Info();
  EXPECT_EQ(info.source, 1);
  EXPECT_EQ(info.dataSize, 40);
  EXPECT_EQ(info.version, 5u);

  Bytes buffer;
  ASSERT_TRUE(Load(5, 40, &buffer));
  EXPECT_EQ(buffer, data);
  EXPECT_EQ(ReadFile(First()), ReadFile(Second()));
}

TEST_F(ServiceTest, BothCurrentButDifferentSecondIsRewrittenFromFirst) {
  // Another size, and the same size with other data: both are told apart by the headers.
  for (const Bytes& first : {Pattern(12, 2), Pattern(10, 3)}) {
    SCOPED_TRACE(first.size());
    Store(1, Pattern(10, 1));
    WriteFile(First(), CraftCopy(16 + static_cast<unsigned int>(first.size()), 1, first));
    Bytes buffer;
    ASSERT_TRUE(Load(1, first.size(), &buffer));
    EXPECT_EQ(buffer, first);
    EXPECT_EQ(ReadFile(Second()), ReadFile(First()));
  }
}

// A store whose second copy fails leaves the record before in it, of the same version. Once a
// load has returned the newer record, damage to the first copy must not bring the older back.
TEST_F(ServiceTest, NoLoadReturnsAnOlderRecordThanAnEarlierLoadDid) {
  Store(1, Pattern(20, 1));
  Bytes newer = Pattern(20, 2);
  StorageFactory secondReadOnly = [this](void* path) -> Storage* {
    bool second = std::strncmp(static_cast<const char*>(path), "/storage1/", 10) == 0;
    return new FileStorage((dir_.path() + static_cast<const char*>(path)).c_str(), second);
  };
  testing::internal::CaptureStderr();
  EXPECT_FALSE(StorageService(1, secondReadOnly, "rec").Store(newer.data(), 20));
  testing::internal::GetCapturedStderr();

  Bytes buffer;
  ASSERT_TRUE(Load(1, 20, &buffer));
  EXPECT_EQ(buffer, newer);
  for (int round = 0; round < 2; ++round) {  // the first copy damaged, then the second
    std::string damagedCopy = round == 0 ? First() : Second();
    Bytes damaged = ReadFile(damagedCopy);
    damaged[16 + 5] ^= 0x01;
    WriteFile(damagedCopy, damaged);
    ASSERT_TRUE(Load(1, 20, &buffer));
    EXPECT_EQ(buffer, newer) << "round " << round;
  }
}

TEST_F(ServiceTest, BufferOneByteShortFailsWithoutReadingOrRewriting) {
  Store(1, Pattern(30, 4));
  Bytes stale = CraftCopy(16 + 2, 9, {1, 2});
  WriteFile(Second(), stale);
  Bytes buffer;
  EXPECT_FALSE(Load(1, 29, &buffer));
  EXPECT_EQ(buffer, Bytes(29, 0xEE));
  EXPECT_EQ(ReadFile(Second()), stale);
  EXPECT_TRUE(Load(1, 30, &buffer));
}

TEST_F(ServiceTest, ShorterOverLongerCutsBothFiles) {
  Store(1, Pattern(1000, 1));
  Store(1, Pattern(3, 2));
  EXPECT_EQ(ReadFile(First()).size(), 19u);
  EXPECT_EQ(ReadFile(Second()).size(), 19u);
  Bytes buffer;
  ASSERT_TRUE(Load(1, 3, &buffer));
  EXPECT_EQ(buffer, Pattern(3, 2));
}

TEST_F(ServiceTest, HeaderSizeBeyondFileFailsLoadButShowsInInfo) {
  Bytes copy = CraftCopy(16 + 100, 1, Pattern(100, 1));
  copy.resize(16 + 60);
  WriteFile(First(), copy);
  TKeepsakeInfo info = Info();
  EXPECT_EQ(info.source, 1);
  EXPECT_EQ(info.dataSize, 100);
  Bytes buffer;
  EXPECT_FALSE(Load(1, 200, &buffer));
}

TEST_F(ServiceTest, SizeOutOfRangeIsNeverSound) {
  for (unsigned int size : {0u, 15u, 0x400001u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(size);
    WriteFile(First(), CraftCopy(size, 1, Pattern(8, 1)));
    WriteFile(Second(), CraftCopy(size, 1, Pattern(8, 1)));
    EXPECT_EQ(Info().source, 0);
    Bytes buffer;
    EXPECT_FALSE(Load(1, 64, &buffer));
  }
  // The boundaries themselves are in range.
  WriteFile(First(), CraftCopy(16, 1, {}));
  EXPECT_EQ(Info().source, 1);
  WriteFile(First(), CraftCopy(0x400000u, 1, {}));
  EXPECT_EQ(Info().source, 1);
}

TEST_F(ServiceTest, LargestRecordLoadsAndOneMoreByteIsRefusedUntouched) {
  const int kMax = KEEPSAKE_MAX_DATA_SIZE;
  Bytes data = Pattern(kMax, 5);
  Store(1, data);
  EXPECT_EQ(ReadFile(First()).size(), 0x400000u);
  Bytes buffer;
  ASSERT_TRUE(Load(1, kMax, &buffer));
  EXPECT_TRUE(buffer == data);

  Bytes before = ReadFile(First());
  int calls = factoryCalls_;
  Bytes tooLong(kMax + 1, 1);
  EXPECT_FALSE(Service(1).Store(tooLong.data(), kMax + 1));
  EXPECT_FALSE(Service(1).Store(tooLong.data(), -1));
  EXPECT_EQ(factoryCalls_, calls);  // nothing opened
  EXPECT_TRUE(ReadFile(First()) == before);
}

// A factory tells the copies apart by the path the library gives it; a look-alike folder is
// neither copy.
TEST(CopyOfPath, NamesTheCopyOfALibraryPathOnly) {
  const struct {
    const char* path;
    int copy;
  } kCases[] = {{"/storage0/rec", 0},   {"/storage1/rec", 1}, {"/storage1", -1},
                {"/storage10/rec", -1}, {"storage1/rec", -1}, {"/storage2/rec", -1}};
  for (const auto& c : kCases) EXPECT_EQ(keepsake::CopyOfPath(c.path), c.copy) << c.path;
}

TEST_F(ServiceTest, UnsafeNamesAreRefusedWithoutOpeningAnything) {
  const std::string longest(KEEPSAKE_MAX_NAME_LENGTH, 'n');
  const std::string tooLong(KEEPSAKE_MAX_NAME_LENGTH + 1, 'n');
  const char* refused[] = {nullptr, "", ".", "..", "a/b", "/x", "../storage1/x", tooLong.c_str()};
  unsigned char data[3] = {1, 2, 3};
  for (const char* name : refused) {
    SCOPED_TRACE(name == nullptr ? "(null)" : name);
    StorageService service(1, Factory(), name);
    EXPECT_FALSE(service.Store(data, 3));
    EXPECT_FALSE(service.Load(data, 3));
    TKeepsakeInfo info = {5, 5, 5};
    service.GetInfo(&info);
    EXPECT_EQ(info.source, 0);
    EXPECT_EQ(info.dataSize, 0);
    EXPECT_EQ(info.version, 0u);
  }
  EXPECT_EQ(factoryCalls_, 0);

  // Unusual but safe names work, and a name at the limit is not cut.
  for (const std::string& name : {longest, std::string("..."), std::string(".hidden")}) {
    ASSERT_TRUE(Service(1, name.c_str()).Store(data, 3)) << name;
    EXPECT_EQ(ReadFile(First(name)), ReadFile(Second(name)));
    EXPECT_EQ(ReadFile(First(name)).size(), 19u);
  }
}

// An in-memory copy that records every operation into a shared log ("0:Write", "1:Flush")
// and can be told to fail its Flush.
struct Journal {
  std::vector<std::string> ops;
  std::map<int, Bytes> content;
  std::map<int, bool> failFlush;
  std::map<int, size_t> flipOnWrite;  // file offset of a byte the copy's medium inverts
};

class RecordingStorage : public Storage {
 public:
  RecordingStorage(Journal* journal, int copy) : journal_(journal), copy_(copy) {}
  bool Write(unsigned char* data, int size) override {
    Note("Write");
    Bytes& bytes = journal_->content[copy_];
    if (bytes.size() < position_ + size) bytes.resize(position_ + size);
    std::memcpy(bytes.data() + position_, data, size);
    auto flip = journal_->flipOnWrite.find(copy_);
    if (flip != journal_->flipOnWrite.end() && flip->second >= position_ &&
        flip->second < position_ + size) {
      bytes[flip->second] ^= 0xFF;
    }
    position_ += size;
    return true;
  }
  int Read(unsigned char* buffer, int size) override {
    Note("Read");
    const Bytes& bytes = journal_->content[copy_];
    size_t available = position_ < bytes.size() ? bytes.size() - position_ : 0;
    size_t count = std::min<size_t>(available, size);
    if (count > 0) std::memcpy(buffer, bytes.data() + position_, count);
    position_ += count;
    return static_cast<int>(count);
  }
  bool SetCurrentPosition(int position) override {
    Note("SetCurrentPosition");
    position_ = position;
    return true;
  }
  int GetCurrentPosition() override {
    Note("GetCurrentPosition");
    return static_cast<int>(position_);
  }
  bool Truncate(int length) override {
    Note("Truncate");
    journal_->content[copy_].resize(length);
    return true;
  }
  int GetTotalSize() override { return static_cast<int>(journal_->content[copy_].size()); }
  bool Flush() override {
    Note("Flush");
    return !journal_->failFlush[copy_];
  }

 private:
  void Note(const char* op) { journal_->ops.push_back(std::to_string(copy_) + ":" + op); }
  Journal* journal_;
  int copy_;
  size_t position_ = 0;
};

StorageFactory RecordingFactory(Journal* journal) {
  return [journal](void* path) -> Storage* {
    return new RecordingStorage(
        journal, std::strncmp(static_cast<const char*>(path), "/storage1/", 10) == 0);
  };
}

// Index of the first Write or Truncate on `copy`, or ops.size() when there is none.
size_t FirstChangeOf(const Journal& journal, int copy) {
  for (size_t i = 0; i < journal.ops.size(); ++i) {
    const std::string& op = journal.ops[i];
    if (op == std::to_string(copy) + ":Write" || op == std::to_string(copy) + ":Truncate") {
      return i;
    }
  }
  return journal.ops.size();
}

// Index of the first `op`, or ops.size().
size_t IndexOf(const Journal& journal, const std::string& op) {
  return static_cast<size_t>(std::find(journal.ops.begin(), journal.ops.end(), op) -
                             journal.ops.begin());
}

TEST(ServiceFlushTest, FirstCopyIsFlushedBeforeSecondIsTouchedAndSecondBeforeReturn) {
  Journal journal;
  StorageService service(1, RecordingFactory(&journal), "rec");
  unsigned char data[5] = {1, 2, 3, 4, 5};
  ASSERT_TRUE(service.Store(data, 5));
  std::vector<std::string> ops = journal.ops;
  size_t secondStart = FirstChangeOf(journal, 1);
  ASSERT_LT(secondStart, ops.size());
  EXPECT_LT(IndexOf(journal, "0:Flush"), secondStart);
  EXPECT_EQ(ops.back(), "1:Flush");
  EXPECT_EQ(journal.content[0], journal.content[1]);
}

TEST(ServiceFlushTest, FailedFlushOfFirstCopyFailsStoreAndLeavesSecondUntouched) {
  Journal journal;
  journal.failFlush[0] = true;
  StorageService service(1, RecordingFactory(&journal), "rec");
  unsigned char data[5] = {1, 2, 3, 4, 5};
  EXPECT_FALSE(service.Store(data, 5));
  EXPECT_EQ(FirstChangeOf(journal, 1), journal.ops.size());
  EXPECT_TRUE(journal.content[1].empty());
}

// A store cut within the second copy leaves the first as the only whole copy: the next store
// writes the second copy first, and leaves the first alone when the second fails.
TEST(ServiceFlushTest, OnlyWholeCopyIsOverwrittenLast) {
  Journal journal;
  unsigned char data[5] = {1, 2, 3, 4, 5};
  ASSERT_TRUE(StorageService(1, RecordingFactory(&journal), "rec").Store(data, 5));
  journal.content[1][18] ^= 0xFF;
  journal.ops.clear();
  unsigned char newer[3] = {7, 8, 9};
  ASSERT_TRUE(StorageService(1, RecordingFactory(&journal), "rec").Store(newer, 3));
  size_t firstChange = FirstChangeOf(journal, 0);
  ASSERT_LT(firstChange, journal.ops.size());
  EXPECT_LT(IndexOf(journal, "1:Flush"), firstChange);
  EXPECT_EQ(journal.content[0], journal.content[1]);

  Bytes whole = journal.content[0];
  journal.content[1][17] ^= 0xFF;
  journal.failFlush[1] = true;
  EXPECT_FALSE(StorageService(1, RecordingFactory(&journal), "rec").Store(data, 5));
  EXPECT_EQ(journal.content[0], whole);
}

// Whether a copy file is sound: the header checks, and the data CRC is that of the bytes it
// holds. *data receives them.
bool SoundCopy(const Bytes& file, Bytes* data) {
  if (file.size() < 16) return false;
  TStorageHeader header;
  std::memcpy(&header, file.data(), 16);
  if (header.size != file.size()) return false;
  data->assign(file.begin() + 16, file.end());
  TStorageHeader sealed = keepsake::SealedHeader(header.size, header.version, data->data(),
                                                 static_cast<unsigned int>(data->size()));
  return sealed.headerCrc == header.headerCrc && sealed.dataCrc == header.dataCrc;
}

// A medium that changes a byte as a copy is written (in the first piece read back or a later
// one) fails the store: that copy is never sound afterwards, the other keeps the record it
// should, and the next load returns that record and repairs the spoilt copy from it.
TEST(ServiceFlushTest, CopyThatReadsBackOtherwiseFailsTheStoreAndIsNeverLoaded) {
  const Bytes older = Pattern(200000, 1);
  const Bytes newer = Pattern(200000, 3);
  const struct {
    int copy;
    size_t offset;
  } kFlips[] = {{-1, 0}, {0, 16}, {0, 150000}, {1, 16}, {1, 70000}, {1, 200015}};
  for (const auto& flip : kFlips) {
    SCOPED_TRACE("flip in copy " + std::to_string(flip.copy) + " at " +
                 std::to_string(flip.offset));
    Journal journal;
    Bytes bytes = older;
    ASSERT_TRUE(StorageService(1, RecordingFactory(&journal), "rec")
                    .Store(bytes.data(), static_cast<int>(bytes.size())));
    if (flip.copy >= 0) journal.flipOnWrite[flip.copy] = flip.offset;
    bytes = newer;
    EXPECT_EQ(StorageService(1, RecordingFactory(&journal), "rec")
                  .Store(bytes.data(), static_cast<int>(bytes.size())),
              flip.copy < 0);
    for (int copy : {0, 1}) {
      Bytes held;
      bool sound = SoundCopy(journal.content[copy], &held);
      EXPECT_EQ(sound, copy != flip.copy) << "copy " << copy;
      // A store that fails at the first copy leaves the second untouched.
      if (sound) {
        EXPECT_TRUE(held == (copy == 1 && flip.copy == 0 ? older : newer));
      }
    }

    journal.flipOnWrite.clear();
    Bytes buffer(newer.size());
    ASSERT_TRUE(StorageService(1, RecordingFactory(&journal), "rec")
                    .Load(buffer.data(), static_cast<int>(buffer.size())));
    EXPECT_TRUE(buffer == (flip.copy == 0 ? older : newer));
    EXPECT_EQ(journal.content[0], journal.content[1]);
  }

  // A load's rewrite onto such a medium spoils that copy too, and leaves the sound one alone.
  Journal journal;
  Bytes bytes = newer;
  ASSERT_TRUE(StorageService(1, RecordingFactory(&journal), "rec")
                  .Store(bytes.data(), static_cast<int>(bytes.size())));
  journal.content[1][100] ^= 0x01;
  journal.flipOnWrite[1] = 5000;
  Bytes buffer(newer.size());
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(StorageService(1, RecordingFactory(&journal), "rec")
                    .Load(buffer.data(), static_cast<int>(buffer.size())));
    EXPECT_TRUE(buffer == newer);
    Bytes held;
    EXPECT_FALSE(SoundCopy(journal.content[1], &held));
    EXPECT_TRUE(SoundCopy(journal.content[0], &held) && held == newer);
  }
}

TEST(ServiceFlushTest, FailedFlushOfSecondCopyFailsStore) {
  Journal journal;
  journal.failFlush[1] = true;
  StorageService service(1, RecordingFactory(&journal), "rec");
  unsigned char data[1] = {1};
  EXPECT_FALSE(service.Store(data, 1));
}

TEST(ServiceFlushTest, LoadFlushesTheCopyItRewrote) {
  Journal journal;
  unsigned char data[4] = {9, 8, 7, 6};
  ASSERT_TRUE(StorageService(1, RecordingFactory(&journal), "rec").Store(data, 4));
  journal.content[1][18] ^= 0xFF;  // damage the second copy's data
  journal.ops.clear();
  journal.failFlush[1] = true;  // a failed rewrite does not change the result

  unsigned char buffer[4] = {};
  EXPECT_TRUE(StorageService(1, RecordingFactory(&journal), "rec").Load(buffer, 4));
  EXPECT_EQ(std::memcmp(buffer, data, 4), 0);
  EXPECT_EQ(journal.ops.back(), "1:Flush");
  EXPECT_EQ(journal.content[0], journal.content[1]);

  // Both current: nothing is written or flushed.
  journal.ops.clear();
  EXPECT_TRUE(StorageService(1, RecordingFactory(&journal), "rec").Load(buffer, 4));
  for (const std::string& op : journal.ops) {
    EXPECT_EQ(op.find("Write"), std::string::npos);
    EXPECT_EQ(op.find("Flush"), std::string::npos);
  }
}

TEST(ServiceFlushTest, DefaultFlushOfAStorageReportsSuccess) {
  struct Plain : Storage {
    bool Write(unsigned char*, int) override { return true; }
    int Read(unsigned char*, int) override { return 0; }
    bool SetCurrentPosition(int) override { return true; }
    int GetCurrentPosition() override { return 0; }
    bool Truncate(int) override { return true; }
    int GetTotalSize() override { return 0; }
  } plain;
  EXPECT_TRUE(plain.Flush());
}

TEST(StorageCreatorTest, MakesOnFirstUseOnlyAndEmptyFactoryThrows) {
  int calls = 0;
  Journal journal;
  char path[] = "/storage0/x";
  {
    StorageCreator creator(
        [&](void* argument) -> Storage* {
          ++calls;
          EXPECT_EQ(argument, path);
          return new RecordingStorage(&journal, 0);
        },
        path);
    EXPECT_EQ(calls, 0);
    Storage* storage = creator.GetInstance();
    EXPECT_EQ(creator.GetInstance(), storage);
    EXPECT_EQ(calls, 1);
  }
  StorageCreator empty(StorageFactory(), path);
  EXPECT_THROW(empty.GetInstance(), std::bad_function_call);
}

}  // namespace
