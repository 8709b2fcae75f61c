// mqtt-accounts: writes the broker's password and ACL files for the device's MQTT modules.
// The command line and the writing are mqtt_accounts_core's (request.h, run.h); this is the
// entry, the usage text and the interrupt handler.
#include <unistd.h>

#include "accounts.h"
#include "cli/cli.h"
#include "request.h"
#include "run.h"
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

}  // namespace

int main(int argc, char** argv) {
  toolkit::OnInterrupt(OnInterrupt);
  mqtt_accounts::Request request =
      mqtt_accounts::ParseArguments(argc, argv, [] { cli::AnswerHelp(kUsage); });
  return mqtt_accounts::Run(&request);
}
