// Named accounts for firmware senders that run elsewhere than the device: each has a password
// of its own instead of one derived from the device's account key, and may only put chunks and
// read the replies and the status (the rules of the module FirmwareSender).
#ifndef FWKIT_TOOLS_MQTT_ACCOUNTS_SENDERS_H_
#define FWKIT_TOOLS_MQTT_ACCOUNTS_SENDERS_H_

#include <string>
#include <vector>

namespace mqtt_accounts {

// One sender account: the broker's user name and the file that holds its password.
struct SenderAccount {
  std::string name;
  std::string password_file;
  std::string password;  // filled by LoadSenderPassword; wiped by WipeSenderPasswords
};

// Parses "NAME:FILE" into `out` and checks NAME: 1 to 64 characters of letters, digits, '.',
// '_' and '-', starting with a letter or digit, not ending in the local-account suffix (those
// names belong to the modules). False with `error` on a bad value.
bool ParseSender(const std::string& value, SenderAccount* out, std::string* error);

// Fills `sender->password` from its file: the first line of a regular file that only its
// owner may read (mode 0600 or stricter), 16 to 128 printable characters without spaces. A
// missing file is created (mode 0600, never replacing one that appears meanwhile) with a new
// random password of 48 hexadecimal digits, and `*created` is set. The password is never
// printed or put in `error`. False with `error` on failure.
bool LoadSenderPassword(SenderAccount* sender, bool* created, std::string* error);

// The creation step of LoadSenderPassword: creates `sender->password_file` (mode 0600) with a
// new random password, which fills `sender->password`. Never replaces or writes through a file
// or link that is there, even one that appeared after it was looked for. False with `error`,
// and no password held, on failure.
bool CreateSenderPassword(SenderAccount* sender, std::string* error);

// Overwrites and clears the passwords held in `senders`.
void WipeSenderPasswords(std::vector<SenderAccount>* senders);

// The ACL lines for `senders`: for each, "user NAME", the module FirmwareSender's rules and
// an empty line.
std::string FormatSenderAcl(const std::vector<SenderAccount>& senders);

}  // namespace mqtt_accounts

#endif  // FWKIT_TOOLS_MQTT_ACCOUNTS_SENDERS_H_
