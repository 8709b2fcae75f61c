#include "firmware/partition_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "checksums/crc64.h"
#include "device/current_header.h"
#include "device_io.h"
#include "firmware/block_zero.h"
#include "firmware/firmware_header.h"
#include "frame/log.h"
#include "image/partition_scan.h"
#include "signing/image_signature.h"

namespace {

// A path shorter than this counts as "not defined".
constexpr size_t kMinPathLength = 3;
// Finalisation looks "header=" and "fallback=" up with room for this many bytes, the
// terminating zero included: a longer fallback path could be written but never finalised.
constexpr size_t kFinalizePathCapacity = 128;

using Block = std::unique_ptr<unsigned char[]>;

Block newBlock() { return Block(new (std::nothrow) unsigned char[kBlockSize]); }

// The partition check's reads, through the device table: `source` is the open descriptor.
ssize_t ReadDeviceAt(void* source, unsigned char* buffer, size_t size, uint64_t offset) {
  return DeviceOps().pread(*static_cast<int*>(source), buffer, size, static_cast<off_t>(offset));
}

uint32_t CounterOf(const unsigned char* block0) {
  uint32_t counter;
  memcpy(&counter, block0 + kUpdateCounterOffset, sizeof counter);
  return counter;
}

void SetCounter(unsigned char* block0, uint32_t counter) {
  memcpy(block0 + kUpdateCounterOffset, &counter, sizeof counter);
}

}  // namespace

Updater::Updater()
    : fallbackKey("fallback="),
      headerKey("header="),
      readLength(wire::kMinCheckedPartitionSize),
      retryCount(2),
      fallbackPath(),
      unmarkedKnown(false),
      unmarkedAgainst(0) {
  if (readCmdlineValue(fallbackKey, fallbackPath, sizeof fallbackPath)) {
    Log(LogLevel::kInfo, "Updater::Updater. Selected fallback: '%s'", fallbackPath);
  } else {
    Log(LogLevel::kError, "Can't find burn partition in cmdline!");
  }
}

int Updater::reflashBlock64k(const void* data, unsigned int blockIndex) {
  if (strlen(fallbackPath) < kMinPathLength) {
    Log(LogLevel::kError, "Updater::reflashBlock64k. Fallback partition not defined!");
    return 0;
  }
  // 64-bit, so that a large index never wraps around to a low block.
  const uint64_t offset = static_cast<uint64_t>(blockIndex) * kBlockSize;
  if (!wire::IsBlockInPartition(blockIndex)) {
    Log(LogLevel::kError, "Out of range!!! partition size = %u, write offset = %llu",
        kFallbackPartitionSize, static_cast<unsigned long long>(offset));
    return 0;
  }
  if (!fallbackFitsFinalization()) return 0;
  // The current counter as it is now, at every block: it may change under an update (a header
  // provisioned or rewritten), and block 0 must stay not newer than the counter of the moment.
  FirmwareHeaderData currentHeader;
  if (!readCurrentHeader(&currentHeader, sizeof currentHeader)) return 0;
  if (!fallbackHasImageSize()) return 0;
  const uint32_t current = currentHeader.updateCounter;
  if (!ensureNotMarkedNewer(current)) return 0;
  if (blockIndex != 0) return writeBlock(data, static_cast<off_t>(offset)) ? 1 : 0;

  // The image's own counter is not verified and must not reach the boot loader.
  Block block = newBlock();
  if (!block) {
    Log(LogLevel::kError, "Updater: no memory for block 0");
    return 0;
  }
  memcpy(block.get(), data, kBlockSize);
  SetCounter(block.get(), UnverifiedBlockZeroCounter(current));
  return writeBlock(block.get(), 0) ? 1 : 0;
}

