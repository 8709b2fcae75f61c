/*
 * Builds a test partition in order: filler, header, optional signature, then the CRC-64.
 */
#include "test_image.h"

#include <gtest/gtest.h>

#include <cstring>

#include "wire/firmware_image.h"

namespace fwsend {

std::vector<uint8_t> BuildImage(const signing::Key* key, uint32_t minor) {
  std::vector<uint8_t> bytes(wire::kFallbackPartitionSize, 0xFF);
  // 13 * 65536 is a multiple of 256, so without i / 65536 the pattern would repeat in each block.
  for (size_t i = 48; i < 3000000; ++i) bytes[i] = uint8_t(i * 13 + i / 65536);
  wire::FirmwareHeaderData header = {};
  header.magic = wire::kFirmwareMagic;
  header.versionMajor = 1;
  header.versionMinor = minor;
  header.length1 = header.length2 = 131072;
  std::memcpy(bytes.data(), &header, sizeof header);
  if (key != nullptr) {
    EXPECT_TRUE(signing::SignImage(bytes.data(), bytes.size(), *key));
  }
  // Computed after signing, so that it is taken over the signed bytes.
  header.setCrc64(wire::PartitionCrc64(bytes.data(), bytes.size()));
  std::memcpy(bytes.data(), &header, sizeof header);
  return bytes;
}

}  // namespace fwsend
