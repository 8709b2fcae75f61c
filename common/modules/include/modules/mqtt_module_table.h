// The device's MQTT client modules: for each, its client name and the broker ACL text that
// says which topics it may read and write. Shared by the Updater (which takes its client name
// from its own row) and by mqtt-accounts (which writes the broker's password and ACL files).
#ifndef FWKIT_MODULES_MQTT_MODULE_TABLE_H_
#define FWKIT_MODULES_MQTT_MODULE_TABLE_H_

#include <cstddef>

// One module. `acl` holds one rule per line, "topic <read|write|readwrite> <topic>"; every
// line but the last ends in " \n". Both texts are static and live for the whole program.
struct MqttModuleInfo {
  const char* name;
  const char* acl;
};

constexpr std::size_t kMqttModuleCount = 13;

// All modules of the device, read-only.
extern const MqttModuleInfo MqttModuleTable[kMqttModuleCount];

// Each module's own row of MqttModuleTable.
extern const MqttModuleInfo* const kUpdaterModule;
extern const MqttModuleInfo* const kFirmwareSenderModule;
extern const MqttModuleInfo* const kCallManagerModule;
extern const MqttModuleInfo* const kDoorLockModule;
extern const MqttModuleInfo* const kCameraModule;
extern const MqttModuleInfo* const kDisplayModule;
extern const MqttModuleInfo* const kAudioModule;
extern const MqttModuleInfo* const kKeypadModule;
extern const MqttModuleInfo* const kCardReaderModule;
extern const MqttModuleInfo* const kNetworkManagerModule;
extern const MqttModuleInfo* const kSettingsModule;
extern const MqttModuleInfo* const kEventLoggerModule;
extern const MqttModuleInfo* const kWatchdogModule;

// The row named `name` (exact, case-sensitive), or null when there is none.
const MqttModuleInfo* FindMqttModule(const char* name);

#endif  // FWKIT_MODULES_MQTT_MODULE_TABLE_H_