bool Updater::readCurrentHeader(FirmwareHeaderData* header, size_t readSize) {
  char path[device::kHeaderPathCapacity];
  if (!readCmdlineValue(headerKey, path, sizeof path)) {
    Log(LogLevel::kError, "Can't find current header in cmdline!");
    return false;
  }
  // An update written over the running firmware's own device would destroy it.
  if (IsSameDevice(fallbackPath, path)) {
    Log(LogLevel::kError,
        "Updater: the fallback '%s' is the current firmware's device (header= '%s'): "
        "nothing is written",
        fallbackPath, path);
    return false;
  }
  // The record alone, at every block, may come from the page cache: no disk read per block.
  // The whole block, at the end, comes from the device.
  const bool recordOnly = readSize <= sizeof *header;
  const device::TCurrentHeader current =
      device::ReadHeaderAt(path, readSize, recordOnly ? ReadFromCacheOrDevice : ReadFromDevice);
  switch (current.result) {
    case device::HeaderRead::kOk:
      *header = current.header;
      return true;
    case device::HeaderRead::kShort:
      Log(LogLevel::kError, "Can't read the current header '%s': only %zu of %zu bytes", path,
          current.got, readSize);
      return false;
    case device::HeaderRead::kUnreadable:
    case device::HeaderRead::kNoKey:
      break;
  }
  Log(LogLevel::kError, "Can't read the current header '%s': %s", path, strerror(current.error));
  return false;
}

bool Updater::fallbackStillNamed() {
  char path[kFinalizePathCapacity];
  if (!readCmdlineValue(fallbackKey, path, sizeof path)) {
    Log(LogLevel::kError, "Can't find burn partition in cmdline!");
    return false;
  }
  if (strcmp(path, fallbackPath) == 0) return true;
  Log(LogLevel::kError,
      "Updater: the command line names the fallback '%s', not '%s' that this update wrote: "
      "nothing is stamped",
      path, fallbackPath);
  return false;
}

bool Updater::fallbackFitsFinalization() {
  const size_t length = strlen(fallbackPath);
  if (length < kFinalizePathCapacity) return true;
  Log(LogLevel::kError,
      "Updater: the fallback path '%s' is %zu characters long, more than the %zu that "
      "finalisation looks up: nothing is written",
      fallbackPath, length, kFinalizePathCapacity - 1);
  return false;
}

// The check covers the whole device, so a fallback of another size than an image never
// verifies, however often the image is sent: refuse it before a block is written, not after.
bool Updater::fallbackHasImageSize() {
  const off_t size = DeviceSize(fallbackPath);
  // A device that cannot be opened is left to the write, which says why.
  if (size < 0 || size == static_cast<off_t>(kFallbackPartitionSize)) return true;
  Log(LogLevel::kError,
      "Updater: the fallback partition '%s' is %lld bytes, not the %u of an image: "
      "nothing is written",
      fallbackPath, static_cast<long long>(size), kFallbackPartitionSize);
  return false;
}

bool Updater::ensureNotMarkedNewer(uint32_t current) {
  if (unmarkedKnown && unmarkedAgainst == current) return true;
  unsigned char head[sizeof(FirmwareHeaderData)];
  int error = 0;
  const ssize_t got = ReadDeviceStart(fallbackPath, head, sizeof head, &error);
  if (got < 0) {
    Log(LogLevel::kError, "Can't read block 0 of '%s': %s", fallbackPath, strerror(error));
    return false;
  }
  // A device too short to hold the counter word carries no mark.
  if (got >= static_cast<ssize_t>(kUpdateCounterOffset + sizeof(uint32_t))) {
    const uint32_t counter = CounterOf(head);
    if (wire::IsCounterNewer(counter, current)) {
      Log(LogLevel::kInfo, "Updater: fallback marked newer (update counter %u), unmarked to %u",
          counter, UnverifiedBlockZeroCounter(current));
      return unmark(current);
    }
  }
  unmarkedKnown = true;
  unmarkedAgainst = current;
  return true;
}

bool Updater::unmark(uint32_t current) {
  unsigned char word[sizeof(uint32_t)];
  const uint32_t counter = UnverifiedBlockZeroCounter(current);
  memcpy(word, &counter, sizeof word);
  if (!burn(word, sizeof word, kUpdateCounterOffset)) {
    Log(LogLevel::kError, "Updater: couldn't unmark the fallback; it may still be marked newer");
    return false;
  }
  unmarkedKnown = true;
  unmarkedAgainst = current;
  return true;
}

