// Seeded random power cuts: random record sizes and versions, a random crash point and a
// random outcome for every pending operation. The default seed is fixed so that runs repeat;
// KEEPSAKE_POWERLOSS_SEED picks another and KEEPSAKE_POWERLOSS_TRIALS another trial count.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "keepsake/StorageService.h"
#include "powerloss_harness.h"

namespace powerloss {
namespace {

constexpr unsigned long kDefaultSeed = 20261230;
constexpr unsigned long kDefaultTrials = 100000;
constexpr int kShards = 4;  // trials are split over this many tests, run side by side
// Crash trials drawn from one traced Store or Load: tracing costs about as much as a check, so
// sharing it keeps 100,000 trials within seconds.
constexpr int kTrialsPerRun = 25;
constexpr int kFailuresShown = 5;

unsigned long FromEnv(const char* name, unsigned long fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoul(text, nullptr, 0) : fallback;
}

// Sizes around sector and page boundaries half of the time, any size up to 6000 otherwise.
int RandomSize(std::mt19937& rng) {
  static const int kEdges[] = {0,   1,   2,    15,   16,   17,   495,  496,  497,  511,
                               512, 513, 1007, 1008, 1009, 2032, 4079, 4080, 4081, 4096};
  if (rng() % 2 == 0) return kEdges[rng() % (sizeof kEdges / sizeof kEdges[0])];
  return static_cast<int>(rng() % 6001);
}

struct Scenario {
  Record before, after;
  Images initial;
  bool isLoad = false;  // a Load that rewrites a copy of `after`, else a Store of `after`
  std::string text;
};

Scenario RandomStore(std::mt19937& rng, unsigned int salt) {
  Scenario s;
  unsigned int oldVersion = rng() % 3;
  s.before = rng() % 10 == 0 ? NoRecord() : MakeRecord(RandomSize(rng), oldVersion, salt);
  unsigned int newVersion = rng() % 2 == 0 ? oldVersion : oldVersion + 1 + rng() % 2;
  s.after = MakeRecord(RandomSize(rng), newVersion, salt + 1);
  s.initial = StoredImages(s.before);
  s.text = "Store of " + std::to_string(s.after.data.size()) + " bytes v" +
           std::to_string(newVersion) + " over " +
           (s.before.present
                ? std::to_string(s.before.data.size()) + " bytes v" + std::to_string(oldVersion)
                : std::string("no record"));
  return s;
}

// One copy holds the record; the other is damaged at a random byte, empty, or stale.
Scenario RandomLoad(std::mt19937& rng, unsigned int salt) {
  Scenario s;
  s.after = MakeRecord(RandomSize(rng), 1 + rng() % 3, salt);
  s.before = s.after;
  s.initial = StoredImages(s.after);
  s.isLoad = true;
  const char* damaged = rng() % 2 == 0 ? kFirstPath : kSecondPath;
  Bytes& copy = s.initial[damaged];
  switch (rng() % 3) {
    case 0:
      copy[rng() % copy.size()] ^= static_cast<unsigned char>(1 + rng() % 255);
      s.text = "byte changed";
      break;
    case 1:
      copy.clear();
      s.text = "empty";
      break;
    default:
      copy = StoredImages(MakeRecord(RandomSize(rng), s.after.version + 1, salt + 1))[damaged];
      s.text = "stale";
      break;
  }
  s.text = "Load of " + std::to_string(s.after.data.size()) + " bytes, " + damaged + " " + s.text;
  return s;
}

class RandomCrashes : public testing::TestWithParam<int> {};

TEST_P(RandomCrashes, SeededTrialsLeaveExactlyTheOldOrTheNewRecord) {
  const unsigned long baseSeed = FromEnv("KEEPSAKE_POWERLOSS_SEED", kDefaultSeed);
  const long trials =
      static_cast<long>(FromEnv("KEEPSAKE_POWERLOSS_TRIALS", kDefaultTrials)) / kShards;
  const unsigned long seed = baseSeed + static_cast<unsigned long>(GetParam());
  SCOPED_TRACE("KEEPSAKE_POWERLOSS_SEED=" + std::to_string(baseSeed) + " (shard " +
               std::to_string(GetParam()) + ", seed " + std::to_string(seed) + ")");
  std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
  Oracle oracle;
  int failures = 0;

  for (long trial = 0; trial < trials && failures < kFailuresShown;) {
    unsigned int salt = rng();
    Scenario s = rng() % 4 == 0 ? RandomLoad(rng, salt) : RandomStore(rng, salt);
    SimDisk disk;
    disk.SetDurable(s.initial);
    StorageService service(s.after.version, disk.Factory(), kRecordName);
    Bytes data = s.after.data;
    Bytes buffer(data.size() + 1);
    Trace trace = TraceRun(disk, [&] {
      return s.isLoad ? service.Load(buffer.data(), static_cast<int>(data.size()))
                      : service.Store(data.data(), static_cast<int>(data.size()));
    });
    if (!trace.result) {
      ADD_FAILURE() << "trial " << trial << ": " << s.text << " failed without a crash";
      ++failures;
    }

    for (int i = 0; i < kTrialsPerRun && trial < trials; ++i, ++trial) {
      int crashPoint = static_cast<int>(rng() % static_cast<unsigned int>(trace.operations + 1));
      const Trace::Step* step = &trace.steps.front();
      for (const Trace::Step& candidate : trace.steps) {
        if (candidate.firstCrashPoint <= crashPoint) step = &candidate;
      }
      std::string how;
      Images images = RandomCrash(step->state, rng, &how);
      Verdict verdict = oracle.Judge(images, s.before, s.after);
      bool stored = trace.result && crashPoint == trace.operations;
      bool bad = s.isLoad || stored ? verdict != Verdict::kNew
                                    : verdict == Verdict::kNeither || verdict == Verdict::kWrong;
      if (bad) {
        ADD_FAILURE() << "trial " << trial << ": " << s.text << ", crash after operation "
                      << crashPoint << " of " << trace.operations << ": " << how << "-> "
                      << ToString(verdict);
        ++failures;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, RandomCrashes, testing::Range(0, kShards));

}  // namespace
}  // namespace powerloss
