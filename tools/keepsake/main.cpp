// keepsake: looks after the records of libKeepsake on a device. See kUsage for the commands.
// Reads (info, get, check, list) open the copies read-only and never create or change a file.
// Exit status: 0 success, 1 failure, 2 usage error, 3 a record's copies not in order (list),
// 130 interrupted. The commands are keepsake_tool_core's; this is the entry and the usage.
#include <syslog.h>

#include <string>
#include <vector>

#include "cli/cli.h"
#include "command.h"
#include "command_line.h"
#include "interrupt.h"
#include "toolkit/cli.h"
#include "toolkit/json.h"

namespace {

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

}  // namespace

int main(int originalArgc, char** originalArgv) {
  toolkit::JsonUsageErrors(keepsake_tool::kJsonSchemaVersion, originalArgc, originalArgv);
  std::vector<char*> words = keepsake_tool::TakeRootBeforeCommand(originalArgc, originalArgv);
  const int argc = static_cast<int>(words.size()) - 1;
  char** argv = words.data();
  const int index = toolkit::CommandWordIndex(keepsake_tool::kProgram, kUsage, argc, argv);
  const std::string command = argv[index];
  keepsake_tool::HandleInterrupts();
  // The library writes its errors to the system log; copy them to standard error too.
  openlog(keepsake_tool::kProgram, LOG_PERROR, LOG_USER);
  if (const keepsake_tool::Command* entry = keepsake_tool::FindCommand(command)) {
    int status = entry->run(argc - index, argv + index);
    closelog();
    return status;
  }
  cli::UsageError(keepsake_tool::kProgram, "unknown command '%s'", command.c_str());
}
