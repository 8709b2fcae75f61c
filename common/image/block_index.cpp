/*
 * Builds the block index of a full-partition image and reads one back. The encoder writes the
 * fixed fields, a copy of block 0 and a hash for each piece, then seals it all with a CRC-32. The
 * decoder goes from the cheapest check to the dearest: magic, format fields, exact size, CRC-32,
 * and last whether the header block agrees with the stored CRC-64 and hashes. Both hash through
 * PieceHasher, so the masking of piece 0 is the same on both sides. Both fill a local object and
 * move it out at the end, which leaves the caller's result untouched on failure.
 */
#include "image/block_index.h"

#include <openssl/evp.h>

#include <cstring>
#include <utility>

#include "checksums/crc32.h"
#include "wire/byte_order.h"

namespace image {

namespace {

constexpr size_t kHeadSize = sizeof(wire::FirmwareHeaderData);

// The index's CRC-32 over `size` bytes, in block-sized steps (crc32 takes an unsigned int).
uint32_t IndexCrc32(const unsigned char* data, size_t size) {
  // Each call continues from the CRC of the bytes before it, so the steps give the same value as
  // one call over the whole range.
  unsigned int crc = 0;
  for (size_t at = 0; at < size; at += wire::kBlockSize) {
    const size_t n = size - at < wire::kBlockSize ? size - at : wire::kBlockSize;
    crc = crc32(crc, data + at, static_cast<unsigned int>(n));
  }
  return crc;
}

// Checks the fixed fields of the first kBlockIndexHeaderSize bytes; empty when they are this
// build's format, else why not.
std::string CheckIndexHead(const unsigned char* data) {
  // Tested before the layout fields, so that an index of another version is reported as such even
  // if its sizes differ too. The caller must have made sure that the fixed header is there to
  // read.
  const uint32_t version = wire::LoadLe32(data + wire::kIndexVersionOffset);
  if (version != wire::kBlockIndexVersion) {
    return "block index of format version " + std::to_string(version) + "; this fwkit reads " +
           std::to_string(wire::kBlockIndexVersion);
  }
  struct Field {
    const char* name;
    uint32_t offset, expected;
  } fields[] = {
      {"piece size", wire::kIndexPieceSizeOffset, wire::kIndexPieceSize},
      {"piece count", wire::kIndexPieceCountOffset, wire::kIndexPieceCount},
      {"hash size", wire::kIndexHashSizeOffset, wire::kIndexHashSize},
  };
  for (const Field& f : fields) {
    const uint32_t value = wire::LoadLe32(data + f.offset);
    if (value != f.expected) {
      return std::string("block index with a ") + f.name + " of " + std::to_string(value) +
             ", not " + std::to_string(f.expected) + ": not an index of a fallback partition";
    }
  }
  return "";
}

}  // namespace

PieceHasher::PieceHasher() : context_(EVP_MD_CTX_new()) {}

PieceHasher::~PieceHasher() { EVP_MD_CTX_free(context_); }

// The source is left with a null context: its destructor then frees nothing, and its Hash returns
// false.
PieceHasher::PieceHasher(PieceHasher&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)) {}

// Swapping hands the old context to `other`, whose destructor frees it. Assigning an object to
// itself changes nothing.
PieceHasher& PieceHasher::operator=(PieceHasher&& other) noexcept {
  std::swap(context_, other.context_);
  return *this;
}

