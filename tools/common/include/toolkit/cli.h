#pragma once

#include "cli/cli.h"

// What the tools share beyond the conventions of cli/cli.h: the command word of a tool with
// commands, and the Ctrl-C handler.
namespace toolkit {

// Reads what stands before the command word of "PROGRAM [-h|--help|--version] COMMAND ...":
// -h, --help and the word "help" print `usage` to stdout and exit 0; --version prints the
// version and exits with PrintVersion's status; another option or no command word is a usage
// error. Returns the index of the command word in argv. Main thread only (it calls exit()).
int CommandWordIndex(const char* program, const char* usage, int argc, char** argv);

// Makes `handler` run on SIGINT (Ctrl-C) and SIGTERM, with no other signal blocked while it
// runs and no system call restarted after it (signals::Handle, kInterrupted). The handler must
// be async-signal-safe.
void OnInterrupt(void (*handler)(int));

}  // namespace toolkit
