#pragma once

#include <getopt.h>

#include <string>

// Command-line conventions shared by the tools: one exit status for usage errors, one version.
namespace toolkit {

// Exit status of a usage error (bad option, missing or extra argument).
constexpr int kUsageExitStatus = 2;

// The version of the build: the project's version of the top-level CMakeLists.txt.
// Static text; never null.
const char* Version();

// Prints "PROGRAM MESSAGE" on one line and "Try 'PROGRAM --help'." on the next to stderr,
// then exits with kUsageExitStatus. `format` is a printf format for MESSAGE. Main thread only
// (it calls exit()).
[[noreturn]] void UsageError(const char* program, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The option that getopt_long has just refused (it returned '?' or ':'), as the user wrote it:
// "-x" for a short option, also inside a group such as "-xh" (from optopt: the word before
// optind is then not the one refused), or a long option's word up to any '=' ("--colour").
// `longOptions` (may be null) tells a long option refused for its value apart from a short
// one of the same letter. Call it before the next getopt call. Any thread that parses.
std::string RefusedOption(char** argv, const option* longOptions);

// Prints "PROGRAM VERSION" (e.g. "fwsend 1.0.0") and a newline to stdout, the answer to
// --version. Returns 0 (the exit status) if it was written, else 1.
int PrintVersion(const char* program);

// Reads what stands before the command word of "PROGRAM [-h|--help|--version] COMMAND ...":
// -h, --help and the word "help" print `usage` to stdout and exit 0; --version prints the
// version and exits with PrintVersion's status; another option or no command word is a usage
// error. Returns the index of the command word in argv. Main thread only (it calls exit()).
int CommandWordIndex(const char* program, const char* usage, int argc, char** argv);

// Makes `handler` run on SIGINT (Ctrl-C) and SIGTERM, with no other signal blocked while it
// runs and no system call restarted after it. The handler must be async-signal-safe.
void OnInterrupt(void (*handler)(int));

}  // namespace toolkit
