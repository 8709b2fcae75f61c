/*
 * Decides whether a firmware header is acceptable and names the first rule it breaks.
 */
#include "image/header_rules.h"

namespace image {

HeaderCheck CheckHeader(const wire::FirmwareHeaderData& header) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&header);
  // Tested before the magic, which an erased header fails as well, so that an empty partition gets
  // its own reason. The loop stops at the first byte that is not 0xFF.
  bool erased = true;
  for (size_t i = 0; i < sizeof header && erased; ++i) erased = bytes[i] == 0xFF;
  if (erased) return HeaderCheck::kErased;
  if (header.magic != wire::kFirmwareMagic) return HeaderCheck::kBadMagic;
  if (!wire::IsFirmwareLengthInRange(header.length1)) return HeaderCheck::kLength1OutOfRange;
  if (!wire::IsFirmwareLengthInRange(header.length2)) return HeaderCheck::kLength2OutOfRange;
  return HeaderCheck::kValid;
}

const char* HeaderCheckText(HeaderCheck check) {
  switch (check) {
    case HeaderCheck::kValid:
      return "valid";
    case HeaderCheck::kErased:
      return "erased (no image)";
    case HeaderCheck::kBadMagic:
      return "the magic word is not 0xA694F08E";
    case HeaderCheck::kLength1OutOfRange:
      // The bounds are spelled out here and below, so they have to change together with the wire
      // constants.
      return "length1 is outside 65536..134217728";
    case HeaderCheck::kLength2OutOfRange:
      return "length2 is outside 65536..134217728";
  }
  // Reached only by a value that is not one of the enumerators.
  return "unknown";
}

}  // namespace image
