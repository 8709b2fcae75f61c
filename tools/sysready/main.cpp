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
#include <vector>

#include "cli/cli.h"
#include "cli/options.h"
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

// What the command line asks for.
struct Request {
  std::string text = wire::kSystemReadyMarker;
  long size = -1;
  bool clear = false, check = false, custom = false;
};

// Reads the options; answers --help and --version, and exits on a usage error.
Request ParseArguments(int argc, char** argv) {
  using Option = cli::OptionEntry<Request>;
  // clang-format off
  static const std::vector<Option> kOptions = {
      Option::Value("text", 0, [](Request* r, const char* v) {
                      r->text = v;
                      r->custom = true;
                      return true;
                    }, nullptr),
      Option::Value("size", 0, [](Request* r, const char* v) {
                      char* end = nullptr;
                      errno = 0;
                      r->size = std::strtol(v, &end, 10);
                      if (errno != 0 || end == v || *end != '\0' || r->size < 0 ||
                          r->size > INT_MAX) {
                        cli::UsageError(kProgram, "bad size '%s'", v);
                      }
                      r->custom = true;
                      return true;
                    }, nullptr),
      Option::Switch("clear", [](Request* r) { return &r->clear; }),
      Option::Switch("check", [](Request* r) { return &r->check; }),
      Option::Action("version", [] { cli::AnswerVersion(kProgram); }),
      Option::Action("help", 'h', [] { cli::AnswerHelp(kUsage); }),
  };
  // clang-format on
  Request request;
  cli::ParseWithoutOperands(kProgram, argc, argv, kOptions, &request);
  return request;
}

}  // namespace

int main(int argc, char** argv) {
  toolkit::OnInterrupt(OnInterrupt);
  const Request r = ParseArguments(argc, argv);
  if ((r.clear && r.check) || ((r.clear || r.check) && r.custom)) {
    cli::UsageError(kProgram, "--clear and --check go alone");
  }
  if (r.clear) return Clear();
  if (r.check) return Check();
  return Write(r.text, r.size < 0 ? r.text.size() + 1 : static_cast<size_t>(r.size));
}
