#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/types.h>

#include "wire/firmware_image.h"

namespace signing {
class Key;
}

// Writes a firmware image block by block into the fallback partition named by "fallback=" on
// the kernel command line, checks the whole partition against the CRC-64 in its header (and
// the image's signature on a device with a firmware key) and only then stamps block 0 with the
// next update counter, which marks the partition as the newer firmware for the boot loader.
//
// A fallback is never marked newer unless it verified (wire::IsCounterNewer is the boot
// loader's sense of "newer"):
//   - block 0 written from a chunk carries wire::UnverifiedCounter(current), whatever counter
//     the image brought;
//   - before any block goes into a fallback that is marked newer (an earlier update, or a
//     chunk after "Success"), its counter is first set to that value and flushed;
//   - each block first reads the current counter again, so that a counter that changes under
//     an update is met at the next block;
//   - finalizeUpdate checks first, judges every rule on the block 0 it checked, then stamps,
//     then reads block 0 back; a stamp that fails or reads back otherwise is taken back.
// No block is written into a fallback that is the current header's device, or whose path is
// too long to be looked up again at finalisation.
//
// One instance serves the process. The methods take no lock: call them from one thread at a
// time. No file stays open between calls. Every outcome is logged to the system log.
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
  // each attempt that reached the write. Block 0 is written with its updateCounter replaced by
  // wire::UnverifiedCounter of the current header's, read again for every block. Before a
  // write into a fallback whose block 0 is marked newer than that counter, its counter is
  // unmarked the same way (logged at LOG_INFO). Returns 1 if the block was written and flushed,
  // else 0, each cause logged: path not defined or longer than finalisation can look up,
  // block outside the partition, a fallback of another size than an image, fallback and
  // current header the same device, current header or fallback block 0 unreadable (nothing
  // written in these cases), unmarking or both attempts failed. The caller keeps `data`.
  int reflashBlock64k(const void* data, unsigned int blockIndex);

  enum class FinalizeResult {
    kOk,            // verified and stamped; "[I] Update is ok!" and the version line logged
    kNotFinalized,  // a device could not be read (the fallback's cause logged), or the stamp
                    // not written or read back
    kBadCrc,        // the CRC-64 does not match; nothing logged, nothing stamped
    kBadSignature,  // the CRC-64 matched, the signature did not (reason logged); not stamped
    kOlderVersion,  // with a key: the checked image is older than the current firmware and no
                    // downgrade is allowed (reason logged); not stamped
  };

  // Finishes an update once every block is written. Reads the current header ("header=", the
  // whole first block) and looks "fallback=" up again (room for 127 characters: it must still
  // name this writer's fallback, else kNotFinalized with the reason logged); checks the
  // partition in one pass (CRC-64, and the signature when `key` is not null), which also
  // yields the block 0 to stamp; judges that block against the current header just read (with
  // a key: not older, unless allowed; the stamp newer than the current counter); only then
  // rewrites block 0 as it was checked with updateCounter = current + 1 (wrapping from
  // 0xFFFFFFFF to 0) and reads it back from the device. A refusal leaves block 0 not marked
  // newer than the counter read at its start; a stamp that fails or reads back otherwise is
  // taken back to the unverified counter. `key` is not owned.
  FinalizeResult finalizeUpdate(const signing::Key* key);

  // Computes the CRC-64 over the whole fallback partition with bytes 32..47 of block 0
  // counted as 0xFF and compares it with the crc64 stored in block 0. Returns 1 and logs
  // "[I] Update is ok!" and the old and new version on a match; returns 0 on a mismatch, on
  // an unreadable partition (its cause logged) or one shorter than 4,096 bytes. Reads only.
  int verifyPartition();

  enum class SignedVerifyResult {
    kOk,            // CRC-64 and signature match; the lines of verifyPartition were logged
    kBadCrc,        // as verifyPartition returning 0; nothing logged
    kBadSignature,  // the CRC-64 matched, the signature did not; "[E] Firmware signature: ..."
    kUnreadable,    // the partition could not be opened or read; the cause logged
  };

  // verifyPartition for a device that has a firmware key: after the CRC-64 has matched, checks
  // the image's signature trailer against `key` over the first kFallbackPartitionSize bytes.
  // "[I] Update is ok!" and the version line are logged only when both match. A missing,
  // malformed, truncated or foreign signature is kBadSignature, with the reason logged.
  // Reads only.
  SignedVerifyResult verifySignedPartition(const signing::Key& key);

  // The fallback path read at construction; empty if none was found.
  const char* fallback() const { return fallbackPath; }

 private:
  // The CRC-64 and, with a key, the signature check in one pass (the signature's reason
  // logged; no success lines). Fills `header` with block 0's first 48 bytes and, when `block0`
  // is not null, kBlockSize bytes with block 0 as read and `block0Size` with how many of them
  // the device held.
  SignedVerifyResult checkPartition(const signing::Key* key, wire::FirmwareHeaderData* header,
                                    unsigned char* block0, size_t* block0Size);
  void logUpdateOk(const wire::FirmwareHeaderData& header);

  // checkPartition, then the rules of the stamp on the block 0 it read (see finalizeUpdate).
  FinalizeResult checkAndJudge(const signing::Key* key, const wire::FirmwareHeaderData& current,
                               unsigned char* block0);

  // False, with the reason logged, when the fallback device is not kFallbackPartitionSize
  // bytes long (no image written into it could verify); true when it cannot be opened, which
  // the write then reports.
  bool fallbackHasImageSize();
  // False, with the reason logged, when the fallback path is too long for finalisation to
  // look it up again: then not a block of the update is written.
  bool fallbackFitsFinalization();
  // False, with the reason logged, unless the command line still names this writer's fallback
  // ("fallback=" with room for 127 characters): "[E] Can't find burn partition in cmdline!"
  // when it names none there, another line when it names another device. Finalisation stamps
  // only the fallback that the update was written to and that the boot loader will look at.
  bool fallbackStillNamed();
  // The first `readSize` bytes (at least the header record) of the current header device
  // ("header="), its first 48 bytes into `header`; logs why it cannot be read, and refuses a
  // header device that is the fallback itself.
  bool readCurrentHeader(wire::FirmwareHeaderData* header, size_t readSize);
  // Makes sure block 0 of the fallback is not marked newer than `current` before a write.
  bool ensureNotMarkedNewer(uint32_t current);
  // Rewrites block 0's updateCounter with the unverified counter of `current` and flushes it.
  bool unmark(uint32_t current);
  // Writes a whole block at `position` and logs "[I] Updater:burn offset:..." on success.
  bool writeBlock(const void* data, off_t position);
  // Writes and flushes `size` bytes at `position` with the retry policy; logs only the errors,
  // the last attempt's cause included.
  bool burn(const void* data, size_t size, off_t position);

  const char* fallbackKey;
  const char* headerKey;
  uint32_t readLength;  // the least that the first read of the partition check must return
  int32_t retryCount;
  char fallbackPath[256];
  // Set once this writer has seen or made block 0 of the fallback not marked newer than the
  // current counter `unmarkedAgainst`; cleared when it stamps. Only this writer changes the
  // partition while the process runs, but the current counter may change: a different one is
  // checked again.
  bool unmarkedKnown;
  uint32_t unmarkedAgainst;
};
