/*
 * Tests the writers of the broker's files and the sender-account functions by their results on
 * disk: content, mode and what else is left in the folder. Tests that touch files work in a
 * temporary folder of their own. Successful hashing needs a mosquitto_passwd on PATH, either the
 * installed one or the shell script that StandInPasswd puts there. PATH belongs to the whole
 * process, so each test that changes it must put it back before the next one runs.
 */
#include "accounts.h"

#include <dirent.h>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <algorithm>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mqtt_client.h"
#include "mqtt_local_account.h"
#include "testing/temp_dir.h"

namespace {

using mqtt_accounts::KeySource;

// The names in `folder`, without the dot entries, sorted.
std::vector<std::string> Entries(const std::string& folder) {
  // A folder that cannot be opened gives an empty list, the same as a folder with nothing in it.
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    closedir(dir);
  }
  // readdir promises no order, and the callers compare with fixed lists.
  std::sort(names.begin(), names.end());
  return names;
}

// A file that cannot be opened reads as "", so a check against "" cannot tell a missing file from
// an empty one.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

unsigned Mode(const std::string& path) {
  struct stat st;
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky. A
  // missing file gives 0, which matches none of the modes expected here.
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Derives the plain password of `module` from the key independently of the written files, so that
// a test can search a file for it or expect it there. The 48 characters that the tests expect fit
// the buffer with their terminator.
std::string Password(const std::string& key_file, const char* module) {
  char user[64], password[64];
  BuildMqttLocalAccountCredentialsWithKeyFile(key_file.c_str(), module, "_lcl", user, password);
  return password;
}

TEST(MqttAccounts, AclListsEachAccountWithItsRulesTrimmed) {
  // The blanks to trim stand both before a newline and at the very end of the rules, and the last
  // rule has no newline of its own; the output must still end each account with an empty line.
  const MqttModuleInfo table[] = {
      {"Alpha", "topic read a/b \ntopic write c "},
      {"Beta", "topic readwrite x/y/z"},
  };
  EXPECT_EQ(mqtt_accounts::FormatAcl(table, 2),
            "user Alpha_lcl\ntopic read a/b\ntopic write c\n\n"
            "user Beta_lcl\ntopic readwrite x/y/z\n\n");

  // Only one account of the real table is pinned, so other rows can change freely. The match runs
  // from the user line to the closing empty line, so a rule added to, removed from or reordered in
  // this row needs a change here.
  std::string acl = mqtt_accounts::FormatAcl(MqttModuleTable, kMqttModuleCount);
  EXPECT_NE(acl.find("user Updater_lcl\n"
                     "topic readwrite updater/camera/chunk/response\n"
                     "topic readwrite updater/camera/chunk/put\n"
                     "topic readwrite updater/camera/status\n"
                     "topic write device/hardreset\n"
                     "topic write events/syslog\n\n"),
            std::string::npos);
}

TEST(MqttAccounts, AclRefusesANameTooLongForAnAccount) {
  // With "_lcl" this makes 60 + 4 = 64 characters, one too many for a 64-byte buffer that also
  // needs a terminator. The empty result is the failure signal of FormatAcl.
  std::string name(60, 'N');
  const MqttModuleInfo table[] = {{name.c_str(), "topic read a"}};
  EXPECT_EQ(mqtt_accounts::FormatAcl(table, 1), "");
}

TEST(MqttAccounts, PasswordFileHoldsOnlyHashes) {
  fwtest::TempDir dir;
  // The length is passed because the key contains a zero byte, at which a string built from the
  // bare literal would end.
  std::string key = dir.write("key", std::string("\x01\x00secret\n", 8));
  std::string passwd = dir.file("passwd");
  std::string error;
  ASSERT_TRUE(mqtt_accounts::WritePasswordFile(KeySource{key}, MqttModuleTable, kMqttModuleCount,
                                               {}, passwd, &error))
      << error;
  std::string text = Read(passwd);
  std::istringstream lines(text);
  std::string line;
  size_t row = 0;
  // Line n of the file must belong to row n of the table. The "$" in the prefix is the start of
  // the hash field, so an entry left in plain form fails here.
  while (std::getline(lines, line)) {
    // Stops before an extra line would index past the end of the table.
    ASSERT_LT(row, kMqttModuleCount);
    std::string prefix = std::string(MqttModuleTable[row].name) + "_lcl:$";
    EXPECT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
    std::string plain = Password(key, MqttModuleTable[row].name);
    // Confirms that a full password was derived; searching for a broken one would find nothing and
    // prove nothing.
    ASSERT_EQ(plain.size(), 48u);
    EXPECT_EQ(text.find(plain), std::string::npos)
        << "plain password of " << MqttModuleTable[row].name;
    ++row;
  }
  // The loop catches surplus lines; this catches missing ones.
  EXPECT_EQ(row, kMqttModuleCount);
  EXPECT_EQ(Mode(passwd), 0600u);
  EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{"key", "passwd"}));
}

