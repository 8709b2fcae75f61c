// keepsake-oracle: the host side of the record power-cut campaign (record_oracle.h).
//
//   keepsake-oracle --state FILE init SEED NAMES   a new campaign over NAMES records
//   keepsake-oracle --state FILE command [--load-only]
//       prints the arguments of keepsake-powercut for the next cycle (loads, then stores;
//       --load-only for the boot after the last cut)
//   keepsake-oracle --state FILE check OUTPUT
//       checks the device's output of that cycle (a file with its "kpc" lines, the serial
//       console log will do) and moves FILE on; prints "survived" or each violation
//   keepsake-oracle --state FILE summary            prints "cycles N survived S violated V"
//
// A cycle's check judges the cut before it: its loads must return, per name, exactly the last
// acknowledged record or the one being stored at the cut. Exit status: 0 (check: survived),
// 1 (check: violated), 2 usage, I/O or state errors, 3 the output does not follow the plan.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "record_oracle.h"

namespace {

int Fail(const std::string& why) {
  std::fprintf(stderr, "keepsake-oracle: %s\n", why.c_str());
  return 2;
}

bool ReadText(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  *text = all.str();
  return true;
}

bool WriteState(const std::string& path, const powercut::TOracleState& state) {
  const std::string temporary = path + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << powercut::FormatState(state);
    if (!out.flush()) return false;
  }
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: keepsake-oracle --state FILE init SEED NAMES | command [--load-only] | "
               "check OUTPUT | summary\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::strcmp(argv[1], "--state") != 0) return Usage();
  const std::string statePath = argv[2];
  const std::string verb = argv[3];
  powercut::TOracleState state;
  std::string error, text;

  if (verb == "init") {
    if (argc != 6) return Usage();
    char* end = nullptr;
    unsigned long long seed = std::strtoull(argv[4], &end, 10);
    if (*argv[4] == '\0' || *end != '\0') return Usage();
    long names = std::strtol(argv[5], &end, 10);
    if (*end != '\0' || names < 1 || names > 1000) return Usage();
    if (!WriteState(statePath, powercut::NewState(seed, static_cast<int>(names)))) {
      return Fail("cannot write " + statePath);
    }
    return 0;
  }
  if (!ReadText(statePath, &text)) return Fail("cannot read " + statePath);
  if (!powercut::ParseState(text, &state, &error)) return Fail(statePath + ": " + error);

  if (verb == "command") {
    bool loadOnly = argc == 5 && std::strcmp(argv[4], "--load-only") == 0;
    if (argc != 4 && !loadOnly) return Usage();
    std::printf("%s\n", powercut::GuestArguments(state, !loadOnly).c_str());
    return 0;
  }
  if (verb == "summary") {
    if (argc != 4) return Usage();
    std::printf("cycles %llu survived %llu violated %llu\n",
                static_cast<unsigned long long>(state.cycles),
                static_cast<unsigned long long>(state.survived),
                static_cast<unsigned long long>(state.violated));
    return 0;
  }
  if (verb == "check") {
    if (argc != 5) return Usage();
    std::string output;
    if (!ReadText(argv[4], &output)) return Fail(std::string("cannot read ") + argv[4]);
    powercut::TCycleResult result = powercut::CheckCycle(&state, output);
    for (const std::string& finding : result.findings) {
      std::printf("keepsake-oracle: %s\n", finding.c_str());
    }
    if (result.harnessError) return 3;
    if (!WriteState(statePath, state)) return Fail("cannot write " + statePath);
    if (!result.findings.empty()) return 1;
    std::printf("keepsake-oracle: survived (%zu loads checked, %zu stores acknowledged)\n",
                result.loads, result.stores);
    return 0;
  }
  return Usage();
}
