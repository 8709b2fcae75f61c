#pragma once

#include "firmware/firmware_header.h"

// The downgrade guard of a device with a firmware key: an image older than the firmware that
// runs now is refused at its first block, unless the operator allows it on purpose.

// While a file (of any kind) exists at this path, an older image is accepted. It is read at
// the first block of every update, so it can be created for one update and removed after it
// without restarting the Updater.
constexpr char kAllowDowngradePath[] = "/etc/updater/allow-downgrade";
// Names another file instead of kAllowDowngradePath when set and not empty (the simulated
// device and tests use it).
constexpr char kAllowDowngradeEnv[] = "UPDATER_ALLOW_DOWNGRADE_FILE";

// The file that allows a downgrade: $UPDATER_ALLOW_DOWNGRADE_FILE or kAllowDowngradePath.
const char* AllowDowngradePath();

// Orders two headers by version (major, then minor, then patch): negative when `a` is older
// than `b`, 0 when they are equal, positive when `a` is newer. Pure; any thread.
int CompareFirmwareVersions(const FirmwareHeaderData& a, const FirmwareHeaderData& b);

// True when an image whose block 0 carries `image` may be written: its version is not older
// than the current firmware's (FirmwareHeader, the header= device), or the downgrade is
// allowed by AllowDowngradePath(), or there is no valid current header to compare with (then
// "[I] ..." says so). False for an older image, after logging an "[I] " line with both
// versions and how to allow it. Reads the current header on each call; any thread.
bool IsImageVersionAcceptable(const FirmwareHeaderData& image);

// The same rule against a current header that the caller has read: null, or a header that is
// not valid, means there is none to compare with.
bool IsImageVersionAcceptable(const FirmwareHeaderData& image, const FirmwareHeaderData* current);
