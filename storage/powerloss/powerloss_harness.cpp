/*
 * Runs stores and loads on a simulated disk and examines what a power cut at any point of the run
 * could leave. TraceRun records the distinct disk states along a run, ForEachCrashImage expands
 * each into possible images, and Oracle loads those images through the real StorageService to tell
 * which record survived. The Check functions collect bad verdicts in a CrashReport, while
 * ForEachEnding and RandomEnding hand the images on so that a caller can continue from them. Crash
 * points count disk operations from the start of the traced run, with 0 meaning before the first.
 */
#include "powerloss_harness.h"

#include <algorithm>
#include <utility>

#include "keepsake/StorageService.h"

namespace powerloss {

// The two paths must match what StorageService forms from this name, because StoredImages opens
// them directly.
const char* const kRecordName = "rec";
const char* const kFirstPath = "/storage0/rec";
const char* const kSecondPath = "/storage1/rec";

namespace {

// Limits the failure texts in a report; the counters go on past it.
constexpr size_t kFailuresKept = 5;

// Two states are the same when every file has the same medium and the same pending list;
// within one run pending lists only grow, until a flush empties them.
bool SameState(const DiskState& a, const DiskState& b) {
  // Equal sizes also keep j from running past the end of b in the loop.
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first || i->second.durable != j->second.durable ||
        i->second.pending.size() != j->second.pending.size() ||
        i->second.entryDurable != j->second.entryDurable) {
      return false;
    }
  }
  return true;
}

}  // namespace

Record MakeRecord(int size, unsigned int version, unsigned int salt) {
  Record record;
  record.version = version;
  record.data.resize(static_cast<size_t>(size));
  // The seed depends on size and salt alone, so the same arguments give the same bytes on each
  // run, and records that differ just in version hold equal data.
  std::mt19937 rng(salt * 2654435761u + static_cast<unsigned int>(size));
  for (auto& byte : record.data) byte = static_cast<unsigned char>(rng());
  return record;
}

Record NoRecord() {
  Record record;
  record.present = false;
  return record;
}

Images StoredImages(const Record& record) {
  SimDisk disk;
  if (record.present) {
    StorageService service(record.version, disk.Factory(), kRecordName);
    // Store takes a pointer to non-const bytes, so it gets a copy of the const record's data.
    Bytes data = record.data;
    service.Store(data.data(), static_cast<int>(data.size()));
  }
  // Without a record these two opens are the only accesses to the disk. Open returns an object
  // that the caller must delete.
  delete disk.Open(kFirstPath);
  delete disk.Open(kSecondPath);
  return disk.DurableImages();
}

const char* ToString(Verdict verdict) {
  switch (verdict) {
    case Verdict::kOld:
      return "old record";
    case Verdict::kNew:
      return "new record";
    case Verdict::kNeither:
      return "NEITHER record";
    case Verdict::kWrong:
      return "WRONG bytes reported as a record";
  }
  return "?";
}

// Each load gets a disk of its own: a load may rewrite a copy, and the next one must see the
// images as the cut left them.
bool Oracle::LoadFresh(const Images& images, unsigned int version, size_t capacity, Bytes* data) {
  SimDisk disk;
  disk.SetDurable(images);
  return LoadOn(disk, version, capacity, data);
}

Verdict Oracle::Judge(const Images& images, const Record& before, const Record& after) {
  // Room for the longer record, so that a load cannot fail just for lack of space. With an old
  // record of 4000 bytes and a new one of 10, a 10-byte buffer would make the surviving old record
  // look lost.
  size_t capacity = std::max(before.data.size(), after.data.size());
  Bytes got;
  if (LoadFresh(images, after.version, capacity, &got)) {
    // Tested first, so when both records are identical the verdict is kNew; CheckLoadCrashes
    // relies on this.
    if (got == after.data) return Verdict::kNew;
    // Old bytes returned under the new version are acceptable only when both records share that
    // version.
    bool sameVersion = before.present && before.version == after.version;
    return sameVersion && got == before.data ? Verdict::kOld : Verdict::kWrong;
  }
  // With no earlier record, finding nothing is the old state and not a loss.
  if (!before.present) return Verdict::kOld;
  // With equal versions the load above has already looked for the old record, so a second try
  // would add nothing.
  if (before.version != after.version && LoadFresh(images, before.version, capacity, &got)) {
    return got == before.data ? Verdict::kOld : Verdict::kWrong;
  }
  return Verdict::kNeither;
}

