#include "cli/options.h"

#include <getopt.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cli/cli.h"

namespace cli {

namespace {

// What getopt_long returns for rules[i]: its letter, or a code past every letter.
int OptionCode(const OptionRule* rules, size_t i) {
  return rules[i].letter != 0 ? rules[i].letter : 256 + static_cast<int>(i);
}

[[noreturn]] void Refuse(const OptionParsing& how, const std::string& message) {
  const std::string text =
      how.command != nullptr ? std::string(how.command) + ": " + message : message;
  if (how.usageError != nullptr) how.usageError(text.c_str());
  UsageError(how.program, "%s", text.c_str());
}

}  // namespace

int DriveOptions(int argc, char** argv, const OptionRule* rules, size_t count,
                 const OptionParsing& how, bool (*apply)(size_t, const char*, void*),
                 void* context) {
  std::vector<option> longOptions;
  // ':' first (after any '+'): a missing value is told apart from an unknown option.
  std::string letters = how.stopAtOperand ? "+:" : ":";
  for (size_t i = 0; i < count; ++i) {
    const OptionRule& rule = rules[i];
    longOptions.push_back({rule.name, rule.takesValue ? required_argument : no_argument, nullptr,
                           OptionCode(rules, i)});
    if (rule.letter != 0) letters += std::string(1, rule.letter) + (rule.takesValue ? ":" : "");
  }
  longOptions.push_back({nullptr, 0, nullptr, 0});
  optind = 0;  // a fresh scan, from argv[1]
  opterr = 0;  // the messages below say it in one style
  int c;
  while ((c = getopt_long(argc, argv, letters.c_str(), longOptions.data(), nullptr)) != -1) {
    size_t i = 0;
    const int code = c == ':' ? optopt : c;
    while (i < count && OptionCode(rules, i) != code) ++i;
    if (c == ':') {
      if (i < count && rules[i].missing != nullptr) Refuse(how, rules[i].missing);
      Refuse(how, RefusedOption(argv, longOptions.data()) + " needs a value");
    }
    if (i == count) {
      Refuse(how, "unknown option '" + RefusedOption(argv, longOptions.data()) + "'");
    }
    const OptionRule& rule = rules[i];
    if (rule.secret && how.secrets != nullptr && optarg != nullptr && optind > 0) {
      const int word = optind - 1;
      const bool own = optarg == argv[word];
      how.secrets->push_back({word, own ? 0 : static_cast<size_t>(optarg - argv[word])});
    }
    if (apply(i, optarg, context)) continue;
    const std::string refused =
        rule.refused != nullptr ? rule.refused : std::string("--") + rule.name + " refuses it";
    // A refused value is the option's own message, without the command word.
    OptionParsing plain = how;
    plain.command = nullptr;
    Refuse(plain, refused + ", not '" + optarg + "'");
  }
  return optind;
}

}  // namespace cli
