#include "checksums/crc32.h"

// Placeholder byte-at-a-time implementation; replaced by the sliced version.
namespace {
unsigned int table_entry(unsigned int i) {
  for (int k = 0; k < 8; ++k) i = (i & 1) ? (i >> 1) ^ 0xEDB88320u : i >> 1;
  return i;
}
}  // namespace

unsigned int crc32(unsigned int crc, const unsigned char* data, unsigned int length) {
  crc = ~crc;
  for (unsigned int i = 0; i < length; ++i) crc = table_entry((crc ^ data[i]) & 0xFF) ^ (crc >> 8);
  return ~crc;
}

unsigned int CalcCrc32(unsigned int crc, const unsigned int* words, unsigned int count) {
  return crc32(crc, reinterpret_cast<const unsigned char*>(words), count * 4u);
}
