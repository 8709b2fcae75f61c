#pragma once

// The promise that the Updater keeps about the fallback partition, judged as a boot loader
// would judge it: a fallback marked newer than the current header (plain or wrap-around
// comparison, wire::IsCounterNewer) holds a verified image. Its CRC-64 matches; on a device
// with a firmware key its signature verifies with that key, and its version is not older than
// the current header's unless a downgrade is allowed (or there is no valid current header).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "signing/image_signature.h"
#include "wire/firmware_image.h"

namespace fwtest {

// Returns "" when the promise holds, else what breaks it. `fallbackCounter` is the counter in
// the fallback's block 0; `fallback` gives the whole partition, and is called only when it is
// marked newer. `key` may be null (no firmware key installed).
std::string CheckFallbackPromise(uint32_t fallbackCounter,
                                 const std::function<std::vector<unsigned char>()>& fallback,
                                 const wire::FirmwareHeaderData& current, const signing::Key* key,
                                 bool downgradeAllowed);

}  // namespace fwtest
