// mqtt-accounts: writes the broker's password and ACL files for the device's MQTT modules.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "accounts.h"
#include "cli/cli.h"
#include "cli/options.h"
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
    "                        only put chunks (and read them, to find a retained one) and read\n"
    "                        the replies and the status; its password is the first line of\n"
    "                        FILE (mode 0600), or, when FILE does not exist, a new random one\n"
    "                        written there (repeatable)\n"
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

// What the command line asks for.
struct Request {
  mqtt_accounts::KeySource key;
  std::string passwd, acl, client_config, module;
  std::vector<mqtt_accounts::SenderAccount> senders;
  bool list = false;
};

// Adds the account of a --sender NAME:FILE; a bad or repeated one is a usage error.
void AddSender(const char* text, std::vector<mqtt_accounts::SenderAccount>* senders) {
  mqtt_accounts::SenderAccount sender;
  std::string error;
  if (!mqtt_accounts::ParseSender(text, &sender, &error)) {
    cli::UsageError(kProgram, "%s", error.c_str());
  }
  for (const auto& other : *senders) {
    if (other.name == sender.name) {
      cli::UsageError(kProgram, "--sender %s given twice", sender.name.c_str());
    }
  }
  senders->push_back(sender);
}

// Keeps the file or name given to `option`; an empty one is a usage error.
bool SetFileOrName(const char* option, const char* value, std::string* out) {
  if (value[0] == '\0') cli::UsageError(kProgram, "%s needs a value", option);
  *out = value;
  return true;
}

// Reads the options; answers --help and --version, and exits on a usage error.
Request ParseArguments(int argc, char** argv) {
  using Option = cli::OptionEntry<Request>;
  // clang-format off
  static const std::vector<Option> kOptions = {
      Option::Value("key", 0, [](Request* r, const char* v) {
                      return SetFileOrName("--key", v, &r->key.key_file);
                    }, nullptr),
      Option::Value("passwd", 0, [](Request* r, const char* v) {
                      return SetFileOrName("--passwd", v, &r->passwd);
                    }, nullptr),
      Option::Value("acl", 0, [](Request* r, const char* v) {
                      return SetFileOrName("--acl", v, &r->acl);
                    }, nullptr),
      Option::Value("client-config", 0, [](Request* r, const char* v) {
                      return SetFileOrName("--client-config", v, &r->client_config);
                    }, nullptr),
      Option::Value("module", 0, [](Request* r, const char* v) {
                      return SetFileOrName("--module", v, &r->module);
                    }, nullptr),
      Option::Value("sender", 0, [](Request* r, const char* v) {
                      AddSender(v, &r->senders);
                      return true;
                    }, nullptr),
      Option::Switch("list", [](Request* r) { return &r->list; }),
      Option::Action("version", [] { cli::AnswerVersion(kProgram); }),
      Option::Action("help", 'h', [] { cli::AnswerHelp(kUsage); }),
  };
  // clang-format on
  Request request;
  cli::ParseWithoutOperands(kProgram, argc, argv, kOptions, &request);
  return request;
}

// The options that must or must not go together; a usage error otherwise.
void CheckCombination(const Request& r) {
  if (!r.client_config.empty() != !r.module.empty()) {
    cli::UsageError(kProgram, "--client-config and --module go together");
  }
  if (!r.senders.empty() && r.passwd.empty() && r.acl.empty()) {
    cli::UsageError(kProgram, "--sender goes with --passwd or --acl");
  }
  if (r.passwd.empty() && r.acl.empty() && r.client_config.empty() && !r.list) {
    cli::UsageError(kProgram, "nothing to do: give --passwd, --acl, --client-config or --list");
  }
}

// The password file, with the senders' passwords (read, or made and said); every sender
// password is wiped from memory afterwards.
int WritePasswords(Request* r) {
  std::string error;
  for (auto& sender : r->senders) {
    bool created = false;
    if (!mqtt_accounts::LoadSenderPassword(&sender, &created, &error)) {
      mqtt_accounts::WipeSenderPasswords(&r->senders);
      return Fail(error);
    }
    if (created) {
      std::fprintf(stderr, "mqtt-accounts: a new password for '%s' is in '%s' (mode 0600)\n",
                   sender.name.c_str(), sender.password_file.c_str());
    }
  }
  bool ok = mqtt_accounts::WritePasswordFile(r->key, MqttModuleTable, kMqttModuleCount, r->senders,
                                             r->passwd, &error);
  mqtt_accounts::WipeSenderPasswords(&r->senders);
  return ok ? 0 : Fail(error);
}

// The ACL file: the modules' rules, then the senders'.
int WriteAcl(const Request& r) {
  std::string text = mqtt_accounts::FormatAcl(MqttModuleTable, kMqttModuleCount);
  if (text.empty()) return Fail("a module name is too long for an account");
  text += mqtt_accounts::FormatSenderAcl(r.senders);
  std::string error;
  return mqtt_accounts::WriteFileAtomically(r.acl, text, 0644, &error) ? 0 : Fail(error);
}

}  // namespace

int main(int argc, char** argv) {
  toolkit::OnInterrupt(OnInterrupt);
  Request request = ParseArguments(argc, argv);
  CheckCombination(request);
  if (request.list) {
    for (const MqttModuleInfo& row : MqttModuleTable) std::printf("%s\n", row.name);
  }
  if (!request.client_config.empty()) {
    const MqttModuleInfo* row = FindMqttModule(request.module.c_str());
    if (row == nullptr) return Fail("no module named '" + request.module + "' (see --list)");
    std::string error;
    if (!mqtt_accounts::WriteClientConfig(request.key, *row, request.client_config, &error)) {
      return Fail(error);
    }
  }
  if (!request.passwd.empty() && WritePasswords(&request) != 0) return 1;
  if (!request.acl.empty() && WriteAcl(request) != 0) return 1;
  return 0;
}
