// Runs one record-store operation on the copy folders ROOT/storage0 and ROOT/storage1, for
// flush_syscalls_test.sh, which watches its system calls. "store" writes the markers
// "store begins" and "store ends" to standard error around the Store (so that the watcher
// sees where it starts and ends); "load" runs a Load, which creates missing copies empty.
// Exit status: 0 when the operation did what was asked, 1 otherwise, 2 for a usage error.
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "keepsake/Storage.h"
#include "keepsake/StorageService.h"

namespace {

void Mark(const char* text) {
  ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    Mark("usage: flush_probe ROOT store|load\n");
    return 2;
  }
  const std::string root = argv[1];
  const std::string mode = argv[2];
  StorageService service(
      1,
      [root](void* path) -> Storage* {
        return new FileStorage((root + static_cast<const char*>(path)).c_str(), false);
      },
      "rec");
  std::vector<unsigned char> data(3000, 0x5A);
  if (mode == "load") {
    service.Load(data.data(), static_cast<int>(data.size()));
    return 0;
  }
  if (mode != "store") return 2;
  Mark("store begins\n");
  bool stored = service.Store(data.data(), static_cast<int>(data.size()));
  Mark("store ends\n");
  return stored ? 0 : 1;
}
