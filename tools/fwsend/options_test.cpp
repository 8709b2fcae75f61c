#include "options.h"

#include <gtest/gtest.h>

#include "testing/command_line.h"

#include <string>
#include <vector>

namespace fwsend {
namespace {

Options Parse(fwtest::CommandLine* args) {
  return ParseOptions(args->argc(), args->argv(), nullptr);
}

TEST(FwsendOptionsTest, ValuesGoWhereTheyBelong) {
  fwtest::CommandLine args(
      "fwsend", {"-h", "cam", "-u", "me", "--pw-file", "f", "--window=8", "--timeout", "0.5",
                 "--from-block", "12", "--cafile", "ca.pem", "--json", "HTTP://x/img"});
  const Options o = Parse(&args);
  EXPECT_EQ(o.broker.host, "cam");
  EXPECT_EQ(o.broker.user, "me");
  EXPECT_EQ(o.pwFile, "f");
  EXPECT_EQ(o.transfer.window, 8);
  EXPECT_EQ(o.transfer.replyTimeoutMs, 500);
  EXPECT_EQ(o.transfer.firstBlock, 12u);
  EXPECT_EQ(o.broker.port, 8883);  // TLS without -p
  EXPECT_TRUE(o.json);
  EXPECT_EQ(o.image, "HTTP://x/img");

  fwtest::CommandLine plain("fwsend", {"--cafile", "ca.pem", "-p", "1883", "img"});
  EXPECT_EQ(Parse(&plain).broker.port, 1883);
}

// Each -P spelling is noted and blanked in argv, so that the process list no longer shows it.
TEST(FwsendOptionsTest, PasswordsAreKeptAndBlankedInArgv) {
  fwtest::CommandLine args("fwsend", {"-u", "me", "-Pone", "--pw=two", "-P", "three", "img"});
  const Options o = Parse(&args);
  EXPECT_EQ(o.broker.password, "three");
  ASSERT_EQ(o.passwordWords.size(), 3u);
  EXPECT_EQ(args.word(3), "-P***");
  EXPECT_EQ(args.word(4), "--pw=***");
  EXPECT_EQ(args.word(6), "*****");
  EXPECT_EQ(args.word(7), "img");
}

TEST(FwsendOptionsTest, UsageErrorsSayWhatIsWrong) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } kCases[] = {
      {{"-h"}, "-h needs a broker host \\(-h is --host; help is --help\\)"},
      {{"--window", "0", "img"}, "--window wants a number from 1 to 64, not '0'"},
      {{"--timeout", "0", "img"}, "--timeout wants a positive number of seconds, not '0'"},
      {{"--stall-timeout", "0.05", "img"}, "at least 0.1\\), not '0.05'"},
      {{"--tls-version", "tlsv1.1", "img"}, "--tls-version wants tlsv1.3 or tlsv1.2"},
      {{"--key", "k", "img"}, "the local-account key file is now --account-key FILE"},
      {{"-P", "x", "img"}, "a password \\(-P, --pw-file\\) needs a user name \\(-u\\)"},
      {{"-u", "me", "--account-key", "k", "img"}, "--account-key is the local account"},
      {{}, "no SOURCE given"},
      {{"a", "b"}, "more than one SOURCE given"},
      {{"ftp://u:pw@host/img"}, "ftp://u:\\*\\*\\*@host/img: ftp:// is not supported"},
      {{"--bogus", "img"}, "unknown option '--bogus'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    fwtest::CommandLine args("fwsend", c.args);
    EXPECT_EXIT(Parse(&args), testing::ExitedWithCode(2),
                std::string("^fwsend: [^\n]*") + c.message + "[^\n]*\nTry 'fwsend --help'.\n$");
  }
}

TEST(FwsendOptionsTest, UrlSchemes) {
  EXPECT_TRUE(IsUrl("hTTps://host/x"));
  EXPECT_FALSE(IsUrl("ftp://host/x"));
  EXPECT_EQ(UrlScheme("svn+ssh://x"), "svn+ssh");
  EXPECT_EQ(UrlScheme("./dir://x"), "");
  EXPECT_EQ(UrlScheme("image.bin"), "");
}

}  // namespace
}  // namespace fwsend
