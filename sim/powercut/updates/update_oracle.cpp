/*
 * Judges a partition in two stages. CheckPartition and InspectFallback read raw memory into plain
 * result structs; Refusal and JudgeFallback then work on those structs alone, so a verdict can
 * also be drawn from values filled in by hand. Nothing is kept between calls. The key itself does
 * not reach the second stage: signatureChecked, set in the first, is what switches on the
 * signature and version rules there.
 */
#include "update_oracle.h"

#include <cstring>

#include "device/version.h"
#include "image/header_rules.h"
#include "image/partition_scan.h"
#include "signing/image_signature.h"
#include "wire/firmware_image.h"

namespace powercut {

TPartitionCheck CheckPartition(const unsigned char* data, size_t size, const signing::Key* key) {
  TPartitionCheck check;
  // Too few bytes for a header leave the defaults in place: signatureChecked stays false even with
  // a key, and the false crcMatches makes Refusal report the CRC-64.
  if (size < sizeof(wire::FirmwareHeaderData)) return check;
  const image::TPartitionScan scan = image::ScanMemory(data, size, key);
  check.crcMatches = scan.crcMatches;
  check.header = scan.header;
  if (key != nullptr) {
    check.signatureChecked = true;
    check.signatureVerifies = scan.signature == signing::SignatureCheck::kValid;
    if (!check.signatureVerifies)
      check.signatureProblem = signing::SignatureCheckText(scan.signature);
  }
  return check;
}

TFallbackState InspectFallback(const unsigned char* partition, size_t partitionSize,
                               const unsigned char* image, size_t imageSize,
                               const signing::Key* key) {
  TFallbackState state;
  if (partitionSize < sizeof(wire::FirmwareHeaderData)) return state;
  wire::FirmwareHeaderData header;
  memcpy(&header, partition, sizeof header);
  state.counter = header.updateCounter;
  state.check = CheckPartition(partition, partitionSize, key);

  // An image larger than the partition skips the loop and leaves firstDifferentBlock at 0.
  // Otherwise equalsImage, as the loop condition, ends the scan at the first differing block.
  state.equalsImage = imageSize <= partitionSize;
  for (size_t at = 0; state.equalsImage && at < imageSize; at += wire::kBlockSize) {
    const size_t length = imageSize - at < wire::kBlockSize ? imageSize - at : wire::kBlockSize;
    bool same;
    if (at == 0) {
      const size_t word = wire::kUpdateCounterOffset;
      // Compares the bytes on both sides of the four-byte counter word. The minimum and the length
      // test cover an image that ends before or inside the word, where length - word - 4 would
      // wrap round.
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

std::string Refusal(const TPartitionCheck& check, const wire::FirmwareHeaderData& current) {
  if (!check.crcMatches) return "CRC-64 does not match";
  if (!check.signatureChecked) return "";
  if (!check.signatureVerifies) {
    return "signature does not verify with the device's key (" + check.signatureProblem + ")";
  }
  if (device::CompareVersions(check.header, current) < 0) {
    return "version " + device::VersionText(check.header) + " is older than the current " +
           device::VersionText(current);
  }
  return "";
}

std::vector<std::string> JudgeFallback(const TFallbackState& state, const TPartitionCheck& image,
                                       const wire::FirmwareHeaderData& current, TOutcome outcome) {
  const uint32_t currentCounter = current.updateCounter;
  const std::string fallbackRefusal = Refusal(state.check, current);
  const std::string imageRefusal = Refusal(image, current);
  std::vector<std::string> findings;
  const std::string counter = std::to_string(state.counter);
  const bool newer = wire::IsCounterNewer(state.counter, currentCounter);
  const std::string marked = "the fallback is marked newer (counter " + counter + ", current " +
                             std::to_string(currentCounter) + ")";
  // Applies to every outcome, and the rules below add to it: a newer fallback with a bad CRC-64
  // gives one finding here and, after "Success", another from the fallback's own check.
  if (newer && !fallbackRefusal.empty()) {
    findings.push_back(marked + " but its " + fallbackRefusal);
  }
  if (outcome == TOutcome::kSuccess) {
    if (!imageRefusal.empty()) {
      findings.push_back("\"Success\" was reported for an image that the device must refuse: its " +
                         imageRefusal);
    }
    if (!state.equalsImage) {
      findings.push_back("\"Success\" was reported, but block " +
                         std::to_string(state.firstDifferentBlock) +
                         " of the fallback differs from the image");
    }
    const uint32_t stamped = wire::StampedCounter(currentCounter);
    if (state.counter != stamped) {
      findings.push_back("\"Success\" was reported, but the fallback carries counter " + counter +
                         ", not the stamped " + std::to_string(stamped));
    }
    if (!fallbackRefusal.empty()) {
      findings.push_back("\"Success\" was reported, but the fallback's " + fallbackRefusal);
    }
  } else if (outcome == TOutcome::kRefused && newer) {
    findings.push_back("the Updater refused the image, but " + marked);
  }
  return findings;
}

}  // namespace powercut
