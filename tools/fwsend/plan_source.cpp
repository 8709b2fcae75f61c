/*
 * Turns a delivery plan into blocks on demand. Block() and LastBlockCleared() both go through
 * AssembleNext(), which builds the plan's next block, feeds it to the scanner and holds it until
 * Release() drops it. The scanner has to see the partition once, front to back, so kept blocks are
 * read from the fallback just before the next sent one is fed. The plan's last block also triggers
 * the proof, and the first failure stops all further assembly.
 */
#include "plan_source.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace fwsend {

namespace {

std::string Hex64(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%016llX", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

// A window of 2 gives a limit of 3 held blocks; a zero or negative window counts as 1, so the
// limit is at least 2.
PlannedSource::PlannedSource(const TPlan& plan, BlockAssembler* assembler, DeviceFile* fallback,
                             const signing::Key* key, int window)
    : plan_(plan),
      assembler_(assembler),
      fallback_(fallback),
      key_(key),
      limit_(static_cast<size_t>(std::max(window, 1)) + 1),
      scanner_(key) {}

// The first reason is the one kept. Dropping the held blocks invalidates the pointers Block() gave
// out.
void PlannedSource::Fail(const std::string& why, bool resumable) {
  if (failure_.empty()) {
    failure_ = why;
    resumable_ = resumable;
  }
  held_.clear();
}

const uint8_t* PlannedSource::Block(uint32_t index) {
  if (!failure_.empty()) return nullptr;
  for (const Held& held : held_) {
    if (held.index == index) return held.bytes.data();
  }
  // Null without a failure means that the block is neither held nor next, or that Release() must
  // make room first.
  if (next_ < plan_.blocks.size() && plan_.blocks[next_].block == index && held_.size() < limit_ &&
      AssembleNext()) {
    return held_.back().bytes.data();
  }
  return nullptr;
}

bool PlannedSource::LastBlockCleared() {
  if (!cleared_ && failure_.empty() && next_ + 1 == plan_.blocks.size() && held_.size() < limit_) {
    AssembleNext();
  }
  return cleared_;
}

void PlannedSource::Release(uint32_t before, bool keepZero) {
  held_.erase(std::remove_if(held_.begin(), held_.end(),
                             [&](const Held& held) {
                               return held.index < before && !(keepZero && held.index == 0);
                             }),
              held_.end());
}

bool PlannedSource::AssembleNext() {
  const TBlockPlan& block = plan_.blocks[next_];
  Held held = {block.block, std::vector<uint8_t>(wire::kBlockSize)};
  std::string error;
  if (!assembler_->Assemble(block, held.bytes.data(), &error)) {
    Fail(error, true);
    return false;
  }
  // Copied out because Prove() needs the header at the end, when block 0 may have been released.
  if (block.block == 0) memcpy(&header_, held.bytes.data(), sizeof header_);
  if (!Scan(block.block, held.bytes.data())) return false;
  ++next_;
  held_.push_back(std::move(held));
  if (next_ == plan_.blocks.size()) {
    // The blocks after the last one sent stand in the fallback as they are.
    if (!Scan(wire::kFallbackBlockCount, nullptr) || !Prove()) return false;
  }
  return true;
}

// With blocks 0, 5, 9 and 226 planned, the call for 5 reads blocks 1 to 4 from the fallback, then
// feeds 5 and leaves scanned_ at 6.
bool PlannedSource::Scan(uint32_t block, const uint8_t* bytes) {
  std::vector<uint8_t> kept;
  for (; scanned_ < block; ++scanned_) {
    if (kept.empty()) kept.resize(wire::kBlockSize);
    std::string error;
    if (!fallback_->ReadAt(uint64_t{scanned_} * wire::kBlockSize, kept.data(), kept.size(),
                           &error)) {
      Fail(error + " (a block the update keeps)", false);
      return false;
    }
    scanner_.Update(kept.data(), kept.size());
  }
  if (bytes != nullptr) {
    scanner_.Update(bytes, wire::kBlockSize);
    ++scanned_;
  }
  return true;
}

bool PlannedSource::Prove() {
  const image::TPartitionScan scan = scanner_.Finish();
  if (scan.computedCrc64 != header_.crc64()) {
    Fail("the image assembled from the index, the device and the server has the CRC-64 " +
             Hex64(scan.computedCrc64) + ", its header says " + Hex64(header_.crc64()) +
             ": the index does not describe the image, or the device changed; the last chunk "
             "was not sent (--full sends the whole image)",
         false);
    return false;
  }
  summary_ = "227 blocks (" + std::to_string(plan_.blocksSent()) + " sent, " +
             std::to_string(plan_.blocksSkipped) + " kept), CRC-64 " + Hex64(scan.computedCrc64);
  if (key_ != nullptr) {
    if (scan.signature != signing::SignatureCheck::kValid) {
      Fail(std::string("the assembled image's signature does not verify: ") +
               signing::SignatureCheckText(scan.signature) + "; the last chunk was not sent",
           false);
      return false;
    }
    summary_ += ", signature verified";
  }
  // Reached only when the CRC-64 and, with a key, the signature have passed.
  cleared_ = true;
  return true;
}

}  // namespace fwsend