bool Updater::writeBlock(const void* data, off_t position) {
  if (!burn(data, kBlockSize, position)) return false;
  Log(LogLevel::kInfo, "Updater:burn offset:%d, size:%d", static_cast<int>(position),
      static_cast<int>(kBlockSize));
  return true;
}

// One attempt opens the device, seeks, writes the bytes in one request, flushes the device's
// own cache (fdatasync) and closes it, then sync(). sync() alone writes the device's pages but
// asks a device that carries no mounted file system for no cache flush: without the fdatasync
// a power cut could lose a block that was reported written. A failed flush fails the attempt.
bool Updater::burn(const void* data, size_t size, off_t position) {
  const char* step = "write";
  int error = 0;
  ssize_t written = 0;
  for (int attempt = 0; attempt < retryCount;) {
    errno = 0;
    int fd = DeviceOps().open(fallbackPath, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      step = "open";
      error = errno;
    } else if (DeviceOps().seek(fd, position, SEEK_SET) != position) {
      step = "seek";
      error = errno;
      DeviceOps().close(fd);
    } else {
      written = DeviceOps().write(fd, data, size);
      bool durable = false;
      if (written != static_cast<ssize_t>(size)) {
        step = "write";
        error = written < 0 ? errno : 0;
      } else if (DeviceOps().flush(fd) != 0) {
        step = "flush";
        error = errno;
      } else {
        durable = true;
      }
      DeviceOps().close(fd);
      DeviceOps().sync();
      if (durable) return true;
    }
    ++attempt;
    if (attempt < retryCount) Log(LogLevel::kError, "Error on burn, retry...");
  }
  if (error != 0) {
    Log(LogLevel::kError, "Updater: %s of '%s' at offset %lld failed: %s", step, fallbackPath,
        static_cast<long long>(position), strerror(error));
  } else {
    Log(LogLevel::kError, "Updater: write of '%s' at offset %lld stored %zd of %zu bytes",
        fallbackPath, static_cast<long long>(position), written, size);
  }
  Log(LogLevel::kError, "Burn failed!!!");
  return false;
}

// Check, judge, stamp, read back. Every rule is judged on the block 0 that the check read and
// on the current header as it is now, never on the chunk that announced the image. The CRC-64
// and the signature leave the counter word out, so the check before the stamp gives the
// result that a check after it would; the stamp writes the very block 0 that was checked, and
// a boot loader never sees the next counter on a partition that did not verify, not even while
// the check runs.
Updater::FinalizeResult Updater::finalizeUpdate(const signing::Key* key) {
  FirmwareHeaderData current;
  if (!readCurrentHeader(&current, kBlockSize)) return FinalizeResult::kNotFinalized;
  if (!fallbackStillNamed()) return FinalizeResult::kNotFinalized;
  Block checked = newBlock();
  if (!checked) {
    Log(LogLevel::kError, "Updater: no memory to finalize the update");
    return FinalizeResult::kNotFinalized;
  }
  const FinalizeResult verdict = checkAndJudge(key, current, checked.get());
  if (verdict != FinalizeResult::kOk) {
    // Whatever was written, the fallback stays not newer than the counter of this moment.
    unmarkedKnown = false;
    ensureNotMarkedNewer(current.updateCounter);
    return verdict;
  }

  SetCounter(checked.get(), wire::StampedCounter(current.updateCounter));
  unmarkedKnown = false;  // from here on the device may carry the stamp
  bool stamped = writeBlock(checked.get(), 0);
  if (stamped) {
    stamped = DeviceReadsBackAs(fallbackPath, checked.get(), kBlockSize);
    if (!stamped) {
      Log(LogLevel::kError, "Updater: block 0 of '%s' does not read back as checked and stamped",
          fallbackPath);
    }
  }
  if (!stamped) {
    unmark(current.updateCounter);
    return FinalizeResult::kNotFinalized;
  }
  FirmwareHeaderData header;
  memcpy(&header, checked.get(), sizeof header);
  logUpdateOk(header);
  return FinalizeResult::kOk;
}

