#include "image/partition_scan.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "checksums/crc64.h"

namespace image {

namespace {

constexpr size_t kHeadSize = sizeof(wire::FirmwareHeaderData);
// The reads after block 0: large, so that a partition takes a few dozen system calls.
constexpr size_t kScanPiece = 2 * wire::kBlockSize;

// Reads at `offset` until `size` bytes, the end of the source or an error (-1, errno kept).
ssize_t ReadFull(ReadAtFunction readAt, void* source, unsigned char* buffer, size_t size,
                 uint64_t offset) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = readAt(source, buffer + got, size - got, offset + got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// ScanSource reads in order from offset 0, so a plain read(2) serves, pipes included.
ssize_t ReadFileInOrder(void* source, unsigned char* buffer, size_t size, uint64_t /*offset*/) {
  return ::read(*static_cast<int*>(source), buffer, size);
}

}  // namespace

PartitionScanner::PartitionScanner(const signing::Key* key) : key_(key) {}

bool PartitionScanner::Update(const unsigned char* data, size_t size) {
  if (key_ != nullptr && hashOk_) hashOk_ = hasher_.Update(data, size);
  // The header's first bytes pass through a copy with the excluded bytes masked.
  if (size_ < kHeadSize) {
    const size_t offset = static_cast<size_t>(size_);
    const size_t n = size < kHeadSize - offset ? size : kHeadSize - offset;
    memcpy(head_ + offset, data, n);
    unsigned char piece[kHeadSize];
    memcpy(piece, data, n);
    for (size_t i = 0; i < n; ++i) {
      const size_t at = offset + i;
      if (at >= wire::kCrcExcludedOffset && at < wire::kCrcExcludedOffset + wire::kCrcExcludedSize)
        piece[i] = 0xFF;
    }
    crc_ = crc64Update(piece, static_cast<unsigned int>(n), crc_);
    size_ += n;
    data += n;
    size -= n;
  }
  // In pieces that fit the checksum's unsigned int length.
  while (size > 0) {
    const size_t n = size < (1u << 30) ? size : (1u << 30);
    crc_ = crc64Update(data, static_cast<unsigned int>(n), crc_);
    size_ += n;
    data += n;
    size -= n;
  }
  return hashOk_;
}

TPartitionScan PartitionScanner::Finish() {
  TPartitionScan scan;
  memcpy(&scan.header, head_, sizeof scan.header);
  scan.size = size_;
  scan.computedCrc64 = crc64Final(crc_);
  scan.crcMatches = scan.computedCrc64 == scan.header.crc64();
  if (key_ != nullptr) {
    scan.signatureChecked = true;
    scan.signature = hashOk_ ? signing::CheckSignature(&hasher_, *key_, &scan.trailer)
                             : signing::SignatureCheck::kReadError;
  }
  return scan;
}

bool ScanFile(const char* path, const signing::Key* key, TPartitionScan* out, unsigned char* block0,
              size_t* block0Size, int* error, size_t minFirstRead) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error != nullptr) *error = errno;
    return false;
  }
  const bool ok =
      ScanSource(ReadFileInOrder, &fd, key, out, block0, block0Size, error, minFirstRead);
  ::close(fd);
  return ok;
}

bool ScanSource(ReadAtFunction readAt, void* source, const signing::Key* key, TPartitionScan* out,
                unsigned char* block0, size_t* block0Size, int* error, size_t minFirstRead) {
  int ignored;
  if (error == nullptr) error = &ignored;
  *error = 0;
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kScanPiece]);
  if (!buffer) {
    *error = ENOMEM;
    return false;
  }
  PartitionScanner scanner(key);
  // The first read is block 0 alone (64 KiB), not a whole piece, for two reasons. Block 0 is
  // what the caller keeps: the Updater stamps the update counter into it after the check and
  // writes it back, so it is handed out exactly as read. And block 0 is where a device that
  // is too short shows: a first read of fewer than `minFirstRead` bytes (the least size the
  // check accepts) fails the scan here, before anything is hashed.
  ssize_t got = ReadFull(readAt, source, buffer.get(), wire::kBlockSize, 0);
  bool ok = got >= 0 && static_cast<size_t>(got) >= minFirstRead;
  if (got < 0) *error = errno;
  if (ok) {
    if (block0 != nullptr) {
      memset(block0, 0, wire::kBlockSize);
      memcpy(block0, buffer.get(), static_cast<size_t>(got));
      if (block0Size != nullptr) *block0Size = static_cast<size_t>(got);
    }
    scanner.Update(buffer.get(), static_cast<size_t>(got));
    uint64_t at = static_cast<uint64_t>(got);
    while ((got = ReadFull(readAt, source, buffer.get(), kScanPiece, at)) > 0) {
      scanner.Update(buffer.get(), static_cast<size_t>(got));
      at += static_cast<uint64_t>(got);
    }
    if (got < 0) {
      *error = errno;
      ok = false;
    }
  }
  if (ok) *out = scanner.Finish();
  return ok;
}

TPartitionScan ScanMemory(const unsigned char* data, size_t size, const signing::Key* key) {
  PartitionScanner scanner(key);
  scanner.Update(data, size);
  return scanner.Finish();
}

}  // namespace image
