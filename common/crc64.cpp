#include "checksums/crc64.h"

// Placeholder byte-at-a-time implementation; replaced by the sliced version.
uint64_t crc64Update(const unsigned char* data, unsigned int length, uint64_t crc) {
  for (unsigned int i = 0; i < length; ++i) {
    uint64_t r = static_cast<uint64_t>(data[i] ^ (crc >> 56)) << 56;
    for (int k = 0; k < 8; ++k) r = (r & (1ull << 63)) ? (r << 1) ^ 0x42F0E1EBA9EA3693ull : r << 1;
    crc = (crc << 8) ^ r;
  }
  return crc;
}
