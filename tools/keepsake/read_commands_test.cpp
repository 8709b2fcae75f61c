// get, info, check and list on a temporary root: the exact text and JSON a person or a script
// reads, for the states a record's two copies can be in.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "command.h"
#include "testing/command_line.h"
#include "testing/temp_dir.h"

namespace keepsake_tool {
namespace {

// What one command call left behind: its return value and the text caught from each stream.
struct Ran {
  int status;
  std::string out;
  std::string err;
};

// Gives each test its own temporary root with two empty copy folders and calls the command
// functions directly, within the test process. Tests make records with Store, spoil single copies
// with Damage or plain file calls, and compare what Run caught.
class KeepsakeReadTest : public testing::Test {
 public:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_EQ(mkdir(Folder(0).c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Folder(1).c_str(), 0755), 0);
  }

  // Runs `command` (argv[0] `word`) with --root and `args`, catching what it prints.
  Ran Run(int (*command)(int, char**), const char* word, std::vector<std::string> args) {
    // Put in front, so a test may add a --root of its own later in args.
    args.insert(args.begin(), {"--root", dir_.path()});
    fwtest::CommandLine line(word, args);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = command(line.argc(), line.argv());
    // Pushes out what the command left in stdio's buffer before the capture is read.
    std::fflush(stdout);
    Ran ran{status, testing::internal::GetCapturedStdout(), ""};
    ran.err = testing::internal::GetCapturedStderr();
    return ran;
  }

  // Stores `data` as record `name` of `version` in both copies with put.
  void Store(const std::string& name, const std::string& version, const std::string& data) {
    // The input file lies in the root itself, beside the copy folders and not in them, so it does
    // not turn up as a record in list.
    const Ran put = Run(Put, "put", {name, version, dir_.write("data", data)});
    ASSERT_EQ(put.status, 0) << put.err;
  }

  std::string Folder(int copy) const { return dir_.file(copy == 0 ? "storage0" : "storage1"); }
  std::string Copy(int copy, const std::string& name) const { return Folder(copy) + "/" + name; }
  // Flips the last byte of a copy: its data no longer checks out, its header still does.
  void Damage(int copy, const std::string& name) {
    fwtest::Bytes bytes = fwtest::ReadFile(Copy(copy, name));
    ASSERT_FALSE(bytes.empty());
    // XOR with a nonzero value is sure to change the byte and keeps the file's length. A second
    // call on the same copy would restore it.
    bytes.back() ^= 0x5A;
    fwtest::WriteFile(Copy(copy, name), bytes);
  }

  fwtest::TempDir dir_;
};

// Takes one record through three states: both headers sound (copy 1 is named), the first file
// emptied (copy 2 is named), and the second file removed as well (no source).
TEST_F(KeepsakeReadTest, InfoNamesTheCopyTheHeaderComesFrom) {
  Store("rec", "3", "hello");
  Ran ran = Run(Info, "info", {"rec"});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out,
            "name:    rec\ncopy:    1 (" + Copy(0, "rec") + ")\nsize:    5 bytes\nversion: 3\n");

