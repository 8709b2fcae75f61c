// Piece hashing of a whole fallback partition (14,876,672 bytes, 3,632 pieces of 4 KiB), as
// fwsend hashes the fallback before an adaptive update, against plain passes over the same
// bytes: in memory, a CRC-64 pass (the Updater's check) and a memcpy in 64 KiB units; from a
// file, a read-only pass in 64 KiB units. run-piece-hash.sh prints the ratios.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "checksums/crc64.h"
#include "image/block_index.h"
#include "partition_input.h"
#include "piece_hash.h"

namespace {

// Times five ways of passing over the same partition bytes and reports each as a throughput, so
// the rates can be compared directly. Three loops take the bytes from one shared vector; the other
// two read them through a DeviceFile, from a temporary file that the first call of InputFile()
// creates. Each pass covers the whole partition, in steps set by the wire constants.
constexpr size_t kPartition = wire::kFallbackPartitionSize;

const std::vector<unsigned char>& Input() { return bench::PartitionInput(); }

// The partition as a file in the temporary folder, removed at exit.
const std::string& InputFile() {
  static const std::string path = [] {
    std::string name = (getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : "/tmp");
    name += "/piece-hash-bench-XXXXXX";
    const int fd = mkstemp(name.data());
    // The partition goes out in a single write, and a short count is treated as a failure like an
    // error.
    if (fd < 0 || write(fd, Input().data(), kPartition) != static_cast<ssize_t>(kPartition)) {
      perror("piece_hash_bench: cannot write the input file");
      exit(1);
    }
    close(fd);
    // The exit handler has no captures, so the path it needs must be static. The outer path would
    // not do: its initialisation ends after atexit registers the handler, so it is destroyed
    // before the handler runs.
    static std::string removed = name;
    atexit([] { unlink(removed.c_str()); });
    return name;
  }();
  return path;
}

void HashMemory(benchmark::State& state) {
  image::PieceHasher hasher;
  image::PieceHash hash;
  for (auto _ : state) {
    for (size_t at = 0; at < kPartition; at += wire::kIndexPieceSize) {
      // The offset is used twice, to find the piece in memory and as an argument of the hasher.
      hasher.Hash(Input().data() + at, at, &hash);
      benchmark::DoNotOptimize(hash);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPartition));
}

void Crc64Memory(benchmark::State& state) {
  for (auto _ : state) {
    // Carried from block to block, so 227 updates of 65,536 bytes make one CRC over all 14,876,672
    // bytes.
    uint64_t crc = 0;
    for (size_t at = 0; at < kPartition; at += wire::kBlockSize) {
      crc = crc64Update(Input().data() + at, wire::kBlockSize, crc);
    }
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPartition));
}

void CopyMemory(benchmark::State& state) {
  std::vector<unsigned char> block(wire::kBlockSize);
  for (auto _ : state) {
    for (size_t at = 0; at < kPartition; at += wire::kBlockSize) {
      memcpy(block.data(), Input().data() + at, wire::kBlockSize);
      // A compiler barrier, so that the copies into the same block are not merged or dropped.
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPartition));
}

void HashFile(benchmark::State& state) {
  fwsend::DeviceFile device;
  std::string error;
  // An error set before the loop keeps its body from running, so HashDevice is not called after a
  // failed open.
  if (!device.Open(InputFile(), "the input", &error)) state.SkipWithError(error.c_str());
  fwsend::PieceHashes hashes;
  for (auto _ : state) {
    if (!fwsend::HashDevice(&device, &hashes, &error)) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(hashes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPartition));
}

void ReadFile(benchmark::State& state) {
  fwsend::DeviceFile device;
  std::string error;
  if (!device.Open(InputFile(), "the input", &error)) state.SkipWithError(error.c_str());
  std::vector<unsigned char> block(wire::kBlockSize);
  for (auto _ : state) {
    for (uint64_t at = 0; at < kPartition; at += wire::kBlockSize) {
      if (!device.ReadAt(at, block.data(), block.size(), &error)) {
        state.SkipWithError(error.c_str());
      }
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPartition));
}

}  // namespace

BENCHMARK(HashMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(Crc64Memory)->Unit(benchmark::kMillisecond);
BENCHMARK(CopyMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(HashFile)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadFile)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
