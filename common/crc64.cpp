#include "checksums/crc64.h"

#include <cstring>

// MSB-first CRC-64 that consumes several bytes per step. The register is kept byte-swapped
// inside the function, so that the byte to combine next is its lowest byte: the MSB-first step
//   r = (r << 8) ^ T[(r >> 56) ^ byte]
// becomes, on s = bswap(r),
//   s = (s >> 8) ^ bswap(T[(s ^ byte) & 0xFF]),
// and bytes read as a little-endian word XOR straight into s. Table k holds the byte-swapped
// register after one byte followed by k zero bytes, so the bytes of a word are looked up
// independently and XOR-ed. Every result equals the byte-at-a-time definition.

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "word loads below assume the first byte in memory is the lowest byte");

namespace {

constexpr uint64_t kPolynomial = 0x42F0E1EBA9EA3693ull;

// 64-bit machines take 16 bytes per step: the lookups of the second 8 bytes do not wait for
// the register, which hides most of the load latency of the first 8. 32-bit ARM takes 4: with
// 8 the table addresses no longer fit in registers, and the spills cost more than the wider
// step saves.
#if UINTPTR_MAX > 0xFFFFFFFFu
constexpr int kSlices = 16;
#else
constexpr int kSlices = 4;
#endif

constexpr uint64_t ByteSwap(uint64_t v) {
  uint64_t r = 0;
  for (int i = 0; i < 8; ++i) r = (r << 8) | ((v >> (8 * i)) & 0xFFu);
  return r;
}

struct Crc64Tables {
  uint64_t t[kSlices][256];  // byte-swapped
};

constexpr Crc64Tables MakeTables() {
  uint64_t plain[kSlices][256] = {};
  for (uint64_t i = 0; i < 256; ++i) {
    uint64_t c = i << 56;
    for (int bit = 0; bit < 8; ++bit) c = (c >> 63) ? (c << 1) ^ kPolynomial : c << 1;
    plain[0][i] = c;
  }
  for (int k = 1; k < kSlices; ++k) {
    for (int i = 0; i < 256; ++i) {
      const uint64_t prev = plain[k - 1][i];
      plain[k][i] = (prev << 8) ^ plain[0][prev >> 56];
    }
  }
  Crc64Tables r{};
  for (int k = 0; k < kSlices; ++k) {
    for (int i = 0; i < 256; ++i) r.t[k][i] = ByteSwap(plain[k][i]);
  }
  return r;
}

// Built by the compiler: constant data, shared by all threads, never partly initialised.
alignas(64) constexpr Crc64Tables kTables = MakeTables();
static_assert(ByteSwap(kTables.t[0][1]) == 0x42F0E1EBA9EA3693ull &&
              ByteSwap(kTables.t[0][2]) == 0x85E1C3D753D46D26ull &&
              ByteSwap(kTables.t[0][255]) == 0x9AFCE626CE85B507ull);

inline unsigned Byte(uint64_t word, int k) {
  return static_cast<unsigned>(word >> (8 * k)) & 0xFFu;
}

inline uint64_t Step(const uint64_t* t0, uint64_t s, unsigned char byte) {
  return (s >> 8) ^ t0[(s ^ byte) & 0xFFu];
}

#if UINTPTR_MAX <= 0xFFFFFFFFu
// Hides where a pointer came from, so the compiler keeps it in a register instead of folding
// it back into "table base + constant" (an extra add per lookup).
inline const uint64_t* InRegister(const uint64_t* p) {
  asm("" : "+r"(p));
  return p;
}

// Entry i of one table. On ARM both halves come in one LDRD; left alone, the compiler splits
// the 64-bit load into two LDRs and an extra address add.
inline uint64_t Entry(const uint64_t* table, unsigned i) {
#if defined(__arm__)
  uint64_t v;
  asm("ldrd %Q0, %R0, [%1]" : "=r"(v) : "r"(table + i), "m"(table[i]));
  return v;
#else
  return table[i];
#endif
}
#endif

}  // namespace

uint64_t crc64Update(const unsigned char* data, unsigned int length, uint64_t crc) {
  const auto& t = kTables.t;
  const unsigned char* p = data;
  unsigned int n = length;
  uint64_t s = __builtin_bswap64(crc);

#if UINTPTR_MAX > 0xFFFFFFFFu
  while (n != 0 && (reinterpret_cast<uintptr_t>(p) & 7u) != 0) {
    s = Step(t[0], s, *p++);
    --n;
  }
  while (n >= 16) {
    uint64_t w, v;
    std::memcpy(&w, p, 8);
    std::memcpy(&v, p + 8, 8);
    s ^= w;
    const uint64_t from_v =
        ((t[7][Byte(v, 0)] ^ t[6][Byte(v, 1)]) ^ (t[5][Byte(v, 2)] ^ t[4][Byte(v, 3)])) ^
        ((t[3][Byte(v, 4)] ^ t[2][Byte(v, 5)]) ^ (t[1][Byte(v, 6)] ^ t[0][Byte(v, 7)]));
    const uint64_t from_s =
        ((t[15][Byte(s, 0)] ^ t[14][Byte(s, 1)]) ^ (t[13][Byte(s, 2)] ^ t[12][Byte(s, 3)])) ^
        ((t[11][Byte(s, 4)] ^ t[10][Byte(s, 5)]) ^ (t[9][Byte(s, 6)] ^ t[8][Byte(s, 7)]));
    s = from_s ^ from_v;
    p += 16;
    n -= 16;
  }
#else
  while (n != 0 && (reinterpret_cast<uintptr_t>(p) & 3u) != 0) {
    s = Step(t[0], s, *p++);
    --n;
  }
  if (n >= 4) {
    const uint64_t* const t0 = t[0];
    const uint64_t* const t1 = InRegister(t[1]);
    const uint64_t* const t2 = InRegister(t[2]);
    const uint64_t* const t3 = InRegister(t[3]);
    do {
      uint32_t w;
      std::memcpy(&w, __builtin_assume_aligned(p, 4), 4);
      const uint32_t a = static_cast<uint32_t>(s) ^ w;
      // Four bytes leave the register; its upper half moves down.
      s = (s >> 32) ^ ((Entry(t3, Byte(a, 0)) ^ Entry(t2, Byte(a, 1))) ^
                       (Entry(t1, Byte(a, 2)) ^ Entry(t0, Byte(a, 3))));
      p += 4;
      n -= 4;
    } while (n >= 4);
  }
#endif

  while (n != 0) {
    s = Step(t[0], s, *p++);
    --n;
  }
  return __builtin_bswap64(s);
}
