/*
 * Carries out a checked Request, one output after another, and turns the first failure into a
 * message and exit status 1. Outputs finished before a failure stay. Sender passwords are in
 * memory only between loading and the write of the password file.
 */
#include "run.h"

#include <cstdio>
#include <string>

#include "modules/mqtt_module_table.h"

namespace mqtt_accounts {

namespace {

// Returns the exit status so that a caller can report and leave in one statement.
int Fail(const std::string& message) {
  std::fprintf(stderr, "mqtt-accounts: %s\n", message.c_str());
  return 1;
}

// The password file, with the senders' passwords (read, or made and said); every sender
// password is wiped from memory afterwards.
int WritePasswords(Request* r) {
  std::string error;
  for (auto& sender : r->senders) {
    bool created = false;
    if (!LoadSenderPassword(&sender, &created, &error)) {
      // Senders earlier in the list may already hold their passwords when a later one fails.
      WipeSenderPasswords(&r->senders);
      return Fail(error);
    }
    if (created) {
      std::fprintf(stderr, "mqtt-accounts: a new password for '%s' is in '%s' (mode 0600)\n",
                   sender.name.c_str(), sender.password_file.c_str());
    }
  }
  // The result is kept so that the wipe runs on success and failure alike.
  bool ok =
      WritePasswordFile(r->key, MqttModuleTable, kMqttModuleCount, r->senders, r->passwd, &error);
  WipeSenderPasswords(&r->senders);
  return ok ? 0 : Fail(error);
}

// The ACL file: the modules' rules, then the senders'.
int WriteAcl(const Request& r) {
  std::string text = FormatAcl(MqttModuleTable, kMqttModuleCount);
  // Empty text can only mean failure here, since the module table has rows.
  if (text.empty()) return Fail("a module name is too long for an account");
  // Needs the senders' names only, so --acl works without --passwd and loads no password.
  text += FormatSenderAcl(r.senders);
  std::string error;
  return WriteFileAtomically(r.acl, text, 0644, &error) ? 0 : Fail(error);
}

}  // namespace

int Run(Request* request) {
  if (request->list) {
    for (const MqttModuleInfo& row : MqttModuleTable) std::printf("%s\n", row.name);
  }
  if (!request->client_config.empty()) {
    const MqttModuleInfo* row = FindMqttModule(request->module.c_str());
    // An unknown module stops the run before any file is written, including the password and ACL
    // files asked for with it.
    if (row == nullptr) return Fail("no module named '" + request->module + "' (see --list)");
    std::string error;
    if (!WriteClientConfig(request->key, *row, request->client_config, &error)) {
      return Fail(error);
    }
  }
  if (!request->passwd.empty() && WritePasswords(request) != 0) return 1;
  if (!request->acl.empty() && WriteAcl(*request) != 0) return 1;
  return 0;
}

}  // namespace mqtt_accounts
