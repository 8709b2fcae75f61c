#include <errno.h>
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "signals/signals.h"
#include "toolkit/cli.h"
#include "toolkit/io.h"

namespace toolkit {

bool WriteAll(int fd, const void* data, size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int CommandWordIndex(const char* program, const char* usage, int argc, char** argv) {
  static const option kOptions[] = {
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  int c;
  // '+' stops at the command word: its own options are the command's.
  while ((c = getopt_long(argc, argv, "+h", kOptions, nullptr)) != -1) {
    if (c == 'h') cli::AnswerHelp(usage);
    if (c == 'V') cli::AnswerVersion(program);
    cli::RefuseOption(program, nullptr, c, argv, kOptions);
  }
  if (optind >= argc) cli::UsageError(program, "missing command");
  if (std::strcmp(argv[optind], "help") == 0) cli::AnswerHelp(usage);
  return optind;
}

void OnInterrupt(void (*handler)(int)) {
  signals::Handle({SIGINT, SIGTERM}, handler, signals::Calls::kInterrupted);
}

}  // namespace toolkit
