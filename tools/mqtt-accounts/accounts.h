// Broker files for the device's MQTT modules: mosquitto's password file and ACL file, and
// option files for mosquitto's command-line clients.
#ifndef FWKIT_TOOLS_MQTT_ACCOUNTS_ACCOUNTS_H_
#define FWKIT_TOOLS_MQTT_ACCOUNTS_ACCOUNTS_H_

#include <string>
#include <vector>

#include "modules/mqtt_module_table.h"
#include "senders.h"
#include "wire/accounts.h"

namespace mqtt_accounts {

// Suffix of the local accounts: module "Updater" logs in as "Updater_lcl".
using wire::kLocalAccountSuffix;

// Where the account key comes from: `key_file`, or when it is empty the default rules
// (MQTT_LOCAL_ACCOUNT_KEY_FILE, else /etc/mqtt/local-account.key).
struct KeySource {
  std::string key_file;
};

// Removes what a write below has made and not yet renamed or removed: the temporary file beside
// an output, and the private folder in which the plain passwords are hashed (stopping
// mosquitto_passwd first if it runs). For an interrupt handler: async-signal-safe, main
// thread's handler only.
void RemoveTemporaries();

// The mosquitto ACL lines of one account: "user USER", then `rules` one per line without
// trailing blanks, then an empty line.
std::string AccountAcl(const std::string& user, const char* rules);

// The mosquitto ACL text for all rows of `table`: for each, "user NAME_lcl" and then the
// row's rules, one per line without trailing blanks, and an empty line. Empty on failure (a
// name too long for an account).
std::string FormatAcl(const MqttModuleInfo* table, size_t count);

// Writes the password file `path` (mode 0600, replaced atomically) with one hashed entry per
// row of `table` and one per entry of `senders` (with the password it holds): the plain entries go
// to a file in a new folder beside `path` that only this user can enter (mode 0700), where
// `mosquitto_passwd -U` hashes them in place with umask 077 (its own backup of the plain entries
// stays private too). The folder and everything in it are removed on every path. Returns true on
// success; on failure sets `error` and leaves `path` untouched. Passwords never appear on a command
// line or in `error`.
bool WritePasswordFile(const KeySource& key, const MqttModuleInfo* table, size_t count,
                       const std::vector<SenderAccount>& senders, const std::string& path,
                       std::string* error);

// Writes `text` to `path` with `mode`, replaced atomically. False with `error` on failure.
bool WriteFileAtomically(const std::string& path, const std::string& text, unsigned mode,
                         std::string* error);

// The option files that mosquitto's clients read from $XDG_CONFIG_HOME, each its own.
constexpr const char* kClientConfigNames[] = {"mosquitto_pub", "mosquitto_sub", "mosquitto_rr"};

// Writes options for mosquitto_pub/_sub/_rr (mode 0600) that log in as `module` on
// localhost:1883: when `path` is a folder, one file of each name in kClientConfigNames in it
// (so that XDG_CONFIG_HOME=path serves every client); otherwise the file `path`. False with
// `error` on failure (files already written in the folder stay).
bool WriteClientConfig(const KeySource& key, const MqttModuleInfo& module, const std::string& path,
                       std::string* error);

}  // namespace mqtt_accounts

#endif  // FWKIT_TOOLS_MQTT_ACCOUNTS_ACCOUNTS_H_
