#pragma once

#include <getopt.h>

#include <string>

// The command-line conventions of every program, the Updater and the tools alike: the answers
// to --help and --version, one form and one exit status for usage errors, and the name of a
// refused option as the user wrote it.
namespace cli {

// Exit status of a usage error (bad option, missing or extra argument).
constexpr int kUsageExitStatus = 2;

// The version of the build: the project's version of the top-level CMakeLists.txt.
// Static text; never null.
const char* Version();

// Prints "PROGRAM VERSION" (e.g. "fwsend 1.0.0") and a newline to stdout, the answer to
// --version. Returns 0 (the exit status) if it was written, else 1.
int PrintVersion(const char* program);

// The answer to --help: prints `usage` to stdout and exits 0. Main thread only.
[[noreturn]] void AnswerHelp(const char* usage);

// The answer to --version: PrintVersion, then exits with its status. Main thread only.
[[noreturn]] void AnswerVersion(const char* program);

// Makes UsageError, UsageErrorWithUsage and RefuseOption call `hook` with the MESSAGE (without
// the program's name) before they print it, e.g. so that a tool's --json prints its object on
// stdout on this path too. Null removes it. Main thread only.
void OnUsageError(void (*hook)(const char* message));

// Prints "PROGRAM: MESSAGE" on one line and "Try 'PROGRAM --help'." on the next to stderr,
// then exits with kUsageExitStatus. `format` is a printf format for MESSAGE. Main thread only
// (it calls exit()).
[[noreturn]] void UsageError(const char* program, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// As UsageError, but the whole `usage` text follows MESSAGE on stderr instead of the hint: for
// a program without commands whose usage is short (the Updater). Main thread only.
[[noreturn]] void UsageErrorWithUsage(const char* program, const char* usage, const char* format,
                                      ...) __attribute__((format(printf, 3, 4)));

// The option that getopt_long has just refused (it returned '?' or ':'), as the user wrote it:
// "-x" for a short option, also inside a group such as "-xh" (from optopt: the word before
// optind is then not the one refused), or a long option's word up to any '=' ("--colour").
// `longOptions` (may be null) tells a long option refused for its value apart from a short
// one of the same letter. Call it before the next getopt call. Any thread that parses.
std::string RefusedOption(char** argv, const option* longOptions);

// The usage error for what getopt_long has just refused: `code` ':' (an optstring that starts
// with ':') is "OPTION needs a value", anything else "unknown option 'OPTION'", the option named
// by RefusedOption. `command` (may be null) is a tool's command word, put before the message
// ("info: unknown option '-x'"). Exits as UsageError does. Main thread only.
[[noreturn]] void RefuseOption(const char* program, const char* command, int code, char** argv,
                               const option* longOptions);

}  // namespace cli
