// sysready: writes the readiness segment that the Updater waits for, or removes it.
#include <fcntl.h>
#include <getopt.h>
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
#include "toolkit/cli.h"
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
    "  -h, --help   print this help and exit\n"
    "  --version    print the version and exit\n"
    "\n"
    "Exit status: 0 done, 1 failure, 2 usage error, 130 interrupted.\n";

const char kObject[] = "/" SYSTEM_AVAILABILITY_SEGMENT;

const char kProgram[] = "sysready";

// Ctrl-C or SIGTERM: the segment may be half written, which the Updater never takes as the
// marker; running the command again puts it right.
void OnInterrupt(int signal) {
  static const char kText[] = "sysready: interrupted; run the same command again\n";
  ssize_t ignored = write(STDERR_FILENO, kText, sizeof kText - 1);
  (void)ignored;
  _exit(128 + signal);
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
  toolkit::OnInterrupt(OnInterrupt);
  enum { kText = 256, kSize, kClear, kCheck, kVersion };
  static const option kOptions[] = {
      {"text", required_argument, nullptr, kText},
      {"size", required_argument, nullptr, kSize},
      {"clear", no_argument, nullptr, kClear},
      {"check", no_argument, nullptr, kCheck},
      {"version", no_argument, nullptr, kVersion},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  std::string text = wire::kSystemReadyMarker;
  long size = -1;
  bool clear = false, check = false, custom = false;
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":h", kOptions, nullptr)) != -1) {
    switch (c) {
      case 'h':
        std::fputs(kUsage, stdout);
        return 0;
      case kVersion:
        return toolkit::PrintVersion(kProgram);
      case kClear:
        clear = true;
        break;
      case kCheck:
        check = true;
        break;
      case kText:
        text = optarg;
        custom = true;
        break;
      case kSize: {
        char* end = nullptr;
        errno = 0;
        size = std::strtol(optarg, &end, 10);
        if (errno != 0 || end == optarg || *end != '\0' || size < 0 || size > INT_MAX) {
          toolkit::UsageError(kProgram, "bad size '%s'", optarg);
        }
        custom = true;
        break;
      }
      case ':':
        toolkit::UsageError(kProgram, "%s needs a value",
                            toolkit::RefusedOption(argv, kOptions).c_str());
      default:
        toolkit::UsageError(kProgram, "unknown option '%s'",
                            toolkit::RefusedOption(argv, kOptions).c_str());
    }
  }
  if (optind < argc) toolkit::UsageError(kProgram, "unexpected argument '%s'", argv[optind]);
  if ((clear && check) || ((clear || check) && custom)) {
    toolkit::UsageError(kProgram, "--clear and --check go alone");
  }
  if (clear) return Clear();
  if (check) return Check();
  return Write(text, size < 0 ? text.size() + 1 : static_cast<size_t>(size));
}
