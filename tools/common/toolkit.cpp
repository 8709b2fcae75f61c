/*
 * Helpers the command-line tools share: a descriptor write that either finishes or leaves a reason
 * in errno, the reading of options that stand before a command word, and one handler for two
 * interrupting signals.
 */
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/options.h"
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
    // Zero bytes written leaves no reason in errno and could repeat forever without progress, so
    // it becomes a failure with EIO.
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
  struct Answers {};
  using Option = cli::OptionEntry<Answers>;
  // The entries take no context: the answers' texts wait here.
  static const char* s_program = nullptr;
  static const char* s_usage = nullptr;
  // Set on each call: kOptions is built once, and its lambdas read these texts only when their
  // option is met.
  s_program = program;
  s_usage = usage;
  static const std::vector<Option> kOptions = {
      Option::Action("help", 'h', [] { cli::AnswerHelp(s_usage); }),
      Option::Action("version", [] { cli::AnswerVersion(s_program); }),
  };
  cli::OptionParsing how;
  how.program = program;
  how.stopAtOperand = true;  // the command word's options are the command's
  Answers none;
  const int first = cli::ParseOptions(argc, argv, kOptions, how, &none);
  if (first >= argc) cli::UsageError(program, "missing command");
  // argv[first] is a real word here, because the usage error above ends the program when none is
  // left.
  if (std::strcmp(argv[first], "help") == 0) cli::AnswerHelp(usage);
  return first;
}

void OnInterrupt(void (*handler)(int)) {
  signals::Handle({SIGINT, SIGTERM}, handler, signals::Calls::kInterrupted);
}

}  // namespace toolkit
