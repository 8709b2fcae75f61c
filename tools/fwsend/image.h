#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "wire/chunk.h"
#include "wire/firmware_image.h"

namespace fwsend {

// Image and chunk layout: wire/firmware_image.h and wire/chunk.h.
using wire::kBlockSize;
using wire::kChunkHeaderSize;
using wire::kChunkSize;
using wire::kLastChunkFlag;

// A firmware image, whole blocks only: a read-only view of the bytes and their owner (a
// mapping of the image file, or a vector). Copies share the bytes.
class Image {
 public:
  Image() = default;
  // An image of `bytes` (tests, and images built in memory).
  static Image FromBytes(std::vector<uint8_t> bytes);

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  // Number of blocks (size() / kBlockSize).
  uint32_t blocks() const { return static_cast<uint32_t>(size_ / kBlockSize); }
  // Start of block `index`; index must be < blocks().
  const uint8_t* block(uint32_t index) const { return data_ + size_t{index} * kBlockSize; }

 private:
  friend bool LoadImage(const std::string& path, Image* image, std::string* error);
  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Reads the image at `path` into `image`. Accepts a full partition (14,876,672 bytes) or any
// non-zero multiple of 65,536 bytes up to that size. Returns true on success; otherwise false
// with a message a person can act on in `error`, and `image` unchanged.
bool LoadImage(const std::string& path, Image* image, std::string* error);

// Checks that block 0 carries a firmware header the receiver accepts (magic and both length
// fields). Returns true if so; otherwise false with the reason in `error`.
bool CheckHeaderBlock(const Image& image, std::string* error);
// The same check on the first bytes of block 0 (at least sizeof(wire::FirmwareHeaderData)).
bool CheckHeaderBytes(const uint8_t* block0, std::string* error);

// The outcome of CheckImage.
struct ImageCheck {
  bool ok = false;
  std::string problem;  // when !ok: what is wrong and what the Updater would do with it
  std::string summary;  // when ok: version, blocks and CRC-64, for the person sending it
};

// Checks the whole image as the Updater will: the header of block 0, the size (a full
// partition, since the Updater verifies all of it) and the CRC-64 over the partition against
// the one stored in the header. Reads every byte of the image.
ImageCheck CheckImage(const Image& image);

// One line saying whether the image carries a signature trailer and with which key id, e.g.
// "signed with key id 0123456789abcdef". fwsend cannot know the device's key; the device
// checks the signature, if it has a key, after the last block.
std::string SignatureNote(const Image& image);

// Returns the CRC-32 (initial value 0) of block `index`: the value the receiver replies with.
uint32_t BlockCrc(const Image& image, uint32_t index);
// The same for the kBlockSize bytes at `block`.
uint32_t BlockCrc(const uint8_t* block);

// Writes the chunk payload for block `index` into `out` (resized to kChunkSize): flags
// (kLastChunkFlag when `last`), the block index as 24-bit little endian, the data length
// 65,536 as 32-bit little endian, then the block.
void BuildChunk(const Image& image, uint32_t index, bool last, std::vector<uint8_t>* out);
// The same with the kBlockSize bytes of the block at `block`.
void BuildChunk(const uint8_t* block, uint32_t index, bool last, std::vector<uint8_t>* out);

}  // namespace fwsend
