#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "cli/cli.h"

// One option table for every program: each option is an entry that names it and says what it
// sets (a value kept as given, a switch, a value checked and converted, or an action that
// answers and exits); ParseOptions drives getopt_long over the table and reports what it
// refuses in the conventions of cli/cli.h.
namespace cli {

// Where a value marked secret stood on the command line: argv[word], from `offset` on
// ("-Psecret", "--pw=secret": after the option; "secret" alone: 0).
struct SecretWord {
  int word;
  size_t offset;
};

// How a program parses, beside its table. Only `program` is needed.
struct OptionParsing {
  const char* program = nullptr;
  // A tool's command word (argv[0] then is that word): put before the message of an unknown
  // option or a missing value ("info: unknown option '-x'"). Null for the program itself.
  const char* command = nullptr;
  // The options end at the first operand (getopt's '+'): what follows is a command's or data.
  bool stopAtOperand = false;
  // Reports a usage error with its MESSAGE; must not return. Null: cli::UsageError.
  void (*usageError)(const char* message) = nullptr;
  // Where the values of secret entries stood, appended in order (may be null).
  std::vector<SecretWord>* secrets = nullptr;
};

// The description of one entry that the getopt_long driver needs, whatever it sets.
struct OptionRule {
  const char* name = nullptr;     // the long name, without "--"
  char letter = 0;                // the short name, or 0
  bool takesValue = false;        // a required value
  const char* refused = nullptr;  // for a refused value: the message ", not 'VALUE'" completes
  const char* missing = nullptr;  // for a missing value, in place of "OPTION needs a value"
  bool secret = false;            // its value's place goes to OptionParsing::secrets
};

// One option of a table over the program's options struct `Options`. Exactly one of text,
// flag, parse and action is set; make entries with Text, Switch, Value and Action.
template <typename Options>
struct OptionEntry {
  OptionRule rule;
  std::string* (*text)(Options*) = nullptr;        // a value kept as it is given
  bool* (*flag)(Options*) = nullptr;               // a switch, set when given
  bool (*parse)(Options*, const char*) = nullptr;  // a value checked; false refuses it
  void (*action)() = nullptr;                      // done at once; exits

  // A value kept as given.
  static OptionEntry Text(const char* name, char letter, std::string* (*text)(Options*)) {
    OptionEntry entry = Named(name, letter, true);
    entry.text = text;
    return entry;
  }
  // A switch, true when given.
  static OptionEntry Switch(const char* name, char letter, bool* (*flag)(Options*)) {
    OptionEntry entry = Named(name, letter, false);
    entry.flag = flag;
    return entry;
  }
  static OptionEntry Switch(const char* name, bool* (*flag)(Options*)) {
    return Switch(name, 0, flag);
  }
  // A value checked and converted by `parse`; one it refuses is a usage error "REFUSED, not
  // 'VALUE'". `parse` may also report a usage error of its own and exit.
  static OptionEntry Value(const char* name, char letter, bool (*parse)(Options*, const char*),
                           const char* refused) {
    OptionEntry entry = Named(name, letter, true);
    entry.parse = parse;
    entry.rule.refused = refused;
    return entry;
  }
  // An option that does its work at once and exits (--help, --version).
  static OptionEntry Action(const char* name, char letter, void (*action)()) {
    OptionEntry entry = Named(name, letter, false);
    entry.action = action;
    return entry;
  }
  static OptionEntry Action(const char* name, void (*action)()) { return Action(name, 0, action); }

  // The same entry, with `message` said when its value is missing.
  OptionEntry Missing(const char* message) const {
    OptionEntry entry = *this;
    entry.rule.missing = message;
    return entry;
  }
  // The same entry, its value's place noted in OptionParsing::secrets (a password).
  OptionEntry Secret() const {
    OptionEntry entry = *this;
    entry.rule.secret = true;
    return entry;
  }

 private:
  static OptionEntry Named(const char* name, char letter, bool takesValue) {
    OptionEntry entry;
    entry.rule.name = name;
    entry.rule.letter = letter;
    entry.rule.takesValue = takesValue;
    return entry;
  }
};

// The getopt_long driver under ParseOptions: for each option found, calls `apply(index, value,
// context)` with the index of its rule and its value (null for none), which returns false to
// refuse the value. Returns optind, the index of the first operand. Exits on a usage error.
int DriveOptions(int argc, char** argv, const OptionRule* rules, size_t count,
                 const OptionParsing& how, bool (*apply)(size_t, const char*, void*),
                 void* context);

// Parses argv with `table` into `options`: argv[1] on, with a fresh getopt scan (argv[0] is the
// program or, with how.command, the command word). An unknown option, a missing value and a
// refused value are usage errors (how.usageError); an action runs when its option is reached.
// Returns the index of the first operand. Main thread only (getopt's globals, exit()).
template <typename Options>
int ParseOptions(int argc, char** argv, const std::vector<OptionEntry<Options>>& table,
                 const OptionParsing& how, Options* options) {
  std::vector<OptionRule> rules;
  for (const OptionEntry<Options>& entry : table) rules.push_back(entry.rule);
  struct Context {
    const std::vector<OptionEntry<Options>>* table;
    Options* options;
  } context{&table, options};
  return DriveOptions(
      argc, argv, rules.data(), rules.size(), how,
      [](size_t index, const char* value, void* raw) {
        const Context& c = *static_cast<Context*>(raw);
        const OptionEntry<Options>& entry = (*c.table)[index];
        if (entry.action != nullptr) entry.action();
        if (entry.text != nullptr) *entry.text(c.options) = value;
        if (entry.flag != nullptr) *entry.flag(c.options) = true;
        return entry.parse == nullptr || entry.parse(c.options, value);
      },
      &context);
}

// ParseOptions for a program that takes no operands (sysready, mqtt-accounts): one is the
// usage error "unexpected argument 'WORD'". Main thread only.
template <typename Options>
void ParseWithoutOperands(const char* program, int argc, char** argv,
                          const std::vector<OptionEntry<Options>>& table, Options* options) {
  OptionParsing how;
  how.program = program;
  const int first = ParseOptions(argc, argv, table, how, options);
  if (first < argc) UsageError(program, "unexpected argument '%s'", argv[first]);
}

}  // namespace cli
