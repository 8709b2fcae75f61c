#include "command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command.h"
#include "copies.h"
#include "testing/command_line.h"
#include "testing/temp_dir.h"

namespace keepsake_tool {
namespace {

// Every refusal is a usage error: one line naming what is wrong, the hint, status 2, and
// nothing examined or written (the root given does not even exist).
TEST(KeepsakeCommandLineTest, RefusedWordsAreUsageErrors) {
  const struct {
    int (*command)(int, char**);
    const char* word;
    std::vector<std::string> args;
    const char* message;
  } kCases[] = {
      {Info, "info", {}, "info needs NAME"},
      {Check, "check", {"a", "b"}, "check needs NAME"},
      {List, "list", {"rec"}, "list needs no operands"},
      {Put, "put", {"rec"}, "put needs NAME VERSION \\[FILE\\|-\\]"},
      {Repair, "repair", {"rec", "1", "2"}, "repair needs NAME \\[VERSION\\]"},
      {Info, "info", {"a/b"}, "unsafe record name 'a/b': it [^\n]* \\(a name is one file name\\)"},
      {Rm, "rm", {".."}, "unsafe record name '..'"},
      {Get, "get", {"rec", "--", "-1"}, "invalid version '-1' \\(0 to 4294967295\\)"},
      {Get, "get", {"rec", "4294967296"}, "invalid version '4294967296'"},
      {Put, "put", {"rec", "+3", "file"}, "invalid version '\\+3'"},
      {Repair, "repair", {"rec", "12x"}, "invalid version '12x'"},
      {Info, "info", {"--root=", "rec"}, "info: --root needs a folder"},
      {Check, "check", {"--output", "f", "rec"}, "unknown option '--output'"},
      {Get, "get", {"--json", "rec"}, "unknown option '--json'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = {"--root", "/nonexistent-keepsake-root"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    fwtest::CommandLine line(c.word, args);
    EXPECT_EXIT(
        c.command(line.argc(), line.argv()), testing::ExitedWithCode(2),
        std::string("^keepsake: [^\n]*(") + c.message + ")[^\n]*\nTry 'keepsake --help'.\n$");
  }
}

TEST(KeepsakeCommandLineTest, VersionsCoverTheWholeUnsignedRange) {
  EXPECT_EQ(ParseVersion("0"), 0u);
  EXPECT_EQ(ParseVersion("007"), 7u);
  EXPECT_EQ(ParseVersion("4294967295"), 4294967295u);
}

// put stops at its first operand: what follows is the record's name, version and file, even
// when it starts with '-'.
TEST(KeepsakeCommandLineTest, PutTakesNoOptionsAfterItsName) {
  fwtest::CommandLine line("put", {"--root", "/r", "rec", "1", "--json"});
  const CommandLine parsed = ParseCommand(line.argc(), line.argv(), "", Extra::kJson, true);
  EXPECT_FALSE(parsed.json);
  ASSERT_EQ(parsed.operands.size(), 3u);
  EXPECT_EQ(std::string(parsed.operands[2]), "--json");
}

// --root before the command word is taken out of the words (the last one counts); one after
// the command word overrides it; a root that is not a folder is a failure to report, not a
// usage error.
TEST(KeepsakeCommandLineTest, RootBeforeOrAfterTheCommand) {
  fwtest::TempDir dir;
  const std::string file = dir.write("plain", "x");
  fwtest::CommandLine before("keepsake",
                             {"--root", "/first", "--root=" + dir.path() + "/", "info", "rec"});
  std::vector<char*> words = TakeRootBeforeCommand(before.argc(), before.argv());
  ASSERT_EQ(words.size(), 4u);
  EXPECT_EQ(std::string(words[1]), "info");
  EXPECT_EQ(words[3], nullptr);
  CommandLine parsed = ParseCommand(2, words.data() + 1, "", Extra::kJson);
  EXPECT_EQ(parsed.rootError, "");
  EXPECT_EQ(CopyPath(1, "rec"), dir.path() + "/storage1/rec");  // the trailing '/' dropped

  fwtest::CommandLine after("info", {"rec", "--root", file});
  parsed = ParseCommand(after.argc(), after.argv(), "", Extra::kJson);
  EXPECT_EQ(parsed.rootError, "--root '" + file + "' is not a folder");
  fwtest::CommandLine missing("info", {"--root", dir.file("gone"), "rec"});
  parsed = ParseCommand(missing.argc(), missing.argv(), "", Extra::kJson);
  EXPECT_EQ(parsed.rootError,
            "cannot use --root '" + dir.file("gone") + "': No such file or directory");

  fwtest::CommandLine dangling("keepsake", {"--root"});
  EXPECT_EXIT(TakeRootBeforeCommand(dangling.argc(), dangling.argv()), testing::ExitedWithCode(2),
              "^keepsake: --root needs a value\n");
}

}  // namespace
}  // namespace keepsake_tool
