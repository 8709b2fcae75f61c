#pragma once

#include <cstdint>

#include "wire/byte_order.h"
#include "wire/firmware_image.h"

// A chunk: the payload of one message on kChunkPutTopic, carrying one block of an image.
//
//   byte 0     flags (kLastChunkFlag; other bits are ignored)
//   bytes 1-3  block index, 24-bit little-endian
//   bytes 4-7  data length, 32-bit little-endian; always kBlockSize
//   bytes 8-   the block's kBlockSize bytes
//
// Every chunk but the last is answered on kChunkResponseTopic with the 4-byte little-endian
// CRC-32 (initial value 0) of its data; the last one with the outcome on kUpdateStatusTopic.
namespace wire {

constexpr uint32_t kChunkHeaderSize = 8;
constexpr uint32_t kChunkSize = kChunkHeaderSize + kBlockSize;
// Where the header's fields start, and the width of the block index field.
constexpr uint32_t kChunkFlagsOffset = 0;
constexpr uint32_t kChunkBlockIndexOffset = 1;
constexpr int kChunkBlockIndexBytes = 3;
constexpr uint32_t kChunkDataLengthOffset = 4;
// Bit of the flags byte that marks the last chunk of an update.
constexpr unsigned char kLastChunkFlag = 0x02;
// The largest block index that the 24-bit field can carry.
constexpr uint32_t kMaxChunkBlockIndex = 0xFFFFFF;
// Size of the CRC-32 reply.
constexpr uint32_t kChunkReplySize = 4;

// Field readers of a chunk of at least kChunkHeaderSize bytes.
inline bool IsLastChunk(const unsigned char* chunk) {
  return (chunk[kChunkFlagsOffset] & kLastChunkFlag) != 0;
}
inline uint32_t ChunkBlockIndex(const unsigned char* chunk) {
  return LoadLe24(chunk + kChunkBlockIndexOffset);
}
inline uint32_t ChunkDataLength(const unsigned char* chunk) {
  return LoadLe32(chunk + kChunkDataLengthOffset);
}

// Writes the kChunkHeaderSize header bytes of the chunk for block `index` (at most
// kMaxChunkBlockIndex) at `chunk`; the block follows at chunk + kChunkHeaderSize.
inline void StoreChunkHeader(unsigned char* chunk, uint32_t index, bool last) {
  chunk[kChunkFlagsOffset] = last ? kLastChunkFlag : 0;
  StoreLe(chunk + kChunkBlockIndexOffset, index, kChunkBlockIndexBytes);
  StoreLe(chunk + kChunkDataLengthOffset, kBlockSize, 4);
}

}  // namespace wire
