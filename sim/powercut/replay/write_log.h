#pragma once

// The on-disk format of a write log as qemu's blklogwrites block filter records it (the format
// of the kernel's dm-log-writes target), and a reader for it. All fields are little-endian.
//
// Sector 0 of the log holds the superblock; entries follow from sector 1, each as one sector
// holding the entry header (a mark's text after it) and, unless it is a discard, the
// `sectors` sectors of data it wrote. Offsets and sizes count log sectors (`sectorsize` bytes).
// The superblock counts the entries up to its last update (every flush, and every N entries);
// entries logged after that follow it in the file uncounted.

#include <cstdint>
#include <string>
#include <vector>

namespace blklog {

constexpr uint64_t kLogMagic = 0x6a736677736872ULL;
constexpr uint64_t kLogVersion = 1;
constexpr uint32_t kDefaultSectorSize = 512;

// Entry flags.
constexpr uint64_t kFlushFlag = 1 << 0;    // a cache flush; no data
constexpr uint64_t kFuaFlag = 1 << 1;      // a write that is durable once it completed
constexpr uint64_t kDiscardFlag = 1 << 2;  // the range was discarded; no data in the log
constexpr uint64_t kMarkFlag = 1 << 3;     // a marker; its text follows the header
constexpr uint64_t kKnownFlags = kFlushFlag | kFuaFlag | kDiscardFlag | kMarkFlag;

// The superblock and the entry header, at the start of their sectors.
constexpr size_t kSuperSize = 28;  // magic, version, nr_entries (u64 each), sectorsize (u32)
constexpr size_t kEntrySize = 32;  // sector, nr_sectors, flags, data_len (u64 each)

struct TLogEntry {
  uint64_t sector = 0;      // first disk sector written, in log sectors
  uint64_t sectors = 0;     // length, in log sectors
  uint64_t flags = 0;       // k*Flag
  uint64_t dataOffset = 0;  // byte offset of the data in the log file (writes only)
  std::string mark;         // the text of a mark entry
};

struct TWriteLog {
  uint32_t sectorSize = kDefaultSectorSize;
  bool hasSuper = false;  // false: sector 0 was never written (no flush yet)
  uint64_t counted = 0;   // entries that the superblock counts
  std::vector<TLogEntry> entries;
  // What ended the scan after the counted entries: "end of log", or why the next sector is not
  // an entry (an entry whose data runs past the end of the file, logged when qemu was killed,
  // ends the scan too and is not part of `entries`).
  std::string stop;
};

// Reads `length` bytes at `offset` of the file `fd` (pread until done); false on an error or
// at the end of the file.
bool ReadFully(int fd, void* buffer, size_t length, uint64_t offset);

// Reads the log in the file `fd`. A log whose superblock was never written (all zeros) is read
// with `defaultSectorSize`. Returns false with `error` set when the superblock is bad, or when
// an entry that the superblock counts is unreadable or malformed.
bool ReadWriteLog(int fd, uint32_t defaultSectorSize, TWriteLog* log, std::string* error);

}  // namespace blklog
