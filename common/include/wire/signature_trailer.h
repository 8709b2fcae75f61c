#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "wire/firmware_image.h"

// The signature trailer of a signed firmware image.
//
// The last kSignatureTrailerSize bytes of the fallback partition are reserved for it: an image
// payload never reaches there. A signed image holds a TSignatureTrailer at the start of that
// region; the rest of the region is left as built (0xFF). An unsigned image has 0xFF there.
//
// The signature is Ed25519 over the 32-byte SHA-256 of the whole partition (exactly
// kSignedPartitionSize bytes) with two ranges taken as 0xFF: bytes 32..47 of block 0 (the
// CRC-64, the update counter and the reserved word: the bytes that the CRC-64 excludes too,
// which change after signing) and the
// trailer's signature field itself. The magic, the format version and the key id are thus
// signed too. The CRC-64 of the header covers the trailer like every other byte, so a device
// without a key accepts a signed image unchanged.
//
// Shared by the Updater, which verifies, and by the tools that sign, inspect and send images.
namespace wire {

// The partition that a signature covers: the fallback partition's fixed size.
constexpr uint32_t kSignedPartitionSize = kFallbackPartitionSize;
constexpr uint32_t kSignatureTrailerSize = 4096;
constexpr uint32_t kSignatureTrailerOffset = kSignedPartitionSize - kSignatureTrailerSize;

// "FWSIGNED"; anything else at the trailer's start means: not signed.
inline constexpr unsigned char kSignatureMagic[8] = {'F', 'W', 'S', 'I', 'G', 'N', 'E', 'D'};
// Format 1: Ed25519 over SHA-256, as described above.
constexpr uint32_t kSignatureFormatVersion = 1;
constexpr uint32_t kSignatureKeyIdSize = 8;
constexpr uint32_t kSignatureSize = 64;

// The trailer as stored, little-endian words. The key id is the first 8 bytes of the SHA-256
// of the signer's 32-byte raw Ed25519 public key; it names the key, it proves nothing.
struct TSignatureTrailer {
  unsigned char magic[8];
  uint32_t formatVersion;
  uint32_t reserved;  // 0
  unsigned char keyId[kSignatureKeyIdSize];
  unsigned char signature[kSignatureSize];
};
static_assert(sizeof(TSignatureTrailer) == 88, "trailer is 88 bytes");
static_assert(offsetof(TSignatureTrailer, formatVersion) == 8, "trailer layout");
static_assert(offsetof(TSignatureTrailer, keyId) == 16, "trailer layout");
static_assert(offsetof(TSignatureTrailer, signature) == 24, "trailer layout");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the trailer is stored little-endian");

// The ranges of the partition that the signed digest takes as 0xFF.
constexpr uint32_t kDigestExcludedHeaderOffset = kCrcExcludedOffset;
constexpr uint32_t kDigestExcludedHeaderSize = kCrcExcludedSize;
constexpr uint32_t kSignatureFieldOffset =
    kSignatureTrailerOffset + offsetof(TSignatureTrailer, signature);
static_assert(kSignatureFieldOffset + kSignatureSize <= kSignedPartitionSize, "trailer fits");
static_assert(kSignatureTrailerOffset / kBlockSize == kFallbackBlockCount - 1,
              "the trailer lies inside the last block");

// Copies the trailer out of the kSignatureTrailerSize bytes at `region` (the partition from
// kSignatureTrailerOffset on) into `out`. Returns true if it carries kSignatureMagic, false for
// an unsigned image (out is filled either way). Pure; any thread.
inline bool ReadSignatureTrailer(const unsigned char* region, TSignatureTrailer* out) {
  std::memcpy(out, region, sizeof *out);
  return std::memcmp(out->magic, kSignatureMagic, sizeof kSignatureMagic) == 0;
}

// The kSignatureKeyIdSize bytes at `id` as lowercase hex digits, the form in which tools and
// logs name a key.
inline std::string SignatureKeyIdText(const unsigned char* id) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (uint32_t i = 0; i < kSignatureKeyIdSize; ++i) {
    text += kHex[id[i] >> 4];
    text += kHex[id[i] & 0x0f];
  }
  return text;
}

}  // namespace wire
