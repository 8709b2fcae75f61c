// sysready: writes the readiness segment that the Updater waits for, or removes it.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ipc_shared_mem.h"
#include "toolkit/io.h"
#include "wire/readiness.h"

namespace {

const char kUsage[] =
    "Usage: sysready [--text TEXT] [--size N]\n"
    "       sysready --clear\n"
    "       sysready --check\n"
    "\n"
    "Announces that the system is up: writes the readiness marker and a zero byte into the\n"
    "shared-memory segment \"" SYSTEM_AVAILABILITY_SEGMENT
    "\" (/dev/shm/" SYSTEM_AVAILABILITY_SEGMENT
    ").\n"
    "\n"
    "  --text TEXT  write TEXT instead of the marker (for tests)\n"
    "  --size N     make the segment N bytes: TEXT and zero bytes, cut at N (default: the\n"
    "               length of TEXT plus one)\n"
    "  --clear      remove the segment (not an error when it does not exist)\n"
    "  --check      exit 0 when the segment holds the marker, 1 otherwise\n"
    "  -h, --help   show this help\n"
    "\n"
    "Exit status: 0 done, 1 failure, 2 usage error.\n";

const char kObject[] = "/" SYSTEM_AVAILABILITY_SEGMENT;

int UsageError(const std::string& message) {
  std::fprintf(stderr, "sysready: %s\nTry 'sysready --help'.\n", message.c_str());
  return 2;
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "sysready: %s: %s\n", what.c_str(), std::strerror(errno));
  return 1;
}

int Write(const std::string& text, size_t size) {
  std::string content = text;
  content.resize(size, '\0');
  int fd = shm_open(kObject, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(std::string("cannot open ") + kObject);
  // ftruncate to 0 first, so that a smaller segment loses its old bytes.
  if (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return Fail(std::string("cannot size ") + kObject);
  }
  // The descriptor is fresh, at offset 0.
  if (!toolkit::WriteAll(fd, content.data(), content.size())) {
    int saved = errno;
    close(fd);
    errno = saved;
    return Fail(std::string("cannot write ") + kObject);
  }
  close(fd);
  return 0;
}

int Clear() {
  if (shm_unlink(kObject) != 0 && errno != ENOENT) {
    return Fail(std::string("cannot remove ") + kObject);
  }
  return 0;
}

// The Updater's test: a segment of more than 32 bytes whose text is exactly the marker.
int Check() {
  int allocated = GetSharedMemAllocSize(SYSTEM_AVAILABILITY_SEGMENT);
  if (allocated < wire::kSystemAvailabilitySize) return 1;
  IpcSharedMemHandle handle =
      OpenIpcSharedMem(SYSTEM_AVAILABILITY_SEGMENT, SYSTEM_AVAILABILITY_SIZE);
  if (handle == nullptr) return 1;
  const void* address = nullptr;
  uint32_t size = static_cast<uint32_t>(allocated);
  bool ready = RetreiveIpcSharedMemAddress(handle, &address, &size) &&
               size >= static_cast<uint32_t>(wire::kSystemAvailabilitySize) &&
               strnlen(static_cast<const char*>(address), size) < size &&
               std::strcmp(static_cast<const char*>(address), wire::kSystemReadyMarker) == 0;
  CloseIpcSharedMem(&handle);
  return ready ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string text = wire::kSystemReadyMarker;
  long size = -1;
  bool clear = false, check = false, custom = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--clear") {
      clear = true;
    } else if (arg == "--check") {
      check = true;
    } else if (arg == "--text") {
      if (i + 1 >= argc) return UsageError("--text needs a value");
      text = argv[++i];
      custom = true;
    } else if (arg == "--size") {
      if (i + 1 >= argc) return UsageError("--size needs a value");
      char* end = nullptr;
      errno = 0;
      size = std::strtol(argv[++i], &end, 10);
      if (errno != 0 || end == argv[i] || *end != '\0' || size < 0 || size > INT_MAX) {
        return UsageError(std::string("bad size '") + argv[i] + "'");
      }
      custom = true;
    } else {
      return UsageError("unknown argument '" + arg + "'");
    }
  }
  if ((clear && check) || ((clear || check) && custom)) {
    return UsageError("--clear and --check go alone");
  }
  if (clear) return Clear();
  if (check) return Check();
  return Write(text, size < 0 ? text.size() + 1 : static_cast<size_t>(size));
}
