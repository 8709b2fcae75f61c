/*
 * Checks how command lines become a Request and which ones are refused. Accepted lines are parsed
 * in the test process and compared by field; refused ones end the program, so each runs in the
 * child process of a death test.
 */
#include "request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli.h"
#include "testing/command_line.h"

namespace sysready {
namespace {

Request Parse(const std::vector<std::string>& words) {
  fwtest::CommandLine line("sysready", words);
  return ParseArguments(line.argc(), line.argv(), [] { cli::AnswerHelp("usage\n"); });
}

TEST(SysreadyRequestTest, TextAndSizeAreKept) {
  const Request marker = Parse({});
  EXPECT_EQ(marker.text, wire::kSystemReadyMarker);
  EXPECT_EQ(marker.size, -1);
  EXPECT_FALSE(marker.custom);
  // 2147483647 is INT_MAX, the largest size accepted; the usage errors below try one more.
  const Request custom = Parse({"--text", "hi", "--size=2147483647"});
  EXPECT_EQ(custom.text, "hi");
  EXPECT_EQ(custom.size, 2147483647);
  // Zero is a size of its own, distinct from the -1 that means no --size.
  EXPECT_TRUE(Parse({"--size", "0"}).custom);
  EXPECT_TRUE(Parse({"--clear"}).clear);
}

TEST(SysreadyRequestTest, UsageErrorsSayWhatIsWrong) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } kCases[] = {
      {{"--clear", "--check"}, "--clear and --check go alone"},
      {{"--check", "--text", "x"}, "--clear and --check go alone"},
      {{"--size", "1", "--clear"}, "--clear and --check go alone"},
      {{"--size", "-1"}, "bad size '-1'"},
      {{"--size", "2147483648"}, "bad size '2147483648'"},
      {{"--size", "12x"}, "bad size '12x'"},
      {{"--size", ""}, "bad size ''"},
      {{"ready"}, "ready"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    // Anchored at both ends, the pattern allows one line with the message, then the help hint, and
    // nothing else.
    EXPECT_EXIT(Parse(c.args), testing::ExitedWithCode(2),
                std::string("^sysready: [^\n]*") + c.message + "[^\n]*\nTry 'sysready --help'.\n$");
  }
}

}  // namespace
}  // namespace sysready
