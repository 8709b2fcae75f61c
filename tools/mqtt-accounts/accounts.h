// Broker files for the device's MQTT modules: mosquitto's password file and ACL file, and
// option files for mosquitto's command-line clients.
#ifndef FWKIT_TOOLS_MQTT_ACCOUNTS_ACCOUNTS_H_
#define FWKIT_TOOLS_MQTT_ACCOUNTS_ACCOUNTS_H_

#include <string>

#include "modules/mqtt_module_table.h"
#include "wire/accounts.h"

namespace mqtt_accounts {

// Suffix of the local accounts: module "Updater" logs in as "Updater_lcl".
using wire::kLocalAccountSuffix;

// Where the account key comes from: `key_file`, or when it is empty the default rules
// (MQTT_LOCAL_ACCOUNT_KEY_FILE, else /etc/mqtt/local-account.key).
struct KeySource {
  std::string key_file;
};

// The temporary file that a write above has made and not yet renamed or removed, "" if none:
// an interrupt handler removes it (the password file's holds the plain passwords until it is
// hashed). A fixed buffer, safe to read in a signal handler of the main thread.
const char* TemporaryInProgress();

// The mosquitto ACL text for all rows of `table`: for each, "user NAME_lcl" and then the
// row's rules, one per line without trailing blanks, and an empty line. Empty on failure (a
// name too long for an account).
std::string FormatAcl(const MqttModuleInfo* table, size_t count);

// Writes the password file `path` (mode 0600, replaced atomically) with one hashed entry per
// row of `table`: the plain entries go to a private temporary file beside `path`, which
// `mosquitto_passwd -U` hashes in place. Returns true on success; on failure sets `error` and
// leaves `path` untouched. Passwords never appear on a command line or in `error`.
bool WritePasswordFile(const KeySource& key, const MqttModuleInfo* table, size_t count,
                       const std::string& path, std::string* error);

// Writes `text` to `path` with `mode`, replaced atomically. False with `error` on failure.
bool WriteFileAtomically(const std::string& path, const std::string& text, unsigned mode,
                         std::string* error);

// Writes an option file for mosquitto_pub/_sub/_rr (mode 0600) that logs in as `module` on
// localhost:1883. False with `error` on failure.
bool WriteClientConfig(const KeySource& key, const MqttModuleInfo& module, const std::string& path,
                       std::string* error);

}  // namespace mqtt_accounts

#endif  // FWKIT_TOOLS_MQTT_ACCOUNTS_ACCOUNTS_H_
