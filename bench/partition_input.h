#pragma once

#include <cstdint>
#include <vector>

// The input of the benchmarks that pass over a whole fallback partition: 14,876,672 bytes of a
// fixed pseudo-random sequence, made once.
namespace bench {

inline const std::vector<unsigned char>& PartitionInput() {
  static const std::vector<unsigned char> data = [] {
    std::vector<unsigned char> v(14876672);
    uint32_t x = 12345;
    for (auto& b : v) {
      x = x * 1103515245u + 12345u;
      b = static_cast<unsigned char>(x >> 16);
    }
    return v;
  }();
  return data;
}

}  // namespace bench
