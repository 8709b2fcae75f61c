#pragma once

#include <cstddef>
#include <string>

#include "wire/firmware_image.h"

// The version of a firmware header: its text and its order. Pure functions; any thread.
namespace device {

// Writes the version as "major.minor.patch", the minor at least two digits wide ("1.05.12",
// "2.123.0"), into `out` (the caller's, `size` bytes, at least 1; cut to fit and always
// terminated). The longest text has 32 characters.
void FormatVersion(const wire::FirmwareHeaderData& header, char* out, size_t size);

// The same as a string.
std::string VersionText(const wire::FirmwareHeaderData& header);

// Orders two headers by version (major, then minor, then patch, each a whole unsigned word):
// negative when `a` is older than `b`, 0 when they are equal, positive when `a` is newer.
int CompareVersions(const wire::FirmwareHeaderData& a, const wire::FirmwareHeaderData& b);

}  // namespace device
