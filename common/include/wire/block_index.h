#pragma once

#include <cstddef>
#include <cstdint>

#include "wire/firmware_image.h"

// The block index of a firmware image: a file beside the image (IMAGE.idx) that lets a sender
// on the device fetch only what the device does not hold already.
//
//   bytes 0-7            magic "FWBLKIDX"
//   bytes 8-11           format version (kBlockIndexVersion)
//   bytes 12-15          piece size (kIndexPieceSize)
//   bytes 16-19          piece count (kIndexPieceCount: the partition's size / the piece size)
//   bytes 20-23          hash size (kIndexHashSize)
//   bytes 24-31          the image's CRC-64, as its header stores it
//   bytes 32-63          reserved, 0
//   bytes 64-            the image's header block (block 0, kBlockSize bytes, as built)
//   then                 piece count hashes of hash size bytes, piece 0 first
//   last 4 bytes         CRC-32 (initial value 0) of every byte before it
// All words are little-endian.
//
// A piece's hash is the first kIndexHashSize bytes of the SHA-256 of its kIndexPieceSize bytes,
// with header bytes 32..47 of piece 0 taken as 0xFF (the bytes the CRC-64 excludes, which the
// Updater rewrites in block 0), so that piece 0 of a fallback that holds the image hashes as
// the image's own. 16 bytes (128 bits) keep the index at 0.83 % of the image while an accidental
// match between two different pieces stays out of reach.
//
// The index is advisory. It tells the sender where the pieces of the new image may already be
// found; it never vouches for the image. Every piece taken from the device is hashed again as
// it is read and compared with the index; the sender proves the CRC-64 (and, with a key, the
// signature) of the whole image it assembled before it sends the last chunk; and the Updater
// checks the whole partition before it stamps it. A wrong or forged index can therefore only
// make an update fail those checks (or fetch more than it needed), never make a wrong image
// pass them. The CRC-32 only catches a damaged or cut file early, with a clear error.
namespace wire {

inline constexpr unsigned char kBlockIndexMagic[8] = {'F', 'W', 'B', 'L', 'K', 'I', 'D', 'X'};
constexpr uint32_t kBlockIndexVersion = 1;
constexpr uint32_t kIndexPieceSize = 4096;
constexpr uint32_t kIndexPieceCount = kFallbackPartitionSize / kIndexPieceSize;
constexpr uint32_t kIndexPiecesPerBlock = kBlockSize / kIndexPieceSize;
constexpr uint32_t kIndexHashSize = 16;
constexpr uint32_t kBlockIndexHeaderSize = 64;
constexpr uint32_t kBlockIndexHashesOffset = kBlockIndexHeaderSize + kBlockSize;
constexpr uint32_t kBlockIndexCrcSize = 4;
constexpr uint32_t kBlockIndexSize =
    kBlockIndexHashesOffset + kIndexPieceCount * kIndexHashSize + kBlockIndexCrcSize;
static_assert(kFallbackPartitionSize % kIndexPieceSize == 0, "the partition is whole pieces");
static_assert(kBlockSize % kIndexPieceSize == 0, "a block is whole pieces");

// Offsets of the fields of the index's first kBlockIndexHeaderSize bytes.
constexpr uint32_t kIndexVersionOffset = 8;
constexpr uint32_t kIndexPieceSizeOffset = 12;
constexpr uint32_t kIndexPieceCountOffset = 16;
constexpr uint32_t kIndexHashSizeOffset = 20;
constexpr uint32_t kIndexCrc64Offset = 24;

}  // namespace wire
