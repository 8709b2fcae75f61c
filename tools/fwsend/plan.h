#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "image/block_index.h"
#include "piece_hash.h"

// The delivery plan of an adaptive update: which blocks of the new image are sent, in which
// order, and where each of their 4 KiB pieces comes from. Pure: no I/O; any thread.
//
// A block that the fallback already holds at its place is skipped (no chunk): the Updater
// checks the whole partition at the end whatever was sent. Block 0 is always sent, first, and
// the last block sent carries the last-chunk flag. The fallback changes while the update runs:
// once a block is sent, its place holds the new image's block, so the plan takes a fallback
// piece from a block already sent only as the new image's piece. Every piece taken from a
// device must still be hashed again when it is read and downloaded instead when it differs
// from the index (the device may differ from what was hashed, or the index may be wrong).
namespace fwsend {

// Where one piece of a block that is sent comes from.
struct TPieceSource {
  enum Kind : uint8_t {
    kImage,     // the new image itself: downloaded (a URL) or read (a file), at `offset`
    kIndex,     // the index's header block (block 0), at `offset`
    kFallback,  // the fallback partition, at byte `offset`
    kCurrent,   // the current firmware's device, at byte `offset`
  };
  Kind kind = kImage;
  uint64_t offset = 0;
};

// One block to send.
struct TBlockPlan {
  uint32_t block = 0;
  bool last = false;  // the last chunk: it goes out last, with wire::kLastChunkFlag
  std::array<TPieceSource, wire::kIndexPiecesPerBlock> pieces;
};

// A byte range of the new image to fetch: [first, first + length).
struct TByteRange {
  uint64_t first = 0;
  uint64_t length = 0;
};

struct TPlan {
  std::vector<TBlockPlan> blocks;  // in the order they are sent: block 0, then ascending
  // The kImage pieces of `blocks`, in the order they are needed, adjacent ones (across blocks
  // too) in one range.
  std::vector<TByteRange> ranges;
  uint32_t blocksSkipped = 0;
  uint32_t piecesFromDevice = 0;  // kFallback and kCurrent pieces
  uint64_t bytesToFetch = 0;      // the bytes of `ranges`

  uint32_t blocksSent() const { return static_cast<uint32_t>(blocks.size()); }
};

// Plans from `index` (a decoded index), the hashes of the fallback's pieces (`fallback`; fewer
// than the index's when the fallback is shorter) and, when not null, those of the current
// firmware's device. Block 0 comes from the index.
TPlan PlanFromIndex(const image::TBlockIndex& index, const PieceHashes& fallback,
                    const PieceHashes* current);

// Plans a source without an index (a file) from which of its blocks differ from the
// fallback's (`differs`, one flag per block; block 0 is sent whatever it says): those are
// read from the source whole.
TPlan PlanFromComparison(const std::vector<bool>& differs);

// Plans sending every block of the source in order, as an update without a plan does.
TPlan PlanEverything();

// Whether block `block` of the fallback holds the index's block at its place.
bool BlockInPlace(const image::TBlockIndex& index, const PieceHashes& fallback, uint32_t block);

}  // namespace fwsend
