// Feeds arbitrary text as the kernel command line to readCmdlineValue and checks each result
// against a direct model of the lookup: the value found, the terminating zero, the capacity,
// and that a failed lookup leaves the destination untouched.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "firmware/firmware_header.h"
#include "firmware/test_hooks.h"

namespace {

constexpr size_t kLimit = 2046;
constexpr unsigned char kFill = 0xA5;
constexpr size_t kSlack = 64;

// The command line lives in a memory file that the reader opens by its /proc/self/fd name.
int g_fd = -1;
char g_path[64];

void setUp() {
  g_fd = memfd_create("cmdline", 0);
  if (g_fd < 0) abort();
  snprintf(g_path, sizeof g_path, "/proc/self/fd/%d", g_fd);
  SetCmdlinePath(g_path);
}

// The value readCmdlineValue must find in `raw`, or false.
bool expectedValue(const std::string& raw, const std::string& key, unsigned int capacity,
                   std::string* value) {
  if (raw.empty()) return false;
  // One line of at most kLimit characters; the text ends at its first zero byte.
  size_t newline = raw.find('\n');
  size_t lineEnd = newline == std::string::npos ? raw.size() : newline + 1;
  if (lineEnd > kLimit) lineEnd = kLimit;
  std::string line = raw.substr(0, lineEnd);
  bool noZero = line.find('\0') == std::string::npos;
  line = line.substr(0, line.find('\0'));
  bool cut = noZero && lineEnd == kLimit && line.back() != '\n' && raw.size() > kLimit &&
             raw[kLimit] != '\n' && raw[kLimit] != ' ';
  for (size_t at = line.find(key); at != std::string::npos; at = line.find(key, at + 1)) {
    if (at != 0 && line[at - 1] != ' ') continue;
    size_t begin = at + key.size();
    size_t end = line.find_first_of(" \n", begin);
    if (end == std::string::npos) {
      if (cut) return false;
      end = line.size();
    }
    if (end - begin > capacity - 1) return false;
    *value = line.substr(begin, end - begin);
    return true;
  }
  return false;
}

}  // namespace

// The first byte picks the key (bit 0) and the capacity (bits 1..3); the rest is the command line.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (g_fd < 0) setUp();
  static const unsigned int kCapacities[] = {1, 2, 3, 8, 16, 128, 256, 4096};
  const char* key = (data[0] & 1) != 0 ? "fallback=" : "header=";
  const unsigned int capacity = kCapacities[(data[0] >> 1) & 7];
  ++data;
  --size;
  if (ftruncate(g_fd, 0) != 0) abort();
  if (size > 0 && pwrite(g_fd, data, size, 0) != static_cast<ssize_t>(size)) abort();
  const std::string raw(reinterpret_cast<const char*>(data), size);

  static char dst[4096 + kSlack];
  memset(dst, kFill, sizeof dst);
  std::string expected;
  const bool found = expectedValue(raw, key, capacity, &expected);
  if (readCmdlineValue(key, dst, capacity) != (found ? 1 : 0)) abort();
  // On success: the value, its zero, nothing written behind; on failure: nothing written.
  size_t untouchedFrom = 0;
  if (found) {
    const size_t length = strnlen(dst, capacity);
    if (length > capacity - 1 || dst[length] != '\0') abort();
    if (expected != std::string(dst, length)) abort();
    untouchedFrom = length + 1;
  }
  for (size_t i = untouchedFrom; i < capacity + kSlack; ++i)
    if (static_cast<unsigned char>(dst[i]) != kFill) abort();
  return 0;
}
