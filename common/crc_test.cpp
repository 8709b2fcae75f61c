#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "checksums/crc32.h"
#include "checksums/crc64.h"

namespace {

// Bit-at-a-time definitions straight from the polynomials, independent of any table.
uint32_t ReferenceCrc32(uint32_t crc, const unsigned char* data, size_t length) {
  uint32_t r = ~crc;
  for (size_t i = 0; i < length; ++i) {
    r ^= data[i];
    for (int bit = 0; bit < 8; ++bit) r = (r & 1u) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
  }
  return ~r;
}

uint64_t ReferenceCrc64(uint64_t r, const unsigned char* data, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    r ^= static_cast<uint64_t>(data[i]) << 56;
    for (int bit = 0; bit < 8; ++bit) r = (r >> 63) ? (r << 1) ^ 0x42F0E1EBA9EA3693ull : r << 1;
  }
  return r;
}

const unsigned char* Bytes(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

std::vector<unsigned char> PseudoRandom(size_t n, uint32_t seed) {
  std::vector<unsigned char> v(n);
  for (auto& b : v) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<unsigned char>(seed >> 16);
  }
  return v;
}

// Readable and writable pages followed by one inaccessible page, so that any read past the end
// of data placed against End() faults.
class GuardedPages {
 public:
  explicit GuardedPages(size_t min_bytes) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    usable_ = (min_bytes + page - 1) / page * page;
    size_ = usable_ + page;
    void* m = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return;
    base_ = static_cast<unsigned char*>(m);
    if (mprotect(base_ + usable_, page, PROT_NONE) != 0) {
      munmap(base_, size_);
      base_ = nullptr;
    }
  }
  ~GuardedPages() {
    if (base_ != nullptr) munmap(base_, size_);
  }
  GuardedPages(const GuardedPages&) = delete;
  GuardedPages& operator=(const GuardedPages&) = delete;

  bool ok() const { return base_ != nullptr; }
  unsigned char* begin() const { return base_; }
  unsigned char* end() const { return base_ + usable_; }

 private:
  unsigned char* base_ = nullptr;
  size_t usable_ = 0;
  size_t size_ = 0;
};

