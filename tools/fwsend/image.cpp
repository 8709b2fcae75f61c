#include "image.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "checksums/crc32.h"
#include "device/version.h"
#include "wire/signature_trailer.h"

namespace fwsend {
namespace {

using wire::kFallbackPartitionSize;
using wire::kFirmwareMagic;
using wire::kMaxFirmwareLength;
using wire::kMinFirmwareLength;

}  // namespace

Image Image::FromBytes(std::vector<uint8_t> bytes) {
  auto owned = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
  Image image;
  image.data_ = owned->data();
  image.size_ = owned->size();
  image.owner_ = std::move(owned);
  return image;
}

bool LoadImage(const std::string& path, Image* image, std::string* error) {
  // Non-blocking: opening a FIFO must not wait for a writer. Only a regular file or a block
  // device (a partition) can be mapped and checked before the first chunk.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  uint64_t size = 0;
  if (fstat(fd, &st) != 0) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    close(fd);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    *error = path + " is a directory, not an image file";
    close(fd);
    return false;
  }
  if (S_ISREG(st.st_mode)) {
    size = static_cast<uint64_t>(st.st_size);
  } else if (!(S_ISBLK(st.st_mode) && ioctl(fd, BLKGETSIZE64, &size) == 0)) {
    *error = path +
             " is not a regular file or a block device; to send a stream, give '-' and feed "
             "it on standard input (fwsend - < " +
             path + ")";
    close(fd);
    return false;
  }
  if (size == 0 || size > kFallbackPartitionSize || size % kBlockSize != 0) {
    close(fd);
    *error = path + " is " + std::to_string(size) + " bytes, not a firmware image: expected " +
             std::to_string(kFallbackPartitionSize) +
             " bytes (a full partition) or a multiple of " + std::to_string(kBlockSize) +
             " bytes up to that size";
    return false;
  }
  // Mapped rather than read: no copy of the 14 MB, and pages are faulted in as they are sent.
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  int saved = errno;
  close(fd);
  if (map == MAP_FAILED) {
    *error = "cannot read " + path + ": " + std::strerror(saved);
    return false;
  }
  image->owner_ = std::shared_ptr<const void>(
      map, [size](const void* p) { munmap(const_cast<void*>(p), size); });
  image->data_ = static_cast<const uint8_t*>(map);
  image->size_ = size;
  return true;
}

bool CheckHeaderBlock(const Image& image, std::string* error) {
  return CheckHeaderBytes(image.block(0), error);
}

bool CheckHeaderBytes(const uint8_t* block0, std::string* error) {
  wire::FirmwareHeaderData header;
  std::memcpy(&header, block0, sizeof header);
  const uint32_t magic = header.magic;
  if (magic != kFirmwareMagic) {
    char text[96];
    std::snprintf(text, sizeof text,
                  "block 0 is not a firmware header (magic 0x%08X, expected 0x%08X)", magic,
                  kFirmwareMagic);
    *error = text;
    return false;
  }
  const uint32_t lengths[] = {header.length1, header.length2};
  for (int field = 0; field < 2; ++field) {
    const uint32_t length = lengths[field];
    if (!wire::IsFirmwareLengthInRange(length)) {
      *error = "block 0 has length" + std::to_string(field + 1) + " = " + std::to_string(length) +
               ", outside the accepted range " + std::to_string(kMinFirmwareLength) + " to " +
               std::to_string(kMaxFirmwareLength);
      return false;
    }
  }
  return true;
}

ImageCheck CheckImage(const Image& image) {
  ImageCheck check;
  if (!CheckHeaderBlock(image, &check.problem)) {
    check.problem += ": the Updater answers it with \"Block is invalid!\"";
    return check;
  }
  if (image.size() != kFallbackPartitionSize) {
    check.problem = "it is " + std::to_string(image.size()) + " bytes (" +
                    std::to_string(image.blocks()) + " blocks), not a full partition of " +
                    std::to_string(kFallbackPartitionSize) + " bytes (" +
                    std::to_string(wire::kFallbackBlockCount) +
                    " blocks): the Updater checks the CRC-64 over the whole partition, so the "
                    "update ends in \"Bad firmware crc!\" unless the partition already holds "
                    "the rest";
    return check;
  }
  wire::FirmwareHeaderData header;
  std::memcpy(&header, image.block(0), sizeof header);
  const uint64_t computed = wire::PartitionCrc64(image.data(), image.size());
  char text[200];
  if (computed != header.crc64()) {
    std::snprintf(text, sizeof text,
                  "its CRC-64 does not match its content (stored 0x%016llX, computed 0x%016llX)",
                  static_cast<unsigned long long>(header.crc64()),
                  static_cast<unsigned long long>(computed));
    check.problem = std::string(text) +
                    ": the image is damaged or was changed after it was built; the update would "
                    "end in \"Bad firmware crc!\"";
    return check;
  }
  std::snprintf(text, sizeof text, "version %s, %u blocks, CRC-64 0x%016llX matches",
                device::VersionText(header).c_str(), image.blocks(),
                static_cast<unsigned long long>(computed));
  check.ok = true;
  check.summary = text;
  return check;
}

uint32_t BlockCrc(const Image& image, uint32_t index) { return BlockCrc(image.block(index)); }

uint32_t BlockCrc(const uint8_t* block) { return crc32(0, block, kBlockSize); }

void BuildChunk(const Image& image, uint32_t index, bool last, std::vector<uint8_t>* out) {
  BuildChunk(image.block(index), index, last, out);
}

void BuildChunk(const uint8_t* block, uint32_t index, bool last, std::vector<uint8_t>* out) {
  out->resize(kChunkSize);
  wire::StoreChunkHeader(out->data(), index, last);
  std::memcpy(out->data() + kChunkHeaderSize, block, kBlockSize);
}

std::string SignatureNote(const Image& image) {
  if (image.size() < wire::kSignedPartitionSize)
    return "not a full partition, so without a signature trailer";
  wire::TSignatureTrailer trailer;
  if (!wire::ReadSignatureTrailer(image.data() + wire::kSignatureTrailerOffset, &trailer))
    return "not signed (a device with a firmware key refuses it)";
  return "signed with key id " + wire::SignatureKeyIdText(trailer.keyId) +
         " (the device checks it if it has a key)";
}

}  // namespace fwsend
