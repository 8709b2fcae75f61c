#pragma once

// The record campaign's plan: which record step N of a campaign stores. The guest program
// (keepsake-powercut) and the host oracle (keepsake-oracle) compute the same plan from the
// campaign's seed, so the oracle knows every record's bytes without seeing them.

#include <cstddef>
#include <cstdint>
#include <string>

namespace powercut {

// The record sizes the campaign cycles through: empty, one byte, just under a page, a 64 KiB
// block and the largest record.
constexpr int kRecordSizes[] = {0, 1, 4080, 65536, 4194288};
constexpr int kLargestRecord = 4194288;

struct TPlannedRecord {
  std::string name;   // "pc0", "pc1", ...
  unsigned version;   // 1 or 2: each step keeps or changes the name's version at random
  int size;           // one of kRecordSizes
  uint64_t dataSeed;  // the bytes are FillRecord(dataSeed)
  uint32_t crc;       // crc32(0, bytes, size)
};

// Step `step` of the campaign with `seed` over `names` names (1 or more).
TPlannedRecord PlanStep(uint64_t seed, uint64_t step, int names);

// Writes the `size` bytes of the record with `dataSeed` to `out`.
void FillRecord(uint64_t dataSeed, unsigned char* out, size_t size);

// The name of record name number `index`.
std::string RecordName(int index);

}  // namespace powercut
