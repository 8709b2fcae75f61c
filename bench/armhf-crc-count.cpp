// Runs one checksum once over the first LENGTH bytes of a fixed 64 KiB input and prints the
// result. run-crc.sh runs it under qemu-arm with one instruction per translation block and
// counts executed instructions: the count at 65,536 bytes minus the count at 0 bytes is the
// cost of the checksum alone (start-up and the input fill are the same in both runs).
// Usage: armhf-crc-count crc32|zlib|crc32-bytewise|crc64|crc64-bytewise LENGTH
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "checksums/crc32.h"
#include "checksums/crc64.h"
#include "crc_bytewise.h"

int main(int argc, char** argv) {
  static unsigned char input[65536];
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s crc32|zlib|crc32-bytewise|crc64|crc64-bytewise LENGTH\n",
                 argv[0]);
    return 2;
  }
  const unsigned long length = std::strtoul(argv[2], nullptr, 10);
  if (length > sizeof input) {
    std::fprintf(stderr, "%s: LENGTH must be at most %zu\n", argv[0], sizeof input);
    return 2;
  }
  for (unsigned i = 0; i < sizeof input; ++i) input[i] = static_cast<unsigned char>(i * 131u + 7u);
  const auto n = static_cast<unsigned int>(length);

  const char* algo = argv[1];
  if (std::strcmp(algo, "crc32") == 0) {
    std::printf("%08x\n", crc32(0u, input, n));
  } else if (std::strcmp(algo, "zlib") == 0) {
    std::printf("%08lx\n", ::crc32(0ul, static_cast<const Bytef*>(input), static_cast<uInt>(n)));
  } else if (std::strcmp(algo, "crc32-bytewise") == 0) {
    std::printf("%08x\n", static_cast<unsigned>(crc_baseline::Crc32Bytewise(0, input, n)));
  } else if (std::strcmp(algo, "crc64") == 0) {
    std::printf("%016llx\n", static_cast<unsigned long long>(crc64Update(input, n, 0)));
  } else if (std::strcmp(algo, "crc64-bytewise") == 0) {
    std::printf("%016llx\n",
                static_cast<unsigned long long>(crc_baseline::Crc64Bytewise(input, n, 0)));
  } else {
    std::fprintf(stderr, "%s: unknown checksum '%s'\n", argv[0], algo);
    return 2;
  }
  return 0;
}
