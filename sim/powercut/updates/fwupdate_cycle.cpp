// fwupdate-cycle: the rules of the update campaign's cycles (update_cycle.h), for
// scripts/powercut updates.
//
//   fwupdate-cycle kinds
//       the image kinds, one a line, in the order of the campaign's summary
//   fwupdate-cycle plan --seed S --count N
//       the cycles, one line each: KIND MODE (MODE final or update)
//   fwupdate-cycle schedule --seed S --full-ms MS --final-ms MS --last-chunk-ms MS
//                  --last-chunk-final-ms MS --adaptive-ms MS PLAN
//       one machine's cycles: the lines of the file PLAN, each with what the fallback holds
//       before, the cut's milliseconds and the replay seed: KIND MODE BEFORE CUT_MS SEED
//       (the times: an update without a cut, of the whole signed image and of a last chunk
//       alone, in all and from the write of the last block on, and of an adaptive update in
//       all)
//   fwupdate-cycle recipe KIND --current N
//       how to build and send KIND's image, one "NAME VALUE" line each: counter (0: none),
//       version, sign (device, other or none), corrupt (0 or 1), key (1: the device has a
//       firmware key), first-block (0: the whole image is sent; else the fallback holds the
//       image before and only this last block is sent), adaptive (1: made from the earlier
//       image in the fallback, sent from its file without --from-block), outcome (how the
//       Updater must end the update)
//   fwupdate-cycle corrupt IMAGE
//       changes the payload byte of a corrupt image in the file IMAGE
//   fwupdate-cycle reported CONSOLE
//       what the device reported before the cut: success, refused or none
//   fwupdate-cycle resume-block KIND CONSOLE
//       the block the update of KIND resumes from
//   fwupdate-cycle verdict KIND --from N --resume-status N --resume-output FILE
//                  --after-cut 0|1 --after-resume 0|1
//       the cycle's verdict (--after-cut, --after-resume: the oracle's exit status)
//
// Exit status: 0 done, 2 usage or I/O error.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "update_cycle.h"

namespace {

using powercut::TImageKind;

int Usage() {
  std::fprintf(stderr,
               "usage: fwupdate-cycle kinds\n"
               "       fwupdate-cycle plan --seed S --count N\n"
               "       fwupdate-cycle schedule --seed S --full-ms MS --final-ms MS "
               "--last-chunk-ms MS --last-chunk-final-ms MS --adaptive-ms MS PLAN\n"
               "       fwupdate-cycle recipe KIND --current N\n"
               "       fwupdate-cycle corrupt IMAGE\n"
               "       fwupdate-cycle reported CONSOLE\n"
               "       fwupdate-cycle resume-block KIND CONSOLE\n"
               "       fwupdate-cycle verdict KIND --from N --resume-status N "
               "--resume-output FILE --after-cut 0|1 --after-resume 0|1\n");
  return 2;
}

int Fail(const std::string& why) {
  std::fprintf(stderr, "fwupdate-cycle: %s\n", why.c_str());
  return 2;
}

bool Number(const std::string& text, uint64_t max, uint64_t* value) {
  if (text.empty() || text[0] == '-') return false;
  char* end = nullptr;
  errno = 0;
  *value = std::strtoull(text.c_str(), &end, 10);
  return errno == 0 && *end == '\0' && *value <= max;
}

// The words after the command: "--name value" pairs into *options, the others into *words.
bool SplitArguments(int argc, char** argv, std::map<std::string, std::string>* options,
                    std::vector<std::string>* words) {
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0) {
      words->push_back(arg);
      continue;
    }
    if (i + 1 >= argc || options->count(arg) != 0) return false;
    (*options)[arg] = argv[++i];
  }
  return true;
}

// The numbers named in `names`, all required, into *values; false if one is missing or bad.
bool Numbers(const std::map<std::string, std::string>& options,
             const std::vector<std::string>& names, std::map<std::string, uint64_t>* values) {
  if (options.size() != names.size()) return false;
  for (const std::string& name : names) {
    auto it = options.find(name);
    if (it == options.end() || !Number(it->second, UINT32_MAX, &(*values)[name])) return false;
  }
  return true;
}

bool ReadFile(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  *text = all.str();
  return true;
}

int Plan(const std::map<std::string, uint64_t>& n) {
  for (const auto& c : powercut::PlanCycles(static_cast<uint32_t>(n.at("--seed")),
                                            static_cast<size_t>(n.at("--count")))) {
    std::printf("%s %s\n", powercut::ImageKindName(c.kind), powercut::CutModeName(c.mode));
  }
  return 0;
}

