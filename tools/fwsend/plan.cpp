#include "plan.h"

namespace fwsend {

namespace {

constexpr uint32_t kPieces = wire::kIndexPiecesPerBlock;

uint32_t BlockOf(uint32_t piece) { return piece / kPieces; }

uint64_t OffsetOf(uint32_t piece) { return uint64_t{piece} * wire::kIndexPieceSize; }

// Appends `length` bytes at `first` to `plan`'s ranges, joining the last range when adjacent.
void AddRange(TPlan* plan, uint64_t first, uint64_t length) {
  if (!plan->ranges.empty() && plan->ranges.back().first + plan->ranges.back().length == first) {
    plan->ranges.back().length += length;
  } else {
    plan->ranges.push_back({first, length});
  }
  plan->bytesToFetch += length;
}

// Marks the last block and counts what the blocks take from the devices.
void Finish(TPlan* plan) {
  if (!plan->blocks.empty()) plan->blocks.back().last = true;
  for (const TBlockPlan& b : plan->blocks) {
    for (const TPieceSource& s : b.pieces) {
      if (s.kind == TPieceSource::kFallback || s.kind == TPieceSource::kCurrent) {
        ++plan->piecesFromDevice;
      }
    }
  }
}

// Finds where the new image's piece `hash` can be read just before block `block` is sent,
// when the blocks before it have been sent or skipped and `skipped` says which were skipped.
class SourceFinder {
 public:
  SourceFinder(const image::TBlockIndex& index, const PieceHashes& fallback,
               const PieceHashes* current, const std::vector<bool>& skipped)
      : skipped_(skipped) {
    old_.Add(Device::kFallback, fallback);
    if (current != nullptr) old_.Add(Device::kCurrent, *current);
    old_.Seal();
    written_.Add(Device::kFallback, index.hashes);
    written_.Seal();
  }

  bool Find(const image::PieceHash& hash, uint32_t block, TPieceSource* source) const {
    // Entries come fallback first, then current, each by ascending piece.
    auto old = old_.Find(hash);
    const TPieceEntry* firstCurrent = old.first;
    while (firstCurrent != old.second && firstCurrent->at.device == Device::kFallback) {
      ++firstCurrent;
    }
    // The fallback as it was: a block not sent yet (this one included), or one skipped. From
    // the end, where the not yet sent blocks are.
    for (const TPieceEntry* e = firstCurrent; e != old.first;) {
      --e;
      const uint32_t at = BlockOf(e->at.piece);
      if (at >= block || skipped_[at]) {
        *source = {TPieceSource::kFallback, OffsetOf(e->at.piece)};
        return true;
      }
    }
    // The fallback as this update wrote it: the new image's piece in a block before this one.
    auto written = written_.Find(hash);
    if (written.first != written.second && BlockOf(written.first->at.piece) < block) {
      *source = {TPieceSource::kFallback, OffsetOf(written.first->at.piece)};
      return true;
    }
    if (firstCurrent != old.second) {
      *source = {TPieceSource::kCurrent, OffsetOf(firstCurrent->at.piece)};
      return true;
    }
    return false;
  }

 private:
  const std::vector<bool>& skipped_;
  PieceLookup old_, written_;
};

}  // namespace

bool BlockInPlace(const image::TBlockIndex& index, const PieceHashes& fallback, uint32_t block) {
  for (uint32_t p = 0; p < kPieces; ++p) {
    const uint32_t piece = block * kPieces + p;
    if (piece >= fallback.size() || piece >= index.hashes.size() ||
        fallback[piece] != index.hashes[piece]) {
      return false;
    }
  }
  return true;
}

TPlan PlanFromIndex(const image::TBlockIndex& index, const PieceHashes& fallback,
                    const PieceHashes* current) {
  const uint32_t blocks = static_cast<uint32_t>(index.hashes.size() / kPieces);
  std::vector<bool> skipped(blocks, false);
  for (uint32_t b = 1; b < blocks; ++b) skipped[b] = BlockInPlace(index, fallback, b);
  const SourceFinder finder(index, fallback, current, skipped);
  TPlan plan;
  TBlockPlan zero;
  for (uint32_t p = 0; p < kPieces; ++p) zero.pieces[p] = {TPieceSource::kIndex, OffsetOf(p)};
  plan.blocks.push_back(zero);
  for (uint32_t b = 1; b < blocks; ++b) {
    if (skipped[b]) {
      ++plan.blocksSkipped;
      continue;
    }
    TBlockPlan block;
    block.block = b;
    for (uint32_t p = 0; p < kPieces; ++p) {
      const uint32_t piece = b * kPieces + p;
      TPieceSource& source = block.pieces[p];
      if (piece < fallback.size() && fallback[piece] == index.hashes[piece]) {
        source = {TPieceSource::kFallback, OffsetOf(piece)};
      } else if (!finder.Find(index.hashes[piece], b, &source)) {
        source = {TPieceSource::kImage, OffsetOf(piece)};
        AddRange(&plan, source.offset, wire::kIndexPieceSize);
      }
    }
    plan.blocks.push_back(block);
  }
  Finish(&plan);
  return plan;
}

TPlan PlanFromComparison(const std::vector<bool>& differs) {
  TPlan plan;
  for (uint32_t b = 0; b < differs.size(); ++b) {
    if (b != 0 && !differs[b]) {
      ++plan.blocksSkipped;
      continue;
    }
    TBlockPlan block;
    block.block = b;
    for (uint32_t p = 0; p < kPieces; ++p) {
      block.pieces[p] = {TPieceSource::kImage, OffsetOf(b * kPieces + p)};
    }
    AddRange(&plan, OffsetOf(b * kPieces), wire::kBlockSize);
    plan.blocks.push_back(block);
  }
  Finish(&plan);
  return plan;
}

TPlan PlanEverything() {
  return PlanFromComparison(std::vector<bool>(wire::kFallbackBlockCount, true));
}

}  // namespace fwsend
