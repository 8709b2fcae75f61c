#pragma once

#include <cstdint>

// The campaigns' deterministic generator (splitmix64): the same seed gives the same plan and
// the same draws on every host and standard library. Advances `state` and returns the next
// 64-bit value. Pure apart from `state`; any thread.
namespace powercut {

inline uint64_t SplitMix(uint64_t* state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace powercut
