#include "replay.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

namespace blklog {
namespace {

constexpr uint64_t kCutSector = 512;  // the unit a cut keeps or drops
constexpr uint64_t kCopyChunk = 1 << 20;

bool WriteAt(int fd, const unsigned char* data, size_t length, uint64_t offset) {
  while (length > 0) {
    ssize_t put = pwrite(fd, data, length, static_cast<off_t>(offset));
    if (put <= 0) return false;
    data += put;
    length -= static_cast<size_t>(put);
    offset += static_cast<uint64_t>(put);
  }
  return true;
}

// Copies `length` bytes of the entry's data, starting `skip` bytes into it, to the disk (or
// zeros for a discard).
bool Apply(const TLogEntry& entry, uint32_t sectorSize, int logFd, int diskFd, uint64_t skip,
           uint64_t length, std::vector<unsigned char>* buffer) {
  const uint64_t diskOffset = entry.sector * sectorSize + skip;
  const bool discard = entry.flags & kDiscardFlag;
  for (uint64_t done = 0; done < length;) {
    const size_t piece = static_cast<size_t>(std::min(kCopyChunk, length - done));
    buffer->resize(std::max(buffer->size(), piece));
    if (discard) {
      std::fill(buffer->begin(), buffer->begin() + static_cast<std::ptrdiff_t>(piece), 0);
    } else if (!ReadFully(logFd, buffer->data(), piece, entry.dataOffset + skip + done)) {
      return false;
    }
    if (!WriteAt(diskFd, buffer->data(), piece, diskOffset + done)) return false;
    done += piece;
  }
  return true;
}

}  // namespace

bool ReplayWriteLog(const TWriteLog& log, int logFd, int diskFd, const uint64_t* seed,
                    TReplayResult* result, std::string* error) {
  *result = TReplayResult();
  struct stat st;
  if (fstat(diskFd, &st) != 0) {
    *error = std::string("cannot stat the disk: ") + strerror(errno);
    return false;
  }
  const uint64_t diskSize = static_cast<uint64_t>(st.st_size);
  const uint32_t sectorSize = log.sectorSize;
  const uint64_t unit = std::min<uint64_t>(kCutSector, sectorSize);

  // Everything before the last flush entry is durable; a flush entry carries no data of its own
  // in qemu's logs, but one that did would have written it after the flush.
  size_t lastFlush = 0;  // one past the last flush entry; 0: no flush
  for (size_t i = 0; i < log.entries.size(); ++i) {
    if (log.entries[i].flags & kFlushFlag) {
      lastFlush = i + 1;
      ++result->flushes;
    }
  }
  result->durableEntries = lastFlush == 0 ? 0 : lastFlush - 1;

  std::mt19937_64 random(seed != nullptr ? *seed : 0);
  uint64_t bits = 0;
  int bitsLeft = 0;
  auto keepAtRandom = [&] {
    if (bitsLeft == 0) {
      bits = random();
      bitsLeft = 64;
    }
    const bool keep = bits & 1;
    bits >>= 1;
    --bitsLeft;
    return keep;
  };

  std::vector<unsigned char> buffer;
  for (size_t i = 0; i < log.entries.size(); ++i) {
    const TLogEntry& entry = log.entries[i];
    if ((entry.flags & kMarkFlag) || entry.sectors == 0) continue;
    const uint64_t length = entry.sectors * sectorSize;
    if (entry.sector > diskSize / sectorSize || length > diskSize - entry.sector * sectorSize) {
      *error = "entry " + std::to_string(i) + " writes past the end of the disk (sector " +
               std::to_string(entry.sector) + ", " + std::to_string(entry.sectors) +
               " sectors of " + std::to_string(sectorSize) + " bytes)";
      return false;
    }
    const bool durable = i + 1 < lastFlush;
    if (durable) {
      if (!Apply(entry, sectorSize, logFd, diskFd, 0, length, &buffer)) {
        *error = "I/O error replaying entry " + std::to_string(i);
        return false;
      }
      continue;
    }
    // After the last flush: decide sector by sector, and write each run of kept sectors.
    const bool fua = entry.flags & kFuaFlag;
    uint64_t runStart = 0, runLength = 0;
    for (uint64_t at = 0; at <= length; at += unit) {
      const bool keep = at < length && (fua || (seed != nullptr && keepAtRandom()));
      if (at < length) {
        ++result->laterSectors;
        if (keep) ++result->keptSectors;
      }
      if (keep) {
        if (runLength == 0) runStart = at;
        runLength += unit;
      } else if (runLength > 0) {
        if (!Apply(entry, sectorSize, logFd, diskFd, runStart, runLength, &buffer)) {
          *error = "I/O error replaying entry " + std::to_string(i);
          return false;
        }
        runLength = 0;
      }
    }
  }
  return true;
}

}  // namespace blklog
