#include "firmware/partition_writer.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "checksums/crc64.h"
#include "firmware/firmware_header.h"
#include "firmware/test_hooks.h"
#include "frame/log.h"
#include "image/partition_scan.h"
#include "signing/image_signature.h"

namespace {

int openForWrite(const char* path, int flags) { return ::open(path, flags); }
void syncAll() { ::sync(); }

const PartitionFileOps kRealOps = {openForWrite, ::lseek, ::write, ::fdatasync, ::close, syncAll};
const PartitionFileOps* g_ops = &kRealOps;

// A path shorter than this counts as "not defined".
constexpr size_t kMinPathLength = 3;

using Block = std::unique_ptr<unsigned char[]>;

Block newBlock() { return Block(new (std::nothrow) unsigned char[kBlockSize]); }

// Reads up to `size` bytes from the start of the device at `path` into `buffer`. Its cached
// pages are dropped first, so that a block just written and flushed is read from the device
// itself. Returns the count (short at the device's end), or -1 with `error` set.
ssize_t readFromStart(const char* path, unsigned char* buffer, size_t size, int* error) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  posix_fadvise(fd, 0, static_cast<off_t>(size), POSIX_FADV_DONTNEED);
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, buffer + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = errno;
      ::close(fd);
      return -1;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return static_cast<ssize_t>(got);
}

// True if the device at `path` holds the `size` bytes at `expected` at its start, read from
// the device itself (its cached pages dropped first), in small pieces.
bool readsBackAs(const char* path, const unsigned char* expected, size_t size) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  posix_fadvise(fd, 0, static_cast<off_t>(size), POSIX_FADV_DONTNEED);
  unsigned char piece[4096];
  bool same = true;
  for (size_t at = 0; same && at < size;) {
    const size_t want = size - at < sizeof piece ? size - at : sizeof piece;
    ssize_t n = ::pread(fd, piece, want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    same = n > 0 && memcmp(piece, expected + at, static_cast<size_t>(n)) == 0;
    at += n > 0 ? static_cast<size_t>(n) : 0;
  }
  ::close(fd);
  return same;
}

uint32_t counterOf(const unsigned char* block0) {
  uint32_t counter;
  memcpy(&counter, block0 + kUpdateCounterOffset, sizeof counter);
  return counter;
}

void setCounter(unsigned char* block0, uint32_t counter) {
  memcpy(block0 + kUpdateCounterOffset, &counter, sizeof counter);
}

}  // namespace

const PartitionFileOps& RealPartitionFileOps() { return kRealOps; }

void SetPartitionFileOps(const PartitionFileOps* ops) { g_ops = ops != nullptr ? ops : &kRealOps; }

Updater::Updater()
    : fallbackKey("fallback="),
      headerKey("header="),
      readLength(wire::kMinCheckedPartitionSize),
      retryCount(2),
      fallbackPath(),
      blockZeroUnmarked(false) {
  if (readCmdlineValue(fallbackKey, fallbackPath, sizeof fallbackPath)) {
    LogLine(LOG_INFO, "[I] Updater::Updater. Selected fallback: '%s'", fallbackPath);
  } else {
    LogLine(LOG_ERR, "[E] Can't find burn partition in cmdline!");
  }
}

int Updater::reflashBlock64k(const void* data, unsigned int blockIndex) {
  if (strlen(fallbackPath) < kMinPathLength) {
    LogLine(LOG_ERR, "[E] Updater::reflashBlock64k. Fallback partition not defined!");
    return 0;
  }
  // 64-bit, so that a large index never wraps around to a low block.
  const uint64_t offset = static_cast<uint64_t>(blockIndex) * kBlockSize;
  if (offset + kBlockSize > kFallbackPartitionSize) {
    LogLine(LOG_ERR, "[E] Out of range!!! partition size = %u, write offset = %llu",
            kFallbackPartitionSize, static_cast<unsigned long long>(offset));
    return 0;
  }
  if (!blockZeroUnmarked) reportSizeMismatch();
  uint32_t current = 0;
  if (!blockZeroUnmarked || blockIndex == 0) {
    if (!readCurrentCounter(&current) || !ensureNotMarkedNewer(current)) return 0;
  }
  if (blockIndex != 0) return writeBlock(data, static_cast<off_t>(offset)) ? 1 : 0;

  // The image's own counter is not verified and must not reach the boot loader.
  Block block = newBlock();
  if (!block) {
    LogLine(LOG_ERR, "[E] Updater: no memory for block 0");
    return 0;
  }
  memcpy(block.get(), data, kBlockSize);
  setCounter(block.get(), wire::UnverifiedCounter(current));
  return writeBlock(block.get(), 0) ? 1 : 0;
}

