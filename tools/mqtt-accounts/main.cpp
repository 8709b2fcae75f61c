// mqtt-accounts: writes the broker's password and ACL files for the device's MQTT modules.
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "accounts.h"
#include "toolkit/cli.h"

namespace {

const char kUsage[] =
    "Usage: mqtt-accounts [--key FILE] [--passwd FILE] [--acl FILE]\n"
    "                     [--sender NAME:FILE]... [--list]\n"
    "       mqtt-accounts [--key FILE] --client-config FILE|DIR --module NAME\n"
    "\n"
    "Writes mosquitto's files for the device's MQTT modules, each with its local account\n"
    "(user NAME_lcl, password derived from the account key).\n"
    "\n"
    "  --key FILE            account key file (default: $MQTT_LOCAL_ACCOUNT_KEY_FILE, else\n"
    "                        /etc/mqtt/local-account.key)\n"
    "  --passwd FILE         write the password file (hashed with mosquitto_passwd, mode 0600)\n"
    "  --acl FILE            write the ACL file: 'user NAME_lcl' and the module's rules\n"
    "  --client-config DIR   write the option files mosquitto_pub, mosquitto_sub and\n"
    "                        mosquitto_rr (mode 0600) into the folder DIR, each logging in as\n"
    "                        module NAME: run the clients with XDG_CONFIG_HOME=DIR\n"
    "  --client-config FILE  (FILE not a folder) write one such file; each client reads only\n"
    "                        the file of its own name in $XDG_CONFIG_HOME\n"
    "  --module NAME         the module for --client-config\n"
    "  --sender NAME:FILE    also an account NAME for a firmware sender elsewhere, which may\n"
    "                        only put chunks and read the replies and the status; its password\n"
    "                        is the first line of FILE (mode 0600), or, when FILE does not\n"
    "                        exist, a new random one written there (repeatable)\n"
    "  --list                print the module names\n"
    "  -h, --help            print this help and exit\n"
    "  --version             print the version and exit\n"
    "\n"
    "Passwords are never printed. Exit status: 0 done, 1 failure, 2 usage error.\n";

const char kProgram[] = "mqtt-accounts";

// Ctrl-C or SIGTERM: the temporary file of a write in progress goes (it may hold the plain
// passwords), and the person learns that the outputs are as they were.
void OnInterrupt(int signal) {
  mqtt_accounts::RemoveTemporaries();
  static const char kText[] =
      "mqtt-accounts: interrupted; a file not yet written is unchanged; run the same command "
      "again\n";
  ssize_t ignored = write(STDERR_FILENO, kText, sizeof kText - 1);
  (void)ignored;
  _exit(128 + signal);
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "mqtt-accounts: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  toolkit::OnInterrupt(OnInterrupt);
  mqtt_accounts::KeySource key;
  std::string passwd, acl, client_config, module;
  std::vector<mqtt_accounts::SenderAccount> senders;
  bool list = false;
  enum { kKey = 256, kPasswd, kAcl, kClientConfig, kModule, kSender, kList, kVersion };
  static const option kOptions[] = {
      {"key", required_argument, nullptr, kKey},
      {"passwd", required_argument, nullptr, kPasswd},
      {"acl", required_argument, nullptr, kAcl},
      {"client-config", required_argument, nullptr, kClientConfig},
      {"module", required_argument, nullptr, kModule},
      {"sender", required_argument, nullptr, kSender},
      {"list", no_argument, nullptr, kList},
      {"version", no_argument, nullptr, kVersion},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":h", kOptions, nullptr)) != -1) {
    std::string* value = nullptr;
    switch (c) {
      case 'h':
        std::fputs(kUsage, stdout);
        return 0;
      case kVersion:
        return toolkit::PrintVersion(kProgram);
      case kList:
        list = true;
        break;
      case kKey:
        value = &key.key_file;
        break;
      case kPasswd:
        value = &passwd;
        break;
      case kAcl:
        value = &acl;
        break;
      case kClientConfig:
        value = &client_config;
        break;
      case kModule:
        value = &module;
        break;
      case kSender: {
        mqtt_accounts::SenderAccount sender;
        std::string error;
        if (!mqtt_accounts::ParseSender(optarg, &sender, &error)) {
          toolkit::UsageError(kProgram, "%s", error.c_str());
        }
        for (const auto& other : senders) {
          if (other.name == sender.name) {
            toolkit::UsageError(kProgram, "--sender %s given twice", sender.name.c_str());
          }
        }
        senders.push_back(sender);
        break;
      }
      case ':':
        toolkit::UsageError(kProgram, "%s needs a value",
                            toolkit::RefusedOption(argv, kOptions).c_str());
      default:
        toolkit::UsageError(kProgram, "unknown option '%s'",
                            toolkit::RefusedOption(argv, kOptions).c_str());
    }
    if (value == nullptr) continue;
    if (optarg[0] == '\0') toolkit::UsageError(kProgram, "%s needs a value", argv[optind - 2]);
    *value = optarg;
  }
  if (optind < argc) toolkit::UsageError(kProgram, "unexpected argument '%s'", argv[optind]);
  if (!client_config.empty() != !module.empty()) {
    toolkit::UsageError(kProgram, "--client-config and --module go together");
  }
  if (!senders.empty() && passwd.empty() && acl.empty()) {
    toolkit::UsageError(kProgram, "--sender goes with --passwd or --acl");
  }
  if (passwd.empty() && acl.empty() && client_config.empty() && !list) {
    toolkit::UsageError(kProgram, "nothing to do: give --passwd, --acl, --client-config or --list");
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
  if (!passwd.empty()) {
    for (auto& sender : senders) {
      bool created = false;
      if (!mqtt_accounts::LoadSenderPassword(&sender, &created, &error)) {
        mqtt_accounts::WipeSenderPasswords(&senders);
        return Fail(error);
      }
      if (created) {
        std::fprintf(stderr, "mqtt-accounts: a new password for '%s' is in '%s' (mode 0600)\n",
                     sender.name.c_str(), sender.password_file.c_str());
      }
    }
    bool ok = mqtt_accounts::WritePasswordFile(key, MqttModuleTable, kMqttModuleCount, senders,
                                               passwd, &error);
    mqtt_accounts::WipeSenderPasswords(&senders);
    if (!ok) return Fail(error);
  }
  if (!acl.empty()) {
    std::string text = mqtt_accounts::FormatAcl(MqttModuleTable, kMqttModuleCount);
    if (text.empty()) return Fail("a module name is too long for an account");
    text += mqtt_accounts::FormatSenderAcl(senders);
    if (!mqtt_accounts::WriteFileAtomically(acl, text, 0644, &error)) return Fail(error);
  }
  return 0;
}
