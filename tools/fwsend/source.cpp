#include "source.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "checksums/crc64.h"
#include "device/version.h"

namespace fwsend {
namespace {

using wire::kFallbackPartitionSize;

std::string Hex64(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%016llX", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

StreamImage::StreamImage(const StreamOptions& options)
    : options_(options), keepFrom_(std::max<uint32_t>(options.firstBlock, 1)) {
  if (options_.window < 1) options_.window = 1;
}

const uint8_t* StreamImage::Block(uint32_t index) {
  if (!failure_.empty()) return nullptr;
  for (const Held& held : held_) {
    if (held.index == index) return held.bytes.size() == kBlockSize ? held.bytes.data() : nullptr;
  }
  return nullptr;
}

void StreamImage::Release(uint32_t before, bool keepZero) {
  held_.erase(std::remove_if(held_.begin(), held_.end(),
                             [&](const Held& held) {
                               return held.bytes.size() == kBlockSize && held.index < before &&
                                      !(keepZero && held.index == 0);
                             }),
              held_.end());
}

size_t StreamImage::HeldBytes() const {
  size_t bytes = 0;
  for (const Held& held : held_) bytes += held.bytes.size();
  return bytes;
}

size_t StreamImage::room() const {
  if (!failure_.empty()) return 0;
  // Past the end: whatever comes is refused, so take it.
  if (offset_ >= kFallbackPartitionSize) return kBlockSize;
  const uint64_t block = offset_ / kBlockSize;
  if (block >= 1 && block < keepFrom_) return static_cast<size_t>(resumeOffset() - offset_);
  const size_t limit = (static_cast<size_t>(options_.window) + 1) * kBlockSize;
  const size_t held = HeldBytes();
  return held >= limit ? 0 : limit - held;
}

void StreamImage::SkipToResume() {
  if (offset_ != kBlockSize || resumeOffset() <= offset_) return;
  offset_ = resumeOffset();
  skipped_ = true;
}

bool StreamImage::Refuse(const std::string& why) {
  if (failure_.empty()) {
    failure_ = why;
    refused_ = true;
  }
  held_.clear();
  return false;
}

bool StreamImage::RefuseImage(const std::string& why) {
  return Refuse(options_.name.empty() ? why : options_.name + ": " + why);
}

void StreamImage::Fail(const std::string& why, bool resumable) {
  if (failure_.empty()) {
    failure_ = why;
    resumable_ = resumable;
  }
  held_.clear();
}

bool StreamImage::Accept(const uint8_t* data, size_t size) {
  if (!failure_.empty()) return false;
  while (size > 0) {
    if (offset_ >= kFallbackPartitionSize) {
      return RefuseImage("the stream runs past the partition's " +
                         std::to_string(kFallbackPartitionSize) +
                         " bytes: it is not a firmware image of this device");
    }
    const uint32_t index = static_cast<uint32_t>(offset_ / kBlockSize);
    const size_t inBlock = static_cast<size_t>(offset_ % kBlockSize);
    const size_t piece = std::min(size, kBlockSize - inBlock);
    // The partition CRC-64 counts bytes 32..47 of block 0 as 0xFF; the hasher masks its own.
    if (offset_ < wire::kCrcExcludedOffset + wire::kCrcExcludedSize) {
      uint8_t head[wire::kCrcExcludedOffset + wire::kCrcExcludedSize];
      const size_t n = std::min(piece, sizeof head - inBlock);
      std::memcpy(head, data, n);
      for (size_t i = 0; i < n; ++i) {
        const size_t at = inBlock + i;
        if (at >= wire::kCrcExcludedOffset) head[i] = 0xFF;
      }
      crc_ = crc64Update(head, static_cast<unsigned>(n), crc_);
      crc_ = crc64Update(data + n, static_cast<unsigned>(piece - n), crc_);
    } else {
      crc_ = crc64Update(data, static_cast<unsigned>(piece), crc_);
    }
    hasher_.Update(data, piece);
    if (index == 0 || index >= keepFrom_) {
      if (inBlock == 0) {
        held_.push_back({index, {}});
        held_.back().bytes.reserve(kBlockSize);
      }
      Held& back = held_.back();
      back.bytes.insert(back.bytes.end(), data, data + piece);
      offset_ += piece;
      if (back.bytes.size() == kBlockSize) {
        BlockComplete(&back);
        if (!failure_.empty()) return false;
      }
    } else {
      offset_ += piece;  // skipped: only the checksums see it
    }
    data += piece;
    size -= piece;
  }
  return true;
}

void StreamImage::BlockComplete(Held* block) {
  if (block->index != 0) return;
  std::string why;
  if (!CheckHeaderBytes(block->bytes.data(), &why)) {
    RefuseImage(why + ": the Updater would answer it with \"Block is invalid!\"; nothing was sent");
    return;
  }
  std::memcpy(&header_, block->bytes.data(), sizeof header_);
  haveHeader_ = true;
  if (options_.headerCheck) {
    why = options_.headerCheck(header_);
    if (!why.empty()) RefuseImage(why);
  }
}

bool StreamImage::Trailer(wire::TSignatureTrailer* out) const { return hasher_.Trailer(out); }

bool StreamImage::End() {
  if (!failure_.empty()) return false;
  if (offset_ < kFallbackPartitionSize) {
    return RefuseImage("the stream ended after " + std::to_string(offset_) + " bytes, " +
                       std::to_string(kFallbackPartitionSize - offset_) +
                       " short of the partition's " + std::to_string(kFallbackPartitionSize) +
                       " bytes");
  }
  char text[160];
  if (skipped_) {
    std::snprintf(text, sizeof text,
                  "version %s; blocks 1 to %u were not fetched, so the Updater alone "
                  "checks the CRC-64",
                  device::VersionText(header_).c_str(), keepFrom_ - 1);
    summary_ = text;
    cleared_ = true;
    return true;
  }
  const uint64_t computed = crc64Final(crc_);
  if (computed != header_.crc64()) {
    return RefuseImage("its CRC-64 does not match its content (stored " + Hex64(header_.crc64()) +
                       ", computed " + Hex64(computed) + "): the image is damaged or was changed");
  }
  std::snprintf(text, sizeof text, "version %s, %u blocks, CRC-64 %s matches",
                device::VersionText(header_).c_str(), blocks(), Hex64(computed).c_str());
  summary_ = text;
  if (options_.key != nullptr) {
    wire::TSignatureTrailer trailer;
    const signing::SignatureCheck check =
        signing::CheckSignature(&hasher_, *options_.key, &trailer);
    if (check != signing::SignatureCheck::kValid) {
      return RefuseImage(std::string("its signature does not verify with key id ") +
                         signing::KeyIdText(options_.key->id()) + ": " +
                         signing::SignatureCheckText(check));
    }
    summary_ += ", signature verifies with key id " + signing::KeyIdText(options_.key->id());
  }
  cleared_ = true;
  return true;
}

}  // namespace fwsend
