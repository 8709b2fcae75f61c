#include "firmware/block_zero.h"

#include <cstring>

#include "device/version.h"
#include "frame/log.h"

bool IsImageVersionAcceptable(const FirmwareHeaderData& image) {
  FirmwareHeaderData current;
  return IsImageVersionAcceptable(image, FirmwareHeader(&current) ? &current : nullptr);
}

// The version texts are the caller's own strings: the shared buffer of versionText may be in
// use by the worker thread.
bool IsImageVersionAcceptable(const FirmwareHeaderData& image, const FirmwareHeaderData* current) {
  if (current == nullptr || !wire::IsValidFirmwareHeader(*current)) {
    Log(LogLevel::kInfo,
        "No valid current firmware header: the image's version %s is not "
        "compared",
        device::VersionText(image).c_str());
    return true;
  }
  if (device::CompareVersions(image, *current) >= 0) return true;
  const char* allow = AllowDowngradePath();
  if (device::IsDowngradeAllowed()) {
    Log(LogLevel::kInfo, "Image version %s is older than the current %s: allowed by '%s'",
        device::VersionText(image).c_str(), device::VersionText(*current).c_str(), allow);
    return true;
  }
  Log(LogLevel::kInfo,
      "Image version %s is older than the current %s: refused (to install it on "
      "purpose, create '%s' for that update)",
      device::VersionText(image).c_str(), device::VersionText(*current).c_str(), allow);
  return false;
}

IncomingBlockZero JudgeIncomingBlockZero(const unsigned char* data, const signing::Key* key) {
  FirmwareHeaderData header;
  memcpy(&header, data, sizeof header);
  if (!wire::IsValidFirmwareHeader(header)) return IncomingBlockZero::kInvalid;
  // A device with a firmware key never goes back to an older version unless told.
  if (key != nullptr && !IsImageVersionAcceptable(header)) return IncomingBlockZero::kOlderVersion;
  return IncomingBlockZero::kAccepted;
}

StampVerdict JudgeStamp(const FirmwareHeaderData& checked, const FirmwareHeaderData& current,
                        const signing::Key* key) {
  // With a firmware key, the image that is about to be marked newer is not older than the
  // firmware that runs now, whatever its first chunk said (or whether one came at all).
  if (key != nullptr && !IsImageVersionAcceptable(checked, &current)) {
    return StampVerdict::kOlderVersion;
  }
  const uint32_t stamp = wire::StampedCounter(current.updateCounter);
  if (!wire::IsCounterNewer(stamp, current.updateCounter)) {
    Log(LogLevel::kError, "Updater: the stamp %u would not be newer than the current counter %u",
        stamp, current.updateCounter);
    return StampVerdict::kNotNewer;
  }
  return StampVerdict::kStamp;
}
