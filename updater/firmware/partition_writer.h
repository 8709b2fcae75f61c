#pragma once

#include <cstdint>

#include <sys/types.h>

#include "wire/firmware_image.h"

namespace signing {
class Key;
}

// Writes a firmware image block by block into the fallback partition named by "fallback=" on
// the kernel command line, stamps block 0 with the next update counter and verifies the whole
// partition against the CRC-64 in its header.
//
// One instance serves a whole update. The methods take no lock: call them from one thread at
// a time. No file stays open between calls. Every outcome is logged to the system log.
class Updater {
 public:
  // Reads the fallback path ("fallback=", at most 255 characters) and logs it, or logs
  // "[E] Can't find burn partition in cmdline!" and keeps an empty path, with which every write
  // and every verification fails.
  Updater();
  ~Updater() = default;
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Writes the 65,536 bytes at `data` at offset blockIndex * 65,536 of the fallback partition,
  // in place (nothing is created or truncated), with up to two attempts. An attempt succeeds
  // when the whole block was written and flushed to the device (fdatasync); a sync() follows
  // each attempt that reached the write. Returns 1 if the block was written and flushed, else 0
  // (path not defined, block outside the partition, or both attempts failed); the caller keeps
  // `data`.
  int reflashBlock64k(const void* data, unsigned int blockIndex);

  // Rewrites block 0 of the fallback partition with updateCounter = the current header's
  // updateCounter + 1 (wrapping from 0xFFFFFFFF to 0); nothing else in the block changes.
  // Looks both devices up on the command line again. Returns 1 on success, else 0. Remembers
  // the counter that the image carried, for restoreImageCounter().
  int finalizeUpdate();

  // Undoes the stamp of the last successful finalizeUpdate(): rewrites block 0 of the fallback
  // partition with the updateCounter that the image carried (written and flushed like a block),
  // so that a partition that failed its checks is never marked as the newer image. Logs nothing
  // on success. Returns 1 if block 0 carries the image's counter again, or if nothing was
  // stamped; 0 if block 0 could not be read or rewritten (the write's error lines are logged).
  int restoreImageCounter();

  // Computes the CRC-64 over the whole fallback partition with bytes 32..47 of block 0
  // counted as 0xFF and compares it with the crc64 stored in block 0. Returns 1 and logs
  // "[I] Update is ok!" and the old and new version on a match; returns 0 on a mismatch, on
  // an unreadable partition or one shorter than 4,096 bytes.
  int verifyPartition();

  enum class SignedVerifyResult {
    kOk,            // CRC-64 and signature match; the lines of verifyPartition were logged
    kBadCrc,        // as verifyPartition returning 0; nothing logged
    kBadSignature,  // the CRC-64 matched, the signature did not; "[E] Firmware signature: ..."
  };

  // verifyPartition for a device that has a firmware key: after the CRC-64 has matched, checks
  // the image's signature trailer against `key` over the first kFallbackPartitionSize bytes.
  // "[I] Update is ok!" and the version line are logged only when both match. A missing,
  // malformed, truncated or foreign signature is kBadSignature, with the reason logged.
  SignedVerifyResult verifySignedPartition(const signing::Key& key);

  // The fallback path read at construction; empty if none was found.
  const char* fallback() const { return fallbackPath; }

 private:
  // Steps of verifyPartition: the CRC-64 check (no log lines; fills `header` with block 0's
  // first 48 bytes) and the success lines.
  bool partitionCrcMatches(wire::FirmwareHeaderData* header);
  void logUpdateOk(const wire::FirmwareHeaderData& header);

  // Writes and flushes one block at `position` with the retry policy; logs only the errors.
  bool burnBlock(const void* data, off_t position);

  const char* fallbackKey;
  const char* headerKey;
  uint32_t readLength;
  int32_t retryCount;
  char fallbackPath[256];
  // Set by finalizeUpdate(): block 0 carries the next counter instead of imageCounter.
  bool counterStamped;
  uint32_t imageCounter;
};
