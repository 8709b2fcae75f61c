#pragma once

// Power cuts during the record store's operations, and the check of what survives them.
//
// A crash point is the instant after the k-th Storage operation of a Store (or of a Load that
// rewrites a copy), for every k from 0 to the last. At each crash point the pending operations
// of every copy file take the outcomes of crash_outcomes.h; a fresh service then loads from
// the medium alone and must find exactly the old record or exactly the new one.

#include <cstddef>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "crash_outcomes.h"
#include "sim_disk.h"

namespace powerloss {

// The record name of every check; its copies are "/storage0/rec" and "/storage1/rec".
extern const char* const kRecordName;
extern const char* const kFirstPath;
extern const char* const kSecondPath;

// A record as a service of `version` stores it; present false stands for "no record at all".
struct Record {
  bool present = true;
  unsigned int version = 0;
  Bytes data;
};

// `size` bytes drawn from `salt`, so that records of different salts differ.
Record MakeRecord(int size, unsigned int version, unsigned int salt);
Record NoRecord();

// The medium after storing `record` with every flush done; for NoRecord two empty copy files.
Images StoredImages(const Record& record);

enum class Verdict {
  kOld,      // a fresh Load returns exactly the old record (or nothing, when there was none)
  kNew,      // a fresh Load returns exactly the new record
  kNeither,  // no Load finds either record: the record is lost
  kWrong,    // a Load succeeds with other bytes: a corrupted record reported as good
};
const char* ToString(Verdict verdict);

// Loads with fresh services from a disk that holds only a given medium.
class Oracle {
 public:
  // Loads with `after`'s version first, then, when that fails and the versions differ, with
  // `before`'s. Each load runs on its own fresh disk made from `images`.
  Verdict Judge(const Images& images, const Record& before, const Record& after);

 private:
  bool LoadFresh(const Images& images, unsigned int version, size_t capacity, Bytes* data);
};

// The disk after each operation of one run, with runs of operations that left the disk as it
// was merged into one entry.
struct Trace {
  struct Step {
    int firstCrashPoint;  // the crash points firstCrashPoint..lastCrashPoint leave `state`
    int lastCrashPoint;
    DiskState state;
  };
  std::vector<Step> steps;
  int operations = 0;
  bool result = false;  // what `run` returned
};
Trace TraceRun(SimDisk& disk, const std::function<bool()>& run);

// What an enumeration found.
struct CrashReport {
  long imagesChecked = 0;
  long failures = 0;  // neither, wrong, or old after Store returned true
  long neither = 0;   // failures by verdict
  long wrong = 0;
  std::vector<std::string> firstFailures;  // the first few, described
  void Add(int crashPoint, int operations, const std::string& how, Verdict verdict);
};

// Every crash point of Store(after) on `disk`, which holds `before` (on its medium or, when the
// disk ignores flushes, partly in its cache), and every outcome pattern of ForEachCrashImage
// at each. A failure is a verdict of neither or wrong, or anything but new once Store has
// returned true. stopAtLoss ends the enumeration at the first neither or wrong.
CrashReport CheckStoreCrashes(SimDisk& disk, const Record& before, const Record& after,
                              bool stopAtLoss);

// Every crash point of Load with `record`'s version on `disk`, where one copy holds `record`
// and the other needs a rewrite. A failure is any verdict but `record`. *loadResult receives
// the result of the Load.
CrashReport CheckLoadCrashes(SimDisk& disk, const Record& record, bool* loadResult);

// Draws one outcome per pending operation of every file of `state` and returns the medium
// after the crash; *how describes the outcomes.
Images RandomCrash(const DiskState& state, std::mt19937& rng, std::string* how);

// Loads with a fresh service of `version` on `disk` into a buffer of `capacity` bytes; *data
// receives the record read (its length as the load reports it). False when the load fails.
bool LoadOn(SimDisk& disk, unsigned int version, size_t capacity, Bytes* data);

// How one operation on a disk ended: cut by a power cut, or run to its end.
struct Ending {
  Images images;           // the medium afterwards
  bool completed = false;  // the operation returned (a cut after its last step, or no cut)
  bool result = false;     // what it returned, when it did
  std::string how;         // the crash point and outcomes, for failure messages
};

// An operation on a disk, and what to set up on the disk before it runs (may be empty).
using DiskOperation = std::function<bool(SimDisk&)>;
using DiskSetup = std::function<void(SimDisk&)>;

// Every ending of `op` on a disk holding `start`: each crash point with each outcome pattern
// of ForEachCrashImage, then the run to its end without a cut.
void ForEachEnding(const Images& start, const DiskSetup& setup, const DiskOperation& op,
                   const std::function<void(const Ending&)>& visit);

// One ending of `op` on a disk holding `start`, at a random crash point with random outcomes;
// one time in `uncutOneIn` the run goes to its end without a cut.
Ending RandomEnding(const Images& start, const DiskSetup& setup, const DiskOperation& op,
                    std::mt19937& rng, int uncutOneIn);

}  // namespace powerloss
