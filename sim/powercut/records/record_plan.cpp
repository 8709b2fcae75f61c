/*
 * Derives a record from seed, step and name count alone: PlanStep draws its fields from one
 * SplitMix stream, then checksums the bytes FillRecord expands from the drawn dataSeed.
 */
#include "record_plan.h"

#include <vector>

#include "checksums/crc32.h"
#include "powercut/splitmix.h"

namespace powercut {

std::string RecordName(int index) { return "pc" + std::to_string(index); }

void FillRecord(uint64_t dataSeed, unsigned char* out, size_t size) {
  uint64_t state = dataSeed;
  for (size_t at = 0; at < size; at += 8) {
    uint64_t word = SplitMix(&state);
    // Low byte first, whatever the host's byte order; size 1 takes just the first word's lowest
    // byte.
    for (size_t i = 0; i < 8 && at + i < size; ++i)
      out[at + i] = static_cast<unsigned char>(word >> (8 * i));
  }
}

TPlannedRecord PlanStep(uint64_t seed, uint64_t step, int names) {
  uint64_t state = seed ^ (step * 0xD1B54A32D192ED03ULL);
  TPlannedRecord r;
  // Draw order is part of the plan: reordering these calls changes the records, so guest and host
  // would disagree.
  r.name = RecordName(static_cast<int>(SplitMix(&state) % static_cast<uint64_t>(names)));
  r.version = 1 + static_cast<unsigned>(SplitMix(&state) % 2);
  r.size = kRecordSizes[SplitMix(&state) % (sizeof kRecordSizes / sizeof kRecordSizes[0])];
  r.dataSeed = SplitMix(&state);
  std::vector<unsigned char> bytes(static_cast<size_t>(r.size));
  FillRecord(r.dataSeed, bytes.data(), bytes.size());
  r.crc = crc32(0, bytes.data(), static_cast<unsigned>(bytes.size()));
  return r;
}

}  // namespace powercut
