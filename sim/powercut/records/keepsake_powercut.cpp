// keepsake-powercut: the device side of the record power-cut campaign; keepsake-oracle on the
// host prints the command line to run for each cycle.
//
//   keepsake-powercut [load NAME:VERSION[,VERSION...]...] [store SEED FROM NAMES [COUNT]]
//
// load:  for each NAME, loads the record (LoadFromFileStorage) with each VERSION in turn until
//        one returns it, and prints "kpc loaded NAME VERSION SIZE CRC" (CRC: crc32 of the
//        bytes, 8 hex digits), or "kpc none NAME" when none did. Then "kpc loads-done".
// store: stores the campaign's records (record_plan.h) from step FROM on, for ever or COUNT
//        steps: "kpc storing STEP NAME VERSION SIZE CRC" before each Store, "kpc stored STEP
//        ..." after each that returned true, "kpc done" after the last of COUNT. A Store that
//        returns false prints "kpc failed STEP ..." and ends the program with status 1.
// Every line is written at once and, on a terminal (the serial console), drained before the
// program goes on: a line the host never saw names nothing that happened after it.
// Exit status: 0 done, 1 a Store failed or a folder is missing, 2 usage error.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "checksums/crc32.h"
#include "keepsake/keepsake.h"
#include "record_plan.h"

namespace {

void Say(const std::string& line) {
  std::string text = line + "\n";
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t put = write(STDOUT_FILENO, p, left);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    p += put;
    left -= static_cast<size_t>(put);
  }
  if (isatty(STDOUT_FILENO)) tcdrain(STDOUT_FILENO);
}

std::string Describe(const std::string& name, unsigned version, int size, uint32_t crc) {
  char text[64];
  std::snprintf(text, sizeof text, " %u %d %08" PRIx32, version, size, crc);
  return name + text;
}

struct Loaded {
  bool called = false;
  int length = 0;
  uint32_t crc = 0;
};

int OnLoad(void* context, unsigned char* data, int length) {
  auto* loaded = static_cast<Loaded*>(context);
  loaded->called = true;
  loaded->length = length;
  loaded->crc = crc32(0, data, static_cast<unsigned>(length));
  return 1;
}

// "NAME:V1,V2" -> loads NAME with V1, then V2, ...
bool Load(const std::string& request) {
  size_t colon = request.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  const std::string name = request.substr(0, colon);
  std::vector<unsigned> versions;
  for (size_t at = colon + 1; at <= request.size();) {
    size_t comma = request.find(',', at);
    if (comma == std::string::npos) comma = request.size();
    const std::string number = request.substr(at, comma - at);
    char* end = nullptr;
    unsigned long v = std::strtoul(number.c_str(), &end, 10);
    if (number.empty() || *end != '\0' || v > UINT32_MAX) return false;
    versions.push_back(static_cast<unsigned>(v));
    at = comma + 1;
  }
  for (unsigned version : versions) {
    Loaded loaded;
    if (LoadFromFileStorage(&loaded, version, name.c_str(), OnLoad) == 1 && loaded.called) {
      Say("kpc loaded " + Describe(name, version, loaded.length, loaded.crc));
      return true;
    }
  }
  Say("kpc none " + name);
  return true;
}

bool Number(const char* text, uint64_t* value) {
  if (text == nullptr || *text == '\0' || *text == '-') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *value = v;
  return true;
}

int Usage() {
  std::fprintf(stderr,
               "usage: keepsake-powercut [load NAME:VERSION[,VERSION...]...] "
               "[store SEED FROM NAMES [COUNT]]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  std::vector<std::string> loads;
  if (i < argc && std::strcmp(argv[i], "load") == 0) {
    for (++i; i < argc && std::strcmp(argv[i], "store") != 0; ++i) loads.push_back(argv[i]);
  }
  bool store = false;
  uint64_t seed = 0, from = 0, names = 0, count = 0;
  if (i < argc) {
    if (std::strcmp(argv[i], "store") != 0 || argc - i < 4 || argc - i > 5) return Usage();
    if (!Number(argv[i + 1], &seed) || !Number(argv[i + 2], &from) ||
        !Number(argv[i + 3], &names) || names == 0 || names > 1000 ||
        (argc - i == 5 && (!Number(argv[i + 4], &count) || count == 0))) {
      return Usage();
    }
    store = true;
  }
  if (loads.empty() && !store) return Usage();
  if (access("/storage0", W_OK) != 0 || access("/storage1", W_OK) != 0) {
    std::fprintf(stderr, "keepsake-powercut: /storage0 and /storage1 must be writable folders\n");
    return 1;
  }

  for (const std::string& request : loads) {
    if (!Load(request)) {
      std::fprintf(stderr, "keepsake-powercut: bad load argument '%s'\n", request.c_str());
      return 2;
    }
  }
  if (!loads.empty()) Say("kpc loads-done");
  if (!store) return 0;

  std::vector<unsigned char> data(powercut::kLargestRecord);
  for (uint64_t step = from; count == 0 || step < from + count; ++step) {
    const powercut::TPlannedRecord r = powercut::PlanStep(seed, step, static_cast<int>(names));
    powercut::FillRecord(r.dataSeed, data.data(), static_cast<size_t>(r.size));
    const std::string what =
        std::to_string(step) + " " + Describe(r.name, r.version, r.size, r.crc);
    Say("kpc storing " + what);
    if (StoreToFileStorage(r.version, r.name.c_str(), data.data(), r.size) != 1) {
      Say("kpc failed " + what);
      return 1;
    }
    Say("kpc stored " + what);
  }
  Say("kpc done");
  return 0;
}
