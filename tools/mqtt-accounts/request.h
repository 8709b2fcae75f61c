// The command line of mqtt-accounts: the option table and the rules between options.
#ifndef FWKIT_TOOLS_MQTT_ACCOUNTS_REQUEST_H_
#define FWKIT_TOOLS_MQTT_ACCOUNTS_REQUEST_H_

#include <string>
#include <vector>

#include "accounts.h"
#include "senders.h"

namespace mqtt_accounts {

inline constexpr char kProgram[] = "mqtt-accounts";

// What the command line asks for.
struct Request {
  KeySource key;
  std::string passwd, acl, client_config, module;
  std::vector<SenderAccount> senders;
  bool list = false;
};

// Reads the options and checks which go together; answers --help (with `help`,
// which exits) and --version, and exits on a usage error. Main thread only.
Request ParseArguments(int argc, char** argv, void (*help)());

}  // namespace mqtt_accounts

#endif  // FWKIT_TOOLS_MQTT_ACCOUNTS_REQUEST_H_
