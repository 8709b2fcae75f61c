#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/header_rules.h"
#include "signing/image_signature.h"
#include "wire/firmware_image.h"
#include "wire/signature_trailer.h"

using wire::FirmwareHeaderData;
using wire::kBlockSize;
using wire::kFallbackPartitionSize;
using wire::kFirmwareMagic;

// Building and inspecting firmware images for the fwimage tool. No state; any thread.
namespace fwimage {

using Bytes = std::vector<unsigned char>;

// The most payload bytes that fit between the 48-byte header and the signature trailer region
// at the end of the partition (which every image keeps free, so that it can be signed).
constexpr uint32_t kMaxPayload = wire::kSignatureTrailerOffset - sizeof(FirmwareHeaderData);

// The header fields that a person chooses when building an image; fwimage fills in the rest
// (magic, CRC-64, reserved words).
struct HeaderFields {
  uint32_t versionMajor = 0;
  uint32_t versionMinor = 0;
  uint32_t versionPatch = 0;
  uint32_t length1 = 0;  // 0: DefaultLength() of the payload
  uint32_t length2 = 0;  // 0: DefaultLength() of the payload
  uint32_t updateCounter = 0;
};

// The header and payload size rounded up to whole blocks, within the accepted length bounds.
uint32_t DefaultLength(size_t payloadSize);

// Returns a kFallbackPartitionSize-byte image: the header of `fields` (magic, versions,
// lengths, counter, reserved words 0), the payload at offset 48, 0xFF padding, and the
// partition CRC-64 stored in the header. Returns false with a message in `error` if the
// payload is larger than kMaxPayload.
bool BuildImage(const HeaderFields& fields, const Bytes& payload, Bytes* image, std::string* error);

enum class CrcCheck {
  kMatch,        // stored crc64 equals the CRC-64 over the whole file
  kMismatch,     // it does not
  kTooShort,     // under wire::kMinCheckedPartitionSize bytes: the partition check fails on it
  kHeaderBlock,  // exactly one 65,536-byte block: a header device, no partition CRC to check
};

// What the signature trailer region (the partition's last 4 KiB) of an image holds.
enum class TrailerState {
  kShort,     // the file ends before the region: not a full-partition image
  kUnsigned,  // all 0xFF
  kSigned,    // a trailer with the magic; the rest of the region 0xFF
  kOccupied,  // anything else: data where the trailer belongs
};

struct Report {
  uint64_t size = 0;
  FirmwareHeaderData header = {};
  bool erased = false;  // all 48 header bytes 0xFF: erased flash, no header was ever written
  uint64_t computedCrc64 = 0;
  CrcCheck crc = CrcCheck::kMismatch;
  TrailerState trailerState = TrailerState::kShort;
  wire::TSignatureTrailer trailer = {};  // as found, when kSigned
  // With a key: what a device with it concludes of the signature (kTruncated for a file shorter
  // than a partition); without one, kUnsigned.
  signing::SignatureCheck signature = signing::SignatureCheck::kUnsigned;
};

// Classifies the kSignatureTrailerSize bytes at `region` and copies the trailer out.
TrailerState ClassifyTrailer(const unsigned char* region, wire::TSignatureTrailer* trailer);

// Signs the full-partition image `image` in place with the private `key`: writes the signature
// trailer, replacing an earlier one, and stores the new CRC-64 (which covers the trailer).
// Refuses, with a message in `error` and the image unchanged: an image that is not
// kFallbackPartitionSize bytes, whose header is invalid or whose stored CRC-64 does not match
// (signing would vouch for a damaged image), or whose trailer region holds other data.
bool SignImage(Bytes* image, const signing::Key& key, std::string* error);

// Opens the image at `path` for reading without ever blocking: only a regular file or a block
// device (a partition) is accepted; a FIFO, character device (such as /dev/zero), socket or
// folder is refused with a message in `error`. Returns the descriptor, which the caller closes,
// with *size set to the file's or device's length at the open; -1 on failure.
int OpenImageFile(const std::string& path, uint64_t* size, std::string* error);

// Reads the file or device at `path` once, as the partition check does (the image model's
// scan: the CRC-64 and, when `key` is not null, the signature), and its trailer region, up to
// the length it has when opened (see OpenImageFile, whose refusals it shares). Returns false
// with a message in `error` if it cannot be read or holds fewer than 48 bytes.
bool Inspect(const std::string& path, const signing::Key* key, Report* report, std::string* error);

// Writes the block index (wire/block_index.h) of the full-partition image `image` into `index`.
// Refuses, with a message in `error`, an image that is not kFallbackPartitionSize bytes, whose
// header is invalid or whose stored CRC-64 does not match: an index describes a sound image.
bool MakeIndex(const Bytes& image, Bytes* index, std::string* error);

// The name of the index beside the image `imagePath`: IMAGE.idx.
std::string IndexPathOf(const std::string& imagePath);

// Reads the file at `path` (opened as OpenImageFile does) far enough to tell whether it is a
// block index: *isIndex is set, and for an index `index` receives the file (up to one byte more
// than an index of this format, enough to refuse a longer one). False with a message in
// `error` if it cannot be opened or read.
bool ReadIfIndex(const std::string& path, bool* isIndex, Bytes* index, std::string* error);

// Parses "MAJOR.MINOR.PATCH" of decimal unsigned 32-bit numbers. False on anything else.
bool ParseVersion(const char* text, HeaderFields* fields);

// Parses a decimal or 0x-prefixed hexadecimal unsigned 32-bit number. False on anything else.
bool ParseU32(const char* text, uint32_t* value);

}  // namespace fwimage
