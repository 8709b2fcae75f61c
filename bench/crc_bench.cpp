// Checksum throughput: our crc32 against zlib's and against a byte-at-a-time loop, on one
// update chunk (64 KiB) and on a whole fallback partition (14,876,672 bytes); our CRC-64 against
// a byte-at-a-time loop on a whole partition. run-crc.sh prints the ratios.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

#include "checksums/crc32.h"
#include "checksums/crc64.h"
#include "crc_bytewise.h"
#include "partition_input.h"

namespace {

constexpr int64_t kChunk = 65536;
constexpr int64_t kPartition = 14876672;

const std::vector<unsigned char>& Input() { return bench::PartitionInput(); }

// zlib's crc32 has C linkage and the same name as ours; this wrapper names it unambiguously.
uint32_t ZlibCrc32(uint32_t crc, const unsigned char* data, unsigned int length) {
  return static_cast<uint32_t>(
      ::crc32(static_cast<uLong>(crc), static_cast<const Bytef*>(data), static_cast<uInt>(length)));
}

uint32_t OurCrc32(uint32_t crc, const unsigned char* data, unsigned int length) {
  return crc32(crc, data, length);
}

template <uint32_t (*Crc)(uint32_t, const unsigned char*, unsigned int)>
void Crc32Bench(benchmark::State& state) {
  const unsigned char* data = Input().data();
  const auto length = static_cast<unsigned int>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(data);
    uint32_t c = Crc(0, data, length);
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

template <uint64_t (*Crc)(const unsigned char*, unsigned int, uint64_t)>
void Crc64Bench(benchmark::State& state) {
  const unsigned char* data = Input().data();
  const auto length = static_cast<unsigned int>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(data);
    uint64_t c = Crc(data, length, 0);
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(Crc32Bench<OurCrc32>)->Name("Crc32/ours")->Arg(kChunk)->Arg(kPartition);
BENCHMARK(Crc32Bench<ZlibCrc32>)->Name("Crc32/zlib")->Arg(kChunk)->Arg(kPartition);
BENCHMARK(Crc32Bench<crc_baseline::Crc32Bytewise>)
    ->Name("Crc32/bytewise")
    ->Arg(kChunk)
    ->Arg(kPartition);
BENCHMARK(Crc64Bench<crc64Update>)->Name("Crc64/ours")->Arg(kPartition);
BENCHMARK(Crc64Bench<crc_baseline::Crc64Bytewise>)->Name("Crc64/bytewise")->Arg(kPartition);

}  // namespace

BENCHMARK_MAIN();
