#pragma once

#include <string>

#include "wire/firmware_image.h"

// What fwsend learns of the device when it runs on it: the kernel command line, the running
// firmware's header and the fallback partition's size. The Updater's settings (firmware key,
// allow-downgrade file) are device/settings.h.
namespace fwsend {

// The value of `key` (device::kFallbackKey, "fallback=") on the kernel command line, as the
// Updater looks it up (device::ReadCmdlineValue), or empty.
std::string CmdlineValue(const char* key);

// The header of the running firmware when fwsend runs on the device (header= on its kernel
// command line names a readable header with the firmware magic). False when there is none.
bool RunningHeader(wire::FirmwareHeaderData* out);

// What is wrong with the device's fallback partition (fallback= on the kernel command line)
// when it is not of an image's size, else empty (also when it cannot be read).
std::string FallbackSizeProblem();

}  // namespace fwsend