TEST(Crc, CatalogueCheckValues) {
  const unsigned char* digits = Bytes("123456789");
  EXPECT_EQ(crc32(0, digits, 9), 0xCBF43926u);
  EXPECT_EQ(crc64Final(crc64Update(digits, 9, 0)), 0x93BF20A0F4B68CB8ull);
  EXPECT_EQ(crc64Final(crc64Update(digits, 0, 0)), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(crc32(0, digits, 0), 0u);
}

// One byte i from a zero register yields table entry i: for CRC-32 the register starts at
// ~crc, so crc = 0xFFFFFFFF starts it at 0 and the result is the complemented entry.
TEST(Crc, TableEntriesThroughOneByteUpdates) {
  const struct {
    unsigned char index;
    uint32_t entry;
  } crc32_entries[] = {{0, 0}, {1, 0x77073096u}, {128, 0xEDB88320u}, {255, 0x2D02EF8Du}};
  for (const auto& e : crc32_entries) {
    EXPECT_EQ(~crc32(0xFFFFFFFFu, &e.index, 1), e.entry) << "entry " << int(e.index);
  }

  const struct {
    unsigned char index;
    uint64_t entry;
  } crc64_entries[] = {
      {0, 0}, {1, 0x42F0E1EBA9EA3693ull}, {2, 0x85E1C3D753D46D26ull}, {255, 0x9AFCE626CE85B507ull}};
  for (const auto& e : crc64_entries) {
    EXPECT_EQ(crc64Update(&e.index, 1, 0), e.entry) << "entry " << int(e.index);
  }
}

TEST(Crc, FullBlocksOfConstantBytes) {
  const struct {
    unsigned char fill;
    uint32_t crc;
  } cases[] = {{0x00, 0xD7978EEBu}, {0xFF, 0xDEAB7E4Eu}};
  for (const auto& c : cases) {
    const std::vector<unsigned char> block(65536, c.fill);
    EXPECT_EQ(crc32(0, block.data(), 65536), c.crc) << "fill " << int(c.fill);
    EXPECT_EQ(crc64Update(block.data(), 65536, 0), ReferenceCrc64(0, block.data(), 65536))
        << "fill " << int(c.fill);
  }
}

// Splitting anywhere and passing the first result on gives the result of one call, also when
// the second piece starts unaligned and the first is shorter than one word step.
TEST(Crc, ChainsAtEverySplitPoint) {
  const std::vector<unsigned char> data = PseudoRandom(300, 7);
  const uint32_t whole32 = crc32(0, data.data(), 300);
  const uint64_t whole64 = crc64Update(data.data(), 300, 0);
  ASSERT_EQ(whole32, ReferenceCrc32(0, data.data(), 300));
  ASSERT_EQ(whole64, ReferenceCrc64(0, data.data(), 300));
  for (unsigned split = 0; split <= 300; ++split) {
    const unsigned char* rest = data.data() + split;
    EXPECT_EQ(crc32(crc32(0, data.data(), split), rest, 300 - split), whole32) << split;
    EXPECT_EQ(crc64Update(rest, 300 - split, crc64Update(data.data(), split, 0)), whole64) << split;
  }
}

// Every start alignment against every short length (all head/word/tail combinations) and one
// full block, from a non-trivial starting register. The data always ends inside the mapping;
// for each length one alignment puts its last byte right before the inaccessible page.
TEST(Crc, MatchesBitwiseDefinitionForEveryAlignmentAndLength) {
  GuardedPages pages(65536 + 4096);
  ASSERT_TRUE(pages.ok());
  const std::vector<unsigned char> noise = PseudoRandom(pages.end() - pages.begin(), 99);
  std::memcpy(pages.begin(), noise.data(), noise.size());

  std::vector<unsigned> lengths;
  for (unsigned n = 0; n <= 72; ++n) lengths.push_back(n);
  lengths.push_back(65536);

  const uint32_t start32 = 0x5A17C3E9u;
  const uint64_t start64 = 0xC96C5795D7870F42ull;
  int against_guard = 0;
  for (unsigned length : lengths) {
    for (unsigned align = 0; align < 8; ++align) {
      const uintptr_t last_start = reinterpret_cast<uintptr_t>(pages.end()) - length;
      const unsigned char* p = pages.end() - length - ((last_start - align) & 7u);
      ASSERT_EQ(reinterpret_cast<uintptr_t>(p) & 7u, align);
      if (p + length == pages.end()) ++against_guard;
      EXPECT_EQ(crc32(start32, p, length), ReferenceCrc32(start32, p, length))
          << "length " << length << " alignment " << align;
      EXPECT_EQ(crc64Update(p, length, start64), ReferenceCrc64(start64, p, length))
          << "length " << length << " alignment " << align;
    }
  }
  EXPECT_EQ(against_guard, static_cast<int>(lengths.size()));
}

TEST(Crc, EmptyInputKeepsTheRegisterAtAnyAlignment) {
  alignas(8) const unsigned char buffer[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  for (unsigned align = 0; align < 8; ++align) {
    EXPECT_EQ(crc32(0xCBF43926u, buffer + align, 0), 0xCBF43926u) << align;
    EXPECT_EQ(crc64Update(buffer + align, 0, 0x93BF20A0F4B68CB8ull), 0x93BF20A0F4B68CB8ull)
        << align;
  }
}

TEST(CalcCrc32, EqualsCrc32OverTheSameMemory) {
  const std::vector<unsigned char> bytes = PseudoRandom(65536, 3);
  std::vector<unsigned int> words(16384);
  std::memcpy(words.data(), bytes.data(), bytes.size());
  const unsigned char* view = reinterpret_cast<const unsigned char*>(words.data());
  for (unsigned count : {0u, 1u, 2u, 3u, 17u, 16384u}) {
    EXPECT_EQ(CalcCrc32(0x1234u, words.data(), count), crc32(0x1234u, view, count * 4u)) << count;
  }
  // Words are taken as they lie in memory: low byte first.
  const unsigned int digits[2] = {0x34333231u, 0x38373635u};  // "12345678"
  EXPECT_EQ(CalcCrc32(0, digits, 2), crc32(0, Bytes("12345678"), 8));
}

// count * 4 wraps in 32 bits: 2^30 words are zero bytes, so nothing is read.
TEST(CalcCrc32, ByteCountWrapsInThirtyTwoBits) {
  const unsigned int word = 0xFFFFFFFFu;
  EXPECT_EQ(CalcCrc32(0xABCDEF01u, &word, 0), 0xABCDEF01u);
  EXPECT_EQ(CalcCrc32(0xABCDEF01u, &word, 0x40000000u), 0xABCDEF01u);
  EXPECT_EQ(CalcCrc32(0, &word, 0x40000001u),
            crc32(0, reinterpret_cast<const unsigned char*>(&word), 4));
}

}  // namespace
