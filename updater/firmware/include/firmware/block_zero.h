#pragma once

#include <cstdint>

#include "device/settings.h"
#include "firmware/firmware_header.h"

namespace signing {
class Key;
}

// The rules of an update's block 0, in one place: the subscriber asks them of an incoming
// block 0, the partition writer of the block 0 that its check read before the stamp.
//   - The header: magic and lengths as wire::IsValidFirmwareHeader says.
//   - The version, on a device with a firmware key: an image older than the firmware that runs
//     now is refused, unless the operator allows it on purpose (a file at
//     device::AllowDowngradePath(), looked at for every update, so it can be created for one
//     update and removed after it).
//   - The counter: block 0 is written with wire::UnverifiedCounter of the current counter,
//     whatever the image brought, and stamped with wire::StampedCounter only after the check,
//     and only when that is newer than the current counter.

// The operator's downgrade file and its variable are the device's (device/settings.h).
using device::AllowDowngradePath;
using device::kAllowDowngradeEnv;
using device::kAllowDowngradePath;

// True when an image whose block 0 carries `image` may be written: its version is not older
// than the current firmware's (FirmwareHeader, the header= device), or the downgrade is
// allowed, or there is no valid current header to compare with (then "[I] ..." says so). False
// for an older image, after logging an "[I] " line with both versions and how to allow it.
// Reads the current header on each call; any thread.
bool IsImageVersionAcceptable(const FirmwareHeaderData& image);

// The same rule against a current header that the caller has read: null, or a header that is
// not valid, means there is none to compare with.
bool IsImageVersionAcceptable(const FirmwareHeaderData& image, const FirmwareHeaderData* current);

// How an incoming block 0 is judged before anything is written.
enum class IncomingBlockZero {
  kAccepted,
  kInvalid,       // the header fails wire::IsValidFirmwareHeader
  kOlderVersion,  // with a key: older than the current firmware, not allowed (reason logged)
};

// Judges the header record at the start of an incoming block 0 (`data`, at least 48 bytes,
// the caller's): the header first, then, when `key` is not null, the version rule against the
// current header read now. Any thread.
IncomingBlockZero JudgeIncomingBlockZero(const unsigned char* data, const signing::Key* key);

// The counter that block 0 of the fallback carries until its check has passed: never newer
// than `current`, so the boot loader never prefers a partition that is not verified.
inline uint32_t UnverifiedBlockZeroCounter(uint32_t current) {
  return wire::UnverifiedCounter(current);
}

// How the block 0 that the final check read is judged before it is stamped.
enum class StampVerdict {
  kStamp,         // stamp it with wire::StampedCounter(current.updateCounter)
  kOlderVersion,  // with a key: older than `current`, not allowed (reason logged)
  kNotNewer,      // the stamp would not be newer than the current counter (logged)
};

// Judges `checked` (block 0 as the partition check read it) against `current` (read just
// before): with a key, the version rule; then the stamp must be newer than the current
// counter. Any thread.
StampVerdict JudgeStamp(const FirmwareHeaderData& checked, const FirmwareHeaderData& current,
                        const signing::Key* key);
