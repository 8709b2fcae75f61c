#include "piece_assembly.h"

#include <cstring>
#include <utility>

namespace fwsend {

BlockAssembler::BlockAssembler(const image::TBlockIndex* index, DeviceFile* fallback,
                               DeviceFile* current, ImageBytesReader planned,
                               ImageBytesReader extra)
    : index_(index),
      fallback_(fallback),
      current_(current),
      planned_(std::move(planned)),
      extra_(std::move(extra)) {}

bool BlockAssembler::FromDevice(const TPieceSource& source, uint32_t piece, unsigned char* out) {
  DeviceFile* device = source.kind == TPieceSource::kFallback ? fallback_ : current_;
  if (index_ == nullptr || device == nullptr || piece >= index_->hashes.size()) return false;
  std::string ignored;  // a piece that cannot be read is fetched like one that differs
  if (!device->ReadAt(source.offset, out, wire::kIndexPieceSize, &ignored)) return false;
  image::PieceHash hash;
  return hasher_.Hash(out, uint64_t{piece} * wire::kIndexPieceSize, &hash) &&
         hash == index_->hashes[piece];
}

bool BlockAssembler::Assemble(const TBlockPlan& plan, unsigned char* out, std::string* error) {
  for (uint32_t p = 0; p < wire::kIndexPiecesPerBlock; ++p) {
    const TPieceSource& source = plan.pieces[p];
    const uint32_t piece = plan.block * wire::kIndexPiecesPerBlock + p;
    const uint64_t at = uint64_t{piece} * wire::kIndexPieceSize;
    unsigned char* dest = out + p * wire::kIndexPieceSize;
    switch (source.kind) {
      case TPieceSource::kIndex:
        if (index_ == nullptr ||
            source.offset + wire::kIndexPieceSize > index_->headerBlock.size()) {
          *error = "a plan takes a piece from an index it does not have";
          return false;
        }
        memcpy(dest, index_->headerBlock.data() + source.offset, wire::kIndexPieceSize);
        break;
      case TPieceSource::kImage:
        if (!planned_(source.offset, dest, wire::kIndexPieceSize, error)) return false;
        counts_.bytesFetched += wire::kIndexPieceSize;
        break;
      case TPieceSource::kFallback:
      case TPieceSource::kCurrent:
        if (FromDevice(source, piece, dest)) {
          counts_.bytesFromDevice += wire::kIndexPieceSize;
        } else if (extra_(at, dest, wire::kIndexPieceSize, error)) {
          counts_.bytesRefetched += wire::kIndexPieceSize;
        } else {
          return false;
        }
        break;
    }
  }
  return true;
}

}  // namespace fwsend
