// What a firmware signature costs the Updater, beside what the CRC-64 costs it: on a whole
// fallback partition (14,876,672 bytes) in memory, the CRC-64, the signed digest (SHA-256 with
// the excluded ranges) and one Ed25519 verification; on a partition file, the Updater's own
// verifyPartition against verifySignedPartition (which reads the partition a second time).
// run-signature.sh prints the ratios.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "checksums/crc64.h"
#include "firmware/partition_writer.h"
#include "firmware/test_hooks.h"
#include "frame/log.h"
#include "signing/image_signature.h"
#include "wire/firmware_image.h"

namespace {

// Builds one signed partition image, in memory and as a file, and times the checks made on it. The
// first Get() call constructs the fixture, which signs the image, stores its CRC-64, writes the
// file and names it in a substitute command line for the Updater. Every benchmark calls Get()
// before its loop, so this work stays outside the measured time.
constexpr size_t kPartition = wire::kFallbackPartitionSize;

struct Fixture {
  std::vector<unsigned char> image;
  signing::Key key;
  signing::Digest digest;
  signing::Signature signature;
  std::string dir, cmdline, fallback;

  Fixture() : image(kPartition) {
    uint32_t x = 12345;
    for (auto& b : image) {
      // Unsigned arithmetic wraps modulo 2^32: from 12345 the first step gives 3,554,416,254,
      // whose bits 16 to 23 are the byte 220.
      x = x * 1103515245u + 12345u;
      b = static_cast<unsigned char>(x >> 16);
    }
    memset(image.data() + wire::kSignatureTrailerOffset, 0xFF, wire::kSignatureTrailerSize);
    wire::FirmwareHeaderData header = {};
    header.magic = wire::kFirmwareMagic;
    header.length1 = header.length2 = wire::kBlockSize;
    memcpy(image.data(), &header, sizeof header);
    if (!key.Generate() || !signing::SignImage(image.data(), image.size(), key)) abort();
    // The CRC-64 is taken after signing because SignImage puts the signature into the image. This
    // order works only if the signed digest leaves the CRC field out: the digest below is computed
    // with the CRC stored and must still match the signature.
    header.setCrc64(wire::PartitionCrc64(image.data(), image.size()));
    memcpy(image.data(), &header, sizeof header);
    signing::PartitionHasher hasher;
    hasher.Update(image.data(), image.size());
    hasher.Final(&digest);
    memcpy(signature.data(), image.data() + wire::kSignatureFieldOffset, signature.size());

    // The partition as a file beside the benchmark's other temporary files (BENCH_TMPDIR, else
    // TMPDIR, else /tmp), and a command line naming it.
    const char* base = getenv("BENCH_TMPDIR");
    if (base == nullptr) base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/sigbench.XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) abort();
    dir = pattern;
    fallback = dir + "/fallback.img";
    cmdline = dir + "/cmdline";
    FILE* f = fopen(fallback.c_str(), "wb");
    if (f == nullptr || fwrite(image.data(), 1, image.size(), f) != image.size()) abort();
    fclose(f);
    f = fopen(cmdline.c_str(), "w");
    fprintf(f, "fallback=%s\n", fallback.c_str());
    fclose(f);
    // Has to happen before an Updater looks for its partition. The string is a member, so the
    // pointer stays valid as long as the fixture lives.
    SetCmdlinePath(cmdline.c_str());
    // Discards log messages, so that printing them does not add to the measured times.
    SetLogSink([](int, const char*) {});
  }
  // Runs at normal exit, as the fixture is static. rmdir removes only an empty folder, so both
  // files go first.
  ~Fixture() {
    unlink(fallback.c_str());
    unlink(cmdline.c_str());
    rmdir(dir.c_str());
  }
};

Fixture& Get() {
  static Fixture fixture;
  return fixture;
}

void Crc64Partition(benchmark::State& state) {
  const unsigned char* data = Get().image.data();
  for (auto _ : state) {
    uint64_t crc = 0;
    for (size_t at = 0; at < kPartition; at += wire::kBlockSize)
      crc = crc64Update(data + at, wire::kBlockSize, crc);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPartition));
}

void DigestPartition(benchmark::State& state) {
  const unsigned char* data = Get().image.data();
  for (auto _ : state) {
    signing::PartitionHasher hasher;
    // Update takes no offset, so the blocks must be fed in order from byte 0 for the excluded
    // ranges to fall in the right place.
    for (size_t at = 0; at < kPartition; at += wire::kBlockSize)
      hasher.Update(data + at, wire::kBlockSize);
    signing::Digest digest;
    if (!hasher.Final(&digest)) state.SkipWithError("digest failed");
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPartition));
}

// Checks the digest computed once by the fixture, so the time does not depend on the partition
// size and no byte rate is reported.
void Ed25519Verify(benchmark::State& state) {
  Fixture& f = Get();
  for (auto _ : state) {
    if (!f.key.Verify(f.digest, f.signature)) state.SkipWithError("verification failed");
  }
}

void UpdaterVerifyPartition(benchmark::State& state) {
  // Called for its side effects: without the fixture there is no partition file and no command
  // line naming it.
  Get();
  Updater writer;
  for (auto _ : state) {
    if (writer.verifyPartition() != 1) state.SkipWithError("CRC-64 mismatch");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPartition));
}

void UpdaterVerifySignedPartition(benchmark::State& state) {
  Fixture& f = Get();
  Updater writer;
  for (auto _ : state) {
    // Passes the key that signed the image; another result than kOk marks the run as an error.
    if (writer.verifySignedPartition(f.key) != Updater::SignedVerifyResult::kOk)
      state.SkipWithError("signature refused");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPartition));
}

BENCHMARK(Crc64Partition)->Unit(benchmark::kMillisecond);
BENCHMARK(DigestPartition)->Unit(benchmark::kMillisecond);
BENCHMARK(Ed25519Verify)->Unit(benchmark::kMicrosecond);
BENCHMARK(UpdaterVerifyPartition)->Unit(benchmark::kMillisecond);
BENCHMARK(UpdaterVerifySignedPartition)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
