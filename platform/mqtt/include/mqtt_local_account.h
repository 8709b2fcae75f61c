/* Local broker accounts of the device's MQTT client modules, with an explicit key file.
 * C linkage; usable from C and C++. */
#ifndef MQTT_LOCAL_ACCOUNT_H
#define MQTT_LOCAL_ACCOUNT_H

#ifdef __cplusplus
extern "C" {
#endif

/* The default key file of the local accounts; MQTT_LOCAL_ACCOUNT_KEY_FILE overrides it for
 * BuildMqttLocalAccountCredentials. */
#define MQTT_LOCAL_ACCOUNT_KEY_PATH "/etc/mqtt/local-account.key"

/* Size of the user-name and password buffers, terminator included. */
#define MQTT_LOCAL_ACCOUNT_FIELD_SIZE 64

/* Like BuildMqttLocalAccountCredentials, with the key read from `keyFile` (the whole file
 * content is the key). Returns 1 on success; 0 when an argument is null, the key file is
 * missing, unreadable, empty or larger than 1 MiB, or the user name does not fit 64 bytes with
 * its terminator; both 64-byte buffers are zeroed then. Thread-safe; never logs the key or the
 * password. */
int BuildMqttLocalAccountCredentialsWithKeyFile(const char* keyFile, const char* clientName,
                                                const char* suffix, char* userName, char* password);

#ifdef __cplusplus
}
#endif

#endif
