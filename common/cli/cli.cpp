/*
 * Ends a command-line program's run with its answer to --help or --version, or with a usage error.
 * Both usage-error functions format the message through one helper, which first hands it to an
 * optional process-wide hook and then prints it to stderr before the program exits. The
 * refused-option path works out the option's spelling from getopt's globals optind and optopt, so
 * it has to run before getopt is called again.
 */
#include "cli/cli.h"

#include <getopt.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fwkit/version.h"

namespace cli {

namespace {

void (*g_usageErrorHook)(const char* message) = nullptr;

void PrintMessage(const char* program, const char* format, va_list args) {
  // A longer message is cut to 1023 characters. The hook gets this stack buffer, so it must copy
  // any text it keeps.
  char message[1024];
  std::vsnprintf(message, sizeof message, format, args);
  if (g_usageErrorHook != nullptr) g_usageErrorHook(message);
  std::fprintf(stderr, "%s: %s\n", program, message);
}

}  // namespace

void OnUsageError(void (*hook)(const char* message)) { g_usageErrorHook = hook; }

const char* Version() { return FWKIT_VERSION; }

int PrintVersion(const char* program) {
  // Flushing here brings out a failed write while it can still become status 1.
  const bool written = std::printf("%s %s\n", program, Version()) > 0 && std::fflush(stdout) == 0;
  return written ? 0 : 1;
}

void AnswerHelp(const char* usage) {
  std::fputs(usage, stdout);
  std::exit(0);
}

void AnswerVersion(const char* program) { std::exit(PrintVersion(program)); }

void UsageError(const char* program, const char* format, ...) {
  va_list args;
  va_start(args, format);
  PrintMessage(program, format, args);
  va_end(args);
  std::fprintf(stderr, "Try '%s --help'.\n", program);
  std::exit(kUsageExitStatus);
}

void UsageErrorWithUsage(const char* program, const char* usage, const char* format, ...) {
  va_list args;
  va_start(args, format);
  PrintMessage(program, format, args);
  va_end(args);
  std::fputs(usage, stderr);
  std::exit(kUsageExitStatus);
}

std::string RefusedOption(char** argv, const option* longOptions) {
  const char* word = optind > 0 ? argv[optind - 1] : nullptr;
  const bool longWord = word != nullptr && std::strncmp(word, "--", 2) == 0 && word[2] != '\0';
  std::string name = longWord ? std::string(word).substr(0, std::strcspn(word, "=")) : "";
  // "--bogus=1" gives "--bogus".
  if (longWord && optopt == 0) return name;  // an unknown or ambiguous long option
  if (longWord && longOptions != nullptr) {
    // A long option refused for its value (missing, or given to one that takes none) leaves
    // its value in optopt; the word before optind is then that option's.
    for (const option* o = longOptions; o->name != nullptr; ++o) {
      // The prefix comparison accepts abbreviations: "--out" matches "output" if optopt is its
      // value. No match means the long word merely precedes a refused short group, as in "--json
      // -xh".
      if (o->flag == nullptr && o->val == optopt &&
          std::strncmp(o->name, name.c_str() + 2, name.size() - 2) == 0) {
        return name;
      }
    }
  }
  // Larger codes stand for options without a letter.
  if (optopt > 0 && optopt < 256) return std::string("-") + static_cast<char>(optopt);
  return word != nullptr ? word : "?";
}

void RefuseOption(const char* program, const char* command, int code, char** argv,
                  const option* longOptions) {
  const std::string name = RefusedOption(argv, longOptions);
  const std::string prefix = command != nullptr ? std::string(command) + ": " : "";
  if (code == ':') UsageError(program, "%s%s needs a value", prefix.c_str(), name.c_str());
  UsageError(program, "%sunknown option '%s'", prefix.c_str(), name.c_str());
}

}  // namespace cli
