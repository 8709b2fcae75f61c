#include "update_oracle.h"

#include <cstring>

#include "wire/firmware_image.h"

namespace powercut {

TFallbackState InspectFallback(const unsigned char* partition, size_t partitionSize,
                               const unsigned char* image, size_t imageSize) {
  TFallbackState state;
  if (partitionSize < sizeof(wire::FirmwareHeaderData)) return state;
  wire::FirmwareHeaderData header;
  memcpy(&header, partition, sizeof header);
  state.counter = header.updateCounter;
  state.verifies = wire::PartitionCrc64(partition, partitionSize) == header.crc64();

  state.equalsImage = imageSize <= partitionSize;
  for (size_t at = 0; state.equalsImage && at < imageSize; at += wire::kBlockSize) {
    const size_t length = imageSize - at < wire::kBlockSize ? imageSize - at : wire::kBlockSize;
    bool same;
    if (at == 0) {
      const size_t word = wire::kUpdateCounterOffset;
      same = memcmp(partition, image, word < length ? word : length) == 0 &&
             (length <= word + 4 ||
              memcmp(partition + word + 4, image + word + 4, length - word - 4) == 0);
    } else {
      same = memcmp(partition + at, image + at, length) == 0;
    }
    if (!same) {
      state.equalsImage = false;
      state.firstDifferentBlock = at / wire::kBlockSize;
    }
  }
  return state;
}

std::vector<std::string> JudgeFallback(const TFallbackState& state, uint32_t stampedCounter,
                                       bool successSeen) {
  std::vector<std::string> findings;
  const std::string counter = std::to_string(state.counter);
  if (successSeen) {
    if (!state.equalsImage) {
      findings.push_back("\"Success\" was reported, but block " +
                         std::to_string(state.firstDifferentBlock) +
                         " of the fallback differs from the image");
    }
    if (state.counter != stampedCounter) {
      findings.push_back("\"Success\" was reported, but the fallback carries counter " + counter +
                         ", not the stamped " + std::to_string(stampedCounter));
    }
    if (!state.verifies)
      findings.push_back("\"Success\" was reported, but the fallback does not verify");
  }
  if (state.counter == stampedCounter && !state.verifies) {
    findings.push_back("the fallback carries the next update counter (" + counter +
                       ") but does not verify");
  }
  return findings;
}

}  // namespace powercut
