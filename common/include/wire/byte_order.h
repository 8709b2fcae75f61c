#pragma once

#include <cstdint>

// Little-endian loads and stores: every multi-byte field of the wire format is little-endian.
// They work at any alignment and on any host byte order. Pure; any thread.
namespace wire {

inline uint32_t LoadLe24(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
}

inline uint32_t LoadLe32(const unsigned char* p) { return LoadLe24(p) | uint32_t{p[3]} << 24; }

inline uint64_t LoadLe64(const unsigned char* p) {
  return uint64_t{LoadLe32(p)} | uint64_t{LoadLe32(p + 4)} << 32;
}

// Stores the low `bytes` bytes of `value` (at most 8) at `p`, least significant first.
inline void StoreLe(unsigned char* p, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

}  // namespace wire
