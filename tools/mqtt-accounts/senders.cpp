/*
 * Turns a NAME:PASSWORD_FILE option into a sender account, obtains its password and formats its
 * broker rules. ParseSender fills in the name and the path; LoadSenderPassword then reads the file
 * or, when there is none, leaves it to CreateSenderPassword to generate and store one. The
 * SenderAccount carries the password from there until WipeSenderPasswords clears it.
 * FormatSenderAcl needs the names alone, so it also works on accounts whose password was never
 * loaded.
 */
#include "senders.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "accounts.h"
#include "modules/mqtt_module_table.h"
#include "toolkit/io.h"
#include "wire/accounts.h"

namespace mqtt_accounts {
namespace {

// The error texts below spell out 64, 16 and 128, so they must change with these limits. The 24
// generated bytes become 48 digits, within 16 to 128, so a later run accepts the file.
constexpr size_t kMaxNameLength = 64;
constexpr size_t kMinPasswordLength = 16;
constexpr size_t kMaxPasswordLength = 128;
constexpr size_t kGeneratedBytes = 24;

bool IsNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

bool EndsWith(const std::string& text, const char* suffix) {
  size_t n = std::strlen(suffix);
  // The length test comes first: for a text shorter than the suffix, size() - n would wrap round.
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// Overwrites and clears the password held in `sender`.
void WipePassword(SenderAccount* sender) {
  if (!sender->password.empty()) std::memset(&sender->password[0], 0, sender->password.size());
  sender->password.clear();
}

// A new password of 2 * kGeneratedBytes hexadecimal digits from the kernel's random source.
bool Generate(std::string* password, std::string* error) {
  unsigned char bytes[kGeneratedBytes];
  size_t have = 0;
  while (have < sizeof bytes) {
    // The kernel may return fewer bytes than asked for, so each pass requests the rest behind
    // those already held; a signal merely repeats the call.
    ssize_t n = getrandom(bytes + have, sizeof bytes - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = std::string("cannot generate a password: ") + std::strerror(errno);
      return false;
    }
    have += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  password->clear();
  for (unsigned char b : bytes) {
    // High half first: 0xA7 becomes 'a' and then '7'.
    password->push_back(kHex[b >> 4]);
    password->push_back(kHex[b & 15]);
  }
  std::memset(bytes, 0, sizeof bytes);
  return true;
}

}  // namespace

bool CreateSenderPassword(SenderAccount* sender, std::string* error) {
  const std::string& file = sender->password_file;
  if (!Generate(&sender->password, error)) return false;
  // O_EXCL makes the test for an existing file and the creation one step, so nothing can appear in
  // between. The mode is given at creation, so there is no moment with wider access.
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot create the password file '" + file + "': " + std::strerror(errno);
    WipePassword(sender);
    return false;
  }
  std::string line = sender->password + "\n";
  bool ok = toolkit::WriteAll(fd, line.data(), line.size()) && fsync(fd) == 0;
  int saved_errno = errno;
  std::memset(&line[0], 0, line.size());
  if (close(fd) != 0) ok = false;
  if (!ok) {
    // Left in place, a partly written file would be taken by the next run for the sender's
    // password file instead of being created anew.
    unlink(file.c_str());
    *error = "cannot write the password file '" + file + "': " + std::strerror(saved_errno);
    WipePassword(sender);
  }
  return ok;
}

bool ParseSender(const std::string& value, SenderAccount* out, std::string* error) {
  size_t colon = value.find(':');
  // The first colon splits, so a path may hold colons itself: "a:b:c" gives the name a and the
  // file b:c.
  if (colon == std::string::npos || colon + 1 == value.size()) {
    *error = "--sender needs NAME:PASSWORD_FILE, got '" + value + "'";
    return false;
  }
  std::string name = value.substr(0, colon);
  bool ok = !name.empty() && name.size() <= kMaxNameLength && name[0] != '.' && name[0] != '_' &&
            name[0] != '-';
  for (char c : name) ok = ok && IsNameCharacter(c);
  if (!ok) {
    *error = "bad sender name '" + name +
             "': use 1 to 64 letters, digits, '.', '_' or '-', starting with a letter or digit";
    return false;
  }
  if (EndsWith(name, wire::kLocalAccountSuffix)) {
    *error = "sender name '" + name + "' ends in '" + wire::kLocalAccountSuffix +
             "', which marks the modules' own accounts";
    return false;
  }
  out->name = name;
  out->password_file = value.substr(colon + 1);
  out->password.clear();
  return true;
}

bool LoadSenderPassword(SenderAccount* sender, bool* created, std::string* error) {
  *created = false;
  const std::string& file = sender->password_file;
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO. The type and mode
  // are checked afterwards on the descriptor, so the file tested is the file read.
  int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    struct stat link;
    if (lstat(file.c_str(), &link) == 0) {  // a dangling link: never write through it
      *error = "the password file '" + file + "' is a link to nothing";
      return false;
    }
    *created = CreateSenderPassword(sender, error);
    return *created;
  }
  if (fd < 0) {
    *error = "cannot read the password file '" + file + "': " + std::strerror(errno);
    return false;
  }
  struct stat st;
  std::string text;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!ok) {
    *error = "the password file '" + file + "' is not a regular file";
  } else if ((st.st_mode & 077) != 0) {
    // One permission bit for group or others is enough to refuse: 0640 & 077 is 040, while 0600
    // and 0400 give 0.
    ok = false;
    *error = "the password file '" + file + "' may be read by others: chmod 600 it";
  } else {
    // 130 bytes hold the longest password and a "\r\n". Reading stops once that many are held, so
    // a huge file is not read whole, and an overlong line still fails the length check below.
    char buffer[kMaxPasswordLength + 2];
    ssize_t n;
    while (text.size() <= kMaxPasswordLength + 1 && (n = read(fd, buffer, sizeof buffer)) != 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        *error = "cannot read the password file '" + file + "': " + std::strerror(errno);
        break;
      }
      text.append(buffer, static_cast<size_t>(n));
    }
    std::memset(buffer, 0, sizeof buffer);
  }
  close(fd);
  if (ok) {
    size_t end = text.find('\n');
    std::string password = text.substr(0, end);
    if (!password.empty() && password.back() == '\r') password.pop_back();
    bool printable = true;
    // Bytes from 0x80 up fail whether char is signed (negative, so below ' ') or unsigned (above
    // 0x7f).
    for (char c : password) printable = printable && c > ' ' && c < 0x7f;
    if (!printable || password.size() < kMinPasswordLength ||
        password.size() > kMaxPasswordLength) {
      ok = false;
      *error = "the password in '" + file +
               "' must be one line of 16 to 128 printable characters without spaces";
    } else {
      sender->password = password;
    }
    if (!password.empty()) std::memset(&password[0], 0, password.size());
  }
  if (!text.empty()) std::memset(&text[0], 0, text.size());
  return ok;
}

void WipeSenderPasswords(std::vector<SenderAccount>* senders) {
  for (SenderAccount& s : *senders) WipePassword(&s);
}

std::string FormatSenderAcl(const std::vector<SenderAccount>& senders) {
  std::string acl;
  for (const SenderAccount& s : senders) acl += AccountAcl(s.name, kFirmwareSenderModule->acl);
  return acl;
}

}  // namespace mqtt_accounts
