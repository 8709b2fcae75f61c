#include "checksums/crc32.h"

#include <cstdint>
#include <cstring>

// Table-driven CRC-32 that consumes several bytes per step ("slicing"): table k holds the
// register change caused by one byte followed by k zero bytes, so the contributions of a group
// of bytes are looked up independently and XOR-ed. Every result equals the byte-at-a-time
// definition: register = table[0][(register ^ byte) & 0xFF] ^ (register >> 8).

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "word loads below assume the first byte in memory is the lowest byte");

namespace {

constexpr uint32_t kPolynomial = 0xEDB88320u;  // 0x04C11DB7 bit-reversed

// 64-bit machines have the registers for 16 bytes per step; 32-bit ARM has enough registers to
// keep 8 table addresses live, so it takes 8 bytes per step.
#if UINTPTR_MAX > 0xFFFFFFFFu
constexpr int kSlices = 16;
#else
constexpr int kSlices = 8;
#endif

struct Crc32Tables {
  uint32_t t[kSlices][256];
};

constexpr Crc32Tables MakeTables() {
  Crc32Tables r{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1u) ? (c >> 1) ^ kPolynomial : c >> 1;
    r.t[0][i] = c;
  }
  for (int k = 1; k < kSlices; ++k) {
    for (int i = 0; i < 256; ++i) {
      const uint32_t prev = r.t[k - 1][i];
      r.t[k][i] = (prev >> 8) ^ r.t[0][prev & 0xFFu];
    }
  }
  return r;
}

// Built by the compiler: constant data, shared by all threads, never partly initialised.
alignas(64) constexpr Crc32Tables kTables = MakeTables();
static_assert(kTables.t[0][1] == 0x77073096u && kTables.t[0][255] == 0x2D02EF8Du);

inline uint32_t Step(const uint32_t* t0, uint32_t c, unsigned char byte) {
  return t0[(c ^ byte) & 0xFFu] ^ (c >> 8);
}

inline uint32_t Byte(uint32_t word, int k) { return (word >> (8 * k)) & 0xFFu; }

#if UINTPTR_MAX <= 0xFFFFFFFFu
// Hides where a pointer came from, so the compiler keeps it in a register instead of folding
// it back into "table base + constant" (which on 32-bit ARM costs an extra add per lookup).
inline const uint32_t* InRegister(const uint32_t* p) {
  asm("" : "+r"(p));
  return p;
}
#endif

}  // namespace

unsigned int crc32(unsigned int crc, const unsigned char* data, unsigned int length) {
  const auto& t = kTables.t;
  const unsigned char* p = data;
  unsigned int n = length;
  uint32_t c = ~crc;

#if UINTPTR_MAX > 0xFFFFFFFFu
  while (n != 0 && (reinterpret_cast<uintptr_t>(p) & 7u) != 0) {
    c = Step(t[0], c, *p++);
    --n;
  }
  while (n >= 16) {
    // Four 32-bit words rather than two 64-bit ones: bytes come out of 32-bit registers with
    // fewer instructions on x86-64. Only the first word meets the register; the lookups of the
    // other three do not wait for it, and the balanced XOR trees keep the chain short.
    uint32_t w[4];
    std::memcpy(w, p, 16);
    const uint32_t w0 = w[0] ^ c, w1 = w[1], w2 = w[2], w3 = w[3];
    const uint32_t late =
        ((t[7][Byte(w2, 0)] ^ t[6][Byte(w2, 1)]) ^ (t[5][Byte(w2, 2)] ^ t[4][Byte(w2, 3)])) ^
        ((t[3][Byte(w3, 0)] ^ t[2][Byte(w3, 1)]) ^ (t[1][Byte(w3, 2)] ^ t[0][Byte(w3, 3)]));
    const uint32_t early =
        ((t[15][Byte(w0, 0)] ^ t[14][Byte(w0, 1)]) ^ (t[13][Byte(w0, 2)] ^ t[12][Byte(w0, 3)])) ^
        ((t[11][Byte(w1, 0)] ^ t[10][Byte(w1, 1)]) ^ (t[9][Byte(w1, 2)] ^ t[8][Byte(w1, 3)]));
    c = early ^ late;
    p += 16;
    n -= 16;
  }
#else
  while (n != 0 && (reinterpret_cast<uintptr_t>(p) & 3u) != 0) {
    c = Step(t[0], c, *p++);
    --n;
  }
  if (n >= 8) {
    const uint32_t* const t0 = t[0];
    const uint32_t* const t1 = InRegister(t[1]);
    const uint32_t* const t2 = InRegister(t[2]);
    const uint32_t* const t3 = InRegister(t[3]);
    const uint32_t* const t4 = InRegister(t[4]);
    const uint32_t* const t5 = InRegister(t[5]);
    const uint32_t* const t6 = InRegister(t[6]);
    const uint32_t* const t7 = InRegister(t[7]);
    const unsigned char* const end = p + (n & ~7u);
    do {
      // p is 4-byte aligned here, which lets the compiler load both words at once.
      uint32_t w[2];
      std::memcpy(w, __builtin_assume_aligned(p, 4), 8);
      const uint32_t a = w[0] ^ c;
      const uint32_t b = w[1];
      c = ((t7[Byte(a, 0)] ^ t6[Byte(a, 1)]) ^ (t5[Byte(a, 2)] ^ t4[Byte(a, 3)])) ^
          ((t3[Byte(b, 0)] ^ t2[Byte(b, 1)]) ^ (t1[Byte(b, 2)] ^ t0[Byte(b, 3)]));
      p += 8;
    } while (p != end);
    n &= 7u;
  }
#endif

  while (n != 0) {
    c = Step(t[0], c, *p++);
    --n;
  }
  return ~c;
}

unsigned int CalcCrc32(unsigned int crc, const unsigned int* words, unsigned int count) {
  return crc32(crc, reinterpret_cast<const unsigned char*>(words), count * 4u);
}
