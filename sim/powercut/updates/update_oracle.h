#pragma once

// The update campaign's verdict on a fallback partition after a power cut: given the image
// that was being sent, the current header (its update counter and version), the device's
// firmware key (if it has one) and what the device had reported before the cut.
//   - At any moment: a fallback that the boot loader takes as the newer image (its counter is
//     newer than the current header's, wire::IsCounterNewer) verifies: its partition CRC-64
//     matches and, on a device with a key (which allows no downgrade), its signature verifies
//     with that key and its version is not older than the current header's.
//   - After "Success": the image was one the device accepts (it verifies as above), and the
//     partition equals it, except for block 0's counter word, which carries the stamped
//     counter (the current + 1), and it verifies.
//   - After the Updater refused the image: the fallback is not marked newer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "wire/firmware_image.h"

namespace signing {
class Key;
}

namespace powercut {

// How a partition (or an image of the partition's size) verifies.
struct TPartitionCheck {
  bool crcMatches = false;         // its partition CRC-64 matches the one stored in block 0
  bool signatureChecked = false;   // a key was given: the device checks signatures and versions
  bool signatureVerifies = false;  // when signatureChecked: a valid signature by that key
  std::string signatureProblem;    // when checked and not verified: why not
  wire::FirmwareHeaderData header = {};  // block 0's first 48 bytes as stored

  // What the boot loader and the Updater require of an image: CRC-64 and, with a key, the
  // signature.
  bool verifies() const { return crcMatches && (!signatureChecked || signatureVerifies); }
};

// Why a device whose current header is `current` must not take the partition that `check`
// describes as its newer image: its CRC-64, or with a key its signature or a version older
// than the current one. Empty when it may.
std::string Refusal(const TPartitionCheck& check, const wire::FirmwareHeaderData& current);

// Checks the `size` bytes at `data` (block 0 first); the signature only when `key` is not null.
TPartitionCheck CheckPartition(const unsigned char* data, size_t size, const signing::Key* key);

struct TFallbackState {
  uint32_t counter = 0;            // block 0's updateCounter word
  TPartitionCheck check;           // how the partition verifies
  bool equalsImage = false;        // every byte of the image is there, the counter word aside
  size_t firstDifferentBlock = 0;  // when not equalsImage
};

// What the partition holds, compared with `image` (whose bytes lie at its start); the
// signature is checked when `key` is not null.
TFallbackState InspectFallback(const unsigned char* partition, size_t partitionSize,
                               const unsigned char* image, size_t imageSize,
                               const signing::Key* key);

// What the device had reported about the update before the cut.
enum class TOutcome {
  kNone,     // no status yet
  kSuccess,  // "Success"
  kRefused,  // "Error: ..." after the last block: the Updater refused the image
};

// The violations of the rules above, one line each; empty when the partition is sound.
// `image` is how the image that was sent verifies (with the same key as the fallback);
// `current` is block 0 of the current header.
std::vector<std::string> JudgeFallback(const TFallbackState& state, const TPartitionCheck& image,
                                       const wire::FirmwareHeaderData& current, TOutcome outcome);

}  // namespace powercut
