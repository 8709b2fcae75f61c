/*
 * Judges from cheap to costly and stops at the first broken rule: the counter decides whether the
 * partition is read at all, then a single scan supplies the CRC result, the signature result and
 * the header whose version is compared.
 */
#include "firmware/fallback_promise.h"

#include <cstdio>

#include "device/version.h"
#include "image/header_rules.h"
#include "image/partition_scan.h"

namespace fwtest {

std::string CheckFallbackPromise(uint32_t fallbackCounter,
                                 const std::function<std::vector<unsigned char>()>& fallback,
                                 const wire::FirmwareHeaderData& current, const signing::Key* key,
                                 bool downgradeAllowed) {
  if (!wire::IsCounterNewer(fallbackCounter, current.updateCounter)) return "";
  // 54 fixed characters, two counters of at most 10 digits and the terminator need 75 bytes, so
  // nothing is cut off.
  char marked[96];
  snprintf(marked, sizeof marked, "the fallback is marked newer (counter %u, current %u) but ",
           fallbackCounter, current.updateCounter);
  const std::vector<unsigned char> partition = fallback();
  const image::TPartitionScan scan = image::ScanMemory(partition.data(), partition.size(), key);
  if (!scan.crcMatches) return std::string(marked) + "its CRC-64 does not match";
  // Without a key neither the signature nor the version is judged.
  if (key == nullptr) return "";
  if (scan.signature != signing::SignatureCheck::kValid) {
    return std::string(marked) + "its signature does not verify (" +
           signing::SignatureCheckText(scan.signature) + ")";
  }
  if (!downgradeAllowed && wire::IsValidFirmwareHeader(current) &&
      device::CompareVersions(scan.header, current) < 0) {
    return std::string(marked) + "its version is older than the current one";
  }
  return "";
}

}  // namespace fwtest
