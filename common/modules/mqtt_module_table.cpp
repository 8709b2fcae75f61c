#include "modules/mqtt_module_table.h"

#include <cstring>

namespace {

enum Row {
  kUpdaterRow,
  kFirmwareSenderRow,
  kCallManagerRow,
  kDoorLockRow,
  kCameraRow,
  kDisplayRow,
  kAudioRow,
  kKeypadRow,
  kCardReaderRow,
  kNetworkManagerRow,
  kSettingsRow,
  kEventLoggerRow,
  kWatchdogRow,
  kRowCount
};

static_assert(kRowCount == kMqttModuleCount, "one row per module");

}  // namespace

const MqttModuleInfo MqttModuleTable[kMqttModuleCount] = {
    {"Updater",
     "topic readwrite updater/camera/chunk/response \n"
     "topic readwrite updater/camera/chunk/put \n"
     "topic readwrite updater/camera/status \n"
     "topic write device/hardreset \n"
     "topic write events/syslog"},
    // The image sender (fwsend): puts chunks, reads the replies and the final status. It reads
    // the chunk topic only to find a retained message there before it sends.
    {"FirmwareSender",
     "topic readwrite updater/camera/chunk/put \n"
     "topic read updater/camera/chunk/response \n"
     "topic read updater/camera/status"},
    // Call handling: keypad and card events in, audio, display and door commands out.
    {"CallManager",
     "topic readwrite call/state \n"
     "topic read keypad/key \n"
     "topic read cardreader/card \n"
     "topic write audio/command \n"
     "topic read audio/state \n"
     "topic write display/screen \n"
     "topic write door/command \n"
     "topic write events/syslog"},
    {"DoorLock",
     "topic read door/command \n"
     "topic write door/state \n"
     "topic write events/syslog"},
    {"Camera",
     "topic read camera/command \n"
     "topic write camera/state \n"
     "topic write camera/snapshot \n"
     "topic read call/state \n"
     "topic write events/syslog"},
    {"Display",
     "topic read display/screen \n"
     "topic read call/state \n"
     "topic read door/state \n"
     "topic read camera/snapshot \n"
     "topic write display/touch \n"
     "topic write events/syslog"},
    {"Audio",
     "topic read audio/command \n"
     "topic write audio/state \n"
     "topic read settings/audio \n"
     "topic write events/syslog"},
    {"Keypad",
     "topic write keypad/key \n"
     "topic read settings/keypad \n"
     "topic write events/syslog"},
    {"CardReader",
     "topic write cardreader/card \n"
     "topic read door/state \n"
     "topic write events/syslog"},
    {"NetworkManager",
     "topic readwrite network/config \n"
     "topic write network/state \n"
     "topic read settings/network \n"
     "topic write device/hardreset \n"
     "topic write events/syslog"},
    {"Settings",
     "topic readwrite settings/audio \n"
     "topic readwrite settings/keypad \n"
     "topic readwrite settings/network \n"
     "topic write device/hardreset \n"
     "topic write events/syslog"},
    // Collects the log lines of all modules.
    {"EventLogger",
     "topic read events/syslog \n"
     "topic read device/hardreset"},
    // Resets the device when a module asks for it.
    {"Watchdog",
     "topic read device/hardreset \n"
     "topic read network/state \n"
     "topic write events/syslog"},
};

const MqttModuleInfo* const kUpdaterModule = &MqttModuleTable[kUpdaterRow];
const MqttModuleInfo* const kFirmwareSenderModule = &MqttModuleTable[kFirmwareSenderRow];
const MqttModuleInfo* const kCallManagerModule = &MqttModuleTable[kCallManagerRow];
const MqttModuleInfo* const kDoorLockModule = &MqttModuleTable[kDoorLockRow];
const MqttModuleInfo* const kCameraModule = &MqttModuleTable[kCameraRow];
const MqttModuleInfo* const kDisplayModule = &MqttModuleTable[kDisplayRow];
const MqttModuleInfo* const kAudioModule = &MqttModuleTable[kAudioRow];
const MqttModuleInfo* const kKeypadModule = &MqttModuleTable[kKeypadRow];
const MqttModuleInfo* const kCardReaderModule = &MqttModuleTable[kCardReaderRow];
const MqttModuleInfo* const kNetworkManagerModule = &MqttModuleTable[kNetworkManagerRow];
const MqttModuleInfo* const kSettingsModule = &MqttModuleTable[kSettingsRow];
const MqttModuleInfo* const kEventLoggerModule = &MqttModuleTable[kEventLoggerRow];
const MqttModuleInfo* const kWatchdogModule = &MqttModuleTable[kWatchdogRow];

const MqttModuleInfo* FindMqttModule(const char* name) {
  if (name == nullptr) return nullptr;
  for (const MqttModuleInfo& row : MqttModuleTable) {
    if (std::strcmp(row.name, name) == 0) return &row;
  }
  return nullptr;
}
