#pragma once

#include <string>
#include <vector>

// keepsake's command line: the options of each command (--help, --root, and --json or -o),
// a --root given before the command word, and the checks of the operands. Each check exits
// with a usage error (status 2) when it fails. Main thread only.
namespace keepsake_tool {

// The option every command takes, before or after the command word.
#define ROOT_HELP                                                                          \
  "      --root DIR      the copy folders DIR/storage0 and DIR/storage1 instead of\n"      \
  "                      /storage0 and /storage1 (a device's storage copied elsewhere);\n" \
  "                      also before the command\n"

// The options a command takes beside --help and --root.
enum class Extra { kNone, kJson, kOutput };

// What a command's words said.
struct CommandLine {
  std::vector<const char*> operands;
  bool json = false;             // --json
  const char* output = nullptr;  // -o, --output
  std::string rootError;         // why the --root given cannot be used; empty when it can
  const char* root = nullptr;    // --root, after the command or before it
};

// Parses the options of the command argv[0]: --help, --root and those of `extra`; with
// `firstOperandEnds` the options end at the first operand (put: what follows is data). Exits
// on --help (printing `usage`) and on usage errors. A usable --root becomes the copy
// folders' root (SetRoot); one that is not a folder is said in `rootError`.
CommandLine ParseCommand(int argc, char** argv, const char* usage, Extra extra,
                         bool firstOperandEnds = false);

// Takes the --root DIR (or --root=DIR) words that stand before the command word out of argv,
// for ParseCommand to use; the last one counts, and one after the command overrides it.
// Returns the rest of argv, null-terminated.
std::vector<char*> TakeRootBeforeCommand(int argc, char** argv);

// A command that cannot use the --root given: says why. Returns the exit status, 1.
int RootFailed(const CommandLine& line);

// Between `least` and `most` operands, else "COMMAND needs SYNOPSIS".
void NeedOperands(const char* command, const std::vector<const char*>& operands, size_t least,
                  size_t most, const char* synopsis);

// A record name that is one file name, else "unsafe record name".
void CheckName(const char* name);

// The operands' count checked as NeedOperands does, and the first, the record name, checked
// by CheckName. Returns that name.
const char* NameOperand(const char* command, const std::vector<const char*>& operands, size_t least,
                        size_t most, const char* synopsis);

// A VERSION operand: a decimal number from 0 to 4294967295.
unsigned int ParseVersion(const char* text);

}  // namespace keepsake_tool