  ASSERT_EQ(truncate(Copy(0, "rec").c_str(), 0), 0);  // copy 1's header gone
  ran = Run(Info, "info", {"rec", "--json"});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out,
            "{\"schema_version\":2,\"result\":\"success\",\"exit_status\":0,\"error\":null,"
            "\"name\":\"rec\",\"copy\":2,\"path\":\"" +
                Copy(1, "rec") + "\",\"data_size\":5,\"version\":3}\n");

  // Copy 1 is still empty from the step above, so now neither copy has a header to offer.
  ASSERT_EQ(unlink(Copy(1, "rec").c_str()), 0);
  const char kError[] = "no record 'rec': neither copy has a sound header";
  ran = Run(Info, "info", {"rec"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, std::string("keepsake: ") + kError + "\n");
  // The option stands before the name here and after it above: both orders have to work.
  ran = Run(Info, "info", {"--json", "rec"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, std::string("{\"schema_version\":2,\"result\":\"failure\",\"exit_status\":1,"
                                 "\"error\":\"") +
                         kError +
                         "\",\"name\":\"rec\",\"copy\":null,\"path\":null,\"data_size\":null,"
                         "\"version\":null}\n");
}

// Each state of the two copies has its own result word; only both sound and equal passes.
TEST_F(KeepsakeReadTest, CheckJudgesEachStateOfTheCopies) {
  // Each make starts from a freshly stored, sound record and brings about one state. The table
  // covers an altered byte, a missing file, differing versions and a hard link.
  const struct {
    const char* result;
    const char* text;
    std::function<void(KeepsakeReadTest*)> make;
  } kCases[] = {
      {"sound_and_equal", "both copies sound and equal", [](KeepsakeReadTest*) {}},
      {"copy2_not_sound", "copy 2 is not sound", [](KeepsakeReadTest* t) { t->Damage(1, "rec"); }},
      {"copy1_not_sound", "copy 1 is not sound",
       [](KeepsakeReadTest* t) { unlink(t->Copy(0, "rec").c_str()); }},
      {"neither_sound", "neither copy is sound",
       [](KeepsakeReadTest* t) {
         t->Damage(0, "rec");
         t->Damage(1, "rec");
       }},
      {"no_copy", "no copy file exists",
       [](KeepsakeReadTest* t) {
         unlink(t->Copy(0, "rec").c_str());
         unlink(t->Copy(1, "rec").c_str());
       }},
      {"sound_but_different", "both copies sound but different",
       [](KeepsakeReadTest* t) {
         // Keeps copy 1 as of version 3, stores version 4 in both copies, then puts the old file
         // back. Both copies are sound and hold "hello", but the versions are 3 and 4.
         const fwtest::Bytes first = fwtest::ReadFile(t->Copy(0, "rec"));
         t->Store("rec", "4", "hello");
         fwtest::WriteFile(t->Copy(0, "rec"), first);
       }},
      {"same_file", "both copy paths lead to one file",
       [](KeepsakeReadTest* t) {
         // A hard link gives both paths the same inode. This case comes last because the link
         // stays in place, and a further Store would find one file behind both paths.
         unlink(t->Copy(1, "rec").c_str());
         link(t->Copy(0, "rec").c_str(), t->Copy(1, "rec").c_str());
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.result);
    // Rewrites both copies, which undoes the damage or removal of the case before.
    Store("rec", "3", "hello");
    c.make(this);
    const int want = std::string(c.result) == "sound_and_equal" ? 0 : 1;
    const Ran text = Run(Check, "check", {"rec"});
    EXPECT_EQ(text.status, want);
    // The leading newline ties the match to the start of a line.
    EXPECT_NE(text.out.find(std::string("\nresult: ") + c.text), std::string::npos) << text.out;
    const Ran json = Run(Check, "check", {"--json", "rec"});
    EXPECT_EQ(json.status, want);
    // rfind with position 0 can match only at the very start, so this compares the beginning of
    // the object. What follows "error" is left to the tests that compare whole objects.
    EXPECT_EQ(json.out.rfind(std::string("{\"schema_version\":2,\"result\":\"") + c.result +
                                 "\",\"exit_status\":" + std::to_string(want) + ",\"error\":",
                             0),
              0u)
        << json.out;
  }
}

// The whole report of a record whose second copy is damaged, in text and in JSON.
TEST_F(KeepsakeReadTest, CheckShowsWhatIsSoundInEachCopy) {
  Store("rec", "3", "hello");
  Damage(1, "rec");
  // Read from copy 1 but valid for both: the copies were stored alike, and Damage does not change
  // the length.
  const std::string fileSize = std::to_string(fwtest::ReadFile(Copy(0, "rec")).size());
  // The block of one sound-headed copy of "hello" of version 3.
  auto block = [&](int copy, const char* dataSound) {
    return "copy " + std::to_string(copy + 1) + ": " + Copy(copy, "rec") +
           "\n  present:      yes\n  file size:    " + fileSize +
           " bytes\n  header sound: yes\n  data size:    5 bytes\n  data sound:   " + dataSound +
           "\n  version:      3\n";
  };
  Ran ran = Run(Check, "check", {"rec"});
  EXPECT_EQ(ran.out, block(0, "yes") + block(1, "no") + "result: copy 2 is not sound\n");

  ASSERT_EQ(unlink(Copy(1, "rec").c_str()), 0);
  // A directory in the file's place is present but is no copy file: file_size, data_size and
  // version become null, while the two sound members are false rather than null.
  ASSERT_EQ(mkdir(Copy(1, "rec").c_str(), 0755), 0);
  ran = Run(Check, "check", {"rec", "--json"});
  EXPECT_EQ(ran.out,
            "{\"schema_version\":2,\"result\":\"copy2_not_sound\",\"exit_status\":1,"
            "\"error\":\"copy 2 is not sound\",\"name\":\"rec\",\"copy1\":{\"path\":\"" +
                Copy(0, "rec") + "\",\"present\":true,\"type\":\"file\",\"file_size\":" + fileSize +
                ",\"header_sound\":true,\"data_sound\":true,\"data_size\":5,"
                "\"version\":3,\"same_file\":false},\"copy2\":{\"path\":\"" +
                Copy(1, "rec") +
                "\",\"present\":true,\"type\":\"directory\",\"file_size\":null,"
                "\"header_sound\":false,\"data_sound\":false,\"data_size\":null,"
                "\"version\":null,\"same_file\":false}}\n");
}

// Names from both folders, sorted, in columns as wide as their longest entry; a name whose
// copies are both empty files holds no record and is in order.
TEST_F(KeepsakeReadTest, ListSummarizesEachCopyInColumns) {
  // With no names at all, not even the heading line is printed.
  Ran ran = Run(List, "list", {});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out, "");

  Store("b", "1", "abc");
  // Made directly, not with put: a file of zero bytes is not the same as a stored record without
  // data.
  fwtest::WriteText(Copy(0, "empty"), "");
  fwtest::WriteText(Copy(1, "empty"), "");
  ran = Run(List, "list", {});
  EXPECT_EQ(ran.status, 0);
  // Each column is its longest entry plus two spaces: "empty" has 5 letters, so the second column
  // starts after 7 characters, and "v1, 3 bytes" has 11, so the third starts 13 further on.
  EXPECT_EQ(ran.out,
            "NAME   COPY 1       COPY 2\n"
            "b      v1, 3 bytes  v1, 3 bytes\n"
            "empty  empty        empty\n");

  // Stored after "b" yet expected before it, which shows that the rows are sorted by name and not
  // by age.
  Store("a-long-name", "12", "hello");
  Damage(1, "a-long-name");
  // Four bytes that form no record count as damaged, not as empty. The copy 1 path of the same
  // name becomes a directory, whose 27-character summary sets the width of the second column.
  fwtest::WriteText(Copy(1, "only2"), "junk");
  ASSERT_EQ(mkdir(Copy(0, "only2").c_str(), 0755), 0);
  ran = Run(List, "list", {});
  EXPECT_EQ(ran.status, 3);
  EXPECT_EQ(ran.out,
            "NAME         COPY 1                       COPY 2\n"
            "a-long-name  v12, 5 bytes                 damaged\n"
            "b            v1, 3 bytes                  v1, 3 bytes\n"
            "empty        empty                        empty\n"
            "only2        directory (not a copy file)  damaged\n");
  // Records that are not in order show only in the table and the status, with no message on
  // standard error.
  EXPECT_EQ(ran.err, "");
}

// Checks the outcome members and the start of the first copy's object. The full set of members is
// compared in the test of check --json.
TEST_F(KeepsakeReadTest, ListJsonHoldsCheckObjectsPerName) {
  Store("rec", "3", "hello");
  Damage(0, "rec");
  Ran ran = Run(List, "list", {"--json"});
  EXPECT_EQ(ran.status, 3);
  const std::string prefix =
      "{\"schema_version\":2,\"result\":\"not_in_order\",\"exit_status\":3,"
      "\"error\":\"a record's copies are not both sound and equal\",\"records\":{\"rec\":{"
      "\"copy1\":{\"path\":\"" +
      Copy(0, "rec") + "\",\"present\":true,\"type\":\"file\"";
  EXPECT_EQ(ran.out.rfind(prefix, 0), 0u) << ran.out;
  EXPECT_NE(ran.out.find("\"data_sound\":false"), std::string::npos);
  EXPECT_EQ(ran.out.substr(ran.out.size() - 3), "}}\n");
}

// A copy folder that cannot be read fails the list but the other folder's names are shown.
TEST_F(KeepsakeReadTest, ListOfAnUnreadableFolderFails) {
  Store("rec", "3", "hello");
  // rmdir removes only an empty directory, so the copy has to go first.
  ASSERT_EQ(unlink(Copy(1, "rec").c_str()), 0);
  ASSERT_EQ(rmdir(Folder(1).c_str()), 0);
  const std::string error = "cannot read " + Folder(1) + ": No such file or directory";
  Ran ran = Run(List, "list", {});
  // The record has also lost its second copy, which alone would give status 3. The expected 1
  // shows that the folder error takes precedence.
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "keepsake: " + error + "\n");
  EXPECT_EQ(ran.out.rfind("NAME", 0), 0u);
  EXPECT_NE(ran.out.find("\nrec  "), std::string::npos) << ran.out;
  ran = Run(List, "list", {"--json"});
  EXPECT_EQ(ran.status, 1);
  // The error text is in the JSON as well, and the name found in the readable folder is still a
  // member of records.
  EXPECT_EQ(ran.out.rfind("{\"schema_version\":2,\"result\":\"failure\",\"exit_status\":1,"
                          "\"error\":\"" +
                              error + "\",\"records\":{\"rec\":",
                          0),
            0u)
      << ran.out;
}