TEST(MqttAccounts, FailuresLeaveTheOldFileAndNoTemporaries) {
  fwtest::TempDir dir;
  std::string key = dir.write("key", "secret");
  std::string passwd = dir.write("passwd", "old\n");
  std::string error;

  // The key file does not exist, so no password can be derived; the error has to name that file.
  EXPECT_FALSE(mqtt_accounts::WritePasswordFile(KeySource{dir.file("missing")}, MqttModuleTable,
                                                kMqttModuleCount, {}, passwd, &error));
  EXPECT_NE(error.find("missing"), std::string::npos) << error;

  // Without mosquitto_passwd the plain entries must not stay behind.
  std::string path = getenv("PATH") != nullptr ? getenv("PATH") : "";
  // This folder is never created, so the search for mosquitto_passwd finds nothing. The result is
  // kept in `ok` and PATH restored before anything is checked.
  setenv("PATH", dir.file("nothing-here").c_str(), 1);
  error.clear();
  bool ok = mqtt_accounts::WritePasswordFile(KeySource{key}, MqttModuleTable, kMqttModuleCount, {},
                                             passwd, &error);
  setenv("PATH", path.c_str(), 1);
  EXPECT_FALSE(ok);
  EXPECT_NE(error.find("mosquitto_passwd"), std::string::npos) << error;

  error.clear();
  // The temporary file goes beside the output, so a missing parent folder already stops the write.
  EXPECT_FALSE(mqtt_accounts::WriteFileAtomically(dir.file("no-dir/acl"), "x", 0644, &error));
  EXPECT_FALSE(error.empty());

  // Holds after all three failures: the old content is intact and neither a temporary file nor the
  // private folder remains.
  EXPECT_EQ(Read(passwd), "old\n");
  EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{"key", "passwd"}));
}

// A stand-in for mosquitto_passwd in a folder of its own, put first on PATH for the life of
// the object: it notes the umask and the mode of its input's folder in `notes`, leaves a
// backup of the plain entries beside its input as the real one does while it works, and then
// runs `ending` (shell).
class StandInPasswd {
 public:
  // `old_path_` is filled before setenv changes PATH, which the destructor relies on to restore
  // it.
  StandInPasswd(const fwtest::TempDir& dir, const std::string& ending)
      : notes_(dir.file("notes")), old_path_(getenv("PATH") != nullptr ? getenv("PATH") : "") {
    mkdir(dir.file("bin").c_str(), 0755);
    // The tool is called as `mosquitto_passwd -U FILE`, so "$2" is the file of plain entries and
    // its dirname the private folder. The notes are two lines, the umask and then the folder's
    // mode in octal, and are written before `ending` runs, so that they exist even when it fails
    // or kills the shell.
    std::string script =
        "#!/bin/sh\n"
        "{ umask; stat -c %a \"$(dirname \"$2\")\"; } >" +
        notes_ + "\ncp \"$2\" \"$2.tmp\"\n" + ending + "\n";
    std::string bin = dir.write("bin/mosquitto_passwd", script);
    chmod(bin.c_str(), 0755);
    // The old PATH stays behind the new folder because the script itself needs stat, dirname and
    // cp from it.
    setenv("PATH", (dir.file("bin") + ":" + old_path_).c_str(), 1);
  }
  ~StandInPasswd() { setenv("PATH", old_path_.c_str(), 1); }
  std::string notes() const { return Read(notes_); }

