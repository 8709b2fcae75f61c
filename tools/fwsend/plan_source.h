#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "image/partition_scan.h"
#include "piece_assembly.h"
#include "plan.h"
#include "source.h"

// The blocks of a delivery plan as a transfer's source: each block is assembled when the
// transfer first asks for it (in the plan's order), and the whole image as it will stand in
// the fallback (the blocks sent and the blocks skipped, read from the fallback) is proven
// before the last block is cleared: its CRC-64 against its header and, with a key, its
// signature. So a wrong index, a device that changed or a wrong piece never reaches the
// last chunk. It holds at most window + 1 blocks. Not thread-safe.
namespace fwsend {

class PlannedSource : public BlockSource {
 public:
  // `plan`, `assembler` and `fallback` must outlive the source; `key` (null: no signature
  // check) too. `window`: the transfer's chunks in flight.
  PlannedSource(const TPlan& plan, BlockAssembler* assembler, DeviceFile* fallback,
                const signing::Key* key, int window);

  uint32_t blocks() const override { return wire::kFallbackBlockCount; }
  // Block `index` once assembled; assembles it when it is the plan's next and there is room.
  const uint8_t* Block(uint32_t index) override;
  // Assembles the last block when it is next and there is room: its proof clears it.
  bool LastBlockCleared() override;
  void Release(uint32_t before, bool keepZero) override;
  const std::string& failure() const override { return failure_; }
  bool failureResumable() const override { return resumable_; }

  // The header of block 0 once assembled.
  const wire::FirmwareHeaderData& header() const { return header_; }
  // One line saying what was proven, once cleared.
  const std::string& summary() const { return summary_; }

 private:
  struct Held {
    uint32_t index;
    std::vector<uint8_t> bytes;
  };
  bool AssembleNext();
  // Feeds the blocks before `block` that are not sent (read from the fallback), then `bytes`.
  bool Scan(uint32_t block, const uint8_t* bytes);
  bool Prove();
  void Fail(const std::string& why, bool resumable);

  const TPlan& plan_;
  BlockAssembler* assembler_;
  DeviceFile* fallback_;
  const signing::Key* key_;
  size_t limit_;
  size_t next_ = 0;       // the plan's next block to assemble
  uint32_t scanned_ = 0;  // blocks fed to the scanner
  image::PartitionScanner scanner_;
  std::deque<Held> held_;
  wire::FirmwareHeaderData header_ = {};
  bool cleared_ = false;
  std::string failure_, summary_;
  bool resumable_ = false;
};

}  // namespace fwsend
