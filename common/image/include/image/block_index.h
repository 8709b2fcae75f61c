#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "wire/block_index.h"
#include "wire/firmware_image.h"

// OpenSSL's digest context (EVP_MD_CTX), kept opaque here.
struct evp_md_ctx_st;

// The block index of wire/block_index.h: the hash of a 4 KiB piece, and the index's encoder
// and decoder. Used by fwimage, which writes and shows indexes, and by fwsend, which plans an
// update from one. No state shared between objects; each object is used by one thread.
namespace image {

// The stored hash of one piece: the first wire::kIndexHashSize bytes of its SHA-256.
using PieceHash = std::array<unsigned char, wire::kIndexHashSize>;

// Hashes pieces; keeps one OpenSSL digest context, so that hashing thousands of pieces costs
// no set-up each. Move-only.
class PieceHasher {
 public:
  PieceHasher();
  ~PieceHasher();
  PieceHasher(PieceHasher&& other) noexcept;
  PieceHasher& operator=(PieceHasher&& other) noexcept;
  PieceHasher(const PieceHasher&) = delete;
  PieceHasher& operator=(const PieceHasher&) = delete;

  // The hash of the wire::kIndexPieceSize bytes at `piece`, as the piece at byte `offset` of
  // a partition: at offset 0, header bytes 32..47 are taken as 0xFF. False only if OpenSSL
  // fails.
  bool Hash(const unsigned char* piece, uint64_t offset, PieceHash* out);

 private:
  evp_md_ctx_st* context_ = nullptr;  // OpenSSL EVP_MD_CTX
};

// A decoded index.
struct TBlockIndex {
  uint64_t crc64 = 0;                      // the image's CRC-64 as its header stores it
  std::vector<unsigned char> headerBlock;  // block 0 of the image, wire::kBlockSize bytes
  std::vector<PieceHash> hashes;           // wire::kIndexPieceCount hashes, piece 0 first

  // The header record at the start of headerBlock.
  wire::FirmwareHeaderData header() const;
};

// Writes the index of the full-partition image `image` (`size` bytes, which must be
// wire::kFallbackPartitionSize) into `out`. False with a message in `error` for an image of
// another size or an OpenSSL failure.
bool EncodeBlockIndex(const unsigned char* image, size_t size, std::vector<unsigned char>* out,
                      std::string* error);

// Whether the `size` bytes at `data` start like a block index (its magic): what a reader
// checks to tell an index from an image before it decodes it.
bool IsBlockIndex(const unsigned char* data, size_t size);

// Reads the index of `size` bytes at `data` into `out`. False with a message in `error` (and
// `out` unchanged) for a file that is not an index, of another format version or layout, cut
// short or too long, damaged (its CRC-32), or whose header block disagrees with its own piece
// hashes or CRC-64 field.
bool DecodeBlockIndex(const unsigned char* data, size_t size, TBlockIndex* out, std::string* error);

}  // namespace image
