// keepsake: looks after the records of libKeepsake on a device. See kUsage for the commands.
// Reads (info, get, check, list) open the copies read-only and never create or change a file.
// Exit status: 0 success, 1 failure, 2 usage error, 3 a record's copies not in order (list),
// 130 interrupted.
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/options.h"
#include "copies.h"
#include "keepsake/keepsake.h"
#include "keepsake/record_paths.h"
#include "signals/signals.h"
#include "toolkit/cli.h"
#include "toolkit/io.h"
#include "toolkit/json.h"

namespace {

using keepsake_tool::CopyOutcome;
using keepsake_tool::CopyState;

constexpr const char* kProgram = "keepsake";
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kNotInOrder = 3;  // list: some record's copies are not both sound and equal
constexpr int kInterrupted = 130;

// The schema_version of --json: 2 added the outcome members (schema_version, result,
// exit_status, error), renamed info's "source" to "copy" (null for none), made a missing
// record's data_size and version null in info as in check, spelled check's result words
// snake_case and gave a missing copy null for its type and file_size.
constexpr int kJsonSchemaVersion = 2;

// The option every command takes, before or after the command word.
#define ROOT_HELP                                                                          \
  "      --root DIR      the copy folders DIR/storage0 and DIR/storage1 instead of\n"      \
  "                      /storage0 and /storage1 (a device's storage copied elsewhere);\n" \
  "                      also before the command\n"

const char kUsage[] =
    "Usage: keepsake [--root DIR] COMMAND [ARGS...]\n"
    "       keepsake --help | --version\n"
    "Looks after the records that programs keep with libKeepsake: each record is kept in two\n"
    "copies, /storage0/NAME and /storage1/NAME.\n"
    "\n"
    "Commands:\n"
    "  put NAME VERSION [FILE|-]   store the bytes of FILE (standard input when FILE is '-'\n"
    "                              or missing) as record NAME of VERSION\n"
    "  get NAME [VERSION] [-o FILE]\n"
    "                              write the record (of VERSION; without it, of the version\n"
    "                              stored) to FILE, standard output by default\n"
    "  info NAME [--json]          which copy the record's header comes from, its data size\n"
    "                              and version\n"
    "  check NAME [--json]         examine both copies; exit status 0 only when both are\n"
    "                              sound and equal\n"
    "  list [--json]               every name in /storage0 or /storage1, with the version\n"
    "                              and size of each copy\n"
    "  clear NAME                  store an empty record of version 0 in both copies\n"
    "  rm NAME                     remove both copy files\n"
    "  repair NAME [VERSION]       rewrite a damaged copy from the sound one\n"
    "\n"
    "  -h, --help                  show this help (also: keepsake COMMAND --help)\n"
    "      --version               show the version\n"
    "      --root DIR              (before or after the command) the copy folders\n"
    "                              DIR/storage0 and DIR/storage1, e.g. a device's storage\n"
    "                              copied elsewhere; one that does not exist is a failure\n"
    "\n"
    "NAME is a file name: 1 to 249 characters, no '/', not '.' or '..'. VERSION is a number\n"
    "from 0 to 4294967295 chosen by the record's program. A record holds at most 4194288\n"
    "bytes. info, get, check and list only read: they never create, repair or change a file\n"
    "(the record's program repairs a damaged copy when it next loads the record, and repair\n"
    "does it at once).\n"
    "\n"
    "With --json, info, check and list print one JSON object on stdout on every path,\n"
    "usage errors included (keys in keepsake(1)).\n"
    "\n"
    "Exit status: 0 success, 1 failure (messages on standard error), 2 usage error,\n"
    "3 list found a record whose copies are not both sound and equal, 130 interrupted.\n";

// Ctrl-C: what to tell the user, and whether the interruption waits for the end of a write.
volatile sig_atomic_t deferInterrupt = 0;
volatile sig_atomic_t interrupted = 0;
const char* volatile interruptMessage = "keepsake: interrupted; nothing was changed\n";

extern "C" void OnInterrupt(int) {
  if (deferInterrupt) {
    interrupted = 1;
    return;
  }
  const char* message = interruptMessage;
  ssize_t ignored = write(STDERR_FILENO, message, std::strlen(message));
  (void)ignored;
  _exit(kInterrupted);
}

// While it exists, Ctrl-C waits for the end of the copies' writes: a store or a removal is
// never cut short by the user, only reported as interrupted afterwards.
class WritingCopies {
 public:
  WritingCopies() { deferInterrupt = 1; }
  ~WritingCopies() { deferInterrupt = 0; }
};

// After a deferred interruption: what was done, and 130.
int EndIfInterrupted(int status, const std::string& whatWasDone) {
  if (!interrupted) return status;
  std::fprintf(stderr, "keepsake: interrupted after the copies were written: %s\n",
               whatWasDone.c_str());
  return kInterrupted;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "keepsake: %s\n", message.c_str());
  return kFailed;
}