// A --root that does not exist: status 1 and, with --json, the failure object with every
// member that needs a record null.
TEST_F(KeepsakeReadTest, UnusableRootIsAFailureOnEveryPath) {
  const std::string gone = dir_.file("gone");
  // Stops after the error member, so that each case can add the members of its own command and the
  // closing brace.
  const std::string head =
      "{\"schema_version\":2,\"result\":\"failure\",\"exit_status\":1,"
      "\"error\":\"cannot use --root '" +
      gone + "': No such file or directory\"";
  const struct {
    int (*command)(int, char**);
    const char* word;
    std::vector<std::string> args;
    std::string json;
  } kCases[] = {
      {Info,
       "info",
       {"rec"},
       head +
           ",\"name\":\"rec\",\"copy\":null,\"path\":null,\"data_size\":null,\"version\":null}\n"},
      {Check, "check", {"rec"}, head + ",\"name\":\"rec\",\"copy1\":null,\"copy2\":null}\n"},
      {List, "list", {}, head + ",\"records\":null}\n"},
      {Get, "get", {"rec"}, ""},
  };
  // An empty json marks a command run without --json, here get, which must then leave standard
  // output empty.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.word);
    std::vector<std::string> args = c.args;
    // Run puts the fixture's valid --root in front of this one, so the command sees two, and the
    // later one has to win for the error to appear.
    args.insert(args.begin(), {"--root", gone});
    if (!c.json.empty()) args.push_back("--json");
    const Ran ran = Run(c.command, c.word, args);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, c.json);
    // The same message is expected with and without --json.
    EXPECT_EQ(ran.err, "keepsake: cannot use --root '" + gone + "': No such file or directory\n");
  }
}

TEST_F(KeepsakeReadTest, GetWritesTheSoundCopyOrSaysWhatIsThere) {
  Store("rec", "3", "hello");
  // With copy 1 spoiled, the get below can succeed only by passing over it and reading copy 2.
  Damage(0, "rec");
  const std::string out = dir_.file("out");
  Ran ran = Run(Get, "get", {"rec", "3", "-o", out});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(fwtest::ReadFile(out), fwtest::Bytes({'h', 'e', 'l', 'l', 'o'}));

  // Copy 2 is sound but of version 3, so nothing is written, and the message names that copy and
  // its version.
  ran = Run(Get, "get", {"rec", "4"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err,
            "keepsake: no sound copy of record 'rec' with version 4 (copy 2 holds "
            "version 3)\n");
  // A name that was never stored: no file exists at either path, so the message says that instead
  // of naming a version.
  ran = Run(Get, "get", {"other"});
  EXPECT_EQ(ran.err, "keepsake: no sound copy of record 'other' (neither copy file exists)\n");
}

}  // namespace
}  // namespace keepsake_tool
