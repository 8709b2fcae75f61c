/*
 * Runs one option table, with an entry of each kind, through ParseOptions and checks what lands in
 * the options struct, which index comes back and how refusals read. Every test goes through the
 * Parse helper, which fills in the program name. Cases that end in an exit run in a child process
 * under EXPECT_EXIT, so the parent's options struct stays untouched by them.
 */
#include "cli/options.h"

#include <gtest/gtest.h>

#include "testing/command_line.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct TestOptions {
  std::string output;
  std::string password;
  bool json = false;
  int count = 0;
};

using Entry = cli::OptionEntry<TestOptions>;

// clang-format off
const std::vector<Entry> kTable = {
    Entry::Text("output", 'o', [](TestOptions* o) { return &o->output; })
        .Missing("-o needs a file (-o is --output)"),
    Entry::Text("pw", 'P', [](TestOptions* o) { return &o->password; }).Secret(),
    Entry::Switch("json", 'j', [](TestOptions* o) { return &o->json; }),
    Entry::Value("count", 0, [](TestOptions* o, const char* v) {
                   // atoi gives 0 for text that is not a number, so such a value is refused just
                   // like "0" or a negative one. The field is already overwritten by then.
                   o->count = std::atoi(v);
                   return o->count > 0;
                 }, "--count wants a positive number"),
    Entry::Action("help", 'h', [] {
                    std::printf("Usage: test\n");
                    std::exit(0);
                  }),
};
// clang-format on

int Parse(fwtest::CommandLine* args, TestOptions* options, cli::OptionParsing how = {}) {
  // Set on the helper's own copy, so tests fill in only the settings they are about.
  how.program = "test";
  return cli::ParseOptions(args->argc(), args->argv(), kTable, how, options);
}

TEST(OptionTable, EachKindOfEntrySetsWhatItNames) {
  // "-jo" is a group: j is a switch, and o takes the next word, "out", as its value.
  fwtest::CommandLine args("test", {"-jo", "out", "--count=3", "file", "--pw", "x"});
  TestOptions options;
  const int first = Parse(&args, &options);
  EXPECT_EQ(options.output, "out");
  EXPECT_TRUE(options.json);
  EXPECT_EQ(options.count, 3);
  EXPECT_EQ(options.password, "x");
  // getopt moves the operands behind the options.
  ASSERT_EQ(first, args.argc() - 1);
  EXPECT_EQ(args.word(first), "file");
}

TEST(OptionTable, StopAtOperandLeavesTheRestToTheCommand) {
  // The scan stops at "put", which is argv[2], so "-o x" is never parsed and output stays empty.
  fwtest::CommandLine args("test", {"-j", "put", "-o", "x"});
  TestOptions options;
  cli::OptionParsing how;
  how.stopAtOperand = true;
  EXPECT_EQ(Parse(&args, &options, how), 2);
  EXPECT_TRUE(options.output.empty());
}

// Every refusal is one usage error naming the word as written; a command's word stands before
// an unknown option and a missing value, not before a refused value (that message is the
// option's own).
TEST(OptionTable, RefusalsNameTheOptionAsWritten) {
  // "--count" has no letter, so its code is 256 plus its table index 3, or 259; a missing value is
  // matched to its entry by that code. "--json=yes" comes back as '?', which is no entry's code,
  // and so reads as an unknown option.
  const struct {
    std::vector<std::string> args;
    const char* command;
    const char* message;
  } kCases[] = {
      {{"-xj"}, nullptr, "^test: unknown option '-x'\nTry 'test --help'.\n$"},
      {{"--bogus=1"}, "info", "^test: info: unknown option '--bogus'\n"},
      {{"--count"}, "info", "^test: info: --count needs a value\n"},
      {{"-o"}, nullptr, "^test: -o needs a file \\(-o is --output\\)\n"},
      {{"--count", "0"}, "info", "^test: --count wants a positive number, not '0'\n"},
      {{"--json=yes"}, nullptr, "^test: unknown option '--json'\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args[0]);
    fwtest::CommandLine args("test", c.args);
    TestOptions options;
    cli::OptionParsing how;
    how.command = c.command;
    EXPECT_EXIT(Parse(&args, &options, how), testing::ExitedWithCode(2), c.message);
  }
}

// Must exit itself: if it returned, the standard usage error would be printed as well.
void ReportOwnWay(const char* message) {
  std::fprintf(stderr, "own: %s\n", message);
  std::exit(2);
}

TEST(OptionTable, AProgramCanReportUsageErrorsItsOwnWay) {
  fwtest::CommandLine args("test", {"--bogus"});
  TestOptions options;
  cli::OptionParsing how;
  how.usageError = ReportOwnWay;
  EXPECT_EXIT(Parse(&args, &options, how), testing::ExitedWithCode(2),
              "^own: unknown option '--bogus'\n$");
}

// An action runs where it stands: what comes before it is judged first.
TEST(OptionTable, AnActionAnswersWhenItIsReached) {
  TestOptions options;
  // The empty pattern accepts any stderr text, so status 0 is what shows that "--bogus" was never
  // reached.
  fwtest::CommandLine helpFirst("test", {"-h", "--bogus"});
  EXPECT_EXIT(Parse(&helpFirst, &options), testing::ExitedWithCode(0), "");
  fwtest::CommandLine bogusFirst("test", {"--bogus", "-h"});
  EXPECT_EXIT(Parse(&bogusFirst, &options), testing::ExitedWithCode(2), "unknown option");
}

TEST(OptionTable, SecretValuesAreFoundInEachSpelling) {
  // The expected places are word 1 offset 2, word 3 offset 0, word 4 offset 5 (after "--pw=") and
  // word 6 offset 0. There are no operands for getopt to move, so the indexes match the order
  // written here.
  fwtest::CommandLine args("test", {"-Pone", "-P", "two", "--pw=three", "--pw", "four"});
  TestOptions options;
  std::vector<cli::SecretWord> secrets;
  cli::OptionParsing how;
  how.secrets = &secrets;
  Parse(&args, &options, how);
  // Stops the test on a wrong count, since the loop below indexes a four-element array by the
  // number of secrets.
  ASSERT_EQ(secrets.size(), 4u);
  const std::string found[] = {"one", "two", "three", "four"};
  for (size_t i = 0; i < secrets.size(); ++i) {
    EXPECT_EQ(args.word(secrets[i].word).substr(secrets[i].offset), found[i]);
  }
}

}  // namespace
