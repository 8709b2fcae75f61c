// mqtt-accounts: writes the broker's password and ACL files for the device's MQTT modules.
#include <cstdio>
#include <cstring>
#include <string>

#include "accounts.h"

namespace {

const char kUsage[] =
    "Usage: mqtt-accounts [--key FILE] [--passwd FILE] [--acl FILE]\n"
    "       mqtt-accounts [--key FILE] --client-config FILE --module NAME\n"
    "\n"
    "Writes mosquitto's files for the device's MQTT modules, each with its local account\n"
    "(user NAME_lcl, password derived from the account key).\n"
    "\n"
    "  --key FILE            account key file (default: $MQTT_LOCAL_ACCOUNT_KEY_FILE, else\n"
    "                        /etc/mqtt/local-account.key)\n"
    "  --passwd FILE         write the password file (hashed with mosquitto_passwd, mode 0600)\n"
    "  --acl FILE            write the ACL file: 'user NAME_lcl' and the module's rules\n"
    "  --client-config FILE  write an option file for mosquitto_pub/_sub/_rr (mode 0600) that\n"
    "                        logs in as module NAME; use it as $XDG_CONFIG_HOME/mosquitto_pub\n"
    "  --module NAME         the module for --client-config\n"
    "  --list                print the module names\n"
    "  -h, --help            show this help\n"
    "\n"
    "Passwords are never printed. Exit status: 0 done, 1 failure, 2 usage error.\n";

int UsageError(const std::string& message) {
  std::fprintf(stderr, "mqtt-accounts: %s\nTry 'mqtt-accounts --help'.\n", message.c_str());
  return 2;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "mqtt-accounts: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  mqtt_accounts::KeySource key;
  std::string passwd, acl, client_config, module;
  bool list = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string* value = nullptr;
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--list") {
      list = true;
      continue;
    } else if (arg == "--key") {
      value = &key.key_file;
    } else if (arg == "--passwd") {
      value = &passwd;
    } else if (arg == "--acl") {
      value = &acl;
    } else if (arg == "--client-config") {
      value = &client_config;
    } else if (arg == "--module") {
      value = &module;
    } else {
      return UsageError("unknown argument '" + arg + "'");
    }
    if (i + 1 >= argc || argv[i + 1][0] == '\0') return UsageError(arg + " needs a value");
    *value = argv[++i];
  }
  if (!client_config.empty() != !module.empty()) {
    return UsageError("--client-config and --module go together");
  }
  if (passwd.empty() && acl.empty() && client_config.empty() && !list) {
    return UsageError("nothing to do: give --passwd, --acl, --client-config or --list");
  }

  if (list) {
    for (const MqttModuleInfo& row : MqttModuleTable) std::printf("%s\n", row.name);
  }
  std::string error;
  if (!client_config.empty()) {
    const MqttModuleInfo* row = FindMqttModule(module.c_str());
    if (row == nullptr) return Fail("no module named '" + module + "' (see --list)");
    if (!mqtt_accounts::WriteClientConfig(key, *row, client_config, &error)) return Fail(error);
  }
  if (!passwd.empty() &&
      !mqtt_accounts::WritePasswordFile(key, MqttModuleTable, kMqttModuleCount, passwd, &error)) {
    return Fail(error);
  }
  if (!acl.empty()) {
    std::string text = mqtt_accounts::FormatAcl(MqttModuleTable, kMqttModuleCount);
    if (text.empty()) return Fail("a module name is too long for an account");
    if (!mqtt_accounts::WriteFileAtomically(acl, text, 0644, &error)) return Fail(error);
  }
  return 0;
}