int Schedule(const std::map<std::string, uint64_t>& n, const std::string& planPath) {
  std::ifstream plan(planPath);
  if (!plan) return Fail(planPath + ": " + std::strerror(errno));
  powercut::TCycleDrawer drawer(static_cast<uint32_t>(n.at("--seed")));
  powercut::TCalibration calibration;
  calibration.fullMs = static_cast<uint32_t>(n.at("--full-ms"));
  calibration.finalMs = static_cast<uint32_t>(n.at("--final-ms"));
  calibration.lastChunkFullMs = static_cast<uint32_t>(n.at("--last-chunk-ms"));
  calibration.lastChunkFinalMs = static_cast<uint32_t>(n.at("--last-chunk-final-ms"));
  calibration.adaptiveMs = static_cast<uint32_t>(n.at("--adaptive-ms"));
  std::string name, mode;
  while (plan >> name >> mode) {
    TImageKind kind;
    if (!powercut::ParseImageKind(name, &kind)) return Fail(planPath + ": bad kind '" + name + "'");
    if (mode != "final" && mode != "update") return Fail(planPath + ": bad mode '" + mode + "'");
    const powercut::TCutMode cut =
        mode == "final" ? powercut::TCutMode::kFinal : powercut::TCutMode::kUpdate;
    powercut::TCycleDraw d = drawer.Next(powercut::CutWindowMs(kind, cut, calibration));
    std::printf("%s %s %s %u %u\n", name.c_str(), mode.c_str(),
                powercut::FallbackBeforeName(powercut::FallbackBeforeFor(kind, d.before)), d.cutMs,
                d.replaySeed);
  }
  return 0;
}

int Recipe(TImageKind kind, uint64_t current) {
  powercut::TImageRecipe r = powercut::RecipeFor(kind, static_cast<uint32_t>(current));
  std::printf(
      "counter %u\nversion %s\nsign %s\ncorrupt %d\nkey %d\nfirst-block %u\nadaptive %d\n"
      "outcome %s\n",
      r.counter, r.version,
      r.signDeviceKey  ? "device"
      : r.signOtherKey ? "other"
                       : "none",
      r.corrupt ? 1 : 0, r.deviceHasKey ? 1 : 0, r.firstBlock, r.adaptive ? 1 : 0, r.outcome);
  return 0;
}

int Corrupt(const std::string& path) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  const auto at = static_cast<std::streamoff>(powercut::CorruptOffset());
  char byte = 0;
  if (!file.seekg(at) || !file.get(byte)) return Fail(path + ": too short to corrupt");
  byte = static_cast<char>(byte ^ 0x20);
  if (!file.seekp(at) || !file.put(byte) || !file.flush()) return Fail(path + ": cannot write");
  return 0;
}

int Verdict(TImageKind kind, const std::map<std::string, std::string>& options) {
  std::map<std::string, std::string> numbers = options;
  numbers.erase("--resume-output");
  std::map<std::string, uint64_t> n;
  if (options.count("--resume-output") == 0 ||
      !Numbers(numbers, {"--from", "--resume-status", "--after-cut", "--after-resume"}, &n)) {
    return Usage();
  }
  powercut::TCycleResults results;
  if (!ReadFile(options.at("--resume-output"), &results.resumeOutput)) {
    return Fail(options.at("--resume-output") + ": cannot read");
  }
  results.fromBlock = static_cast<size_t>(n["--from"]);
  results.resumeStatus = static_cast<int>(n["--resume-status"]);
  results.oracleAfterCut = n["--after-cut"] == 0;
  results.oracleAfterResume = n["--after-resume"] == 0;
  std::printf("%s\n", powercut::CycleVerdict(kind, results).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  if (command == "-h" || command == "--help") {
    Usage();
    return 0;
  }
  std::map<std::string, std::string> options;
  std::vector<std::string> words;
  if (!SplitArguments(argc, argv, &options, &words)) return Usage();
  std::map<std::string, uint64_t> n;
  if (command == "kinds" && options.empty() && words.empty()) {
    for (TImageKind kind : powercut::kImageKinds)
      std::printf("%s\n", powercut::ImageKindName(kind));
    return 0;
  }
  if (command == "plan") {
    if (!words.empty() || !Numbers(options, {"--seed", "--count"}, &n)) return Usage();
    return Plan(n);
  }
  if (command == "schedule") {
    if (words.size() != 1 || !Numbers(options,
                                      {"--seed", "--full-ms", "--final-ms", "--last-chunk-ms",
                                       "--last-chunk-final-ms", "--adaptive-ms"},
                                      &n)) {
      return Usage();
    }
    return Schedule(n, words[0]);
  }
  if (command == "corrupt" || command == "reported") {
    if (words.size() != 1 || !options.empty()) return Usage();
    if (command == "corrupt") return Corrupt(words[0]);
    std::string console;
    if (!ReadFile(words[0], &console)) return Fail(words[0] + ": cannot read");
    std::printf("%s\n", powercut::ReportedName(powercut::ReportedBeforeCut(console)));
    return 0;
  }
  TImageKind kind;
  const size_t kindWords = command == "resume-block" ? 2 : 1;
  if ((command != "recipe" && command != "verdict" && command != "resume-block") ||
      words.size() != kindWords) {
    return Usage();
  }
  if (!powercut::ParseImageKind(words[0], &kind)) return Fail("unknown kind '" + words[0] + "'");
  if (command == "resume-block") {
    std::string console;
    if (!options.empty()) return Usage();
    if (!ReadFile(words[1], &console)) return Fail(words[1] + ": cannot read");
    std::printf("%zu\n", powercut::ResumeBlockFor(kind, console));
    return 0;
  }
  if (command == "recipe") {
    if (!Numbers(options, {"--current"}, &n)) return Usage();
    return Recipe(kind, n["--current"]);
  }
  return Verdict(kind, options);
}
