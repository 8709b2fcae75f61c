// The Updater program: waits until the system is up, connects to the local broker as the
// module "Updater" and idles until SIGINT or SIGTERM.
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "cli/cli.h"
#include "cli/options.h"
#include "firmware/firmware_key.h"
#include "frame/log.h"
#include "frame/run_flag.h"
#include "frame/system_ready.h"
#include "modules/mqtt_module_table.h"
#include "mqtt/mqtt_connection.h"
#include "signals/signals.h"
#include "update/updater_subscriber.h"

namespace {

const char kUsage[] =
    "Usage: Updater [--help | --version]\n"
    "Receives firmware images over the local MQTT broker and writes them into the fallback\n"
    "partition named on the kernel command line (fallback=). It waits until the system is\n"
    "ready, connects as the module \"Updater\", and runs until SIGINT or SIGTERM. It takes no\n"
    "other arguments: see Updater(8).\n"
    "\n"
    "  -h, --help  print this help and exit\n"
    "  --version   print the version and exit\n"
    "\n"
    "Exit status: 0 stopped by a signal; 1 a firmware key that cannot be read; 2 usage\n"
    "error; 255 stopped while waiting for the system to be ready.\n";

// The Updater has no options of its own: its table holds only the answers.
struct NoOptions {};

// --help and --version answer and exit before anything starts; any other argument is a usage
// error. Returns only when there are no arguments.
void HandleArguments(int argc, char** argv) {
  using Option = cli::OptionEntry<NoOptions>;
  static const std::vector<Option> kOptions = {
      Option::Action("help", 'h', [] { cli::AnswerHelp(kUsage); }),
      Option::Action("version", [] { cli::AnswerVersion("Updater"); }),
  };
  cli::OptionParsing how;
  how.program = "Updater";
  how.usageError = [](const char* message) {
    cli::UsageErrorWithUsage("Updater", kUsage, "%s", message);
  };
  NoOptions none;
  const int first = cli::ParseOptions(argc, argv, kOptions, how, &none);
  if (first < argc) {
    cli::UsageErrorWithUsage("Updater", kUsage, "unexpected argument '%s'", argv[first]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  HandleArguments(argc, argv);
  // Restarted calls, as the handler only sets the run flag: the connection's and the update's
  // threads never see EINTR.
  signals::Handle({SIGINT, SIGTERM}, OnStopSignal, signals::Calls::kRestarted);
  // Every line also goes to stderr, unless systemd says that stderr is the journal, which
  // gets the syslog line already.
  const bool stderrIsJournal = StreamIsJournal(STDERR_FILENO, std::getenv("JOURNAL_STREAM"));
  openlog("Updater", stderrIsJournal ? 0 : LOG_PERROR, LOG_USER);
  syslog(LOG_NOTICE, "\n\n/*************    Updater start    ***********************/");

  // Read once, before anything else: a bad key file stops the program here.
  signing::Key firmwareKey;
  const int keyStatus = LoadFirmwareKey(&firmwareKey);
  if (keyStatus < 0) {
    closelog();
    return 1;
  }

  if (!WaitForSystemReady()) exit(-1);

  {
    MqttConnection connection;
    // Registers itself; destroyed before the connection, at the end of this scope.
    UpdaterSubscriber subscriber(&connection, keyStatus > 0 ? &firmwareKey : nullptr);
    connection.Connect(kUpdaterModule->name);
    while (ShouldRun()) usleep(200000);
    closelog();
  }
  return 0;
}
