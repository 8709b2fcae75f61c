/*
 * Builds, signs, inspects and indexes firmware images, and parses the numbers and versions typed
 * for them. Building, signing and indexing work on a whole partition in memory; signing and
 * indexing first recheck its size, header and CRC-64. Inspection instead streams a file block by
 * block through a scanner and keeps aside only the trailer region. Whatever changes the image must
 * store the CRC-64 last, since the sum covers the payload, the padding and the trailer. Files are
 * opened through one function that refuses anything but regular files and block devices.
 */
#include "image.h"

#include "image/block_index.h"
#include "image/partition_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "checksums/crc64.h"

namespace fwimage {

// Rounds up by adding one byte less than a block before dividing: a payload of 100000 gives 100048
// with the header, which becomes 2 blocks or 131072. The sum is taken in 64 bits so that it cannot
// wrap before the clamp.
uint32_t DefaultLength(size_t payloadSize) {
  uint64_t total = sizeof(FirmwareHeaderData) + static_cast<uint64_t>(payloadSize);
  uint64_t rounded = (total + kBlockSize - 1) / kBlockSize * kBlockSize;
  if (rounded < wire::kMinFirmwareLength) rounded = wire::kMinFirmwareLength;
  if (rounded > wire::kMaxFirmwareLength) rounded = wire::kMaxFirmwareLength;
  return static_cast<uint32_t>(rounded);
}

bool BuildImage(const HeaderFields& fields, const Bytes& payload, Bytes* image,
                std::string* error) {
  if (payload.size() > kMaxPayload) {
    *error = "payload is " + std::to_string(payload.size()) + " bytes; at most " +
             std::to_string(kMaxPayload) +
             " fit between the 48-byte header and the 4096-byte signature trailer";
    return false;
  }
  // Filling everything with 0xFF first provides the padding and leaves the trailer region blank,
  // which SignImage later takes as unsigned.
  image->assign(kFallbackPartitionSize, 0xFF);
  FirmwareHeaderData header = {};
  header.magic = kFirmwareMagic;
  header.versionMajor = fields.versionMajor;
  header.versionMinor = fields.versionMinor;
  header.versionPatch = fields.versionPatch;
  header.length1 = fields.length1 != 0 ? fields.length1 : DefaultLength(payload.size());
  header.length2 = fields.length2 != 0 ? fields.length2 : DefaultLength(payload.size());
  header.updateCounter = fields.updateCounter;
  memcpy(image->data(), &header, sizeof header);
  if (!payload.empty()) memcpy(image->data() + sizeof header, payload.data(), payload.size());
  // The header goes in twice: the sum needs the magic, version and lengths in place, and its
  // result is then stored. Header bytes 32..47 count as 0xFF in the sum, so storing it does not
  // make it stale.
  header.setCrc64(wire::PartitionCrc64(image->data(), image->size()));
  memcpy(image->data(), &header, sizeof header);
  return true;
}

int OpenImageFile(const std::string& path, uint64_t* size, std::string* error) {
  // Non-blocking, so that a FIFO never waits for a writer; its type is checked before reading.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open '" + path + "': " + strerror(errno);
    return -1;
  }
  struct stat st;
  // Asks the open descriptor, not the path, so the type checked belongs to the very file that will
  // be read.
  if (fstat(fd, &st) != 0) {
    *error = "cannot examine '" + path + "': " + strerror(errno);
    close(fd);
    return -1;
  }
  const char* kind = S_ISDIR(st.st_mode)    ? "a folder"
                     : S_ISCHR(st.st_mode)  ? "a character device"
                     : S_ISFIFO(st.st_mode) ? "a FIFO"
                     : S_ISSOCK(st.st_mode) ? "a socket"
                                            : nullptr;
  if (kind != nullptr) {
    *error = "'" + path + "' is " + kind +
             ", not an image: give an image file, a partition (block device) or a header block";
    close(fd);
    return -1;
  }
  // A block device reports no useful st_size, so its length is found by seeking to the end. The
  // seek below then brings the position back to 0 for the first read.
  off_t end = S_ISREG(st.st_mode) ? st.st_size : lseek(fd, 0, SEEK_END);
  if (end < 0 || lseek(fd, 0, SEEK_SET) != 0) {
    *error = "cannot examine '" + path + "': " + strerror(errno);
    close(fd);
    return -1;
  }
  // Non-blocking mode was wanted for the open alone; callers get a descriptor with ordinary
  // blocking reads.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  *size = static_cast<uint64_t>(end);
  return fd;
}