Trace TraceRun(SimDisk& disk, const std::function<bool()>& run) {
  Trace trace;
  const int start = disk.OperationCount();
  // The state before the first operation is a crash point too, and it gives the observer a last
  // step to compare with.
  trace.steps.push_back({0, 0, disk.State()});
  disk.SetObserver([&] {
    int crashPoint = disk.OperationCount() - start;
    DiskState state = disk.State();
    // Operations that leave the state unchanged stretch the last step instead of adding one: if
    // operations 1 to 3 change nothing, the first step covers 0 to 3 and its images are expanded
    // once.
    if (SameState(state, trace.steps.back().state)) {
      trace.steps.back().lastCrashPoint = crashPoint;
    } else {
      trace.steps.push_back({crashPoint, crashPoint, std::move(state)});
    }
  });
  trace.result = run();
  // The observer refers to locals of this function, so it must be removed before they go out of
  // scope.
  disk.SetObserver(nullptr);
  trace.operations = disk.OperationCount() - start;
  return trace;
}

void CrashReport::Add(int crashPoint, int operations, const std::string& how, Verdict verdict) {
  // A failure can raise this counter alone: an old record found after a completed store is neither
  // lost nor wrong.
  ++failures;
  if (verdict == Verdict::kNeither) ++neither;
  if (verdict == Verdict::kWrong) ++wrong;
  if (firstFailures.size() < kFailuresKept) {
    firstFailures.push_back("crash after operation " + std::to_string(crashPoint) + " of " +
                            std::to_string(operations) + ": " + how + "-> " + ToString(verdict));
  }
}

CrashReport CheckStoreCrashes(SimDisk& disk, const Record& before, const Record& after,
                              bool stopAtLoss) {
  StorageService service(after.version, disk.Factory(), kRecordName);
  Bytes data = after.data;
  Trace trace =
      TraceRun(disk, [&] { return service.Store(data.data(), static_cast<int>(data.size())); });

  CrashReport report;
  Oracle oracle;
  for (const Trace::Step& step : trace.steps) {
    // Up to the last operation either record may survive. Once Store has returned true and all its
    // operations are done, only the new one will do.
    bool stored = trace.result && step.lastCrashPoint == trace.operations;
    bool more = ForEachCrashImage(step.state, [&](const Images& images, const std::string& how) {
      ++report.imagesChecked;
      Verdict verdict = oracle.Judge(images, before, after);
      bool bad = verdict == Verdict::kNeither || verdict == Verdict::kWrong ||
                 (stored && verdict != Verdict::kNew);
      if (bad) report.Add(step.lastCrashPoint, trace.operations, how, verdict);
      // An old record after a completed store is reported but does not stop the search; only a
      // lost or wrong record does.
      return !(stopAtLoss && report.neither + report.wrong > 0);
    });
    if (!more) break;
  }
  return report;
}

CrashReport CheckLoadCrashes(SimDisk& disk, const Record& record, bool* loadResult) {
  StorageService service(record.version, disk.Factory(), kRecordName);
  // The extra byte keeps the buffer non-empty for an empty record; Load is still given the true
  // size.
  Bytes buffer(record.data.size() + 1);
  Trace trace = TraceRun(
      disk, [&] { return service.Load(buffer.data(), static_cast<int>(record.data.size())); });
  *loadResult = trace.result;

  CrashReport report;
  Oracle oracle;
  for (const Trace::Step& step : trace.steps) {
    ForEachCrashImage(step.state, [&](const Images& images, const std::string& how) {
      ++report.imagesChecked;
      // The same record serves as before and after, because a load, even one that rewrites a copy,
      // must not change what can be read.
      Verdict verdict = oracle.Judge(images, record, record);
      if (verdict != Verdict::kNew) report.Add(step.lastCrashPoint, trace.operations, how, verdict);
      return true;
    });
  }
  return report;
}

