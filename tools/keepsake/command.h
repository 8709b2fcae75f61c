#pragma once

#include <string>

// What the commands of keepsake share: the program's name, its exit statuses and JSON schema
// version, how a failure is said, and the command table. Each command parses its own words
// (argv[0] is the command word) and returns the exit status.
namespace keepsake_tool {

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

// Prints "keepsake: MESSAGE" to stderr. Returns kFailed, the exit status.
int Fail(const std::string& message);

// The reading commands (read_commands.cpp): they never create or change a file.
int Get(int argc, char** argv);
int Info(int argc, char** argv);
int Check(int argc, char** argv);
int List(int argc, char** argv);

// The writing commands (write_commands.cpp).
int Put(int argc, char** argv);
int Clear(int argc, char** argv);
int Rm(int argc, char** argv);
int Repair(int argc, char** argv);

// One command word and what runs it.
struct Command {
  const char* name;
  int (*run)(int argc, char** argv);
};

// The command named `word`, or null when there is none.
const Command* FindCommand(const std::string& word);

}  // namespace keepsake_tool