bool Updater::readCurrentCounter(uint32_t* counter) {
  char path[128];
  if (!readCmdlineValue(headerKey, path, sizeof path)) {
    LogLine(LOG_ERR, "[E] Can't find current header in cmdline!");
    return false;
  }
  Block block = newBlock();
  int error = ENOMEM;
  const ssize_t got = block ? readFromStart(path, block.get(), kBlockSize, &error) : -1;
  if (got < 0) {
    LogLine(LOG_ERR, "[E] Can't read the current header '%s': %s", path, strerror(error));
    return false;
  }
  if (got < static_cast<ssize_t>(kBlockSize)) {
    LogLine(LOG_ERR, "[E] Can't read the current header '%s': only %zd of %u bytes", path, got,
            kBlockSize);
    return false;
  }
  *counter = counterOf(block.get());
  return true;
}

// The check covers the whole device, so a fallback of another size than an image never
// verifies, however often the image is sent: say so when an update starts, not only at its end.
void Updater::reportSizeMismatch() {
  int fd = ::open(fallbackPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;  // the write reports why
  const off_t size = ::lseek(fd, 0, SEEK_END);
  ::close(fd);
  if (size >= 0 && size != static_cast<off_t>(kFallbackPartitionSize)) {
    LogLine(LOG_ERR,
            "[E] Updater: the fallback partition '%s' is %lld bytes, not the %u of an image: "
            "no update of it can verify",
            fallbackPath, static_cast<long long>(size), kFallbackPartitionSize);
  }
}

bool Updater::ensureNotMarkedNewer(uint32_t current) {
  if (blockZeroUnmarked) return true;
  unsigned char head[sizeof(FirmwareHeaderData)];
  int error = 0;
  const ssize_t got = readFromStart(fallbackPath, head, sizeof head, &error);
  if (got < 0) {
    LogLine(LOG_ERR, "[E] Can't read block 0 of '%s': %s", fallbackPath, strerror(error));
    return false;
  }
  // A device too short to hold the counter word carries no mark.
  if (got >= static_cast<ssize_t>(kUpdateCounterOffset + sizeof(uint32_t))) {
    const uint32_t counter = counterOf(head);
    if (wire::IsCounterNewer(counter, current)) {
      LogLine(LOG_INFO, "[I] Updater: fallback marked newer (update counter %u), unmarked to %u",
              counter, wire::UnverifiedCounter(current));
      return unmark(current);
    }
  }
  blockZeroUnmarked = true;
  return true;
}

bool Updater::unmark(uint32_t current) {
  unsigned char word[sizeof(uint32_t)];
  const uint32_t counter = wire::UnverifiedCounter(current);
  memcpy(word, &counter, sizeof word);
  if (!burn(word, sizeof word, kUpdateCounterOffset)) {
    LogLine(LOG_ERR, "[E] Updater: couldn't unmark the fallback; it may still be marked newer");
    return false;
  }
  blockZeroUnmarked = true;
  return true;
}

bool Updater::writeBlock(const void* data, off_t position) {
  if (!burn(data, kBlockSize, position)) return false;
  LogLine(LOG_INFO, "[I] Updater:burn offset:%d, size:%d", static_cast<int>(position),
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
    int fd = g_ops->open(fallbackPath, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      step = "open";
      error = errno;
    } else if (g_ops->seek(fd, position, SEEK_SET) != position) {
      step = "seek";
      error = errno;
      g_ops->close(fd);
    } else {
      written = g_ops->write(fd, data, size);
      bool durable = false;
      if (written != static_cast<ssize_t>(size)) {
        step = "write";
        error = written < 0 ? errno : 0;
      } else if (g_ops->flush(fd) != 0) {
        step = "flush";
        error = errno;
      } else {
        durable = true;
      }
      g_ops->close(fd);
      g_ops->sync();
      if (durable) return true;
    }
    ++attempt;
    if (attempt < retryCount) LogLine(LOG_ERR, "[E] Error on burn, retry...");
  }
  if (error != 0) {
    LogLine(LOG_ERR, "[E] Updater: %s of '%s' at offset %lld failed: %s", step, fallbackPath,
            static_cast<long long>(position), strerror(error));
  } else {
    LogLine(LOG_ERR, "[E] Updater: write of '%s' at offset %lld stored %zd of %zu bytes",
            fallbackPath, static_cast<long long>(position), written, size);
  }
  LogLine(LOG_ERR, "[E] Burn failed!!!");
  return false;
}

// Check, stamp, read back. The CRC-64 and the signature leave the counter word out, so the
// check before the stamp gives the result that a check after it would; the stamp writes the
// very block 0 that was checked, and a boot loader never sees the next counter on a partition
// that did not verify, not even while the check runs.
Updater::FinalizeResult Updater::finalizeUpdate(const signing::Key* key) {
  uint32_t current;
  if (!readCurrentCounter(&current)) return FinalizeResult::kNotFinalized;
  char path[128];
  if (!readCmdlineValue(fallbackKey, path, sizeof path)) {
    LogLine(LOG_ERR, "[E] Can't find burn partition in cmdline!");
    return FinalizeResult::kNotFinalized;
  }
  Block checked = newBlock();
  if (!checked) {
    LogLine(LOG_ERR, "[E] Updater: no memory to finalize the update");
    return FinalizeResult::kNotFinalized;
  }
  FirmwareHeaderData header;
  size_t block0Size = 0;
  switch (checkPartition(key, &header, checked.get(), &block0Size)) {
    case SignedVerifyResult::kOk:
      break;
    case SignedVerifyResult::kBadCrc:
      return FinalizeResult::kBadCrc;
    case SignedVerifyResult::kBadSignature:
      return FinalizeResult::kBadSignature;
  }
  if (block0Size < kBlockSize) {
    LogLine(LOG_ERR, "[E] Updater: '%s' is shorter than a block", fallbackPath);
    return FinalizeResult::kNotFinalized;
  }

  setCounter(checked.get(), wire::StampedCounter(current));
  blockZeroUnmarked = false;  // from here on the device may carry the stamp
  bool stamped = writeBlock(checked.get(), 0);
  if (stamped) {
    stamped = readsBackAs(fallbackPath, checked.get(), kBlockSize);
    if (!stamped) {
      LogLine(LOG_ERR, "[E] Updater: block 0 of '%s' does not read back as checked and stamped",
              fallbackPath);
    }
  }
  if (!stamped) {
    unmark(current);
    return FinalizeResult::kNotFinalized;
  }
  logUpdateOk(header);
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
    LogLine(LOG_ERR, "[E] Updater::verifyPartition. Fallback partition not defined!");
    return SignedVerifyResult::kBadCrc;
  }
  image::TPartitionScan scan;
  if (!image::ScanFile(fallbackPath, key, &scan, block0, block0Size, nullptr, readLength)) {
    return SignedVerifyResult::kBadCrc;
  }
  *header = scan.header;
  if (!scan.crcMatches) return SignedVerifyResult::kBadCrc;
  if (key == nullptr || scan.signature == signing::SignatureCheck::kValid) {
    return SignedVerifyResult::kOk;
  }
  if (scan.signature == signing::SignatureCheck::kOtherKey) {
    LogLine(LOG_ERR, "[E] Firmware signature: %s (key id %s, expected %s)",
            signing::SignatureCheckText(scan.signature),
            wire::SignatureKeyIdText(scan.trailer.keyId).c_str(),
            signing::KeyIdText(key->id()).c_str());
  } else {
    LogLine(LOG_ERR, "[E] Firmware signature: %s", signing::SignatureCheckText(scan.signature));
  }
  return SignedVerifyResult::kBadSignature;
}

void Updater::logUpdateOk(const FirmwareHeaderData& header) {
  LogLine(LOG_INFO, "[I] Update is ok!");
  const char* current = currentVersionText();
  LogLine(LOG_INFO, "[I] Updater:current SW version: %s --> new SW version: %s", current,
          versionText(header));
}
