// The Updater program: waits until the system is up, connects to the local broker as the
// module "Updater" and idles until SIGINT or SIGTERM.
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>

#include "firmware/firmware_key.h"
#include "frame/run_flag.h"
#include "frame/system_ready.h"
#include "modules/mqtt_module_table.h"
#include "mqtt/mqtt_connection.h"
#include "update/updater_subscriber.h"

int main() {
  signal(SIGINT, OnStopSignal);
  signal(SIGTERM, OnStopSignal);
  openlog("Updater", LOG_PERROR, LOG_USER);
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