// Runs on the caller's disk, so a copy rewritten by this load stays rewritten there.
bool LoadOn(SimDisk& disk, unsigned int version, size_t capacity, Bytes* data) {
  StorageService service(version, disk.Factory(), kRecordName);
  // The load reports the length of the copy it read; a buffer of `capacity` bytes, as a
  // caller of Load would pass.
  data->resize(capacity);
  int length = 0;
  bool loaded = service.LoadInto(
      [data](int, unsigned char** target, int* size) {
        *target = data->data();
        *size = static_cast<int>(data->size());
        // The length offered is ignored here, since LoadData refuses a record longer than the
        // capacity.
        return true;
      },
      &length);
  // Cuts the buffer to the bytes read, and empties it after a failed load so that no filler passes
  // for data.
  data->resize(loaded ? static_cast<size_t>(length) : 0);
  return loaded;
}

void ForEachEnding(const Images& start, const DiskSetup& setup, const DiskOperation& op,
                   const std::function<void(const Ending&)>& visit) {
  SimDisk disk;
  disk.SetDurable(start);
  // Runs before the trace, so its operations are not counted as crash points.
  if (setup) setup(disk);
  Trace trace = TraceRun(disk, [&] { return op(disk); });
  Ending ending;
  for (const Trace::Step& step : trace.steps) {
    ending.completed = step.lastCrashPoint == trace.operations;
    // A run that was cut short never gave its caller a result, so it counts as false.
    ending.result = ending.completed && trace.result;
    std::string at = "cut after operation " + std::to_string(step.lastCrashPoint) + " of " +
                     std::to_string(trace.operations) + ": ";
    ForEachCrashImage(step.state, [&](const Images& images, const std::string& how) {
      // One Ending is reused for all the visits; a visitor that wants to keep it must copy it.
      ending.images = images;
      ending.how = at + how;
      visit(ending);
      return true;
    });
  }
  // The last visit is the run without a cut.
  ending.images = disk.CachedImages();
  ending.completed = true;
  ending.result = trace.result;
  ending.how = "ran to its end";
  visit(ending);
}

Ending RandomEnding(const Images& start, const DiskSetup& setup, const DiskOperation& op,
                    std::mt19937& rng, int uncutOneIn) {
  SimDisk disk;
  disk.SetDurable(start);
  if (setup) setup(disk);
  Trace trace = TraceRun(disk, [&] { return op(disk); });
  Ending ending;
  // uncutOneIn must be above 0: 4 leaves about one run in four uncut, and 1 leaves them all uncut.
  if (static_cast<int>(rng() % static_cast<unsigned int>(uncutOneIn)) == 0) {
    ending.images = disk.CachedImages();
    ending.completed = true;
    ending.result = trace.result;
    ending.how = "ran to its end";
    return ending;
  }
  // The added 1 makes both ends possible: 5 operations give points 0 to 5.
  int crashPoint = static_cast<int>(rng() % static_cast<unsigned int>(trace.operations + 1));
  const Trace::Step* step = &trace.steps.front();
  for (const Trace::Step& candidate : trace.steps) {
    // Steps are in rising order, so the last one starting at or before the point holds its state:
    // with steps 0-3, 4-4 and 5-7, point 6 takes the third.
    if (candidate.firstCrashPoint <= crashPoint) step = &candidate;
  }
  std::string how;
  ending.images = RandomCrash(step->state, rng, &how);
  ending.completed = crashPoint == trace.operations;
  ending.result = ending.completed && trace.result;
  ending.how = "cut after operation " + std::to_string(crashPoint) + " of " +
               std::to_string(trace.operations) + ": " + how;
  return ending;
}

Images RandomCrash(const DiskState& state, std::mt19937& rng, std::string* how) {
  Images images;
  how->clear();
  for (const auto& [path, file] : state) {
    // The number is drawn only for a file without a durable entry, which then vanishes about one
    // time in four.
    if (!file.entryDurable && rng() % 4 == 0) {
      *how += path + ": vanished (folder never synced); ";
      continue;
    }
    std::vector<Outcome> outcomes;
    for (const PendingOp& op : file.pending) outcomes.push_back(RandomOutcome(op, rng));
    images[path] = ImageAfterCrash(file, outcomes);
    *how += path + ": " + Describe(file, outcomes) + "; ";
  }
  return images;
}

}  // namespace powerloss
