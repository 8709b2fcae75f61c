#include "firmware/partition_writer.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "checksums/crc64.h"
#include "firmware/firmware_header.h"
#include "firmware/test_hooks.h"
#include "frame/log.h"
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

// Reads the first block of the device at `path` into `block`; true if all of it arrived.
bool readFirstBlock(const char* path, unsigned char* block) {
  FILE* device = fopen(path, "rb");
  if (device == nullptr) return false;
  size_t got = fread(block, 1, kBlockSize, device);
  fclose(device);
  return got == kBlockSize;
}

}  // namespace

const PartitionFileOps& realPartitionFileOps() { return kRealOps; }

void setPartitionFileOpsForTesting(const PartitionFileOps* ops) {
  g_ops = ops != nullptr ? ops : &kRealOps;
}

Updater::Updater()
    : fallbackKey("fallback="),
      headerKey("header="),
      readLength(wire::kMinCheckedPartitionSize),
      retryCount(2),
      fallbackPath(),
      counterStamped(false),
      imageCounter(0) {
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
  if (!burnBlock(data, static_cast<off_t>(offset))) return 0;
  LogLine(LOG_INFO, "[I] Updater:burn offset:%d, size:%d", static_cast<int>(offset),
          static_cast<int>(kBlockSize));
  return 1;
}

// One attempt opens the device, seeks, writes the block in one request, flushes the device's
// own cache (fdatasync) and closes it, then sync(). sync() alone writes the device's pages but
// asks a device that carries no mounted file system for no cache flush: without the fdatasync
// a power cut could lose a block that was reported written. A failed flush fails the attempt.
bool Updater::burnBlock(const void* data, off_t position) {
  for (int attempt = 0; attempt < retryCount;) {
    int fd = g_ops->open(fallbackPath, O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      if (g_ops->seek(fd, position, SEEK_SET) == position) {
        ssize_t written = g_ops->write(fd, data, kBlockSize);
        bool durable = written == static_cast<ssize_t>(kBlockSize) && g_ops->flush(fd) == 0;
        g_ops->close(fd);
        g_ops->sync();
        if (durable) return true;
      } else {
        g_ops->close(fd);
      }
    }
    ++attempt;
    if (attempt < retryCount) LogLine(LOG_ERR, "[E] Error on burn, retry...");
  }
  LogLine(LOG_ERR, "[E] Burn failed!!!");
  return false;
}

int Updater::finalizeUpdate() {
  char path[128];
  if (!readCmdlineValue(headerKey, path, sizeof path)) {
    LogLine(LOG_ERR, "[E] Can't find current header in cmdline!");
    return 0;
  }
  // One buffer serves both blocks: only the counter of the current header is kept.
  Block block = newBlock();
  if (!block || !readFirstBlock(path, block.get())) return 0;
  uint32_t counter;
  memcpy(&counter, block.get() + kUpdateCounterOffset, sizeof counter);

  if (!readCmdlineValue(fallbackKey, path, sizeof path)) {
    LogLine(LOG_ERR, "[E] Can't find burn partition in cmdline!");
    return 0;
  }
  if (!readFirstBlock(path, block.get())) return 0;
  uint32_t carried;
  memcpy(&carried, block.get() + kUpdateCounterOffset, sizeof carried);
  const uint32_t next = counter + 1;
  memcpy(block.get() + kUpdateCounterOffset, &next, sizeof next);
  if (!reflashBlock64k(block.get(), 0)) return 0;
  counterStamped = true;
  imageCounter = carried;
  return 1;
}

int Updater::restoreImageCounter() {
  if (!counterStamped) return 1;
  Block block = newBlock();
  if (!block || !readFirstBlock(fallbackPath, block.get())) return 0;
  memcpy(block.get() + kUpdateCounterOffset, &imageCounter, sizeof imageCounter);
  if (!burnBlock(block.get(), 0)) return 0;
  counterStamped = false;
  return 1;
}

int Updater::verifyPartition() {
  FirmwareHeaderData header;
  if (!partitionCrcMatches(&header)) return 0;
  logUpdateOk(header);
  return 1;
}

Updater::SignedVerifyResult Updater::verifySignedPartition(const signing::Key& key) {
  FirmwareHeaderData header;
  if (!partitionCrcMatches(&header)) return SignedVerifyResult::kBadCrc;
  wire::TSignatureTrailer trailer = {};
  const signing::SignatureCheck check = signing::CheckSignatureOfFile(fallbackPath, key, &trailer);
  if (check != signing::SignatureCheck::kValid) {
    if (check == signing::SignatureCheck::kOtherKey) {
      LogLine(LOG_ERR, "[E] Firmware signature: %s (key id %s, expected %s)",
              signing::SignatureCheckText(check), wire::SignatureKeyIdText(trailer.keyId).c_str(),
              signing::KeyIdText(key.id()).c_str());
    } else {
      LogLine(LOG_ERR, "[E] Firmware signature: %s", signing::SignatureCheckText(check));
    }
    return SignedVerifyResult::kBadSignature;
  }
  logUpdateOk(header);
  return SignedVerifyResult::kOk;
}

bool Updater::partitionCrcMatches(FirmwareHeaderData* header) {
  if (strlen(fallbackPath) < kMinPathLength) {
    LogLine(LOG_ERR, "[E] Updater::verifyPartition. Fallback partition not defined!");
    return false;
  }
  FILE* device = fopen(fallbackPath, "rb");
  if (device == nullptr) return false;
  Block block = newBlock();
  size_t got = block ? fread(block.get(), 1, kBlockSize, device) : 0;
  if (got < readLength) {
    fclose(device);
    return false;
  }
  memcpy(header, block.get(), sizeof *header);
  wire::MaskCrcExcludedBytes(block.get(), got);
  uint64_t crc = crc64Update(block.get(), static_cast<unsigned int>(got), 0);
  for (;;) {
    size_t count = fread(block.get(), 1, readLength, device);
    if (count == 0) break;
    crc = crc64Update(block.get(), static_cast<unsigned int>(count), crc);
  }
  fclose(device);
  return crc64Final(crc) == header->crc64();
}

void Updater::logUpdateOk(const FirmwareHeaderData& header) {
  LogLine(LOG_INFO, "[I] Update is ok!");
  const char* current = currentVersionText();
  LogLine(LOG_INFO, "[I] Updater:current SW version: %s --> new SW version: %s", current,
          versionText(header));
}
