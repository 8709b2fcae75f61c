// Reader of the kernel command line keys.
#include <cstdio>
#include <cstring>

#include "firmware/firmware_header.h"
#include "firmware/test_hooks.h"

namespace {

const char* g_cmdlinePath = nullptr;

// The command line is read as one line of at most this many characters.
constexpr int kLineLimit = 2046;

// Returns the first match of `key` in `line` at the line's start or right after a space.
const char* findKey(const char* line, const char* key) {
  for (const char* at = strstr(line, key); at != nullptr; at = strstr(at + 1, key)) {
    if (at == line || at[-1] == ' ') return at;
  }
  return nullptr;
}

}  // namespace

void SetCmdlinePath(const char* path) { g_cmdlinePath = path; }

int readCmdlineValue(const char* key, char* dst, unsigned int capacity) {
  if (key == nullptr || key[0] == '\0' || dst == nullptr || capacity == 0) return 0;
  FILE* file = fopen(g_cmdlinePath != nullptr ? g_cmdlinePath : "/proc/cmdline", "r");
  if (file == nullptr) return 0;
  char line[kLineLimit + 2] = {};
  if (fgets(line, kLineLimit + 1, file) == nullptr) {
    fclose(file);
    return 0;
  }
  // Did the limit cut a word off (no newline read, and more than a separator behind)?
  size_t read = strlen(line);
  bool cut = false;
  if (read == static_cast<size_t>(kLineLimit) && line[read - 1] != '\n') {
    int next = fgetc(file);
    cut = next != EOF && next != '\n' && next != ' ';
  }
  fclose(file);

  const char* at = findKey(line, key);
  if (at == nullptr) return 0;
  const char* value = at + strlen(key);
  size_t length = strcspn(value, " \n");
  // A value that runs into the cut-off is incomplete: never hand out a truncated path.
  if (cut && value[length] == '\0') return 0;
  if (length > capacity - 1) return 0;
  memcpy(dst, value, length);
  dst[length] = '\0';
  return 1;
}
