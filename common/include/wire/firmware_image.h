#pragma once

#include <cstddef>
#include <cstdint>

#include "checksums/crc64.h"

// A firmware image and the fallback partition it is written into.
//
// An image is a sequence of 65,536-byte blocks. Block 0 starts with a FirmwareHeaderData
// record; the partition's CRC-64, stored in that record, covers the whole partition with the
// record's bytes 32..47 counted as 0xFF. Shared by the Updater, which checks and writes images,
// and by the tools that build, inspect and send them.
namespace wire {

// One block: the unit of an update, of a chunk and of a partition write.
constexpr uint32_t kBlockSize = 65536;
// The fallback partition's fixed size: 227 blocks, indices 0 to 226.
constexpr uint32_t kFallbackPartitionSize = 14876672;
constexpr uint32_t kFallbackBlockCount = kFallbackPartitionSize / kBlockSize;
static_assert(kFallbackPartitionSize % kBlockSize == 0, "the partition is whole blocks");

// The only magic word an incoming header block may carry (bytes 8E F0 94 A6).
constexpr uint32_t kFirmwareMagic = 0xA694F08E;
// Inclusive bounds of length1 and length2 in an acceptable header.
constexpr uint32_t kMinFirmwareLength = 0x10000;
constexpr uint32_t kMaxFirmwareLength = 0x8000000;

// Bytes 32..47 of block 0 (crc64, updateCounter, reserved) count as 0xFF in the CRC-64 of a
// partition, so stamping the counter leaves the stored CRC-64 valid.
constexpr uint32_t kCrcExcludedOffset = 32;
constexpr uint32_t kCrcExcludedSize = 16;
constexpr uint32_t kUpdateCounterOffset = 40;
// The partition check reads in pieces of this size and fails on a partition shorter than it.
constexpr uint32_t kMinCheckedPartitionSize = 4096;

// Bytes 0..47 of a header block exactly as stored: twelve little-endian 32-bit words, words
// 8 and 9 forming crc64 (low word first). Kept as 32-bit words so that the record needs only
// 4-byte alignment on the 32-bit target. Plain data, copied by value; fill it with memcpy.
struct FirmwareHeaderData {
  uint32_t reserved0;
  uint32_t magic;
  uint32_t reserved8;
  uint32_t versionMajor;
  uint32_t versionMinor;
  uint32_t versionPatch;
  uint32_t length1;
  uint32_t length2;
  uint32_t crc64Low;
  uint32_t crc64High;
  uint32_t updateCounter;
  uint32_t reserved44;

  // The stored CRC-64 of the whole partition.
  uint64_t crc64() const { return (static_cast<uint64_t>(crc64High) << 32) | crc64Low; }
  void setCrc64(uint64_t value) {
    crc64Low = static_cast<uint32_t>(value);
    crc64High = static_cast<uint32_t>(value >> 32);
  }
};
static_assert(sizeof(FirmwareHeaderData) == 48, "header record is 48 bytes");
static_assert(offsetof(FirmwareHeaderData, magic) == 4, "header layout");
static_assert(offsetof(FirmwareHeaderData, versionMajor) == 12, "header layout");
static_assert(offsetof(FirmwareHeaderData, length1) == 24, "header layout");
static_assert(offsetof(FirmwareHeaderData, length2) == 28, "header layout");
static_assert(offsetof(FirmwareHeaderData, crc64Low) == kCrcExcludedOffset, "header layout");
static_assert(offsetof(FirmwareHeaderData, updateCounter) == kUpdateCounterOffset, "header layout");
static_assert(kCrcExcludedOffset + kCrcExcludedSize == sizeof(FirmwareHeaderData),
              "the excluded bytes end the record");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the header is stored little-endian");

// True when block `blockIndex` lies wholly inside the fallback partition (index 0 to
// kFallbackBlockCount - 1, as the partition is a whole number of blocks); a large index never
// wraps around to a low block.
inline bool IsBlockInPartition(uint32_t blockIndex) { return blockIndex < kFallbackBlockCount; }
static_assert(kFallbackPartitionSize % kBlockSize == 0, "the partition is whole blocks");

// True if `length` is an acceptable length1 or length2.
inline bool IsFirmwareLengthInRange(uint32_t length) {
  return length >= kMinFirmwareLength && length <= kMaxFirmwareLength;
}

// True if `header` may start an incoming image: magic is kFirmwareMagic and length1 and
// length2 each lie in [kMinFirmwareLength, kMaxFirmwareLength]. No other field is tested.
inline bool IsValidFirmwareHeader(const FirmwareHeaderData& header) {
  return header.magic == kFirmwareMagic && IsFirmwareLengthInRange(header.length1) &&
         IsFirmwareLengthInRange(header.length2);
}

// The update counter is how a boot loader picks the newer of its two partitions: the fallback
// is the newer one when its block 0 carries a counter ahead of the current header's. A loader
// may compare plainly or with wrap-around (serial-number arithmetic, as the stamp wraps from
// 0xFFFFFFFF to 0); IsCounterNewer is true when either comparison says newer, so a counter
// that it rejects is taken as newer by no loader. Equal counters are not newer.
inline bool IsCounterNewer(uint32_t counter, uint32_t current) {
  return counter > current || static_cast<int32_t>(counter - current) > 0;
}

// The counter that the Updater stamps into a verified image: the current header's + 1.
inline uint32_t StampedCounter(uint32_t current) { return current + 1; }

// The counter that block 0 of the fallback carries while its image is not verified: the
// current header's - 1, or 0 when that is 0 (nothing lies below 0 in a plain comparison).
// IsCounterNewer(UnverifiedCounter(c), c) is false for every c.
inline uint32_t UnverifiedCounter(uint32_t current) { return current == 0 ? 0 : current - 1; }

// Sets the excluded bytes of block 0 that lie within its first `size` bytes to 0xFF, before
// they are fed to the partition CRC-64.
inline void MaskCrcExcludedBytes(unsigned char* block0, size_t size) {
  for (size_t i = kCrcExcludedOffset; i < kCrcExcludedOffset + kCrcExcludedSize && i < size; ++i)
    block0[i] = 0xFF;
}

// Returns the finished partition CRC-64 of the `size` bytes at `data` (an image or partition
// in memory, block 0 first), with the excluded bytes counted as 0xFF. `data` is not changed.
inline uint64_t PartitionCrc64(const unsigned char* data, size_t size) {
  unsigned char head[kCrcExcludedOffset + kCrcExcludedSize];
  const size_t headSize = size < sizeof head ? size : sizeof head;
  for (size_t i = 0; i < headSize; ++i) head[i] = data[i];
  MaskCrcExcludedBytes(head, headSize);
  uint64_t crc = crc64Update(head, static_cast<unsigned int>(headSize), 0);
  // In pieces, so that sizes beyond unsigned int are taken whole.
  for (size_t at = headSize; at < size;) {
    const size_t piece = size - at < kBlockSize ? size - at : kBlockSize;
    crc = crc64Update(data + at, static_cast<unsigned int>(piece), crc);
    at += piece;
  }
  return crc64Final(crc);
}

}  // namespace wire
