#pragma once

// Rebuilds the disk that a power cut would have left from the disk at the start of a run and
// the write log of that run (write_log.h).
//
// The model is a disk with a volatile write cache. Everything logged before the last flush is
// on the medium. Of what was written after it, each 512-byte sector reached the medium or not:
// strict replay drops all of it, random replay keeps or drops each sector at random (so writes
// after the last flush land torn and in any order), from a seed that makes it repeatable.
// A write that carries FUA is on the medium once it completed, so both keep its sectors; it
// makes no earlier write durable (it is not a flush). A discard that reached the medium reads
// as zeros. Entries apply in log order, so of two kept writes to one sector the later wins.
//
// qemu's blklogwrites never sets the FUA flag: a FUA write that reaches it is logged as the
// write followed by a flush entry (the block layer emulates FUA with a flush for this filter),
// and a virtio disk carries no FUA at all. The flag is honoured for logs of other writers.
//
// qemu logs each request when it completes. A write that completed while a flush was under way
// may therefore be logged before the flush entry and count as flushed although the device did
// not wait for it: the model may keep more than a real disk must, never less.

#include <cstdint>
#include <string>

#include "write_log.h"

namespace blklog {

struct TReplayResult {
  size_t flushes = 0;         // flush entries in the log
  size_t durableEntries = 0;  // entries before the last flush, all applied
  uint64_t laterSectors = 0;  // 512-byte sectors written or discarded after the last flush
  uint64_t keptSectors = 0;   // of those, the ones applied (FUA, or kept at random)
};

// Applies `log` (read from the file `logFd`) to the disk image `diskFd` in place. `seed` null
// means strict replay, else random replay from *seed. Returns false with `error` set on an I/O
// error or an entry outside the disk; the disk may then be partly replayed.
bool ReplayWriteLog(const TWriteLog& log, int logFd, int diskFd, const uint64_t* seed,
                    TReplayResult* result, std::string* error);

}  // namespace blklog
