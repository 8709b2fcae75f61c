// sysready: writes the readiness segment that the Updater waits for, or removes it.
// The command line and the segment are sysready_core's (request.h, segment.h); this is the
// entry, the usage text and the interrupt handler.
#include <unistd.h>

#include "cli/cli.h"
#include "request.h"
#include "segment.h"
#include "toolkit/cli.h"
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

// Ctrl-C or SIGTERM: the segment may be half written, which the Updater never takes as the
// marker; running the command again puts it right.
void OnInterrupt(int signal) {
  static const char kText[] = "sysready: interrupted; run the same command again\n";
  ssize_t ignored = write(STDERR_FILENO, kText, sizeof kText - 1);
  (void)ignored;
  _exit(128 + signal);
}

}  // namespace

int main(int argc, char** argv) {
  toolkit::OnInterrupt(OnInterrupt);
  const sysready::Request r = sysready::ParseArguments(argc, argv, [] { cli::AnswerHelp(kUsage); });
  if (r.clear) return sysready::Clear();
  if (r.check) return sysready::Check();
  return sysready::Write(r.text, r.size < 0 ? r.text.size() + 1 : static_cast<size_t>(r.size));
}
