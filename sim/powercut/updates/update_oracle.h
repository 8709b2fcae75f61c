#pragma once

// The update campaign's verdict on a fallback partition after a power cut: given the image
// that was being sent, the counter that the stamp writes (the current header's + 1) and
// whether the device had reported "Success" before the cut.
//   - After "Success": the partition equals the image, except for block 0's counter word,
//     which carries the stamped counter, and it verifies.
//   - At any moment: a partition that carries the stamped counter verifies (a partition that
//     does not verify is never marked as the newer image).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace powercut {

struct TFallbackState {
  uint32_t counter = 0;            // block 0's updateCounter word
  bool verifies = false;           // its partition CRC-64 matches the one stored in block 0
  bool equalsImage = false;        // every byte of the image is there, the counter word aside
  size_t firstDifferentBlock = 0;  // when not equalsImage
};

// What the partition holds, compared with `image` (whose bytes lie at its start).
TFallbackState InspectFallback(const unsigned char* partition, size_t partitionSize,
                               const unsigned char* image, size_t imageSize);

// The violations of the rules above, one line each; empty when the partition is sound.
std::vector<std::string> JudgeFallback(const TFallbackState& state, uint32_t stampedCounter,
                                       bool successSeen);

}  // namespace powercut
