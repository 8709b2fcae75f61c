#pragma once

#include <string>

#include "wire/firmware_image.h"

// What fwsend learns of the device when it runs on it: the kernel command line, the running
// firmware's header, the Updater's allow-downgrade file and firmware key, and the fallback
// partition's size.
namespace fwsend {

// The value of `key` ("header=") on the kernel command line, or empty.
std::string CmdlineValue(const std::string& key);

// The header of the running firmware when fwsend runs on the device (header= on its kernel
// command line names a readable header with the firmware magic). False when there is none.
bool RunningHeader(wire::FirmwareHeaderData* out);

// The file whose presence lets the Updater install an older image on a device that checks
// firmware signatures (as the Updater finds it: $UPDATER_ALLOW_DOWNGRADE_FILE, else its own).
std::string AllowDowngradePath();

// The Updater's firmware key ($UPDATER_FIRMWARE_KEY_FILE, else its own).
std::string FirmwareKeyPath();

// What is wrong with the device's fallback partition (fallback= on the kernel command line)
// when it is not of an image's size, else empty (also when it cannot be read).
std::string FallbackSizeProblem();

}  // namespace fwsend
