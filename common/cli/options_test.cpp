#include "cli/options.h"

#include <gtest/gtest.h>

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
                   o->count = std::atoi(v);
                   return o->count > 0;
                 }, "--count wants a positive number"),
    Entry::Action("help", 'h', [] {
                    std::printf("Usage: test\n");
                    std::exit(0);
                  }),
};
// clang-format on

// Owns the words of a command line and the argv that points into them.
struct Args {
  explicit Args(std::vector<std::string> given) : words(std::move(given)) {
    words.insert(words.begin(), "test");
    for (std::string& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(words.size()); }
  std::vector<std::string> words;
  std::vector<char*> argv;
};

int Parse(Args* args, TestOptions* options, cli::OptionParsing how = {}) {
  how.program = "test";
  return cli::ParseOptions(args->argc(), args->argv.data(), kTable, how, options);
}

TEST(OptionTable, EachKindOfEntrySetsWhatItNames) {
  Args args({"-jo", "out", "--count=3", "file", "--pw", "x"});
  TestOptions options;
  const int first = Parse(&args, &options);
  EXPECT_EQ(options.output, "out");
  EXPECT_TRUE(options.json);
  EXPECT_EQ(options.count, 3);
  EXPECT_EQ(options.password, "x");
  // getopt moves the operands behind the options.
  ASSERT_EQ(first, args.argc() - 1);
  EXPECT_STREQ(args.argv[first], "file");
}

TEST(OptionTable, StopAtOperandLeavesTheRestToTheCommand) {
  Args args({"-j", "put", "-o", "x"});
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
    Args args(c.args);
    TestOptions options;
    cli::OptionParsing how;
    how.command = c.command;
    EXPECT_EXIT(Parse(&args, &options, how), testing::ExitedWithCode(2), c.message);
  }
}

void ReportOwnWay(const char* message) {
  std::fprintf(stderr, "own: %s\n", message);
  std::exit(2);
}

TEST(OptionTable, AProgramCanReportUsageErrorsItsOwnWay) {
  Args args({"--bogus"});
  TestOptions options;
  cli::OptionParsing how;
  how.usageError = ReportOwnWay;
  EXPECT_EXIT(Parse(&args, &options, how), testing::ExitedWithCode(2),
              "^own: unknown option '--bogus'\n$");
}

// An action runs where it stands: what comes before it is judged first.
TEST(OptionTable, AnActionAnswersWhenItIsReached) {
  TestOptions options;
  Args helpFirst({"-h", "--bogus"});
  EXPECT_EXIT(Parse(&helpFirst, &options), testing::ExitedWithCode(0), "");
  Args bogusFirst({"--bogus", "-h"});
  EXPECT_EXIT(Parse(&bogusFirst, &options), testing::ExitedWithCode(2), "unknown option");
}

TEST(OptionTable, SecretValuesAreFoundInEachSpelling) {
  Args args({"-Pone", "-P", "two", "--pw=three", "--pw", "four"});
  TestOptions options;
  std::vector<cli::SecretWord> secrets;
  cli::OptionParsing how;
  how.secrets = &secrets;
  Parse(&args, &options, how);
  ASSERT_EQ(secrets.size(), 4u);
  const std::string found[] = {"one", "two", "three", "four"};
  for (size_t i = 0; i < secrets.size(); ++i) {
    EXPECT_EQ(args.words[static_cast<size_t>(secrets[i].word)].substr(secrets[i].offset), found[i]);
  }
}

}  // namespace
