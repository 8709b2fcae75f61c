#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/options.h"
#include "image.h"
#include "signing/image_signature.h"

// What the commands of fwimage share: the program's name, how a failure is said, the option
// loop of a command, and the key files. Main thread only.
namespace fwimage {

constexpr int kOk = 0;
constexpr int kFailure = 1;
inline constexpr char kProgram[] = "fwimage";

// Prints "fwimage: MESSAGE" to stderr. Returns kFailure, the exit status.
int Failure(const std::string& message);

// Parses the options of `command` with `table`, starting after the command word; an unknown
// option or a missing value is named after the command word. Exits on --help (the table's
// action) and on usage errors. Returns the index of the first operand.
template <typename Request>
int ParseCommandOptions(const char* command, int argc, char** argv,
                        const std::vector<cli::OptionEntry<Request>>& table, Request* request) {
  cli::OptionParsing how;
  how.program = kProgram;
  how.command = command;
  return cli::ParseOptions(argc, argv, table, how, request);
}

// Reads the private key at `path` for signing. False with a message in `error` that says
// which key to use.
bool LoadSigningKey(const std::string& path, signing::Key* key, std::string* error);

// Reads a public key, or the public half of a private key, at `path` for checking. False with
// the public key's message in `error`.
bool LoadCheckingKey(const std::string& path, signing::Key* key, std::string* error);

// Writes the block index of the full-partition `image` to `path` (MakeIndex, WriteOutput).
// False with a message in `error`.
bool WriteIndexOf(const Bytes& image, const std::string& path, std::string* error);

// The commands: each parses its own options from argv[1] on (argv[0] is the command word) and
// returns the exit status.
int Build(int argc, char** argv);
int Header(int argc, char** argv);
int Index(int argc, char** argv);
int Info(int argc, char** argv);
int Keygen(int argc, char** argv);
int Sign(int argc, char** argv);

}  // namespace fwimage
