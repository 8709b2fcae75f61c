#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "image/block_index.h"
#include "piece_hash.h"
#include "plan.h"

// Builds the blocks of a plan (plan.h) from their sources: the index's header block, the
// devices and the new image's own bytes. Every piece read from a device is hashed again and
// compared with the index; one that differs (the device changed since it was hashed, a write
// of the Updater not finished yet, a wrong index), or cannot be read, is fetched from the
// image instead. Holds no
// block of its own: the caller's buffer. Not thread-safe.
namespace fwsend {

// Reads `size` bytes of the new image at `offset` into `out`. False with `error`.
using ImageBytesReader =
    std::function<bool(uint64_t offset, unsigned char* out, size_t size, std::string* error)>;

struct TAssemblyCounts {
  uint64_t bytesFetched = 0;     // the planned image pieces
  uint64_t bytesRefetched = 0;   // device pieces that differed from the index, fetched instead
  uint64_t bytesFromDevice = 0;  // device pieces that matched
};

class BlockAssembler {
 public:
  // `index` null: a plan without one (a file source), whose pieces are all kImage. `current`
  // may be null when the plan takes nothing from it. `planned` reads the plan's kImage pieces,
  // in the order of the plan's ranges; `extra` reads any other piece of the image (a refetch).
  // Nothing is owned; all must outlive the assembler.
  BlockAssembler(const image::TBlockIndex* index, DeviceFile* fallback, DeviceFile* current,
                 ImageBytesReader planned, ImageBytesReader extra);

  // Fills `out` (wire::kBlockSize bytes) with the block of `plan`. False with `error` when a
  // source cannot be read.
  bool Assemble(const TBlockPlan& plan, unsigned char* out, std::string* error);
  const TAssemblyCounts& counts() const { return counts_; }

 private:
  // Reads the device piece of `source` into `out` as piece `piece` of the image: true when it
  // could be read and matches the index's hash of that piece.
  bool FromDevice(const TPieceSource& source, uint32_t piece, unsigned char* out);

  const image::TBlockIndex* index_;
  DeviceFile* fallback_;
  DeviceFile* current_;
  ImageBytesReader planned_, extra_;
  image::PieceHasher hasher_;
  TAssemblyCounts counts_;
};

}  // namespace fwsend
