#pragma once

// A firmware header block for tests and fuzz targets (no test framework needed).

#include <cstdint>
#include <cstring>
#include <vector>

#include "wire/firmware_image.h"

namespace fwtest {

// A header block: magic, both lengths 65,536, the given version and counter, rest 0xFF.
inline std::vector<unsigned char> HeaderBlock(uint32_t major, uint32_t minor, uint32_t patch,
                                              uint32_t counter) {
  std::vector<unsigned char> block(wire::kBlockSize, 0xFF);
  wire::FirmwareHeaderData h = {};
  h.magic = wire::kFirmwareMagic;
  h.versionMajor = major;
  h.versionMinor = minor;
  h.versionPatch = patch;
  h.length1 = h.length2 = wire::kBlockSize;
  h.updateCounter = counter;
  memcpy(block.data(), &h, sizeof h);
  return block;
}

}  // namespace fwtest
