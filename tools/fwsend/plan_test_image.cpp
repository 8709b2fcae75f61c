/*
 * Builds repeatable test images: pseudo-random payload bytes, a full partition around them with
 * header, optional signature and CRC-64, and the index got by encoding and decoding such an image.
 */
#include "plan_test_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace fwsend {

TestBytes RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  TestBytes bytes(size);
  for (unsigned char& b : bytes) b = static_cast<unsigned char>(random());
  return bytes;
}

TestBytes ImageWithPayload(const TestBytes& payload, uint32_t minor, const signing::Key* key) {
  TestBytes image(wire::kFallbackPartitionSize, 0xFF);
  // The payload may be at most the partition size less 48 bytes.
  memcpy(image.data() + 48, payload.data(), payload.size());
  wire::FirmwareHeaderData header = {};
  header.magic = wire::kFirmwareMagic;
  header.versionMajor = 1;
  header.versionMinor = minor;
  header.length1 = header.length2 = 6029312;
  memcpy(image.data(), &header, sizeof header);
  if (key != nullptr) {
    EXPECT_TRUE(signing::SignImage(image.data(), image.size(), *key));
  }
  // Signing comes before the CRC-64, which is computed on the signed image while its header's CRC
  // field is still zero; the header is then copied in again with the value.
  header.setCrc64(wire::PartitionCrc64(image.data(), image.size()));
  memcpy(image.data(), &header, sizeof header);
  return image;
}

image::TBlockIndex IndexOfImage(const TestBytes& image) {
  TestBytes encoded;
  std::string error;
  EXPECT_TRUE(image::EncodeBlockIndex(image.data(), image.size(), &encoded, &error)) << error;
  image::TBlockIndex index;
  EXPECT_TRUE(image::DecodeBlockIndex(encoded.data(), encoded.size(), &index, &error)) << error;
  return index;
}

}  // namespace fwsend
