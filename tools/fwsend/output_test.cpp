#include "output.h"

#include <gtest/gtest.h>

#include "testing/command_line.h"

#include <string>
#include <vector>

namespace fwsend {
namespace {

// The carry-on command replaces any --from-block, puts the new one before SOURCE, shows
// passwords as placeholders (and says how to give one) and URLs without theirs, quoted for
// a shell.
TEST(CarryOnCommandTest, TheSameRunFromTheBlockWithoutItsSecrets) {
  const struct {
    std::vector<std::string> args;
    std::vector<cli::SecretWord> passwords;
    uint32_t block;
    std::string command;
  } kCases[] = {
      {{"--from-block", "7", "img"}, {}, 9, "fwsend --from-block 9 img"},
      {{"--from-block=7", "--window", "4", "img"}, {}, 0, "fwsend --window 4 img"},
      {{"-u", "me", "-Psecret", "img"}, {{3, 2}}, 3, "fwsend -u me -P PASSWORD --from-block 3 img"},
      {{"-u", "me", "--pw=s", "my image"}, {{3, 5}}, 0, "fwsend -u me --pw PASSWORD 'my image'"},
      {{"-u", "me", "-P", "it's", "img"}, {{4, 0}}, 0, "fwsend -u me -P PASSWORD img"},
      {{"http://u:pw@host/a b"}, {}, 2, "fwsend --from-block 2 'http://u:***@host/a b'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.command);
    fwtest::CommandLine args("fwsend", c.args);
    Options options;
    options.passwordWords = c.passwords;
    const std::string command = CarryOnCommand(options, args.argc(), args.argv(), c.block);
    EXPECT_EQ(command.substr(0, command.find('\n')), c.command);
    EXPECT_EQ(command.find("\nPASSWORD stands for") != std::string::npos, !c.passwords.empty());
  }
}

TEST(SayTest, EachLineAfterTheNameButACommandToCopy) {
  testing::internal::CaptureStderr();
  Say("one\n  fwsend --from-block 2 http://u:pw@host/x\ntwo");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "fwsend: one\n  fwsend --from-block 2 http://u:***@host/x\nfwsend: two\n");
}

TEST(FailTest, TheFirstLineOfTheFirstFailureIsTheError) {
  Report report;
  testing::internal::CaptureStderr();
  Fail(&report, "cannot read http://u:pw@host/x\nmore");
  Fail(&report, "later");
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(report.error, "cannot read http://u:***@host/x");
}

// Without a header or a transfer, what is not known is null, never 0 or "".
TEST(PrintJsonTest, WhatNoTransferMeasuredIsNull) {
  Options options;
  options.image = "img";
  Report report;
  report.error = "cannot open img";
  testing::internal::CaptureStdout();
  PrintJson(options, report, 1);
  const std::string json = testing::internal::GetCapturedStdout();
  EXPECT_EQ(json.rfind("{\"schema_version\":3,\"result\":\"failure\",\"exit_status\":1,", 0), 0u)
      << json;
  for (const char* key : {"version", "key_id", "updater_status", "blocks", "resends", "transfer_s",
                          "min", "median", "p95", "max"}) {
    EXPECT_NE(json.find(std::string("\"") + key + "\":null"), std::string::npos) << key;
  }
  EXPECT_NE(json.find("\"blocks_acknowledged\":0"), std::string::npos) << json;
  EXPECT_EQ(json.back(), '\n');
}

}  // namespace
}  // namespace fwsend
