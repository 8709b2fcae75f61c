/*
 * Tests ParseArguments from words to Request, and the message and exit status of each usage error.
 * Parse builds an argv from the words; a bad command line ends the process, so those cases run as
 * death tests.
 */
#include "request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli.h"
#include "testing/command_line.h"

namespace mqtt_accounts {
namespace {

// The Request holds its own strings, so it stays valid after `line` and its argv are gone.
Request Parse(const std::vector<std::string>& words) {
  fwtest::CommandLine line("mqtt-accounts", words);
  return ParseArguments(line.argc(), line.argv(), [] { cli::AnswerHelp("usage\n"); });
}

TEST(MqttAccountsRequestTest, OptionsGoWhereTheyBelong) {
  // Uses both spellings of a value, "--passwd p" and "--acl=a", and repeats --sender to show that
  // the accounts are collected in order.
  const Request r = Parse({"--key", "k", "--passwd", "p", "--acl=a", "--sender", "one:f1",
                           "--sender", "two:f2", "--list"});
  EXPECT_EQ(r.key.key_file, "k");
  EXPECT_EQ(r.passwd, "p");
  EXPECT_EQ(r.acl, "a");
  ASSERT_EQ(r.senders.size(), 2u);
  EXPECT_EQ(r.senders[1].name, "two");
  EXPECT_EQ(r.senders[1].password_file, "f2");
  EXPECT_TRUE(r.list);
}

TEST(MqttAccountsRequestTest, UsageErrorsSayWhatIsWrong) {
  // Several cases add --list or --acl so that the request has something to do and only the rule
  // under test can fail.
  const struct {
    std::vector<std::string> args;
    const char* message;
  } kCases[] = {
      {{}, "nothing to do: give --passwd, --acl, --client-config or --list"},
      {{"--key", "k"}, "nothing to do"},
      {{"--client-config", "dir"}, "--client-config and --module go together"},
      {{"--module", "Updater", "--list"}, "--client-config and --module go together"},
      {{"--sender", "s:f", "--list"}, "--sender goes with --passwd or --acl"},
      {{"--acl", "a", "--sender", "s:f", "--sender", "s:g"}, "--sender s given twice"},
      {{"--acl", "a", "--sender", "no-file"}, "no-file"},
      {{"--passwd", ""}, "--passwd needs a value"},
      {{"--list", "extra"}, "extra"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    // The pattern covers all of stderr: one line with the message, then the hint. The message goes
    // into it as a regular expression, so special characters in a new case need escaping.
    EXPECT_EXIT(Parse(c.args), testing::ExitedWithCode(2),
                std::string("^mqtt-accounts: [^\n]*") + c.message +
                    "[^\n]*\nTry 'mqtt-accounts --help'.\n$");
  }
}

}  // namespace
}  // namespace mqtt_accounts
