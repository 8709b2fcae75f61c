#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/block_index.h"
#include "image_check.h"
#include "input.h"
#include "options.h"
#include "output.h"
#include "piece_assembly.h"
#include "piece_hash.h"
#include "plan.h"
#include "plan_source.h"
#include "range_fetch.h"
#include "stream_reader.h"

// The adaptive update of one run of fwsend on the device: reads the fallback partition (and,
// when pieces are still missing, the current firmware's device), plans from the image's block
// index (a URL) or from a block by block comparison (a file), says the plan in one line, and
// then serves the transfer the blocks to send, assembled from the device and from single-range
// downloads, proven whole before the last chunk. When it cannot (no fallback= partition, one
// that cannot be read, no index, a server without ranges) it says why and the run sends every
// block as without it. Main thread only.
namespace fwsend {

class PlannedUpdate : public StreamReader {
 public:
  enum class Outcome {
    kPlanned,  // the transfer sends source() in order()
    kWhole,    // every block, as without a plan (said why, unless --full or --from-block)
    kRefused,  // the index's header block is refused (said, in `report`)
  };

  // Decides for `input` (a file already judged, or a URL not opened yet). `options`,
  // `reference` and `input` must outlive the object.
  Outcome Prepare(const Options& options, const Reference& reference, const Input& input,
                  Report* report);

  BlockSource* source() { return source_.get(); }
  const std::vector<uint32_t>& order() const { return order_; }
  const TPlan& plan() const { return plan_; }
  // What the run took from where, for the report: once the transfer ended.
  void Figures(DeliveryFigures* out) const;

  // StreamReader: moves the downloads on while the transfer runs.
  void Wait(int fd, bool wantWrite, int timeoutMs) override;
  void Pump(double nowMs) override;

 private:
  // The parts of Prepare.
  bool OpenFallback();
  bool LoadIndex(const Options& options, std::string* why);
  bool PlanFromDevices(std::string* why);
  bool PlanFile(const Image& image, std::string* why);
  bool StartDownloads(const Options& options, std::string* why);
  void SayPlan(const Options& options) const;

  bool url_ = false;
  std::string indexName_;
  uint64_t indexBytes_ = 0;
  image::TBlockIndex index_;
  DeviceFile fallback_, current_;
  bool currentUsed_ = false;
  PieceHashes fallbackHashes_, currentHashes_;
  TPlan plan_;
  std::vector<uint32_t> order_;
  std::unique_ptr<RangeFetch> planned_, extra_;
  std::unique_ptr<BlockAssembler> assembler_;
  std::unique_ptr<PlannedSource> source_;
};

}  // namespace fwsend
