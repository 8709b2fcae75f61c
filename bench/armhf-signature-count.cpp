// Runs one step of a firmware check once and prints its result, for instruction counts under
// qemu-arm (run-signature.sh): the CRC-64 or the signed digest (SHA-256 with the excluded
// ranges, OpenSSL's libcrypto) over the first LENGTH bytes of a fixed 64 KiB input, or COUNT
// Ed25519 verifications of one signature. The count of a run minus the count of the same run
// with LENGTH or COUNT 0 is the cost of the step alone (start-up, the input fill and the key
// generation are in both runs). Needs no benchmark library, so it builds in a cross build.
// Usage: armhf-signature-count crc64|digest LENGTH | armhf-signature-count verify COUNT
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "checksums/crc64.h"
#include "signing/image_signature.h"

int main(int argc, char** argv) {
  static unsigned char input[65536];
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s crc64|digest LENGTH | %s verify COUNT\n", argv[0], argv[0]);
    return 2;
  }
  const unsigned long n = std::strtoul(argv[2], nullptr, 10);
  for (unsigned i = 0; i < sizeof input; ++i) input[i] = static_cast<unsigned char>(i * 131u + 7u);
  const char* step = argv[1];
  if (std::strcmp(step, "crc64") == 0 || std::strcmp(step, "digest") == 0) {
    if (n > sizeof input) {
      std::fprintf(stderr, "%s: LENGTH must be at most %zu\n", argv[0], sizeof input);
      return 2;
    }
    if (step[0] == 'c') {
      std::printf("%016llx\n", static_cast<unsigned long long>(
                                   crc64Update(input, static_cast<unsigned int>(n), 0)));
      return 0;
    }
    // The start of a partition, with the excluded header words inside the input. SHA-256
    // consumes every whole 64-byte block as it is fed; the digest of a partial partition is
    // never finished, so the run prints how much was fed.
    signing::PartitionHasher hasher;
    if (!hasher.Update(input, n)) return 1;
    std::printf("%llu bytes digested\n", static_cast<unsigned long long>(hasher.size()));
    return 0;
  }
  if (std::strcmp(step, "verify") == 0) {
    signing::Key key;
    signing::Digest digest;
    signing::Signature signature;
    std::memcpy(digest.data(), input, digest.size());
    if (!key.Generate() || !key.Sign(digest, &signature)) return 1;
    unsigned long good = 0;
    for (unsigned long i = 0; i < n; ++i) good += key.Verify(digest, signature) ? 1 : 0;
    std::printf("%lu of %lu verified\n", good, n);
    return good == n ? 0 : 1;
  }
  std::fprintf(stderr, "%s: unknown step '%s'\n", argv[0], step);
  return 2;
}
