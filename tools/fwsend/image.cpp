#include "image.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "checksums/crc32.h"

namespace fwsend {
namespace {

uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void StoreLe(uint8_t* p, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

constexpr uint32_t kHeaderMagic = 0xA694F08Eu;
constexpr uint32_t kMinLength = 0x10000u;
constexpr uint32_t kMaxLength = 0x8000000u;

}  // namespace

bool LoadImage(const std::string& path, Image* image, std::string* error) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  // Read one byte more than a partition holds, so an oversized file is noticed.
  std::vector<uint8_t> bytes(size_t{kPartitionSize} + 1);
  size_t got = std::fread(bytes.data(), 1, bytes.size(), file);
  bool failed = std::ferror(file) != 0;
  int saved = errno;
  std::fclose(file);
  if (failed) {
    *error = "cannot read " + path + ": " + std::strerror(saved);
    return false;
  }
  if (got == 0 || got > kPartitionSize || got % kBlockSize != 0) {
    *error = path + " is " + (got > kPartitionSize ? "larger than" : std::to_string(got) + " bytes, not") +
             " a firmware image: expected " + std::to_string(kPartitionSize) +
             " bytes (a full partition) or a multiple of " + std::to_string(kBlockSize) +
             " bytes up to that size";
    return false;
  }
  bytes.resize(got);
  image->bytes.swap(bytes);
  return true;
}

bool CheckHeaderBlock(const Image& image, std::string* error) {
  const uint8_t* header = image.block(0);
  uint32_t magic = LoadLe32(header + 4);
  if (magic != kHeaderMagic) {
    char text[96];
    std::snprintf(text, sizeof text, "block 0 is not a firmware header (magic 0x%08X, expected 0x%08X)",
                  magic, kHeaderMagic);
    *error = text;
    return false;
  }
  for (int field = 0; field < 2; ++field) {
    uint32_t length = LoadLe32(header + 24 + 4 * field);
    if (length < kMinLength || length > kMaxLength) {
      *error = "block 0 has length" + std::to_string(field + 1) + " = " + std::to_string(length) +
               ", outside the accepted range " + std::to_string(kMinLength) + " to " +
               std::to_string(kMaxLength);
      return false;
    }
  }
  return true;
}

uint32_t BlockCrc(const Image& image, uint32_t index) {
  return crc32(0, image.block(index), kBlockSize);
}

void BuildChunk(const Image& image, uint32_t index, bool last, std::vector<uint8_t>* out) {
  out->resize(kChunkSize);
  uint8_t* p = out->data();
  p[0] = last ? kLastChunkFlag : 0;
  StoreLe(p + 1, index, 3);
  StoreLe(p + 4, kBlockSize, 4);
  std::memcpy(p + kChunkHeaderSize, image.block(index), kBlockSize);
}

}  // namespace fwsend
