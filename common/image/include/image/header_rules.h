#pragma once

#include <cstddef>
#include <string>

#include "wire/firmware_image.h"

// The rules for a firmware header block and its version text, shared by the Updater, which
// accepts or refuses block 0 of an incoming image, and the tools that build, inspect and send
// images. Pure functions; any thread.
namespace image {

// Why a header is refused, or kValid.
enum class HeaderCheck {
  kValid,
  kErased,             // all 48 bytes 0xFF: a partition with no image
  kBadMagic,           // magic is not wire::kFirmwareMagic
  kLength1OutOfRange,  // length1 outside [wire::kMinFirmwareLength, wire::kMaxFirmwareLength]
  kLength2OutOfRange,  // length2 likewise (tested after length1)
};

// Checks `header` as the Updater checks an incoming block 0: kValid exactly when
// wire::IsValidFirmwareHeader(header).
HeaderCheck CheckHeader(const wire::FirmwareHeaderData& header);

// A short English reason for tools and logs ("the magic word is not 0xA694F08E", ...).
const char* HeaderCheckText(HeaderCheck check);

// Writes the version as "major.minor.patch", the minor at least two digits wide ("1.05.12"),
// into `out` (`size` bytes, at least 1; cut to fit and always terminated).
void FormatVersion(const wire::FirmwareHeaderData& header, char* out, size_t size);

// The same as a string.
std::string VersionText(const wire::FirmwareHeaderData& header);

// Orders two headers by version (major, then minor, then patch): negative when `a` is older
// than `b`, 0 when they are equal, positive when `a` is newer.
int CompareVersions(const wire::FirmwareHeaderData& a, const wire::FirmwareHeaderData& b);

}  // namespace image
