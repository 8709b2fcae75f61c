// Power cuts at every crash point of Store and of Load's rewrite. Record sizes straddle the
// boundaries that matter: 16 + 4080 bytes is exactly one 4 KiB page (eight sectors), 65536 is
// a common record size, and KEEPSAKE_MAX_DATA_SIZE (4 MiB - 16) is the largest record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keepsake/StorageService.h"
#include "keepsake/keepsake.h"
#include "powerloss_harness.h"

namespace powerloss {
namespace {

constexpr int kMax = KEEPSAKE_MAX_DATA_SIZE;
constexpr int kNone = -1;  // no record before the store: two empty copy files

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += "\n  " + line;
  return text;
}

struct StoreCase {
  const char* name;
  int oldSize;
  unsigned int oldVersion;
  int newSize;
  unsigned int newVersion;
};

const StoreCase kStoreCases[] = {
    {"same_size_0", 0, 1, 0, 1},
    {"same_size_1", 1, 1, 1, 1},
    {"same_size_4079", 4079, 1, 4079, 1},
    {"same_size_4080", 4080, 1, 4080, 1},
    {"same_size_4081", 4081, 1, 4081, 1},
    {"same_size_65536", 65536, 1, 65536, 1},
    {"same_size_max", kMax, 1, kMax, 1},
    {"grow_0_to_1", 0, 1, 1, 1},
    {"grow_1_to_4079", 1, 1, 4079, 1},
    {"grow_4079_to_4080", 4079, 1, 4080, 1},
    {"grow_4080_to_4081", 4080, 1, 4081, 1},
    {"grow_4081_to_65536", 4081, 1, 65536, 1},
    {"grow_65536_to_max", 65536, 1, kMax, 1},
    {"shrink_1_to_0", 1, 1, 0, 1},
    {"shrink_4080_to_4079", 4080, 1, 4079, 1},
    {"shrink_4081_to_4080", 4081, 1, 4080, 1},
    {"shrink_65536_to_4081", 65536, 1, 4081, 1},
    {"shrink_max_to_65536", kMax, 1, 65536, 1},
    {"new_version_same_size_4080", 4080, 1, 4080, 2},
    {"new_version_grow_0_to_4081", 0, 1, 4081, 2},
    {"new_version_shrink_65536_to_1", 65536, 2, 1, 3},
    {"new_version_shrink_max_to_0", kMax, 1, 0, 0},
    {"first_store_0", kNone, 0, 0, 1},
    {"first_store_4081", kNone, 0, 4081, 1},
};

Record OldRecord(const StoreCase& c) {
  return c.oldSize == kNone ? NoRecord() : MakeRecord(c.oldSize, c.oldVersion, 1);
}
Record NewRecord(const StoreCase& c) { return MakeRecord(c.newSize, c.newVersion, 2); }

// The disk as a device leaves it: an older record stored, then `before` stored over it on the
// same disk, so that whatever that store left unflushed is still pending.
void StoreOnDisk(SimDisk& disk, const Record& before) {
  if (!before.present) {
    disk.SetDurable(StoredImages(NoRecord()));
    return;
  }
  int olderSize = static_cast<int>(before.data.size()) / 2 + 3;
  disk.SetDurable(StoredImages(MakeRecord(olderSize, before.version, 9)));
  StorageService service(before.version, disk.Factory(), kRecordName);
  Bytes data = before.data;
  ASSERT_TRUE(service.Store(data.data(), static_cast<int>(data.size())));
}

class StoreCrash : public testing::TestWithParam<StoreCase> {};

TEST_P(StoreCrash, EveryCrashPointLeavesExactlyTheOldOrTheNewRecord) {
  Record before = OldRecord(GetParam());
  Record after = NewRecord(GetParam());
  SimDisk disk;
  StoreOnDisk(disk, before);
  CrashReport report = CheckStoreCrashes(disk, before, after, false);
  RecordProperty("crash_images", std::to_string(report.imagesChecked));
  EXPECT_GT(report.imagesChecked, 0);
  EXPECT_EQ(report.failures, 0) << Joined(report.firstFailures);
}

INSTANTIATE_TEST_SUITE_P(Records, StoreCrash, testing::ValuesIn(kStoreCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The negative control: on a medium that acknowledges flushes and persists nothing, the same
// enumeration must find a cut that loses the record. Were it not to, the checks above would
// prove nothing.
class UnflushedStoreCrash : public testing::TestWithParam<StoreCase> {};

TEST_P(UnflushedStoreCrash, HarnessFindsALostRecordWhenFlushesPersistNothing) {
  Record before = OldRecord(GetParam());
  Record after = NewRecord(GetParam());
  SimDisk disk(false);
  disk.SetDurable(StoredImages(before));
  CrashReport report = CheckStoreCrashes(disk, before, after, true);
  EXPECT_GT(report.neither, 0) << report.imagesChecked << " crash images checked";
}

std::vector<StoreCase> CasesWithAnOldRecord() {
  std::vector<StoreCase> cases;
  for (const StoreCase& c : kStoreCases) {
    if (c.oldSize != kNone) cases.push_back(c);
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Records, UnflushedStoreCrash, testing::ValuesIn(CasesWithAnOldRecord()),
                         [](const auto& info) { return std::string(info.param.name); });

// A store that leaves out one copy's flush must be caught too: without the first copy's flush
// both copies are in the cache during the same store; without the second copy's, the next
// store overwrites the first copy while the second is not yet on the medium.
class SkippedFlushCrash : public testing::TestWithParam<const char*> {};

TEST_P(SkippedFlushCrash, HarnessFindsALostRecordWhenOneCopyIsNeverFlushed) {
  for (const StoreCase& c : kStoreCases) {
    std::string name = c.name;
    if (name != "same_size_4080" && name != "grow_4080_to_4081" &&
        name != "new_version_same_size_4080") {
      continue;
    }
    SCOPED_TRACE(name);
    Record before = OldRecord(c);
    SimDisk disk;
    disk.IgnoreFlushesOf(GetParam());
    StoreOnDisk(disk, before);
    CrashReport report = CheckStoreCrashes(disk, before, NewRecord(c), true);
    EXPECT_GT(report.neither + report.wrong, 0) << report.imagesChecked << " crash images checked";
  }
}

INSTANTIATE_TEST_SUITE_P(Copies, SkippedFlushCrash, testing::Values(kFirstPath, kSecondPath),
                         [](const auto& info) {
                           return std::string(info.index == 0 ? "first_copy" : "second_copy");
                         });

// What makes Load rewrite a copy: a damaged or stale copy beside a current one.
enum class Damage {
  kFirstByteFlipped,    // one byte in the middle of the first copy changed
  kFirstEmpty,          // the first copy file is empty (created, never stored)
  kFirstLongerStale,    // the first copy holds a longer record of another version
  kSecondShorterStale,  // the second copy holds a shorter record of another version
  kSecondByteFlipped,
};

struct LoadCase {
  const char* name;
  int size;
  Damage damage;
};

const LoadCase kLoadCases[] = {
    {"first_flipped_0", 0, Damage::kFirstByteFlipped},
    {"first_flipped_1", 1, Damage::kFirstByteFlipped},
    {"first_flipped_4079", 4079, Damage::kFirstByteFlipped},
    {"first_flipped_4080", 4080, Damage::kFirstByteFlipped},
    {"first_flipped_4081", 4081, Damage::kFirstByteFlipped},
    {"first_flipped_65536", 65536, Damage::kFirstByteFlipped},
    {"first_flipped_max", kMax, Damage::kFirstByteFlipped},
    {"first_empty_4081", 4081, Damage::kFirstEmpty},
    {"first_longer_stale_1", 1, Damage::kFirstLongerStale},
    {"first_longer_stale_4080", 4080, Damage::kFirstLongerStale},
    {"second_shorter_stale_65536", 65536, Damage::kSecondShorterStale},
    {"second_shorter_stale_max", kMax, Damage::kSecondShorterStale},
    {"second_flipped_4080", 4080, Damage::kSecondByteFlipped},
};

Images DamagedImages(const LoadCase& c, const Record& record) {
  Images images = StoredImages(record);
  auto flipMiddle = [](Bytes& copy) { copy[copy.size() / 2] ^= 0x01; };
  switch (c.damage) {
    case Damage::kFirstByteFlipped:
      flipMiddle(images[kFirstPath]);
      break;
    case Damage::kSecondByteFlipped:
      flipMiddle(images[kSecondPath]);
      break;
    case Damage::kFirstEmpty:
      images[kFirstPath].clear();
      break;
    case Damage::kFirstLongerStale:
      images[kFirstPath] =
          StoredImages(MakeRecord(c.size + 5000, record.version - 1, 4))[kFirstPath];
      break;
    case Damage::kSecondShorterStale:
      images[kSecondPath] =
          StoredImages(MakeRecord(c.size / 3, record.version + 1, 4))[kSecondPath];
      break;
  }
  return images;
}

class LoadRepairCrash : public testing::TestWithParam<LoadCase> {};

TEST_P(LoadRepairCrash, EveryCrashPointOfTheRewriteKeepsTheRecordReadable) {
  Record record = MakeRecord(GetParam().size, 5, 3);
  SimDisk disk;
  disk.SetDurable(DamagedImages(GetParam(), record));
  bool loaded = false;
  CrashReport report = CheckLoadCrashes(disk, record, &loaded);
  RecordProperty("crash_images", std::to_string(report.imagesChecked));
  EXPECT_TRUE(loaded);
  EXPECT_GT(report.imagesChecked, 1) << "the load rewrote nothing";
  EXPECT_EQ(report.failures, 0) << Joined(report.firstFailures);
}

INSTANTIATE_TEST_SUITE_P(Records, LoadRepairCrash, testing::ValuesIn(kLoadCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace powerloss