bool PieceHasher::Hash(const unsigned char* piece, uint64_t offset, PieceHash* out) {
  // Init starts a new digest in the same context, so a call that failed halfway leaves nothing
  // behind for the next one. A context that could not be allocated shows up here, as the
  // constructor does not report it.
  if (context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) return false;
  bool ok;
  if (offset == 0) {
    // The excluded bytes are masked in a copy, because the caller's image is const. Feeding the
    // masked head and then the rest of the piece gives the same digest as one masked piece would.
    unsigned char head[kHeadSize];
    memcpy(head, piece, sizeof head);
    wire::MaskCrcExcludedBytes(head, sizeof head);
    ok = EVP_DigestUpdate(context_, head, sizeof head) == 1 &&
         EVP_DigestUpdate(context_, piece + kHeadSize, wire::kIndexPieceSize - kHeadSize) == 1;
  } else {
    ok = EVP_DigestUpdate(context_, piece, wire::kIndexPieceSize) == 1;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The length test keeps the copy below within the bytes that the digest really has; the hash is
  // its leading part.
  if (!ok || EVP_DigestFinal_ex(context_, digest, &length) != 1 || length < out->size()) {
    return false;
  }
  memcpy(out->data(), digest, out->size());
  return true;
}

wire::FirmwareHeaderData TBlockIndex::header() const {
  wire::FirmwareHeaderData header = {};
  // Copied out rather than cast, since the vector's bytes are not a header object. A block too
  // short for a header, as in a default TBlockIndex, gives an all-zero one.
  if (headerBlock.size() >= sizeof header) memcpy(&header, headerBlock.data(), sizeof header);
  return header;
}

bool EncodeBlockIndex(const unsigned char* image, size_t size, std::vector<unsigned char>* out,
                      std::string* error) {
  if (size != wire::kFallbackPartitionSize) {
    *error = "an index is made of a full-partition image of " +
             std::to_string(wire::kFallbackPartitionSize) + " bytes, not of " +
             std::to_string(size) + " bytes";
    return false;
  }
  std::vector<unsigned char> index(wire::kBlockIndexSize, 0);
  unsigned char* p = index.data();
  memcpy(p, wire::kBlockIndexMagic, sizeof wire::kBlockIndexMagic);
  wire::StoreLe(p + wire::kIndexVersionOffset, wire::kBlockIndexVersion, 4);
  wire::StoreLe(p + wire::kIndexPieceSizeOffset, wire::kIndexPieceSize, 4);
  wire::StoreLe(p + wire::kIndexPieceCountOffset, wire::kIndexPieceCount, 4);
  wire::StoreLe(p + wire::kIndexHashSizeOffset, wire::kIndexHashSize, 4);
  wire::FirmwareHeaderData header;
  memcpy(&header, image, sizeof header);
  // Taken from the header as stored; it is not computed from the image here.
  wire::StoreLe(p + wire::kIndexCrc64Offset, header.crc64(), 8);
  // Block 0 goes in verbatim, with the bytes that the hash of piece 0 masks out.
  memcpy(p + wire::kBlockIndexHeaderSize, image, wire::kBlockSize);
  PieceHasher hasher;
  for (uint32_t i = 0; i < wire::kIndexPieceCount; ++i) {
    // Widened before multiplying, so that the product is not formed in 32 bits.
    const uint64_t offset = uint64_t{i} * wire::kIndexPieceSize;
    PieceHash hash;
    if (!hasher.Hash(image + offset, offset, &hash)) {
      *error = "SHA-256 failed (OpenSSL)";
      return false;
    }
    memcpy(p + wire::kBlockIndexHashesOffset + size_t{i} * wire::kIndexHashSize, hash.data(),
           hash.size());
  }
  // The CRC fills the last bytes and covers all that precede it, so it has to be stored after
  // every other field.
  const size_t crcAt = wire::kBlockIndexSize - wire::kBlockIndexCrcSize;
  wire::StoreLe(p + crcAt, IndexCrc32(p, crcAt), 4);
  *out = std::move(index);
  return true;
}

bool IsBlockIndex(const unsigned char* data, size_t size) {
  // The size is tested first, so memcmp does not read past a shorter input.
  return size >= sizeof wire::kBlockIndexMagic &&
         memcmp(data, wire::kBlockIndexMagic, sizeof wire::kBlockIndexMagic) == 0;
}

bool DecodeBlockIndex(const unsigned char* data, size_t size, TBlockIndex* out,
                      std::string* error) {
  if (!IsBlockIndex(data, size)) {
    *error = "not a block index (it does not start with FWBLKIDX)";
    return false;
  }
  // CheckIndexHead reads fields at fixed offsets, so the whole fixed header must be present before
  // it runs.
  if (size < wire::kBlockIndexHeaderSize) {
    *error = "block index cut short: " + std::to_string(size) + " bytes";
    return false;
  }
  const std::string foreign = CheckIndexHead(data);
  if (!foreign.empty()) {
    *error = foreign;
    return false;
  }
  // Compared only once the version and layout are known to match, so that a foreign index is
  // reported by its format and not by its length.
  if (size != wire::kBlockIndexSize) {
    *error = std::string("block index ") +
             (size < wire::kBlockIndexSize ? "cut short" : "too long") + ": " +
             std::to_string(size) + " bytes, not " + std::to_string(wire::kBlockIndexSize);
    return false;
  }
  const size_t crcAt = size - wire::kBlockIndexCrcSize;
  if (wire::LoadLe32(data + crcAt) != IndexCrc32(data, crcAt)) {
    *error = "block index damaged: its CRC-32 does not match its content";
    return false;
  }
  TBlockIndex index;
  index.crc64 = wire::LoadLe64(data + wire::kIndexCrc64Offset);
  index.headerBlock.assign(data + wire::kBlockIndexHeaderSize,
                           data + wire::kBlockIndexHashesOffset);
  index.hashes.resize(wire::kIndexPieceCount);
  for (uint32_t i = 0; i < wire::kIndexPieceCount; ++i) {
    memcpy(index.hashes[i].data(),
           data + wire::kBlockIndexHashesOffset + size_t{i} * wire::kIndexHashSize,
           wire::kIndexHashSize);
  }
  // The header block is sent as it stands: it must be the image's block 0 that the hashes
  // describe, or the index contradicts itself.
  if (index.header().crc64() != index.crc64) {
    *error = "block index inconsistent: its header block stores another CRC-64 than the index";
    return false;
  }
  // The CRC-32 shows only that the bytes are those that were sealed, not that they agree with each
  // other, so the pieces of the header block are hashed again. Offset 0 masks the excluded bytes
  // just as the encoder did.
  PieceHasher hasher;
  for (uint32_t i = 0; i < wire::kIndexPiecesPerBlock; ++i) {
    const uint64_t offset = uint64_t{i} * wire::kIndexPieceSize;
    PieceHash hash;
    if (!hasher.Hash(index.headerBlock.data() + offset, offset, &hash)) {
      *error = "SHA-256 failed (OpenSSL)";
      return false;
    }
    if (hash != index.hashes[i]) {
      *error = "block index inconsistent: its header block does not match its piece hashes";
      return false;
    }
  }
  *out = std::move(index);
  return true;
}

}  // namespace image