namespace {

// Reads up to `size` bytes at the descriptor's position, carrying on after short reads and
// EINTR. Returns the count (less only at the end), or -1 on a read error.
ssize_t ReadFully(int fd, unsigned char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = read(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

// The report is written only after the read succeeded and the size proved sufficient, so a failure
// leaves it untouched.
bool Inspect(const std::string& path, const signing::Key* key, Report* report, std::string* error) {
  uint64_t length = 0;
  int fd = OpenImageFile(path, &length, error);
  if (fd < 0) return false;
  Bytes block(kBlockSize);
  Bytes trailerRegion(wire::kSignatureTrailerSize, 0xFF);
  image::PartitionScanner scanner(key);
  bool failed = false;
  // The length found at the open bounds the read: a file that grows meanwhile is not followed.
  while (scanner.size() < length) {
    const uint64_t size = scanner.size(), left = length - size;
    ssize_t n = ReadFully(fd, block.data(), left < block.size() ? left : block.size());
    // Zero means that the file has shrunk since the open. That is no error here: the report then
    // describes the bytes actually read.
    if (n <= 0) {
      failed = n < 0;
      break;
    }
    const size_t got = static_cast<size_t>(n);
    // The part of the trailer region in this piece.
    const uint64_t begin = size, end = size + got;
    const uint64_t tBegin = wire::kSignatureTrailerOffset, tEnd = wire::kSignedPartitionSize;
    // Copies the overlap of this piece with the trailer region. In a full image the region starts
    // at 14872576 and the last block at 14811136, so the copy begins 61440 bytes into the block
    // and takes its final 4096.
    if (begin < tEnd && end > tBegin) {
      const uint64_t from = begin > tBegin ? begin : tBegin, to = end < tEnd ? end : tEnd;
      memcpy(trailerRegion.data() + (from - tBegin), block.data() + (from - begin), to - from);
    }
    scanner.Update(block.data(), got);
  }
  // close may change errno, so the read's reason is kept for the message.
  int savedErrno = errno;
  close(fd);
  if (failed) {
    *error = "cannot read '" + path + "': " + strerror(savedErrno);
    return false;
  }
  const image::TPartitionScan scan = scanner.Finish();
  const uint64_t size = scan.size;
  if (size < sizeof report->header) {
    *error = "'" + path + "' is " + std::to_string(size) +
             " bytes, too short to hold a firmware header (48 bytes)";
    return false;
  }
  report->size = size;
  report->header = scan.header;
  report->erased = image::CheckHeader(scan.header) == image::HeaderCheck::kErased;
  report->computedCrc64 = scan.computedCrc64;
  if (key != nullptr) report->signature = scan.signature;
  report->trailerState = size < wire::kSignedPartitionSize
                             ? TrailerState::kShort
                             : ClassifyTrailer(trailerRegion.data(), &report->trailer);
  // Tested first, so that a lone header block is never reported as too short or as a mismatch.
  if (size == kBlockSize) {
    report->crc = CrcCheck::kHeaderBlock;
  } else if (size < wire::kMinCheckedPartitionSize) {
    report->crc = CrcCheck::kTooShort;
  } else {
    report->crc =
        report->computedCrc64 == report->header.crc64() ? CrcCheck::kMatch : CrcCheck::kMismatch;
  }
  return true;
}

// With the magic present only the bytes behind the trailer must be 0xFF; without it the whole
// region must be. A single other byte therefore makes a region without the magic occupied, not
// unsigned.
TrailerState ClassifyTrailer(const unsigned char* region, wire::TSignatureTrailer* trailer) {
  const bool hasMagic = wire::ReadSignatureTrailer(region, trailer);
  const size_t restFrom = hasMagic ? sizeof *trailer : 0;
  for (size_t i = restFrom; i < wire::kSignatureTrailerSize; ++i)
    if (region[i] != 0xFF) return TrailerState::kOccupied;
  return hasMagic ? TrailerState::kSigned : TrailerState::kUnsigned;
}

bool SignImage(Bytes* image, const signing::Key& key, std::string* error) {
  if (image->size() != kFallbackPartitionSize) {
    *error = "the image is " + std::to_string(image->size()) + " bytes, not a full partition of " +
             std::to_string(kFallbackPartitionSize);
    return false;
  }
  FirmwareHeaderData header;
  memcpy(&header, image->data(), sizeof header);
  if (!wire::IsValidFirmwareHeader(header)) {
    *error = "the image has no valid firmware header (magic or lengths)";
    return false;
  }
  if (wire::PartitionCrc64(image->data(), image->size()) != header.crc64()) {
    *error = "the image's CRC-64 does not match its content; it is damaged, not signing it";
    return false;
  }
  unsigned char* region = image->data() + wire::kSignatureTrailerOffset;
  wire::TSignatureTrailer old;
  // An earlier signature passes this check and is replaced; only foreign data stops the signing.
  const TrailerState state = ClassifyTrailer(region, &old);
  if (state == TrailerState::kOccupied) {
    *error = "the image holds data in its last 4096 bytes, where the signature trailer belongs";
    return false;
  }
  // All changes go into a copy that is swapped in at the end, so a failed signing leaves the
  // caller's image as it was.
  Bytes signedImage = *image;
  // Blanking the old trailer is enough, as the check above found the rest of the region to be 0xFF
  // already.
  memset(signedImage.data() + wire::kSignatureTrailerOffset, 0xFF, sizeof old);
  if (!signing::SignImage(signedImage.data(), signedImage.size(), key)) {
    *error = "signing failed (is the key a private Ed25519 key?)";
    return false;
  }
  // Must follow the signing, because the new trailer bytes are part of what is summed.
  header.setCrc64(wire::PartitionCrc64(signedImage.data(), signedImage.size()));
  memcpy(signedImage.data(), &header, sizeof header);
  image->swap(signedImage);
  return true;
}

bool MakeIndex(const Bytes& image, Bytes* index, std::string* error) {
  if (image.size() != kFallbackPartitionSize) {
    *error = "the image is " + std::to_string(image.size()) + " bytes, not a full partition of " +
             std::to_string(kFallbackPartitionSize);
    return false;
  }
  FirmwareHeaderData header;
  memcpy(&header, image.data(), sizeof header);
  if (!wire::IsValidFirmwareHeader(header)) {
    *error = "the image has no valid firmware header (magic or lengths)";
    return false;
  }
  if (wire::PartitionCrc64(image.data(), image.size()) != header.crc64()) {
    *error = "the image's CRC-64 does not match its content; it is damaged, no index made";
    return false;
  }
  return image::EncodeBlockIndex(image.data(), image.size(), index, error);
}

std::string IndexPathOf(const std::string& imagePath) { return imagePath + ".idx"; }

bool ReadIfIndex(const std::string& path, bool* isIndex, Bytes* index, std::string* error) {
  uint64_t length = 0;
  int fd = OpenImageFile(path, &length, error);
  if (fd < 0) return false;
  // One spare byte lets a file that is too long show itself: it fills the buffer past
  // kBlockIndexSize.
  index->assign(wire::kBlockIndexSize + 1, 0);
  // Only the magic is read at first, so a large image is recognised as no index without reading
  // further.
  ssize_t n = ReadFully(fd, index->data(), sizeof wire::kBlockIndexMagic);
  *isIndex = n >= 0 && image::IsBlockIndex(index->data(), static_cast<size_t>(n));
  if (n >= 0 && *isIndex) {
    const ssize_t rest = ReadFully(fd, index->data() + n, index->size() - static_cast<size_t>(n));
    // A failed second read turns n negative, so both reads share the error path below.
    n = rest < 0 ? rest : n + rest;
  }
  const int savedErrno = errno;
  close(fd);
  if (n < 0) {
    *error = "cannot read '" + path + "': " + strerror(savedErrno);
    return false;
  }
  // Trims the buffer to the bytes really read, or empties it when the file is no index.
  index->resize(*isIndex ? static_cast<size_t>(n) : 0);
  return true;
}

bool ParseU32(const char* text, uint32_t* value) {
  // strtoull would skip a leading space and accept a sign, turning -1 into a huge number, so these
  // are refused beforehand.
  if (text == nullptr || *text == '\0' || *text == '-' || *text == '+' || *text == ' ')
    return false;
  // The base is chosen here and not left to strtoull, which would read 010 as octal 8; here it is
  // ten.
  int base = 10;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text += 2;
    if (*text == '\0') return false;
  }
  // strtoull stops quietly at the first bad character, reading 12ab as 12, so each one is checked
  // first. This also refuses a second prefix, as in 0x0x10.
  for (const char* p = text; *p != '\0'; ++p) {
    bool digit =
        base == 16 ? isxdigit(static_cast<unsigned char>(*p)) != 0 : (*p >= '0' && *p <= '9');
    if (!digit) return false;
  }
  // strtoull sets errno on overflow but does not clear it, so an old value would look like a
  // failure. Values past 64 bits are caught by errno, and those from 4294967296 up by the
  // comparison.
  errno = 0;
  unsigned long long parsed = strtoull(text, nullptr, base);
  if (errno != 0 || parsed > 0xFFFFFFFFull) return false;
  *value = static_cast<uint32_t>(parsed);
  return true;
}

bool ParseVersion(const char* text, HeaderFields* fields) {
  if (text == nullptr) return false;
  std::string parts[3];
  int n = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '.') {
      // Refusing the third dot also keeps n within the three parts.
      if (++n > 2) return false;
    } else {
      parts[n] += *p;
    }
  }
  if (n != 2) return false;
  uint32_t numbers[3];
  for (int i = 0; i < 3; ++i) {
    // Ten digits suffice for 4294967295, the largest value. The prefix is refused here because
    // ParseU32 would accept hexadecimal, and an empty part covers texts such as 1..0.
    if (parts[i].empty() || parts[i].size() > 10 || parts[i].rfind("0x", 0) == 0 ||
        parts[i].rfind("0X", 0) == 0 || !ParseU32(parts[i].c_str(), &numbers[i]))
      return false;
  }
  fields->versionMajor = numbers[0];
  fields->versionMinor = numbers[1];
  fields->versionPatch = numbers[2];
  return true;
}

}  // namespace fwimage
