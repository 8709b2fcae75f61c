/*
 * Checks the version text, the usage-error output and the naming of refused options. Functions
 * that exit run inside EXPECT_EXIT, which executes them in a child process and matches their
 * stderr against a pattern, so the test program itself survives. The refusal tests depend on
 * getopt's globals: one sets optind and optopt by hand, the other lets getopt_long produce them.
 */
#include "cli/cli.h"

#include <getopt.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fwkit/version.h"

namespace {

TEST(Cli, VersionIsTheBuildsVersion) {
  EXPECT_STREQ(cli::Version(), FWKIT_VERSION);
  EXPECT_EQ(std::string(FWKIT_VERSION), std::to_string(FWKIT_VERSION_MAJOR) + "." +
                                            std::to_string(FWKIT_VERSION_MINOR) + "." +
                                            std::to_string(FWKIT_VERSION_PATCH));
  // PrintVersion returns its status instead of exiting, so it can run in this process with stdout
  // captured.
  testing::internal::CaptureStdout();
  EXPECT_EQ(cli::PrintVersion("fwsend"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("fwsend ") + FWKIT_VERSION + "\n");
}

TEST(Cli, UsageErrorPrintsOneLineAndTheHelpHintThenExitsTwo) {
  // The pattern is anchored at both ends, so any extra stderr output fails the test.
  EXPECT_EXIT(cli::UsageError("fwsend", "unknown option '%s'", "--bogus"),
              testing::ExitedWithCode(2),
              "^fwsend: unknown option '--bogus'\nTry 'fwsend --help'.\n$");
}

TEST(Cli, UsageErrorWithUsagePrintsTheUsageInsteadOfTheHint) {
  EXPECT_EXIT(
      cli::UsageErrorWithUsage("Updater", "Usage: Updater\n", "unexpected argument '%s'", "x"),
      testing::ExitedWithCode(2), "^Updater: unexpected argument 'x'\nUsage: Updater\n$");
}

// The message says what was wrong with the option: no value, or not known; after the command.
TEST(Cli, RefuseOptionTellsAMissingValueFromAnUnknownOption) {
  static const option kOptions[] = {{"output", required_argument, nullptr, 'o'},
                                    {nullptr, 0, nullptr, 0}};
  std::string words[] = {"tool", "--output"};
  char* argv[] = {&words[0][0], &words[1][0], nullptr};
  // Mimics getopt_long after it has consumed "--output": argv[optind - 1] is that word, and optopt
  // 'o' matches the table entry's value.
  optind = 2;
  optopt = 'o';
  EXPECT_EXIT(cli::RefuseOption("fwimage", "info", ':', argv, kOptions), testing::ExitedWithCode(2),
              "^fwimage: info: --output needs a value\nTry");
  // With optopt 0 the same word counts as an unknown long option, although the table contains it.
  optopt = 0;
  EXPECT_EXIT(cli::RefuseOption("sysready", nullptr, '?', argv, kOptions),
              testing::ExitedWithCode(2), "^sysready: unknown option '--output'\nTry");
}

// What getopt_long refused, named as written, wherever getopt stands in argv when it refuses.
TEST(Cli, RefusedOptionNamesTheWordTheUserWrote) {
  static const option kOptions[] = {{"help", no_argument, nullptr, 'h'},
                                    {"output", required_argument, nullptr, 'o'},
                                    {"json", no_argument, nullptr, 'j'},
                                    {nullptr, 0, nullptr, 0}};
  const struct {
    std::vector<std::string> args;
    std::string refused;
  } kCases[] = {
      {{"-x"}, "-x"},
      {{"-xh"}, "-x"},  // inside a group: optind still stands before it
      {{"-hx"}, "-x"},
      {{"--json", "-xh"}, "-x"},  // a long option before the group
      {{"--bogus"}, "--bogus"},
      {{"--bogus=1"}, "--bogus"},
      {{"--json=1"}, "--json"},          // a value for an option that takes none
      {{"-j", "--output"}, "--output"},  // a missing value
      {{"-o"}, "-o"},
      {{"-jo"}, "-o"},
  };
  for (const auto& c : kCases) {
    // argv will point into these strings, so the vector must not change once the pointers are
    // taken.
    std::vector<std::string> words = {"tool"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    // Zero makes glibc restart completely. The previous case may have stopped in the middle of a
    // group such as "-xh", and that position must not carry over.
    optind = 0;
    opterr = 0;
    std::string refused = "(none)";
    int code;
    // The leading ':' in the option string makes a missing value return ':' instead of '?'. The
    // count leaves out the closing null pointer.
    while ((code = getopt_long(static_cast<int>(words.size()), argv.data(), ":hjo:", kOptions,
                               nullptr)) != -1) {
      if (code == '?' || code == ':') {
        refused = cli::RefusedOption(argv.data(), kOptions);
        break;
      }
    }
    // If nothing was refused, "(none)" remains and the comparison fails.
    EXPECT_EQ(refused, c.refused) << c.args.back();
  }
}

}  // namespace
