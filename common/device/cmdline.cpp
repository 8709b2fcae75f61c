#include "device/cmdline.h"

#include <cstdio>
#include <cstring>

#include "device/test_hooks.h"

namespace device {
namespace {

// The one place that names the kernel's command line.
constexpr char kProcCmdline[] = "/proc/cmdline";

const char* g_cmdlinePath = nullptr;

// Returns the first match of `key` in `line` at the line's start or right after a space.
const char* FindKey(const char* line, const char* key) {
  for (const char* at = strstr(line, key); at != nullptr; at = strstr(at + 1, key)) {
    if (at == line || at[-1] == ' ') return at;
  }
  return nullptr;
}

}  // namespace

void SetCmdlinePath(const char* path) { g_cmdlinePath = path; }

bool ReadCmdlineValue(const char* key, char* dst, size_t capacity) {
  if (key == nullptr || key[0] == '\0' || dst == nullptr || capacity == 0) return false;
  FILE* file = fopen(g_cmdlinePath != nullptr ? g_cmdlinePath : kProcCmdline, "r");
  if (file == nullptr) return false;
  char line[kCmdlineLimit + 2] = {};
  if (fgets(line, kCmdlineLimit + 1, file) == nullptr) {
    fclose(file);
    return false;
  }
  // Did the limit cut a word off (no newline read, and more than a separator behind)?
  const size_t read = strlen(line);
  bool cut = false;
  if (read == kCmdlineLimit && line[read - 1] != '\n') {
    const int next = fgetc(file);
    cut = next != EOF && next != '\n' && next != ' ';
  }
  fclose(file);

  const char* at = FindKey(line, key);
  if (at == nullptr) return false;
  const char* value = at + strlen(key);
  const size_t length = strcspn(value, " \n");
  // A value that runs into the cut-off is incomplete: never hand out a truncated path.
  if (cut && value[length] == '\0') return false;
  if (length > capacity - 1) return false;
  memcpy(dst, value, length);
  dst[length] = '\0';
  return true;
}

}  // namespace device
