#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image.h"
#include "signing/image_signature.h"

namespace fwsend {

// Where a transfer takes the blocks it sends: an image file mapped whole, or a stream whose
// bytes arrive while the transfer runs. Not thread-safe.
class BlockSource {
 public:
  virtual ~BlockSource() = default;
  // Blocks of the image, known before the first one arrives.
  virtual uint32_t blocks() const = 0;
  // The 65,536 bytes of block `index`, or null when they have not arrived yet (or were already
  // released). The pointer stays valid until Release() passes the block.
  virtual const uint8_t* Block(uint32_t index) = 0;
  // Whether the last block may go out: the whole image has proven sound. A stream says so only
  // after its last byte and its checks.
  virtual bool LastBlockCleared() = 0;
  // The transfer no longer needs the blocks in `[0, before)` except block 0 when `keepZero`.
  virtual void Release(uint32_t before, bool keepZero) = 0;
  // Why the source cannot deliver the image, once it cannot; empty while it can.
  virtual const std::string& failure() const = 0;
  // Whether a later run may carry on after failure(): the input stalled or broke off, as
  // opposed to an image that is refused.
  virtual bool failureResumable() const { return false; }
};

// The blocks of an image held whole (a mapped file).
class ImageSource : public BlockSource {
 public:
  explicit ImageSource(const Image& image) : image_(image) {}
  uint32_t blocks() const override { return image_.blocks(); }
  const uint8_t* Block(uint32_t index) override {
    return index < image_.blocks() ? image_.block(index) : nullptr;
  }
  bool LastBlockCleared() override { return true; }
  void Release(uint32_t, bool) override {}
  const std::string& failure() const override { return failure_; }

 private:
  const Image& image_;
  std::string failure_;
};

// What a stream must deliver and how it is checked.
struct StreamOptions {
  uint32_t firstBlock = 0;            // blocks 1 .. firstBlock-1 are not kept (and may be skipped)
  int window = 2;                     // blocks kept: window + 1
  const signing::Key* key = nullptr;  // checks the signature too when not null
  // Names the stream ("standard input", a URL) at the start of each refusal of its own; may
  // be empty.
  std::string name;
  // Checks block 0's header beyond what the Updater checks (e.g. the version against the
  // running one): returns the reason to refuse it, or an empty string. May be empty.
  std::function<std::string(const wire::FirmwareHeaderData&)> headerCheck;
};

// An image that arrives as a stream of bytes (standard input, an HTTP body), assembled into
// blocks as they come and checked on the way, as the Updater will check it: block 0's header
// when it is complete, the exact partition size, the partition CRC-64 and, with a key, the
// signature. It keeps at most window + 1 blocks (block 0 among them until it is released); a
// reader offers bytes only while room() allows. The last block is cleared only once all bytes
// arrived, no more came, and every check passed. Not thread-safe.
class StreamImage : public BlockSource {
 public:
  explicit StreamImage(const StreamOptions& options);

  uint32_t blocks() const override { return wire::kFallbackBlockCount; }
  const uint8_t* Block(uint32_t index) override;
  bool LastBlockCleared() override { return cleared_; }
  void Release(uint32_t before, bool keepZero) override;
  const std::string& failure() const override { return failure_; }

  // The offset of the next byte the stream must deliver.
  uint64_t offset() const { return offset_; }
  // Where the bytes that are kept start again after block 0 when blocks are skipped: a reader
  // that can seek (a Range request) may go there once offset() reaches kBlockSize, instead
  // of delivering the bytes between; the checks over the whole image are then left to the
  // Updater.
  uint64_t resumeOffset() const { return uint64_t{keepFrom_} * kBlockSize; }
  // Skips to resumeOffset() (the reader now delivers from there). Only when offset() is
  // kBlockSize and resumeOffset() is beyond it.
  void SkipToResume();
  // Bytes that Accept takes now without exceeding the blocks it may keep.
  size_t room() const;
  // Takes the next `size` bytes (at most room()). Returns false once the stream is refused
  // (too long, a bad header, ...): failure() says why.
  bool Accept(const uint8_t* data, size_t size);
  // The stream ended (no more bytes will come): runs the checks over the whole image. Returns
  // false with failure() set when the stream was short or a check fails.
  bool End();
  // Marks the stream as failed for a reason found by its reader (a dropped download, ...);
  // `resumable` when the input itself failed (it stalled or broke off), not the image.
  void Fail(const std::string& why, bool resumable = false);
  bool failureResumable() const override { return resumable_; }
  // Whether failure() is a check of the image that refused it (a bad header, the wrong size,
  // a CRC-64 mismatch, a signature, the header check), not a failure of its reader (Fail).
  bool refused() const { return refused_; }
  // Whether the whole image passed through (false after SkipToResume): then the CRC-64 and,
  // with a key, the signature were checked here.
  bool checkedWhole() const { return !skipped_; }
  // Block 0's header, once block 0 is complete.
  bool HasHeader() const { return haveHeader_; }
  const wire::FirmwareHeaderData& header() const { return header_; }
  // The signature trailer as it passed (once the last block is complete); true if signed.
  bool Trailer(wire::TSignatureTrailer* out) const;
  // One line saying what was checked, once cleared.
  const std::string& summary() const { return summary_; }

 private:
  struct Held {
    uint32_t index;
    std::vector<uint8_t> bytes;  // kBlockSize once complete
  };
  size_t HeldBytes() const;
  bool Refuse(const std::string& why);
  // Refuses the image for what the checks found, naming the stream.
  bool RefuseImage(const std::string& why);
  void BlockComplete(Held* block);

  StreamOptions options_;
  uint32_t keepFrom_;  // first block kept after block 0
  uint64_t offset_ = 0;
  std::deque<Held> held_;  // oldest first; the back one may be incomplete
  uint64_t crc_ = 0;
  signing::PartitionHasher hasher_;
  bool skipped_ = false;
  bool haveHeader_ = false;
  wire::FirmwareHeaderData header_ = {};
  bool cleared_ = false;
  std::string failure_;
  bool resumable_ = false;
  bool refused_ = false;
  std::string summary_;
};

}  // namespace fwsend