 private:
  std::string notes_, old_path_;
};

TEST(MqttAccounts, HashingIsPrivateAndLeavesNothingBehind) {
  // Each ending covers one way for the tool to finish: success with and without its backup
  // removed, a non-zero exit, and death by a signal. The single quotes keep the shell from
  // expanding $7 and $x, and printf turns the \n into the line's end.
  struct Case {
    const char* what;
    const char* ending;
    bool ok;
  } cases[] = {
      {"hashed", "printf 'h:$7$x\\n' >\"$2\"; rm -f \"$2.tmp\"", true},
      {"hashed, backup left", "printf 'h:$7$x\\n' >\"$2\"", true},
      {"failed with the backup", "exit 3", false},
      {"killed", "kill -9 $$", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fwtest::TempDir dir;
    std::string key = dir.write("key", "secret");
    // The output gets a folder of its own, so that the listing below shows only what the writer
    // left and not the key, the script or the notes.
    mkdir(dir.file("out").c_str(), 0755);
    std::string passwd = dir.write("out/passwd", "old\n");
    StandInPasswd stand_in(dir, c.ending);
    std::string error;
    EXPECT_EQ(mqtt_accounts::WritePasswordFile(KeySource{key}, MqttModuleTable, kMqttModuleCount,
                                               {}, passwd, &error),
              c.ok)
        << error;
    // It ran with umask 077 on a file in a folder that only its user can enter.
    EXPECT_EQ(stand_in.notes(), "0077\n700\n");
    EXPECT_EQ(Read(passwd), c.ok ? "h:$7$x\n" : "old\n");
    // A success replaces the file with a new one of mode 0600; a failure must leave even the old
    // mode, 0644, as it was.
    EXPECT_EQ(Mode(passwd), c.ok ? 0600u : 0644u);
    EXPECT_EQ(Entries(dir.file("out")), (std::vector<std::string>{"passwd"}));
    if (!c.ok) {
      // An exit status and a signal give the same message.
      EXPECT_EQ(error, "mosquitto_passwd failed");
    }
  }
}

TEST(MqttAccounts, ClientConfigLogsInAsTheModule) {
  fwtest::TempDir dir;
  std::string key = dir.write("key", "secret");
  // Nothing exists at this path yet, so it is taken as a file to write and not as a folder.
  std::string config = dir.file("mosquitto_pub");
  std::string error;
  ASSERT_TRUE(
      mqtt_accounts::WriteClientConfig(KeySource{key}, *kFirmwareSenderModule, config, &error))
      << error;
  // The client needs the password itself and not a hash, which is why the mode checked below must
  // be 0600.
  const std::string expected =
      "-h localhost\n-p 1883\n-u FirmwareSender_lcl\n-P " + Password(key, "FirmwareSender") + "\n";
  EXPECT_EQ(Read(config), expected);
  EXPECT_EQ(Mode(config), 0600u);

  // Given a folder, every client gets the file of its own name.
  mkdir(dir.file("xdg").c_str(), 0700);
  ASSERT_TRUE(mqtt_accounts::WriteClientConfig(KeySource{key}, *kFirmwareSenderModule,
                                               dir.file("xdg"), &error))
      << error;
  // Entries sorts, so the order differs from that of kClientConfigNames.
  EXPECT_EQ(Entries(dir.file("xdg")),
            (std::vector<std::string>{"mosquitto_pub", "mosquitto_rr", "mosquitto_sub"}));
  for (const char* client : mqtt_accounts::kClientConfigNames) {
    EXPECT_EQ(Read(dir.file("xdg/") + client), expected) << client;
    EXPECT_EQ(Mode(dir.file("xdg/") + client), 0600u) << client;
  }
}

using mqtt_accounts::SenderAccount;

TEST(MqttAccounts, SenderNamesAreCheckedAndGetTheSenderRules) {
  // The name ends at the first colon, so "ci.sender_2:pw:with:colons" is accepted with further
  // colons in the file part. "Updater_lcl" is refused because that form belongs to the modules'
  // local accounts and would collide with one.
  struct Case {
    const char* value;
    const char* name;  // null: refused
  } cases[] = {
      {"build-server:/etc/pw", "build-server"},
      {"ci.sender_2:pw:with:colons", "ci.sender_2"},
      {"no-file", nullptr},
      {"name:", nullptr},
      {":file", nullptr},
      {"-dash:f", nullptr},
      {"has space:f", nullptr},
      {"Updater_lcl:f", nullptr},
      {"a/b:f", nullptr},
  };
  for (const Case& c : cases) {
    SenderAccount sender;
    std::string error;
    EXPECT_EQ(mqtt_accounts::ParseSender(c.value, &sender, &error), c.name != nullptr) << c.value;
    if (c.name != nullptr) {
      EXPECT_EQ(sender.name, c.name);
    } else {
      EXPECT_FALSE(error.empty()) << c.value;
    }
  }
  // The longest accepted name has 64 characters; 65 are refused.
  SenderAccount parsed;
  std::string error;
  ASSERT_TRUE(mqtt_accounts::ParseSender(std::string(64, 'n') + ":f", &parsed, &error));
  EXPECT_FALSE(mqtt_accounts::ParseSender(std::string(65, 'n') + ":f", &parsed, &error));

  // The sender may write to the put topic alone; the response and status topics are read-only for
  // it. Neither the password file's name nor the password appears in the ACL.
  EXPECT_EQ(mqtt_accounts::FormatSenderAcl({{"remote", "f", ""}}),
            "user remote\n"
            "topic readwrite updater/camera/chunk/put\n"
            "topic read updater/camera/chunk/response\n"
            "topic read updater/camera/status\n\n");
}

TEST(MqttAccounts, SenderPasswordComesFromItsFileOrIsMadeThere) {
  fwtest::TempDir dir;
  // A missing file gets a new password, private, and the same one the next time.
  SenderAccount sender{"remote", dir.file("new.pw"), ""};
  bool created = false;
  std::string error;
  ASSERT_TRUE(mqtt_accounts::LoadSenderPassword(&sender, &created, &error)) << error;
  EXPECT_TRUE(created);
  // Made passwords are 48 lowercase hex digits, which stand for 24 bytes.
  EXPECT_EQ(sender.password.size(), 48u);
  EXPECT_EQ(sender.password.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The newline belongs to the file only; reading it back, as `again` does below, must drop it.
  EXPECT_EQ(Read(sender.password_file), sender.password + "\n");
  EXPECT_EQ(Mode(sender.password_file), 0600u);
  SenderAccount again{"remote", sender.password_file, ""};
  ASSERT_TRUE(mqtt_accounts::LoadSenderPassword(&again, &created, &error)) << error;
  EXPECT_FALSE(created);
  EXPECT_EQ(again.password, sender.password);
  // A second new file must get a different password, so the value cannot be a constant.
  SenderAccount other{"other", dir.file("other.pw"), ""};
  ASSERT_TRUE(mqtt_accounts::LoadSenderPassword(&other, &created, &error));
  EXPECT_NE(other.password, sender.password);

  // The cases mark the limits: 128 characters pass and 129 do not, 21 pass and 14 do not. Mode
  // 0400 passes like 0600, since what matters is that group and others have no access. The
  // password "x" is shorthand for 128 of them, expanded in the comparison below.
  struct Case {
    const char* what;
    std::string text;  // written to the file
    unsigned mode;
    const char* password;  // null: refused with an error naming the file
  } cases[] = {
      {"one line", "correct-horse-battery\n", 0600, "correct-horse-battery"},
      {"CRLF, no more lines read", "correct-horse-battery\r\nsecond\n", 0400,
       "correct-horse-battery"},
      {"no newline", std::string(128, 'x'), 0600, "x"},
      {"readable by the group", "correct-horse-battery\n", 0640, nullptr},
      {"readable by all", "correct-horse-battery\n", 0644, nullptr},
      {"too short", "short-password\n", 0600, nullptr},
      {"too long", std::string(129, 'x') + "\n", 0600, nullptr},
      {"a space", "correct horse battery\n", 0600, nullptr},
      {"empty", "", 0600, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string file = dir.write("given.pw", c.text);
    chmod(file.c_str(), c.mode);
    SenderAccount given{"remote", file, ""};
    error.clear();
    bool ok = mqtt_accounts::LoadSenderPassword(&given, &created, &error);
    // `created` was last set by the load of `other`, which made a file, so the first pass also
    // shows that a call resets it.
    EXPECT_FALSE(created);
    EXPECT_EQ(Read(file), c.text) << "the file is never changed";
    if (c.password == nullptr) {
      EXPECT_FALSE(ok);
      EXPECT_NE(error.find(file), std::string::npos) << error;
      // The error may name the file but must not quote its content; "horse" occurs in several of
      // the refused passwords.
      EXPECT_EQ(error.find("horse"), std::string::npos) << error;
    } else {
      ASSERT_TRUE(ok) << error;
      EXPECT_EQ(given.password,
                std::string(c.password) == "x" ? std::string(128, 'x') : std::string(c.password));
    }
    // The next case needs a fresh file: the one with mode 0400 could not be opened for writing
    // again by an ordinary user.
    unlink(file.c_str());
  }

  // A folder, or a link to nothing (never written through, and named as such), is refused.
  SenderAccount folder{"remote", dir.path(), ""};
  EXPECT_FALSE(mqtt_accounts::LoadSenderPassword(&folder, &created, &error));
  ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("link.pw").c_str()), 0);
  SenderAccount dangling{"remote", dir.file("link.pw"), ""};
  EXPECT_FALSE(mqtt_accounts::LoadSenderPassword(&dangling, &created, &error));
  EXPECT_NE(error.find("'" + dir.file("link.pw") + "' is a link to nothing"), std::string::npos)
      << error;
  EXPECT_EQ(dangling.password, "");
  // Creating a file through the link would have made its target appear.
  EXPECT_FALSE(fwtest::FileExists(dir.file("target")));
}

// A file or link that appears between the look and the creation (here: before the creation is
// called) is never replaced or written through, and no new password is kept.
TEST(MqttAccounts, SenderPasswordCreationNeverReplacesWhatAppeared) {
  fwtest::TempDir dir;
  ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("link.pw").c_str()), 0);
  struct Case {
    const char* what;
    std::string file;
  } cases[] = {
      {"a file", dir.write("raced.pw", "correct-horse-battery\n")},
      {"a link to nothing", dir.file("link.pw")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SenderAccount sender{"remote", c.file, ""};
    std::string error;
    // Calls the creation directly, without the look that LoadSenderPassword takes first, which
    // gives the same state as losing the race.
    EXPECT_FALSE(mqtt_accounts::CreateSenderPassword(&sender, &error));
    // "File exists" is the system's text for EEXIST. An exclusive create reports it for a symbolic
    // link too, even when the link points to nothing.
    EXPECT_NE(error.find("cannot create the password file '" + c.file + "': File exists"),
              std::string::npos)
        << error;
    EXPECT_EQ(sender.password, "");
  }
  EXPECT_EQ(Read(dir.file("raced.pw")), "correct-horse-battery\n");
  EXPECT_FALSE(fwtest::FileExists(dir.file("target")));
}

TEST(MqttAccounts, PasswordFileHashesTheSendersToo) {
  fwtest::TempDir dir;
  std::string key = dir.write("key", "secret");
  std::string passwd = dir.file("passwd");
  // The file name is empty on purpose: WritePasswordFile uses the password already held and does
  // not load it.
  std::vector<SenderAccount> senders = {{"remote", "", "correct-horse-battery"}};
  std::string error;
  ASSERT_TRUE(mqtt_accounts::WritePasswordFile(KeySource{key}, MqttModuleTable, kMqttModuleCount,
                                               senders, passwd, &error))
      << error;
  std::string text = Read(passwd);
  // The leading newline requires the entry to start a line and to come after at least one other,
  // as the modules' entries go first.
  EXPECT_NE(text.find("\nremote:$"), std::string::npos) << text;
  EXPECT_EQ(text.find("horse"), std::string::npos);
  mqtt_accounts::WipeSenderPasswords(&senders);
  EXPECT_EQ(senders[0].password, "");
}

}  // namespace
