// make-chunk OUT FLAGS INDEX DATALENGTH DATAFILE: writes a chunk of the wire format (the
// payload of one message on the put topic) into OUT: the header with the flags byte FLAGS, the
// block index INDEX and the data length field DATALENGTH, then the bytes of DATAFILE as they
// are. The end-to-end tests build their chunks with it, the ill-formed ones too (a length field
// that does not match the data, an index past the partition), so that no script spells the
// format again. Numbers are decimal or 0x hexadecimal. Exit status 0 written, 1 an I/O error,
// 2 bad arguments.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "wire/byte_order.h"
#include "wire/chunk.h"

namespace {

// Parses `text` as an unsigned number of at most `max`; false for anything else.
bool ParseNumber(const char* text, uint64_t max, uint64_t* out) {
  if (*text == '\0' || *text == '-' || *text == '+') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text, &end, 0);
  if (errno != 0 || *end != '\0' || value > max) return false;
  *out = value;
  return true;
}

int Usage(const std::string& problem) {
  std::fprintf(stderr, "make-chunk: %s\nUsage: make-chunk OUT FLAGS INDEX DATALENGTH DATAFILE\n",
               problem.c_str());
  return 2;
}

bool ReadFile(const char* path, std::vector<unsigned char>* data) {
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  unsigned char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    data->insert(data->end(), buffer, buffer + n);
  }
  bool ok = std::ferror(file) == 0;
  std::fclose(file);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return Usage("needs 5 arguments");
  uint64_t flags = 0, index = 0, length = 0;
  if (!ParseNumber(argv[2], 0xFF, &flags)) return Usage("bad FLAGS '" + std::string(argv[2]) + "'");
  if (!ParseNumber(argv[3], wire::kMaxChunkBlockIndex, &index)) {
    return Usage("bad INDEX '" + std::string(argv[3]) + "' (at most 0xFFFFFF)");
  }
  if (!ParseNumber(argv[4], UINT32_MAX, &length)) {
    return Usage("bad DATALENGTH '" + std::string(argv[4]) + "'");
  }
  std::vector<unsigned char> chunk(wire::kChunkHeaderSize);
  wire::StoreChunkHeader(chunk.data(), static_cast<uint32_t>(index), false);
  chunk[wire::kChunkFlagsOffset] = static_cast<unsigned char>(flags);
  wire::StoreLe(chunk.data() + wire::kChunkDataLengthOffset, length, 4);
  if (!ReadFile(argv[5], &chunk)) {
    std::fprintf(stderr, "make-chunk: cannot read %s: %s\n", argv[5], std::strerror(errno));
    return 1;
  }
  FILE* out = std::fopen(argv[1], "wb");
  bool written = out != nullptr && std::fwrite(chunk.data(), 1, chunk.size(), out) == chunk.size();
  if (out != nullptr && std::fclose(out) != 0) written = false;
  if (!written) {
    std::fprintf(stderr, "make-chunk: cannot write %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  return 0;
}
