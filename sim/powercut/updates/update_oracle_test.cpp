#include "update_oracle.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "testing/temp_dir.h"
#include "wire/firmware_image.h"

namespace {

using fwtest::Bytes;
using namespace powercut;

constexpr uint32_t kStamp = 8;  // the current header carries 7

// A full-partition image of random bytes with its CRC-64 and the counter word `counter`.
Bytes Image(uint32_t counter) {
  Bytes image(wire::kFallbackPartitionSize);
  std::mt19937 gen(3);
  for (auto& b : image) b = static_cast<unsigned char>(gen());
  wire::FirmwareHeaderData h = {};
  h.magic = wire::kFirmwareMagic;
  h.length1 = h.length2 = wire::kBlockSize;
  h.updateCounter = counter;
  memcpy(image.data(), &h, sizeof h);
  h.setCrc64(wire::PartitionCrc64(image.data(), image.size()));  // bytes 32..47 excluded
  memcpy(image.data(), &h, sizeof h);
  return image;
}

void SetCounter(Bytes* partition, uint32_t counter) {
  memcpy(partition->data() + wire::kUpdateCounterOffset, &counter, sizeof counter);
}

TEST(UpdateOracle, FallbackAfterACut) {
  const Bytes image = Image(0);
  using Make = std::function<Bytes()>;
  auto stamped = [&] {
    Bytes p = image;
    SetCounter(&p, kStamp);
    return p;
  };
  auto partly = [&](size_t blocks) {
    Bytes p(wire::kFallbackPartitionSize, 0xFF);
    std::copy(image.begin(), image.begin() + blocks * wire::kBlockSize, p.begin());
    return p;
  };
  struct Case {
    const char* name;
    Make partition;
    bool success;
    size_t findings;
  } cases[] = {
      {"erased, before any block", [&] { return partly(0); }, false, 0},
      {"cut during the transfer", [&] { return partly(100); }, false, 0},
      {"every block, not yet stamped", [&] { return image; }, false, 0},
      {"stamped, before the status", stamped, false, 0},
      {"stamped after \"Success\"", stamped, true, 0},
      {"\"Success\" but the stamp lost", [&] { return image; }, true, 1},
      {"\"Success\" but blocks lost", [&] { return partly(200); }, true, 3},
      {"stamped over a partial image",
       [&] {
         Bytes p = partly(100);
         SetCounter(&p, kStamp);
         return p;
       },
       false, 1},
      {"stamped over a bad checksum",
       [&] {
         Bytes p = stamped();
         p[5 * wire::kBlockSize] ^= 1;
         return p;
       },
       false, 1},
  };
  for (const Case& c : cases) {
    const Bytes p = c.partition();
    TFallbackState state = InspectFallback(p.data(), p.size(), image.data(), image.size());
    std::vector<std::string> findings = JudgeFallback(state, kStamp, c.success);
    EXPECT_EQ(findings.size(), c.findings)
        << c.name << (findings.empty() ? "" : ": " + findings[0]);
  }
}

TEST(UpdateOracle, ComparesTheImageByteForByteButTheCounterWord) {
  const Bytes image = Image(0);
  Bytes p = image;
  SetCounter(&p, 12345);
  TFallbackState state = InspectFallback(p.data(), p.size(), image.data(), image.size());
  EXPECT_TRUE(state.equalsImage);
  EXPECT_EQ(state.counter, 12345u);
  EXPECT_TRUE(state.verifies);
  for (size_t at : {size_t{39}, size_t{44}, size_t{wire::kBlockSize * 226 + 65535}}) {
    Bytes q = image;
    q[at] ^= 0x40;
    state = InspectFallback(q.data(), q.size(), image.data(), image.size());
    EXPECT_FALSE(state.equalsImage) << at;
    EXPECT_EQ(state.firstDifferentBlock, at / wire::kBlockSize) << at;
  }
}

}  // namespace
