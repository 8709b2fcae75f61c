#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/types.h>

#include "signing/image_signature.h"
#include "wire/firmware_image.h"
#include "wire/signature_trailer.h"

// One pass over a fallback partition, or an image of one: the partition CRC-64 (header bytes
// 32..47 counted as 0xFF) and, when a key is given, the digest that its signature covers, from
// the same bytes. Shared by the Updater, which verifies the partition it wrote, and the tools
// and test oracles that check images and partitions.
namespace image {

// What a scan found.
struct TPartitionScan {
  wire::FirmwareHeaderData header = {};  // block 0's first 48 bytes as stored (0 past the end)
  uint64_t size = 0;                     // bytes scanned
  uint64_t computedCrc64 = 0;            // the finished partition CRC-64 of those bytes
  bool crcMatches = false;               // computedCrc64 equals header.crc64()
  bool signatureChecked = false;         // a key was given
  // With a key: the outcome of the signature check (kTruncated when fewer than
  // wire::kSignedPartitionSize bytes were scanned); without one, kUnsigned.
  signing::SignatureCheck signature = signing::SignatureCheck::kUnsigned;
  wire::TSignatureTrailer trailer = {};  // the trailer found, with a key
};

// Takes a partition in pieces of any size, in order from offset 0. Not copyable; one thread.
class PartitionScanner {
 public:
  // `key` (not owned; null for none) must outlive the scanner.
  explicit PartitionScanner(const signing::Key* key);
  PartitionScanner(const PartitionScanner&) = delete;
  PartitionScanner& operator=(const PartitionScanner&) = delete;

  // Feeds the next `size` bytes. False if the digest failed (OpenSSL); the scan then reports
  // signing::SignatureCheck::kReadError.
  bool Update(const unsigned char* data, size_t size);
  uint64_t size() const { return size_; }
  // The result over what was fed. Call once.
  TPartitionScan Finish();

 private:
  const signing::Key* key_;
  signing::PartitionHasher hasher_;
  bool hashOk_ = true;
  uint64_t size_ = 0;
  uint64_t crc_ = 0;
  unsigned char head_[sizeof(wire::FirmwareHeaderData)] = {};
};

// Scans the file or device at `path` in one pass of large reads. The first read asks for
// block 0 (wire::kBlockSize bytes) and must return at least `minFirstRead` of them. When `block0`
// is not null (wire::kBlockSize bytes), it receives block 0 as read, zero-padded, and `block0Size`
// how many bytes of it there were. Returns true with `out` filled; false if the file cannot be
// opened or read (`error` set to the errno), or the first read was short (`error` 0).
bool ScanFile(const char* path, const signing::Key* key, TPartitionScan* out,
              unsigned char* block0 = nullptr, size_t* block0Size = nullptr, int* error = nullptr,
              size_t minFirstRead = wire::kMinCheckedPartitionSize);

// Reads up to `size` bytes at `offset` of `source` into `buffer`. Returns the count (short or
// 0 only at the end), or -1 with errno set.
using ReadAtFunction = ssize_t (*)(void* source, unsigned char* buffer, size_t size,
                                   uint64_t offset);

// ScanFile over any source, read in order from offset 0: the same reads, results and `error`.
bool ScanSource(ReadAtFunction readAt, void* source, const signing::Key* key, TPartitionScan* out,
                unsigned char* block0 = nullptr, size_t* block0Size = nullptr, int* error = nullptr,
                size_t minFirstRead = wire::kMinCheckedPartitionSize);

// Scans the `size` bytes at `data`.
TPartitionScan ScanMemory(const unsigned char* data, size_t size, const signing::Key* key);

}  // namespace image
