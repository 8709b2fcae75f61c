// blklog-replay: rebuilds the disk that a power cut would have left.
//
//   blklog-replay --log LOG --disk DISK [--random SEED] [--log-sector-size N]
//
// LOG is the write log of one run of the VM (qemu's blklogwrites filter, begun empty when qemu
// started); DISK is a copy of the disk image as it was when that run started, changed in place.
// Without --random (strict) every write logged before the last flush is applied and nothing
// after it; with --random SEED each 512-byte sector written after the last flush is kept or
// dropped at random, repeatably for one SEED. FUA writes are kept in both (see replay.h). A log
// without a flush applies nothing but FUA writes. --log-sector-size is for a log whose
// superblock was never written (default 512).
//
// Prints one line: the model (and seed), the entries, the flushes, what was applied. Exit status
// 0 done, 1 on a bad log or an I/O error (DISK may then be partly rebuilt), 2 on a usage error.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "replay.h"
#include "write_log.h"

namespace {

int Usage(const char* why) {
  if (why != nullptr) std::fprintf(stderr, "blklog-replay: %s\n", why);
  std::fprintf(stderr,
               "usage: blklog-replay --log LOG --disk DISK [--random SEED] "
               "[--log-sector-size N]\n");
  return 2;
}

bool ParseNumber(const char* text, uint64_t* value) {
  if (text == nullptr || *text == '\0' || *text == '-') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 0);
  if (errno != 0 || *end != '\0') return false;
  *value = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* logPath = nullptr;
  const char* diskPath = nullptr;
  bool random = false;
  uint64_t seed = 0;
  uint64_t sectorSize = blklog::kDefaultSectorSize;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--help" || arg == "-h") {
      Usage(nullptr);
      return 0;
    } else if (arg == "--log" && value != nullptr) {
      logPath = value;
    } else if (arg == "--disk" && value != nullptr) {
      diskPath = value;
    } else if (arg == "--random") {
      if (!ParseNumber(value, &seed)) return Usage("--random needs a seed (a number)");
      random = true;
    } else if (arg == "--log-sector-size") {
      if (!ParseNumber(value, &sectorSize) || sectorSize > UINT32_MAX) {
        return Usage("--log-sector-size needs a number");
      }
    } else {
      return Usage(("unknown or incomplete option: " + arg).c_str());
    }
    ++i;
  }
  if (logPath == nullptr || diskPath == nullptr) return Usage("--log and --disk are needed");

  int logFd = open(logPath, O_RDONLY | O_CLOEXEC);
  if (logFd < 0) {
    std::fprintf(stderr, "blklog-replay: %s: %s\n", logPath, std::strerror(errno));
    return 1;
  }
  int diskFd = open(diskPath, O_RDWR | O_CLOEXEC);
  if (diskFd < 0) {
    std::fprintf(stderr, "blklog-replay: %s: %s\n", diskPath, std::strerror(errno));
    return 1;
  }
  blklog::TWriteLog log;
  std::string error;
  if (!blklog::ReadWriteLog(logFd, static_cast<uint32_t>(sectorSize), &log, &error)) {
    std::fprintf(stderr, "blklog-replay: %s: %s\n", logPath, error.c_str());
    return 1;
  }
  blklog::TReplayResult result;
  if (!blklog::ReplayWriteLog(log, logFd, diskFd, random ? &seed : nullptr, &result, &error)) {
    std::fprintf(stderr, "blklog-replay: %s\n", error.c_str());
    return 1;
  }
  if (close(diskFd) != 0) {
    std::fprintf(stderr, "blklog-replay: %s: %s\n", diskPath, std::strerror(errno));
    return 1;
  }
  close(logFd);
  std::string model = random ? "random, seed " + std::to_string(seed) : std::string("strict");
  std::printf("blklog-replay: %s: %zu entries (%" PRIu64
              " counted by the superblock; %s), %zu flushes; %zu entries before the last "
              "flush applied; %" PRIu64 " of %" PRIu64 " sectors written after it kept\n",
              model.c_str(), log.entries.size(), log.counted, log.stop.c_str(), result.flushes,
              result.durableEntries, result.keptSectors, result.laterSectors);
  return 0;
}
