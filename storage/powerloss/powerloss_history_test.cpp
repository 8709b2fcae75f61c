// Power cuts one after another: the record store starting from what earlier cuts left (two
// and three successive interruptions, a store whose second copy failed), and folder entries
// of files that were created without a sync.
//
// The rule checked after each recovery: a load returns a whole record that was stored (the
// one an earlier load returned, or one stored since), and once a load has returned a record,
// later loads return that same record while no store comes between, also when one copy is
// damaged before each of them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "keepsake/StorageService.h"
#include "powerloss_harness.h"

namespace powerloss {
namespace {

constexpr unsigned int kVersion = 4;
constexpr size_t kCapacity = 4096;
constexpr int kFailuresShown = 5;

// The records a load may return at some point of a history; a record with present false
// stands for "no record" (the load fails).
using Allowed = std::vector<Record>;

std::string Describe(const Bytes& data) { return std::to_string(data.size()) + " bytes"; }

// Which of `allowed` the loaded bytes are, or -1.
int Match(const Allowed& allowed, bool loaded, const Bytes& data) {
  for (size_t i = 0; i < allowed.size(); ++i) {
    if (allowed[i].present ? loaded && allowed[i].data == data : !loaded) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// The damage done to one copy before a further load: the middle byte changed, or the file cut
// inside its header.
void Damage(Images* images, int round) {
  const char* path = round % 2 == 0 ? kFirstPath : kSecondPath;
  Bytes& copy = (*images)[path];
  if (round / 2 % 2 == 0 && !copy.empty()) {
    copy[copy.size() / 2] ^= 0x10;
  } else {
    copy.resize(copy.size() < 10 ? 0 : 10);
  }
}

// Loads once from `images` (which must give one of `allowed`), then four more times, each
// after damaging one copy, the first and the second in turn: each must give what the first
// load gave. *returned receives the first load's record; "" on success, else what went wrong.
std::string CheckRecovery(const Images& images, const Allowed& allowed, Record* returned) {
  SimDisk disk;
  disk.SetDurable(images);
  Bytes data;
  bool loaded = LoadOn(disk, kVersion, kCapacity, &data);
  int match = Match(allowed, loaded, data);
  if (match < 0) {
    return loaded ? "the load returned " + Describe(data) + " that were never stored or are older"
                  : "no load found a record";
  }
  *returned = allowed[static_cast<size_t>(match)];
  if (!returned->present) return "";

  Images now = disk.DurableImages();
  for (int round = 0; round < 4; ++round) {
    Damage(&now, round);
    SimDisk next;
    next.SetDurable(now);
    Bytes again;
    if (!LoadOn(next, kVersion, kCapacity, &again)) {
      return "load " + std::to_string(round + 2) + " (one copy damaged) found no record";
    }
    if (again != returned->data) {
      return "load " + std::to_string(round + 2) + " (one copy damaged) returned " +
             Describe(again) + " instead of the " + Describe(returned->data) +
             " the first load returned";
    }
    now = next.DurableImages();
  }
  return "";
}

DiskOperation StoreOf(const Record& record) {
  return [record](SimDisk& disk) {
    StorageService service(record.version, disk.Factory(), kRecordName);
    Bytes data = record.data;
    return service.Store(data.data(), static_cast<int>(data.size()));
  };
}

DiskOperation LoadOp() {
  return [](SimDisk& disk) {
    Bytes data;
    return LoadOn(disk, kVersion, kCapacity, &data);
  };
}

const DiskSetup kSecondCopyFails = [](SimDisk& disk) { disk.FailWritesOf(kSecondPath); };

struct Failures {
  long checked = 0;
  long count = 0;
  std::string first;
  void Add(const std::string& what) {
    if (++count <= kFailuresShown) first += "\n  " + what;
  }
};

// Allowed after a store of `record` ended as `ending`, given what was allowed before it.
Allowed AfterStore(const Allowed& before, const Record& record, const Ending& ending) {
  if (ending.completed && ending.result) return {record};
  Allowed allowed = before;
  allowed.push_back(record);
  return allowed;
}

struct TwoCase {
  const char* name;
  int sizeA, sizeB, sizeC;
  bool secondCopyOfBFails;  // the store of B fails at its second copy (and may be cut too)
  bool loadBetween;         // a load runs to its end between the two interrupted stores
};

const TwoCase kTwoCases[] = {
    {"small", 40, 40, 40, false, false},
    {"small_load_between", 40, 40, 40, false, true},
    {"grow_then_shrink", 40, 600, 30, false, false},
    {"grow_then_shrink_load_between", 40, 600, 30, false, true},
    {"shrink_then_grow_load_between", 1100, 20, 700, false, true},
    {"second_copy_fails", 40, 600, 40, true, false},
    {"second_copy_fails_load_between", 600, 40, 700, true, true},
};

class TwoInterruptions : public testing::TestWithParam<TwoCase> {};

// Store A; store B, cut at every point (or failing at its second copy); optionally a load;
// store C, cut at every point; then the recovery and the damaged loads.
TEST_P(TwoInterruptions, NoLoadEverReturnsAnOlderRecordThanOneBefore) {
  const TwoCase& c = GetParam();
  Record a = MakeRecord(c.sizeA, kVersion, 1);
  Record b = MakeRecord(c.sizeB, kVersion, 2);
  Record recordC = MakeRecord(c.sizeC, kVersion, 3);
  Failures failures;
  DiskSetup setupB = c.secondCopyOfBFails ? kSecondCopyFails : DiskSetup();

  ForEachEnding(StoredImages(a), setupB, StoreOf(b), [&](const Ending& first) {
    Allowed allowed = AfterStore({a}, b, first);
    Images start = first.images;
    std::string between;
    if (c.loadBetween) {
      Record returned;
      std::string problem = CheckRecovery(first.images, allowed, &returned);
      if (!problem.empty()) {
        failures.Add("store B: " + first.how + "; load: " + problem);
        return;
      }
      SimDisk disk;
      disk.SetDurable(first.images);
      Bytes ignored;
      LoadOn(disk, kVersion, kCapacity, &ignored);
      start = disk.DurableImages();
      allowed = {returned};
      between = "load returned " + Describe(returned.data) + "; ";
    }
    ForEachEnding(start, DiskSetup(), StoreOf(recordC), [&](const Ending& second) {
      ++failures.checked;
      Record returned;
      std::string problem =
          CheckRecovery(second.images, AfterStore(allowed, recordC, second), &returned);
      if (!problem.empty()) {
        failures.Add("store B: " + first.how + "; " + between + "store C: " + second.how + "; " +
                     problem);
      }
    });
  });
  RecordProperty("histories", std::to_string(failures.checked));
  EXPECT_GT(failures.checked, 100);
  EXPECT_EQ(failures.count, 0) << failures.first;
}

INSTANTIATE_TEST_SUITE_P(Histories, TwoInterruptions, testing::ValuesIn(kTwoCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Seeded random histories of three interruptions: stores cut at a random point, stores whose
// second copy fails, loads cut while they rewrite a copy, with loads run to their end in
// between at random. KEEPSAKE_POWERLOSS_SEED picks another seed.
TEST(ThreeInterruptions, RandomHistoriesNeverReturnAnOlderRecord) {
  const char* seedText = std::getenv("KEEPSAKE_POWERLOSS_SEED");
  const unsigned long seed =
      seedText != nullptr && *seedText != '\0' ? std::strtoul(seedText, nullptr, 0) : 20261230ul;
  SCOPED_TRACE("KEEPSAKE_POWERLOSS_SEED=" + std::to_string(seed));
  std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
  Failures failures;
  constexpr int kHistories = 3000;

  for (int history = 0; history < kHistories && failures.count < kFailuresShown; ++history) {
    unsigned int salt = 1;
    auto nextRecord = [&] {
      int size = static_cast<int>(rng() % 3 == 0 ? rng() % 1200 : rng() % 40);
      return MakeRecord(size, kVersion, 100 * static_cast<unsigned int>(history) + salt++);
    };
    Record first = nextRecord();
    Allowed allowed = {first};
    Images images = StoredImages(first);
    std::string story = "stored " + Describe(first.data);

    for (int interruptions = 0; interruptions < 3;) {
      switch (rng() % 4) {
        case 0: {  // a load that runs to its end
          Record returned;
          std::string problem = CheckRecovery(images, allowed, &returned);
          if (!problem.empty()) failures.Add(story + "; load: " + problem);
          SimDisk disk;
          disk.SetDurable(images);
          Bytes ignored;
          LoadOn(disk, kVersion, kCapacity, &ignored);
          images = disk.DurableImages();
          allowed = {returned};
          story += "; load";
          break;
        }
        case 1: {  // a load cut at a random point (it may be rewriting a copy)
          Ending ending = RandomEnding(images, DiskSetup(), LoadOp(), rng, 8);
          images = ending.images;
          story += "; load " + ending.how;
          ++interruptions;
          break;
        }
        default: {  // a store, cut or failing at its second copy
          Record record = nextRecord();
          DiskSetup setup = rng() % 3 == 0 ? kSecondCopyFails : DiskSetup();
          Ending ending = RandomEnding(images, setup, StoreOf(record), rng, 6);
          allowed = AfterStore(allowed, record, ending);
          images = ending.images;
          story += "; store " + Describe(record.data) + (setup ? " (second copy fails) " : " ") +
                   ending.how;
          ++interruptions;
          break;
        }
      }
    }
    ++failures.checked;
    Record returned;
    std::string problem = CheckRecovery(images, allowed, &returned);
    if (!problem.empty()) failures.Add(story + "; recovery: " + problem);
  }
  EXPECT_EQ(failures.count, 0) << failures.first;
}

// Folder entries: the copy files of a name that was only ever loaded exist in the cache only.
// The first store into them must sync their folders, or a cut after it returned true can take
// both files, and the record, away.
struct EntryCase {
  const char* name;
  EntryRule rule;
  bool lost;  // whether the enumeration must find a lost record
};

class FolderEntries : public testing::TestWithParam<EntryCase> {};

TEST_P(FolderEntries, FirstStoreIntoFilesThatALoadCreated) {
  SimDisk disk;
  disk.SetEntryRule(GetParam().rule);
  Bytes ignored;
  ASSERT_FALSE(LoadOn(disk, kVersion, kCapacity, &ignored));  // creates both, empty
  ASSERT_FALSE(disk.State().at(kFirstPath).entryDurable);
  Record record = MakeRecord(600, kVersion, 7);
  CrashReport report = CheckStoreCrashes(disk, NoRecord(), record, false);
  EXPECT_GT(report.imagesChecked, 0);
  if (GetParam().lost) {
    EXPECT_GT(report.failures, 0) << "the harness misses a lost folder entry";
  } else {
    EXPECT_EQ(report.failures, 0) << testing::PrintToString(report.firstFailures);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, FolderEntries,
    testing::Values(EntryCase{"synced_when_empty_at_open", EntryRule::kEmptyAtOpen, false},
                    EntryCase{"synced_only_when_created_here", EntryRule::kCreatedByThisOpen, true},
                    EntryCase{"never_synced", EntryRule::kNever, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace powerloss