// The rules of the stamp, on the partition as one pass read it (`block0` receives its block 0)
// and on `current` as read just before.
Updater::FinalizeResult Updater::checkAndJudge(const signing::Key* key,
                                               const FirmwareHeaderData& current,
                                               unsigned char* block0) {
  FirmwareHeaderData header;
  size_t block0Size = 0;
  switch (checkPartition(key, &header, block0, &block0Size)) {
    case SignedVerifyResult::kOk:
      break;
    case SignedVerifyResult::kBadCrc:
      return FinalizeResult::kBadCrc;
    case SignedVerifyResult::kBadSignature:
      return FinalizeResult::kBadSignature;
    case SignedVerifyResult::kUnreadable:
      return FinalizeResult::kNotFinalized;
  }
  if (block0Size < kBlockSize) {
    Log(LogLevel::kError, "Updater: '%s' is shorter than a block", fallbackPath);
    return FinalizeResult::kNotFinalized;
  }
  switch (JudgeStamp(header, current, key)) {
    case StampVerdict::kStamp:
      break;
    case StampVerdict::kOlderVersion:
      return FinalizeResult::kOlderVersion;
    case StampVerdict::kNotNewer:
      return FinalizeResult::kNotFinalized;
  }
  return FinalizeResult::kOk;
}

int Updater::verifyPartition() {
  FirmwareHeaderData header;
  if (checkPartition(nullptr, &header, nullptr, nullptr) != SignedVerifyResult::kOk) return 0;
  logUpdateOk(header);
  return 1;
}

Updater::SignedVerifyResult Updater::verifySignedPartition(const signing::Key& key) {
  FirmwareHeaderData header;
  const SignedVerifyResult result = checkPartition(&key, &header, nullptr, nullptr);
  if (result == SignedVerifyResult::kOk) logUpdateOk(header);
  return result;
}

// One pass over the partition for the CRC-64 and, with a key, the signature's digest.
Updater::SignedVerifyResult Updater::checkPartition(const signing::Key* key,
                                                    FirmwareHeaderData* header,
                                                    unsigned char* block0, size_t* block0Size) {
  if (strlen(fallbackPath) < kMinPathLength) {
    Log(LogLevel::kError, "Updater::verifyPartition. Fallback partition not defined!");
    return SignedVerifyResult::kBadCrc;
  }
  image::TPartitionScan scan;
  bool scanned = false;
  int error = 0;
  int fd = DeviceOps().open(fallbackPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
  } else {
    scanned =
        image::ScanSource(ReadDeviceAt, &fd, key, &scan, block0, block0Size, &error, readLength);
    DeviceOps().close(fd);
  }
  // A device that fails to read says nothing about its content: not a CRC-64 mismatch.
  if (!scanned && error != 0) {
    Log(LogLevel::kError, "Updater: cannot read '%s' to check it: %s", fallbackPath,
        strerror(error));
    return SignedVerifyResult::kUnreadable;
  }
  if (!scanned) return SignedVerifyResult::kBadCrc;  // shorter than the least checked size
  *header = scan.header;
  if (!scan.crcMatches) return SignedVerifyResult::kBadCrc;
  if (key == nullptr || scan.signature == signing::SignatureCheck::kValid) {
    return SignedVerifyResult::kOk;
  }
  if (scan.signature == signing::SignatureCheck::kOtherKey) {
    Log(LogLevel::kError, "Firmware signature: %s (key id %s, expected %s)",
        signing::SignatureCheckText(scan.signature),
        wire::SignatureKeyIdText(scan.trailer.keyId).c_str(),
        signing::KeyIdText(key->id()).c_str());
  } else {
    Log(LogLevel::kError, "Firmware signature: %s", signing::SignatureCheckText(scan.signature));
  }
  return SignedVerifyResult::kBadSignature;
}

void Updater::logUpdateOk(const FirmwareHeaderData& header) {
  Log(LogLevel::kInfo, "Update is ok!");
  const char* current = currentVersionText();
  Log(LogLevel::kInfo, "Updater:current SW version: %s --> new SW version: %s", current,
      versionText(header));
}
