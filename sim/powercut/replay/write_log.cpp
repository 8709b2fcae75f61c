/*
 * Turns the bytes of a log file into a list of entries and tells a damaged log from one that
 * merely ends. ReadWriteLog reads the superblock first, because the sector size found there sets
 * the position of everything after it, then calls ParseEntry from sector 1 on, each call yielding
 * where the next entry starts. Whatever text ParseEntry returns ends the scan, and the
 * superblock's count decides whether that is an error. Write data is not loaded: an entry carries
 * only its byte offset in the file.
 */
#include "write_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace blklog {
namespace {

uint64_t Le64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

uint32_t Le32(const unsigned char* p) {
  // The casts come before the shifts because a byte of 0x80 or more, promoted to int, would
  // overflow when shifted by 24.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// A power of two that has room for an entry header. The upper bound also limits the buffer that
// ParseEntry allocates for each header sector.
bool ValidSectorSize(uint64_t size) {
  return size >= kEntrySize && size < (1u << 24) && (size & (size - 1)) == 0;
}

// Parses the entry at log sector `at`; on success sets `entry` and `next` (the sector after
// it). Returns an empty text on success, else why the sector holds no whole entry.
std::string ParseEntry(int fd, uint64_t fileSize, uint32_t sectorSize, uint64_t at,
                       TLogEntry* entry, uint64_t* next) {
  const uint64_t offset = at * sectorSize;
  if (offset >= fileSize) return "end of log";
  if (offset + sectorSize > fileSize) return "entry header cut short";
  std::vector<unsigned char> header(sectorSize);
  if (!ReadFully(fd, header.data(), sectorSize, offset)) return "unreadable entry header";
  entry->sector = Le64(&header[0]);
  entry->sectors = Le64(&header[8]);
  entry->flags = Le64(&header[16]);
  const uint64_t dataLength = Le64(&header[24]);
  if (entry->flags & ~kKnownFlags) return "unknown entry flags";
  // A zero header is the unwritten rest of the log, not a write of nothing at sector 0.
  if (entry->flags == 0 && entry->sectors == 0) return "end of log (empty header)";
  if (entry->flags & kMarkFlag) {
    if (dataLength > sectorSize - kEntrySize) return "mark text longer than its sector";
    entry->mark.assign(reinterpret_cast<const char*>(&header[kEntrySize]), dataLength);
  }
  // Limits the length before it is multiplied, so the product below cannot wrap and make a huge
  // entry seem to fit. With 512-byte sectors the largest length accepted is 2^54 - 1.
  if (entry->sectors > (UINT64_MAX / sectorSize) / 2) return "entry length out of range";
  // A discard names its range but logs no data; every other entry logs what it wrote.
  const uint64_t dataSectors = (entry->flags & kDiscardFlag) ? 0 : entry->sectors;
  entry->dataOffset = dataSectors > 0 ? offset + sectorSize : 0;
  if (offset + sectorSize + dataSectors * sectorSize > fileSize) return "entry data cut short";
  *next = at + 1 + dataSectors;
  return "";
}

}  // namespace

bool ReadFully(int fd, void* buffer, size_t length, uint64_t offset) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (length > 0) {
    ssize_t got = pread(fd, out, length, static_cast<off_t>(offset));
    if (got <= 0) return false;
    out += got;
    length -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

bool ReadWriteLog(int fd, uint32_t defaultSectorSize, TWriteLog* log, std::string* error) {
  *log = TWriteLog();
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *error = std::string("cannot stat the log: ") + strerror(errno);
    return false;
  }
  const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
  unsigned char super[kSuperSize] = {};
  if (fileSize >= kSuperSize && !ReadFully(fd, super, kSuperSize, 0)) {
    *error = "cannot read the superblock";
    return false;
  }
  static const unsigned char kZero[kSuperSize] = {};
  // A file shorter than the superblock also gets here with the buffer still zero, and reads as a
  // log without entries.
  if (memcmp(super, kZero, kSuperSize) == 0) {
    if (!ValidSectorSize(defaultSectorSize)) {
      *error = "invalid log sector size";
      return false;
    }
    log->sectorSize = defaultSectorSize;
  } else {
    if (Le64(super) != kLogMagic) {
      *error = "not a write log (bad superblock magic)";
      return false;
    }
    if (Le64(super + 8) != kLogVersion) {
      *error = "unsupported write log version " + std::to_string(Le64(super + 8));
      return false;
    }
    const uint32_t sectorSize = Le32(super + 24);
    if (!ValidSectorSize(sectorSize)) {
      *error = "invalid log sector size " + std::to_string(sectorSize);
      return false;
    }
    log->hasSuper = true;
    log->sectorSize = sectorSize;
    log->counted = Le64(super + 16);
  }

  uint64_t at = 1;
  for (;;) {
    TLogEntry entry;
    uint64_t next = 0;
    std::string why = ParseEntry(fd, fileSize, log->sectorSize, at, &entry, &next);
    if (!why.empty()) {
      // With 2 entries counted, a bad entry 1 is an error, while a bad entry 2 just ends the log.
      // Without a superblock the count is 0, so any stop is a normal end.
      if (log->entries.size() < log->counted) {
        *error = "entry " + std::to_string(log->entries.size()) + " of the " +
                 std::to_string(log->counted) + " counted: " + why;
        return false;
      }
      log->stop = why;
      return true;
    }
    log->entries.push_back(std::move(entry));
    at = next;
  }
}

}  // namespace blklog
