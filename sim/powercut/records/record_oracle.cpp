#include "record_oracle.h"

#include <cinttypes>
#include <cstdio>
#include <sstream>

namespace powercut {
namespace {

std::string Describe(const TPlannedRecord& r) {
  char text[96];
  std::snprintf(text, sizeof text, "version %u, %d bytes, crc %08" PRIx32, r.version, r.size,
                r.crc);
  return text;
}

std::string DescribeStep(const TOracleState& s, int64_t step) {
  if (step == kNoStep) return "no record";
  return "step " + std::to_string(step) + " (" +
         Describe(PlanStep(s.seed, static_cast<uint64_t>(step), s.names)) + ")";
}

bool Matches(const TOracleState& s, int64_t step, unsigned version, int size, uint32_t crc) {
  if (step == kNoStep) return false;
  TPlannedRecord r = PlanStep(s.seed, static_cast<uint64_t>(step), s.names);
  return r.version == version && r.size == size && r.crc == crc;
}

}  // namespace

TOracleState NewState(uint64_t seed, int names) {
  TOracleState s;
  s.seed = seed;
  s.names = names;
  for (int i = 0; i < names; ++i) s.acked[RecordName(i)] = kNoStep;
  return s;
}

std::string FormatState(const TOracleState& s) {
  std::ostringstream out;
  out << "keepsake-oracle 1\nseed " << s.seed << "\nnames " << s.names << "\nnext " << s.next
      << "\ninflight " << s.inflight << "\n";
  for (const auto& [name, step] : s.acked) out << "acked " << name << " " << step << "\n";
  out << "cycles " << s.cycles << "\nsurvived " << s.survived << "\nviolated " << s.violated
      << "\n";
  return out.str();
}

bool ParseState(const std::string& text, TOracleState* state, std::string* error) {
  std::istringstream in(text);
  std::string key, name;
  TOracleState s;
  s.acked.clear();
  if (!(in >> key) || key != "keepsake-oracle" || !(in >> key) || key != "1") {
    *error = "not a keepsake-oracle state file";
    return false;
  }
  while (in >> key) {
    bool ok = true;
    if (key == "seed")
      ok = static_cast<bool>(in >> s.seed);
    else if (key == "names")
      ok = static_cast<bool>(in >> s.names) && s.names > 0;
    else if (key == "next")
      ok = static_cast<bool>(in >> s.next);
    else if (key == "inflight")
      ok = static_cast<bool>(in >> s.inflight);
    else if (key == "acked")
      ok = static_cast<bool>(in >> name >> s.acked[name]);
    else if (key == "cycles")
      ok = static_cast<bool>(in >> s.cycles);
    else if (key == "survived")
      ok = static_cast<bool>(in >> s.survived);
    else if (key == "violated")
      ok = static_cast<bool>(in >> s.violated);
    else
      ok = false;
    if (!ok) {
      *error = "bad state line at '" + key + "'";
      return false;
    }
  }
  if (static_cast<int>(s.acked.size()) != s.names) {
    *error = "the state names " + std::to_string(s.acked.size()) + " records, not " +
             std::to_string(s.names);
    return false;
  }
  *state = s;
  return true;
}

std::string GuestArguments(const TOracleState& s, bool store) {
  std::string inflightName;
  unsigned inflightVersion = 1;
  if (s.inflight != kNoStep) {
    TPlannedRecord r = PlanStep(s.seed, static_cast<uint64_t>(s.inflight), s.names);
    inflightName = r.name;
    inflightVersion = r.version;
  }
  std::string out = "load";
  for (const auto& [name, step] : s.acked) {
    // The newest candidate's version first, then the other one.
    unsigned first = 1;
    if (name == inflightName) {
      first = inflightVersion;
    } else if (step != kNoStep) {
      first = PlanStep(s.seed, static_cast<uint64_t>(step), s.names).version;
    }
    out += " " + name + ":" + std::to_string(first) + "," + std::to_string(3 - first);
  }
  if (store) {
    out += " store " + std::to_string(s.seed) + " " + std::to_string(s.next) + " " +
           std::to_string(s.names);
  }
  return out;
}

namespace {

// One cycle's output being read: the state it changes and what was seen so far.
struct TCycleScan {
  explicit TCycleScan(TOracleState* state) : s(*state) {}
  TOracleState& s;
  TCycleResult result;
  std::string inflightName;  // the record whose store may have been under way at the last cut
  bool loadsDone = false, done = false, sawStoring = false;
  std::string harnessError;  // set: the output is not one the oracle can judge
};

// A "kpc loaded NAME VERSION SIZE CRC" or "kpc none NAME" line: the load must return the
// acknowledged record of NAME, or the one whose store the last cut interrupted.
void ScanLoad(TCycleScan* scan, const std::string& kind, std::istringstream& words,
              const std::string& line) {
  TOracleState& s = scan->s;
  unsigned version = 0;
  int size = 0;
  std::string name, crcText;
  if (!(words >> name) || s.acked.count(name) == 0) {
    scan->harnessError = "unknown name: " + line;
    return;
  }
  if (kind == "loaded" && !(words >> version >> size >> crcText)) {
    scan->harnessError = "bad line: " + line;
    return;
  }
  const uint32_t crc = static_cast<uint32_t>(std::strtoul(crcText.c_str(), nullptr, 16));
  ++scan->result.loads;
  const int64_t acked = s.acked[name];
  const int64_t pending = name == scan->inflightName ? s.inflight : kNoStep;
  if (kind == "none") {
    if (acked != kNoStep) {
      scan->result.findings.push_back(name + ": the load found no record, but " +
                                      DescribeStep(s, acked) + " was acknowledged");
    }
  } else if (Matches(s, pending, version, size, crc)) {
    s.acked[name] = pending;
  } else if (!Matches(s, acked, version, size, crc)) {
    char got[96];
    std::snprintf(got, sizeof got, "version %u, %d bytes, crc %s", version, size, crcText.c_str());
    scan->result.findings.push_back(name + ": the load returned " + got +
                                    "; allowed: " + DescribeStep(s, acked) +
                                    (pending != kNoStep ? " or " + DescribeStep(s, pending) : ""));
  }
  if (name == scan->inflightName) {
    s.inflight = kNoStep;
    scan->inflightName.clear();
  }
}

// A "kpc storing|stored|failed STEP NAME VERSION SIZE CRC" line: it must be the next step of
// the plan; "stored" acknowledges it.
void ScanStore(TCycleScan* scan, const std::string& kind, std::istringstream& words,
               const std::string& line) {
  TOracleState& s = scan->s;
  uint64_t step = 0;
  unsigned version = 0;
  int size = 0;
  std::string name, crcText;
  if (!(words >> step >> name >> version >> size >> crcText)) {
    scan->harnessError = "bad line: " + line;
    return;
  }
  const uint32_t crc = static_cast<uint32_t>(std::strtoul(crcText.c_str(), nullptr, 16));
  const TPlannedRecord r = PlanStep(s.seed, step, s.names);
  if (step != s.next || r.name != name || r.version != version || r.size != size || r.crc != crc) {
    scan->harnessError = "off the plan (next step " + std::to_string(s.next) + "): " + line;
  } else if (kind == "storing") {
    scan->sawStoring = true;
  } else if (kind == "stored") {
    ++scan->result.stores;
    s.acked[name] = static_cast<int64_t>(step);
    s.next = step + 1;
    scan->sawStoring = false;
  } else {
    scan->harnessError = "a Store failed on the device: " + line;
  }
}

}  // namespace

TCycleResult CheckCycle(TOracleState* state, const std::string& output) {
  TCycleScan scan(state);
  TOracleState& s = *state;
  if (s.inflight != kNoStep) {
    scan.inflightName = PlanStep(s.seed, static_cast<uint64_t>(s.inflight), s.names).name;
  }
  auto harness = [&](const std::string& why) {
    scan.result.harnessError = true;
    scan.result.findings.push_back("harness: " + why);
    return scan.result;
  };
  // A line the cut interrupted (no newline yet) was not seen: the device had not finished
  // printing it, so it may stand for nothing that the oracle can rely on.
  std::istringstream lines(output.substr(0, output.rfind('\n') + 1));
  std::string line;
  while (std::getline(lines, line)) {
    size_t at = line.find("kpc ");
    if (at == std::string::npos) continue;
    std::istringstream words(line.substr(at + 4));
    std::string kind;
    words >> kind;
    if (kind == "loaded" || kind == "none") {
      ScanLoad(&scan, kind, words, line);
    } else if (kind == "loads-done") {
      scan.loadsDone = true;
    } else if (kind == "storing" || kind == "stored" || kind == "failed") {
      ScanStore(&scan, kind, words, line);
    } else if (kind == "done") {
      scan.done = true;
    }
    if (!scan.harnessError.empty()) return harness(scan.harnessError);
  }
  if (!scan.inflightName.empty() && scan.loadsDone) {
    return harness("the loads did not cover " + scan.inflightName);
  }
  // The step after the last acknowledged one may have been under way at the cut once the
  // stores began (its "storing" line seen, or every load printed).
  if (!scan.done && (scan.sawStoring || scan.loadsDone)) {
    s.inflight = static_cast<int64_t>(s.next);
    s.next += 1;
  }
  ++s.cycles;
  if (scan.result.findings.empty()) {
    ++s.survived;
  } else {
    ++s.violated;
  }
  return scan.result;
}

}  // namespace powercut
