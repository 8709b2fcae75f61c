#include "command_line.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cli/cli.h"
#include "cli/options.h"
#include "command.h"
#include "copies.h"
#include "keepsake/record_paths.h"

namespace keepsake_tool {

namespace {

// The --root given before the command word, or null.
const char* g_rootBeforeCommand = nullptr;

// Why `root` cannot be the copy folders' root ("" when it can): it does not exist or is not
// a folder.
std::string RootProblem(const char* root) {
  struct stat status;
  if (stat(root, &status) != 0) {
    return std::string("cannot use --root '") + root + "': " + std::strerror(errno);
  }
  if (!S_ISDIR(status.st_mode)) return std::string("--root '") + root + "' is not a folder";
  return "";
}

}  // namespace

CommandLine ParseCommand(int argc, char** argv, const char* usage, Extra extra,
                         bool firstOperandEnds) {
  using Option = cli::OptionEntry<CommandLine>;
  static const char* s_usage = nullptr;  // for --help, whose entry takes no context
  s_usage = usage;
  std::vector<Option> table = {
      Option::Action("help", 'h', [] { cli::AnswerHelp(s_usage); }),
      Option::Value(
          "root", 0,
          [](CommandLine* l, const char* v) {
            l->root = v;
            return true;
          },
          nullptr),
  };
  if (extra == Extra::kJson) {
    table.push_back(Option::Switch("json", [](CommandLine* l) { return &l->json; }));
  }
  if (extra == Extra::kOutput) {
    table.push_back(Option::Value(
        "output", 'o',
        [](CommandLine* l, const char* v) {
          l->output = v;
          return true;
        },
        nullptr));
  }
  cli::OptionParsing how;
  how.program = kProgram;
  how.command = argv[0];
  how.stopAtOperand = firstOperandEnds;
  CommandLine line;
  line.root = g_rootBeforeCommand;
  const int first = cli::ParseOptions(argc, argv, table, how, &line);
  line.operands.assign(argv + first, argv + argc);
  const char* root = line.root;
  if (root != nullptr) {
    if (root[0] == '\0') cli::UsageError(kProgram, "%s: --root needs a folder", argv[0]);
    line.rootError = RootProblem(root);
    keepsake_tool::SetRoot(root);
  }
  return line;
}

std::vector<char*> TakeRootBeforeCommand(int argc, char** argv) {
  std::vector<char*> rest(argv, argv + argc);
  for (size_t i = 1; i < rest.size() && rest[i][0] == '-' && std::strcmp(rest[i], "--") != 0;) {
    if (std::strcmp(rest[i], "--root") == 0 && i + 1 == rest.size()) {
      cli::UsageError(kProgram, "--root needs a value");
    } else if (std::strcmp(rest[i], "--root") == 0) {
      g_rootBeforeCommand = rest[i + 1];
      rest.erase(rest.begin() + static_cast<long>(i), rest.begin() + static_cast<long>(i) + 2);
    } else if (std::strncmp(rest[i], "--root=", 7) == 0) {
      g_rootBeforeCommand = rest[i] + 7;
      rest.erase(rest.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
  rest.push_back(nullptr);
  return rest;
}

int RootFailed(const CommandLine& line) { return Fail(line.rootError); }

void NeedOperands(const char* command, const std::vector<const char*>& operands, size_t least,
                  size_t most, const char* synopsis) {
  if (operands.size() < least || operands.size() > most) {
    cli::UsageError(kProgram, "%s needs %s", command, synopsis);
  }
}

void CheckName(const char* name) {
  if (const char* problem = keepsake::RecordNameProblem(name)) {
    cli::UsageError(kProgram, "unsafe record name '%s': it %s (a name is one file name)", name,
                    problem);
  }
}

const char* NameOperand(const char* command, const std::vector<const char*>& operands, size_t least,
                        size_t most, const char* synopsis) {
  NeedOperands(command, operands, least, most, synopsis);
  CheckName(operands[0]);
  return operands[0];
}

unsigned int ParseVersion(const char* text) {
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text, &end, 10);
  if (text[0] < '0' || text[0] > '9' || errno != 0 || *end != '\0' || value > 0xFFFFFFFFull) {
    cli::UsageError(kProgram, "invalid version '%s' (0 to 4294967295)", text);
  }
  return static_cast<unsigned int>(value);
}

}  // namespace keepsake_tool
