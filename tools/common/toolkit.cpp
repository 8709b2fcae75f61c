#include <errno.h>
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fwkit/version.h"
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

const char* Version() { return FWKIT_VERSION; }

void UsageError(const char* program, const char* format, ...) {
  std::fprintf(stderr, "%s: ", program);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fprintf(stderr, "\nTry '%s --help'.\n", program);
  std::exit(kUsageExitStatus);
}

std::string RefusedOption(char** argv, const option* longOptions) {
  const char* word = optind > 0 ? argv[optind - 1] : nullptr;
  const bool longWord = word != nullptr && std::strncmp(word, "--", 2) == 0 && word[2] != '\0';
  std::string name = longWord ? std::string(word).substr(0, std::strcspn(word, "=")) : "";
  if (longWord && optopt == 0) return name;  // an unknown or ambiguous long option
  if (longWord && longOptions != nullptr) {
    // A long option refused for its value (missing, or given to one that takes none) leaves
    // its value in optopt; the word before optind is then that option's.
    for (const option* o = longOptions; o->name != nullptr; ++o) {
      if (o->flag == nullptr && o->val == optopt &&
          std::strncmp(o->name, name.c_str() + 2, name.size() - 2) == 0) {
        return name;
      }
    }
  }
  if (optopt > 0 && optopt < 256) return std::string("-") + static_cast<char>(optopt);
  return word != nullptr ? word : "?";
}

int PrintVersion(const char* program) {
  const bool written = std::printf("%s %s\n", program, Version()) > 0 && std::fflush(stdout) == 0;
  return written ? 0 : 1;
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
    if (c == 'h') {
      std::fputs(usage, stdout);
      std::exit(0);
    }
    if (c == 'V') std::exit(PrintVersion(program));
    UsageError(program, "unknown option '%s'", RefusedOption(argv, kOptions).c_str());
  }
  if (optind >= argc) UsageError(program, "missing command");
  if (std::strcmp(argv[optind], "help") == 0) {
    std::fputs(usage, stdout);
    std::exit(0);
  }
  return optind;
}

void OnInterrupt(void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace toolkit
