#pragma once

// Byte-at-a-time table CRCs, the baselines of the checksum benchmarks: one table lookup per
// byte, exactly the textbook loop that the sliced versions in common/ must equal.

#include <cstdint>

namespace crc_baseline {

struct Tables {
  uint32_t crc32[256];
  uint64_t crc64[256];
};

constexpr Tables MakeTables() {
  Tables r{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    r.crc32[i] = c;
    uint64_t d = static_cast<uint64_t>(i) << 56;
    for (int bit = 0; bit < 8; ++bit) d = (d >> 63) ? (d << 1) ^ 0x42F0E1EBA9EA3693ull : d << 1;
    r.crc64[i] = d;
  }
  return r;
}

inline constexpr Tables kTables = MakeTables();

// Same contract as crc32() of checksums/crc32.h.
__attribute__((noinline)) inline uint32_t Crc32Bytewise(uint32_t crc, const unsigned char* data,
                                                        unsigned int length) {
  uint32_t c = ~crc;
  for (unsigned int i = 0; i < length; ++i) c = kTables.crc32[(c ^ data[i]) & 0xFFu] ^ (c >> 8);
  return ~c;
}

// Same contract as crc64Update() of checksums/crc64.h.
__attribute__((noinline)) inline uint64_t Crc64Bytewise(const unsigned char* data,
                                                        unsigned int length, uint64_t crc) {
  for (unsigned int i = 0; i < length; ++i) crc = (crc << 8) ^ kTables.crc64[(crc >> 56) ^ data[i]];
  return crc;
}

}  // namespace crc_baseline