// The options a command takes beside --help and --root.
enum class Extra { kNone, kJson, kOutput };

// The --root given before the command word, or null.
const char* g_rootBeforeCommand = nullptr;

// What a command's words said.
struct CommandLine {
  std::vector<const char*> operands;
  bool json = false;             // --json
  const char* output = nullptr;  // -o, --output
  std::string rootError;         // why the --root given cannot be used; empty when it can
  const char* root = nullptr;    // --root, after the command or before it
};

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

// Parses the options of the command argv[0]: --help, --root and those of `extra`; with
// `firstOperandEnds` the options end at the first operand (put: what follows is data). Exits
// on --help (printing `usage`) and on usage errors.
CommandLine ParseCommand(int argc, char** argv, const char* usage, Extra extra,
                         bool firstOperandEnds = false) {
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

// Takes the --root DIR (or --root=DIR) words that stand before the command word out of argv,
// for ParseCommand to use; the last one counts, and one after the command overrides it. Main
// thread only.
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

// A command that cannot use the --root given: says why. Returns the exit status, 1.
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

// The operands' count checked as NeedOperands does, and the first, the record name, checked
// by CheckName. Returns that name.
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

// One copy as a JSON object (the same keys in check and list).
toolkit::JsonObject CopyJson(const CopyState& copy) {
  toolkit::JsonObject json;
  json.AddString("path", copy.path).AddBool("present", copy.present);
  if (copy.present) {
    json.AddString("type", copy.type);
  } else {
    json.AddNull("type");
  }
  if (copy.type == "file") {
    json.AddInteger("file_size", copy.fileSize);
  } else {
    json.AddNull("file_size");
  }
  json.AddBool("header_sound", copy.headerSound).AddBool("data_sound", copy.dataSound);
  if (copy.headerSound) {
    json.AddInteger("data_size", copy.DataSize()).AddInteger("version", copy.header.version);
  } else {
    json.AddNull("data_size").AddNull("version");
  }
  json.AddBool("same_file", copy.sameFile);
  return json;
}

// One copy in a line of `list`: "v3, 5 bytes", "damaged", "missing", "symlink"...
std::string CopySummary(const CopyState& copy) {
  if (copy.sameFile) return "same file as copy 1";
  if (!copy.present) return "missing";
  if (copy.type != "file") return copy.type + " (not a copy file)";
  if (!copy.opened) return "unreadable";
  if (copy.fileSize == 0) return "empty";
  if (!copy.dataSound) return "damaged";
  return "v" + std::to_string(copy.header.version) + ", " + std::to_string(copy.DataSize()) +
         " bytes";
}

const char kPutUsage[] =
    "Usage: keepsake put [--root DIR] NAME VERSION [FILE|-]\n"
    "Stores the bytes of FILE (standard input when FILE is '-' or missing) as record NAME of\n"
    "VERSION in both copies. When a copy cannot be written, says which and why. Its options\n"
    "come before NAME (a name or file after it may start with '-').\n"
    "\n" ROOT_HELP;

// Reads the record to store from `in` (named `sourceName` in messages), which it closes
// unless it is stdin. False with `error` set when it cannot be read or is too large.
bool ReadRecord(FILE* in, const std::string& sourceName, bool fromStdin,
                std::vector<unsigned char>* data, std::string* error) {
  unsigned char chunk[65536];
  size_t count;
  while ((count = std::fread(chunk, 1, sizeof chunk, in)) > 0) {
    data->insert(data->end(), chunk, chunk + count);
    if (data->size() > static_cast<size_t>(KEEPSAKE_MAX_DATA_SIZE)) {
      if (!fromStdin) std::fclose(in);
      *error = sourceName + " is too large for a record (at most " +
               std::to_string(KEEPSAKE_MAX_DATA_SIZE) + " bytes); nothing was stored";
      return false;
    }
  }
  bool readFailed = std::ferror(in) != 0;
  int readErrno = errno;
  if (!fromStdin) std::fclose(in);
  if (readFailed) {
    *error = "cannot read " + sourceName + ": " + std::strerror(readErrno) + "; nothing was stored";
    return false;
  }
  return true;
}

// What a failed store left in each copy, as one message.
std::string StoreFailureText(const char* name, const CopyOutcome outcomes[2]) {
  std::string message = std::string("could not store record '") + name + "':";
  for (int i = 0; i < 2; ++i) {
    const CopyOutcome& o = outcomes[i];
    std::string path = keepsake_tool::CopyPath(i, name);
    message += " copy " + std::to_string(i + 1) + " (" + path + ") ";
    if (!o.error.empty()) {
      message += o.error;
    } else if (o.written) {
      message += "holds the new record";
    } else if (!o.changed) {
      message += "was not touched and holds what it held before";
    } else {
      message += "is incomplete";
    }
    message += i == 0 ? ";" : "";
  }
  return message;
}

int Put(int argc, char** argv) {
  const CommandLine line = ParseCommand(argc, argv, kPutUsage, Extra::kNone, true);
  const auto& operands = line.operands;
  const char* name = NameOperand("put", operands, 2, 3, "NAME VERSION [FILE|-]");
  unsigned int version = ParseVersion(operands[1]);
  if (!line.rootError.empty()) return RootFailed(line);
  const char* source = operands.size() == 3 ? operands[2] : "-";
  bool fromStdin = std::strcmp(source, "-") == 0;
  const std::string sourceName = fromStdin ? "standard input" : std::string("'") + source + "'";

  interruptMessage =
      "keepsake: interrupted while reading the record; nothing was stored (run the put "
      "again)\n";
  if (fromStdin && isatty(STDIN_FILENO)) {
    std::fprintf(stderr, "keepsake: reading the record from the terminal; end it with Ctrl-D\n");
  }
  FILE* in = fromStdin ? stdin : std::fopen(source, "rb");
  if (in == nullptr) return Fail("cannot open " + sourceName + ": " + std::strerror(errno));
  std::vector<unsigned char> data;
  std::string error;
  if (!ReadRecord(in, sourceName, fromStdin, &data, &error)) return Fail(error);

  CopyOutcome outcomes[2];
  bool stored;
  {
    WritingCopies writing;
    stored = keepsake_tool::StoreReporting(name, version, data, outcomes);
  }
  if (stored) {
    std::fprintf(stderr, "keepsake: stored %zu bytes as '%s' version %u in both copies\n",
                 data.size(), name, version);
    return EndIfInterrupted(kOk, "the record is stored");
  }
  return EndIfInterrupted(Fail(StoreFailureText(name, outcomes)),
                          "the store failed as reported above");
}

const char kGetUsage[] =
    "Usage: keepsake get NAME [VERSION] [-o FILE]\n"
    "Writes record NAME to FILE (standard output by default): the first sound copy of\n"
    "VERSION, or without VERSION the first sound copy of whatever version it holds. Reads\n"
    "only: a damaged copy is left for the record's program to repair.\n"
    "\n"
    "  -o, --output FILE   write to FILE instead of standard output\n" ROOT_HELP;

int Get(int argc, char** argv) {
  const CommandLine line = ParseCommand(argc, argv, kGetUsage, Extra::kOutput);
  const auto& operands = line.operands;
  const char* name = NameOperand("get", operands, 1, 2, "NAME [VERSION] [-o FILE]");
  bool anyVersion = operands.size() == 1;
  unsigned int version = anyVersion ? 0 : ParseVersion(operands[1]);
  if (!line.rootError.empty()) return RootFailed(line);

  CopyState copies[2];
  keepsake_tool::ExamineBoth(name, true, copies);
  int copy = keepsake_tool::CopyToRead(copies, version, anyVersion);
  if (copy < 0) {
    std::string message = std::string("no sound copy of record '") + name + "'";
    if (!anyVersion) message += " with version " + std::to_string(version);
    int other = keepsake_tool::CopyToRead(copies, 0, true);
    if (other >= 0) {
      message += " (copy " + std::to_string(other + 1) + " holds version " +
                 std::to_string(copies[other].header.version) + ")";
    } else if (!copies[0].present && !copies[1].present) {
      message += " (neither copy file exists)";
    } else {
      message += " (neither copy holds a sound record)";
    }
    return Fail(message);
  }

  const std::vector<unsigned char>& data = copies[copy].data;
  const char* output = line.output;
  if (output == nullptr) {
    if (!toolkit::WriteAll(STDOUT_FILENO, data.data(), data.size())) {
      return Fail(std::string("cannot write standard output: ") + std::strerror(errno));
    }
    return kOk;
  }
  static std::string message;
  message = std::string("keepsake: interrupted; '") + output +
            "' may be incomplete (run the get again)\n";
  interruptMessage = message.c_str();
  FILE* file = std::fopen(output, "wb");
  if (file == nullptr) {
    return Fail(std::string("cannot open '") + output + "': " + std::strerror(errno));
  }
  bool ok = std::fwrite(data.data(), 1, data.size(), file) == data.size();
  ok = std::fclose(file) == 0 && ok;
  if (!ok) return Fail(std::string("cannot write '") + output + "': " + std::strerror(errno));
  return kOk;
}

const char kInfoUsage[] =
    "Usage: keepsake info NAME [--json]\n"
    "Shows which copy the header of record NAME comes from (the first whose header is sound),\n"
    "its data size and its version. The data itself is not checked (see check).\n"
    "\n"
    "      --json          one JSON object: schema_version, result, exit_status, error,\n"
    "                      name, copy (1, 2 or null for none), path, data_size, version\n"
    "                      (null without a record)\n" ROOT_HELP;

int Info(int argc, char** argv) {
  const CommandLine line = ParseCommand(argc, argv, kInfoUsage, Extra::kJson);
  const auto& operands = line.operands;
  const char* name = NameOperand("info", operands, 1, 1, "NAME");
  CopyState copies[2];
  int source = -1;
  std::string error = line.rootError;
  if (error.empty()) {
    keepsake_tool::ExamineBoth(name, false, copies);
    source = copies[0].headerSound ? 0 : copies[1].headerSound ? 1 : -1;
    if (source < 0)
      error = std::string("no record '") + name + "': neither copy has a sound header";
  }
  if (line.json) {
    toolkit::JsonObject object =
        toolkit::JsonOutcome(kJsonSchemaVersion, source >= 0 ? "success" : "failure",
                             source >= 0 ? kOk : kFailed, error);
    object.AddString("name", name);
    if (source >= 0) {
      object.AddInteger("copy", source + 1)
          .AddString("path", copies[source].path)
          .AddInteger("data_size", copies[source].DataSize())
          .AddInteger("version", copies[source].header.version);
    } else {
      object.AddNull("copy").AddNull("path").AddNull("data_size").AddNull("version");
    }
    std::printf("%s\n", object.str().c_str());
  }
  if (source < 0) return Fail(error);
  if (!line.json) {
    std::printf("name:    %s\n", name);
    std::printf("copy:    %d (%s)\n", source + 1, copies[source].path.c_str());
    std::printf("size:    %d bytes\n", copies[source].DataSize());
    std::printf("version: %u\n", copies[source].header.version);
  }
  return kOk;
}

const char kCheckUsage[] =
    "Usage: keepsake check NAME [--json]\n"
    "Examines both copies of record NAME without changing them. Exit status 0 only when both\n"
    "are sound and equal; keepsake repair NAME rewrites a damaged copy from the sound one.\n"
    "\n"
    "      --json          one JSON object: schema_version, result (sound_and_equal or what\n"
    "                      else was found), exit_status, error, name, copy1 and copy2\n"
    "                      (objects: path, present, type, file_size, header_sound,\n"
    "                      data_sound, data_size, version, same_file)\n" ROOT_HELP;

// What check concludes of the two copies: the stable result word of --json and its text.
struct CheckResult {
  bool equal = false;  // both sound and equal: the only state that passes
  std::string result;
  std::string text;
};

CheckResult JudgeCopies(const CopyState copies[2]) {
  CheckResult r;
  bool sound = copies[0].dataSound && copies[1].dataSound;
  r.equal = sound && copies[0].header.version == copies[1].header.version &&
            copies[0].data == copies[1].data;
  if (copies[1].sameFile) {
    r.result = "same_file";
    r.text = "both copy paths lead to one file (" + copies[0].path + " and " + copies[1].path +
             "): a record needs two; give each copy folder its own storage";
  } else if (r.equal) {
    r.result = "sound_and_equal";
    r.text = "both copies sound and equal";
  } else if (sound) {
    r.result = "sound_but_different";
    r.text = "both copies sound but different";
  } else if (!copies[0].present && !copies[1].present) {
    r.result = "no_copy";
    r.text = "no copy file exists";
  } else if (!copies[0].dataSound && !copies[1].dataSound) {
    r.result = "neither_sound";
    r.text = "neither copy is sound";
  } else {
    int bad = copies[0].dataSound ? 2 : 1;
    r.result = "copy" + std::to_string(bad) + "_not_sound";
    r.text = "copy " + std::to_string(bad) + " is not sound";
  }
  return r;
}

// The text of check for each copy: what exists at its path and what of it is sound.
void PrintCopies(const CopyState copies[2]) {
  for (int i = 0; i < 2; ++i) {
    const CopyState& c = copies[i];
    std::printf("copy %d: %s\n", i + 1, c.path.c_str());
    if (c.sameFile) {
      std::printf("  same file as copy 1\n");
      continue;
    }
    std::printf("  present:      %s\n", c.present ? "yes" : "no");
    if (!c.present) continue;
    if (c.type != "file") {
      std::printf("  type:         %s (not a copy file)\n", c.type.c_str());
      continue;
    }
    std::printf("  file size:    %lld bytes\n", c.fileSize);
    std::printf("  header sound: %s\n", c.headerSound ? "yes" : "no");
    if (!c.headerSound) continue;
    std::printf("  data size:    %d bytes\n", c.DataSize());
    std::printf("  data sound:   %s\n", c.dataSound ? "yes" : "no");
    std::printf("  version:      %u\n", c.header.version);
  }
}

int Check(int argc, char** argv) {
  const CommandLine line = ParseCommand(argc, argv, kCheckUsage, Extra::kJson);
  const auto& operands = line.operands;
  const char* name = NameOperand("check", operands, 1, 1, "NAME");
  if (!line.rootError.empty()) {
    if (line.json) {
      toolkit::JsonObject object =
          toolkit::JsonOutcome(kJsonSchemaVersion, "failure", kFailed, line.rootError);
      object.AddString("name", name).AddNull("copy1").AddNull("copy2");
      std::printf("%s\n", object.str().c_str());
    }
    return RootFailed(line);
  }
  CopyState copies[2];
  keepsake_tool::ExamineBoth(name, true, copies);

  const CheckResult checked = JudgeCopies(copies);
  if (line.json) {
    toolkit::JsonObject object =
        toolkit::JsonOutcome(kJsonSchemaVersion, checked.result.c_str(),
                             checked.equal ? kOk : kFailed, checked.equal ? "" : checked.text);
    object.AddString("name", name)
        .AddObject("copy1", CopyJson(copies[0]))
        .AddObject("copy2", CopyJson(copies[1]));
    std::printf("%s\n", object.str().c_str());
    return checked.equal ? kOk : kFailed;
  }
  PrintCopies(copies);
  std::printf("result: %s\n", checked.text.c_str());
  return checked.equal ? kOk : kFailed;
}

// Whether a record's copies need nothing: both sound and equal, or no record at all (both
// missing or empty files, as a load of a name never stored leaves them).
bool InOrder(const CopyState copies[2]) {
  if (copies[1].sameFile) return false;
  bool sound = copies[0].dataSound && copies[1].dataSound;
  if (sound) {
    return copies[0].header.version == copies[1].header.version && copies[0].data == copies[1].data;
  }
  for (int i = 0; i < 2; ++i) {
    const CopyState& c = copies[i];
    if (c.present && !(c.type == "file" && c.opened && c.fileSize == 0)) return false;
  }
  return true;
}

const char kListUsage[] =
    "Usage: keepsake list [--json]\n"
    "Lists every name found in /storage0 or /storage1 with what each copy holds: version and\n"
    "data size of a sound copy, or missing, empty, damaged, or what else is there. Exit\n"
    "status 3 when a record's copies are not both sound and equal (a name whose copies are\n"
    "both missing or empty holds no record and is in order), 1 when a folder cannot be read.\n"
    "\n"
    "      --json          one JSON object: schema_version, result (success, not_in_order\n"
    "                      or failure), exit_status, error, and records, with one member\n"
    "                      per name that holds copy1 and copy2 as in check --json\n" ROOT_HELP;

int List(int argc, char** argv) {
  const CommandLine line = ParseCommand(argc, argv, kListUsage, Extra::kJson);
  const auto& operands = line.operands;
  NeedOperands("list", operands, 0, 0, "no operands");
  if (!line.rootError.empty()) {
    if (line.json) {
      toolkit::JsonObject object =
          toolkit::JsonOutcome(kJsonSchemaVersion, "failure", kFailed, line.rootError);
      std::printf("%s\n", object.AddNull("records").str().c_str());
    }
    return RootFailed(line);
  }
  std::string error;
  std::vector<std::string> names;
  const bool allRead = keepsake_tool::NamesInFolders(&names, &error);
  if (!allRead) std::fprintf(stderr, "keepsake: %s\n", error.c_str());

  toolkit::JsonObject records;  // one member per name, in sorted order
  std::vector<std::string> rows[3];
  bool allInOrder = true;
  for (size_t n = 0; n < names.size(); ++n) {
    CopyState copies[2];
    keepsake_tool::ExamineBoth(names[n].c_str(), true, copies);
    allInOrder = allInOrder && InOrder(copies);
    if (line.json) {
      toolkit::JsonObject record;
      record.AddObject("copy1", CopyJson(copies[0])).AddObject("copy2", CopyJson(copies[1]));
      records.AddObject(names[n].c_str(), record);
    } else {
      rows[0].push_back(names[n]);
      rows[1].push_back(CopySummary(copies[0]));
      rows[2].push_back(CopySummary(copies[1]));
    }
  }
  const int status = !allRead ? kFailed : allInOrder ? kOk : kNotInOrder;
  if (line.json) {
    const char* result = status == kOk ? "success" : status == kFailed ? "failure" : "not_in_order";
    toolkit::JsonObject object = toolkit::JsonOutcome(
        kJsonSchemaVersion, result, status,
        status == kNotInOrder ? "a record's copies are not both sound and equal" : error);
    std::printf("%s\n", object.AddObject("records", records).str().c_str());
  } else if (!names.empty()) {
    size_t width[2] = {4, 6};
    for (size_t n = 0; n < names.size(); ++n) {
      width[0] = std::max(width[0], rows[0][n].size());
      width[1] = std::max(width[1], rows[1][n].size());
    }
    std::printf("%-*s  %-*s  %s\n", static_cast<int>(width[0]), "NAME", static_cast<int>(width[1]),
                "COPY 1", "COPY 2");
    for (size_t n = 0; n < names.size(); ++n) {
      std::printf("%-*s  %-*s  %s\n", static_cast<int>(width[0]), rows[0][n].c_str(),
                  static_cast<int>(width[1]), rows[1][n].c_str(), rows[2][n].c_str());
    }
  }
  return status;
}

const char kClearUsage[] =
    "Usage: keepsake clear NAME\n"
    "Stores an empty record of version 0 in both copies of NAME (the files stay), then checks\n"
    "both and says which copy failed, if one did.\n"
    "\n" ROOT_HELP;

int Clear(int argc, char** argv) {
  const CommandLine line = ParseCommand(argc, argv, kClearUsage, Extra::kNone);
  const auto& operands = line.operands;
  const char* name = NameOperand("clear", operands, 1, 1, "NAME");
  if (!line.rootError.empty()) return RootFailed(line);
  CopyOutcome outcomes[2];
  {
    WritingCopies writing;
    keepsake_tool::StoreReporting(name, 0, {}, outcomes);
  }
  CopyState copies[2];
  keepsake_tool::ExamineBoth(name, false, copies);
  std::string failed;
  for (int i = 0; i < 2; ++i) {
    const CopyState& c = copies[i];
    bool cleared = c.dataSound && c.DataSize() == 0 && c.header.version == 0;
    if (cleared) continue;
    failed += std::string(failed.empty() ? "" : "; ") + "copy " + std::to_string(i + 1) + " (" +
              c.path + ") " +
              (outcomes[i].error.empty() ? "is not the empty record" : outcomes[i].error);
  }
  if (!failed.empty()) {
    return EndIfInterrupted(Fail(std::string("could not clear record '") + name + "': " + failed),
                            "the clear failed as reported above");
  }
  std::fprintf(stderr, "keepsake: cleared '%s' (empty record, version 0, in both copies)\n", name);
  return EndIfInterrupted(kOk, "the record is cleared");
}

const char kRmUsage[] =
    "Usage: keepsake rm NAME\n"
    "Removes both copy files of NAME, waiting for any store or load of it to end first, and\n"
    "syncs both folders. Anything at a copy path that is not a copy file is left alone. When\n"
    "another rm removed the record first, says there is no record to remove.\n"
    "\n" ROOT_HELP;

int Rm(int argc, char** argv) {
  const CommandLine line = ParseCommand(argc, argv, kRmUsage, Extra::kNone);
  const auto& operands = line.operands;
  const char* name = NameOperand("rm", operands, 1, 1, "NAME");
  if (!line.rootError.empty()) return RootFailed(line);
  bool removed[2];
  std::string errors[2];
  bool ok;
  const bool oneFile =
      keepsake_tool::SameFile(keepsake_tool::CopyPath(0, name), keepsake_tool::CopyPath(1, name));
  {
    WritingCopies writing;
    ok = keepsake_tool::RemoveBoth(name, removed, errors);
  }
  if (!ok) {
    std::string message = std::string("could not remove record '") + name + "':";
    for (int i = 0; i < 2; ++i) {
      if (errors[i].empty()) continue;
      message += " copy " + std::to_string(i + 1) + " (" + keepsake_tool::CopyPath(i, name) + ") " +
                 errors[i] + ";";
    }
    message.pop_back();
    return EndIfInterrupted(Fail(message), "the removal failed as reported above");
  }
  if (!removed[0] && !removed[1]) return Fail(std::string("no record '") + name + "' to remove");
  std::fprintf(stderr, "keepsake: removed '%s' (%s)\n", name,
               oneFile && removed[0]      ? "one file: both copy paths led to it"
               : removed[0] && removed[1] ? "both copies"
               : removed[0]               ? "copy 1; copy 2 was not there"
                                          : "copy 2; copy 1 was not there");
  return EndIfInterrupted(kOk, "the record is removed");
}

const char kRepairUsage[] =
    "Usage: keepsake repair NAME [VERSION]\n"
    "Rewrites a damaged, missing or differing copy of record NAME from the sound one, as the\n"
    "record's program does when it loads the record of VERSION, under the same locks, then\n"
    "checks both copies. Without VERSION, the version of the sound copy; when both copies are\n"
    "sound but of different versions, VERSION must say which one is kept.\n"
    "\n" ROOT_HELP;

// The version a repair without VERSION keeps: that of the sound copy. False (said) when
// neither copy is sound, or both are but of different versions.
bool VersionToKeep(const char* name, const CopyState copies[2], unsigned int* version) {
  const std::string record = std::string("record '") + name + "'";
  int source = keepsake_tool::CopyToRead(copies, 0, true);
  if (source < 0) {
    Fail("cannot repair " + record + ": neither copy is sound (store it again with put)");
    return false;
  }
  if (copies[0].dataSound && copies[1].dataSound &&
      copies[0].header.version != copies[1].header.version) {
    Fail("cannot repair " + record + ": both copies are sound, copy 1 of version " +
         std::to_string(copies[0].header.version) + " and copy 2 of version " +
         std::to_string(copies[1].header.version) +
         "; say which version is kept: keepsake repair " + name + " VERSION");
    return false;
  }
  *version = copies[source].header.version;
  return true;
}

// Examines both copies again after a repair from copy `source` and says how it went; returns
// the exit status.
int ReportRepair(const char* name, bool loaded, const CopyOutcome outcomes[2], int source) {
  const std::string record = std::string("record '") + name + "'";
  const int target = 1 - source;
  CopyState after[2];
  keepsake_tool::ExamineBoth(name, true, after);
  if (loaded && InOrder(after) && after[0].dataSound) {
    std::fprintf(stderr, "keepsake: repaired '%s': copy %d (%s) rewritten from copy %d\n", name,
                 target + 1, after[target].path.c_str(), source + 1);
    return EndIfInterrupted(kOk, "the record is repaired");
  }
  std::string why = outcomes[target].error;
  if (why.empty()) why = loaded ? "did not come out equal to the sound copy" : "was not rewritten";
  return EndIfInterrupted(Fail("could not repair " + record + ": copy " +
                               std::to_string(target + 1) + " (" + after[target].path + ") " + why +
                               "; copy " + std::to_string(source + 1) + " is left as it was"),
                          "the repair failed as reported above");
}

int Repair(int argc, char** argv) {
  const CommandLine line = ParseCommand(argc, argv, kRepairUsage, Extra::kNone);
  const auto& operands = line.operands;
  const char* name = NameOperand("repair", operands, 1, 2, "NAME [VERSION]");
  bool versionGiven = operands.size() == 2;
  unsigned int version = versionGiven ? ParseVersion(operands[1]) : 0;
  if (!line.rootError.empty()) return RootFailed(line);

  CopyState copies[2];
  keepsake_tool::ExamineBoth(name, true, copies);
  const std::string record = std::string("record '") + name + "'";
  if (copies[1].sameFile) {
    return Fail("cannot repair " + record + ": both copy paths lead to one file (" +
                copies[0].path + "); a record needs two: give each copy folder its own storage");
  }
  if (InOrder(copies) && (copies[0].dataSound || !versionGiven)) {
    if (!copies[0].dataSound) return Fail("no " + record + " to repair (no copy holds one)");
    std::fprintf(stderr, "keepsake: %s needs no repair: both copies sound and equal\n", name);
    return kOk;
  }
  if (!versionGiven && !VersionToKeep(name, copies, &version)) return kFailed;
  int source = keepsake_tool::CopyToRead(copies, version, false);
  if (source < 0) {
    return Fail("cannot repair " + record + ": no sound copy of version " +
                std::to_string(version));
  }
  interruptMessage = "keepsake: interrupted; nothing was changed\n";
  CopyOutcome outcomes[2];
  bool loaded;
  {
    WritingCopies writing;
    loaded = keepsake_tool::RepairFrom(name, version, copies[source].DataSize(), outcomes);
  }
  return ReportRepair(name, loaded, outcomes, source);
}

struct Command {
  const char* name;
  int (*run)(int argc, char** argv);
};

const Command kCommands[] = {
    {"put", Put},   {"get", Get},     {"info", Info}, {"check", Check},
    {"list", List}, {"clear", Clear}, {"rm", Rm},     {"repair", Repair},
};

}  // namespace

int main(int originalArgc, char** originalArgv) {
  toolkit::JsonUsageErrors(kJsonSchemaVersion, originalArgc, originalArgv);
  std::vector<char*> words = TakeRootBeforeCommand(originalArgc, originalArgv);
  const int argc = static_cast<int>(words.size()) - 1;
  char** argv = words.data();
  const int index = toolkit::CommandWordIndex(kProgram, kUsage, argc, argv);
  const std::string command = argv[index];
  signals::Handle({SIGINT}, OnInterrupt, signals::Calls::kInterrupted);
  // The library writes its errors to the system log; copy them to standard error too.
  openlog(kProgram, LOG_PERROR, LOG_USER);
  for (const Command& entry : kCommands) {
    if (command == entry.name) {
      int status = entry.run(argc - index, argv + index);
      closelog();
      return status;
    }
  }
  cli::UsageError(kProgram, "unknown command '%s'", command.c_str());
}
