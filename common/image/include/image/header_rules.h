#pragma once

#include "wire/firmware_image.h"

// The rules for a firmware header block, shared by the Updater, which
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

}  // namespace image
