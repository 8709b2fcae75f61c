/* The device's MQTT client library: one client per caller-owned record, with callbacks
 * delivered on the library's network thread. C linkage; usable from C and C++. */
#ifndef MQTT_CLIENT_H
#define MQTT_CLIENT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Three machine words owned by the caller. Word 0 belongs to the library (it holds the client
 * handle); `context` is the caller's and is never touched by the library; word 2 is reserved
 * for the library. The caller zeroes the record before first use. */
typedef struct MqttClientRecord {
  void* library;
  void* context;
  void* reserved;
} MqttClientRecord;

/* What the message callback receives. The pointers are valid only during the callback. */
typedef struct MqttMessageRecord {
  const char* topic;   /* zero-terminated */
  const void* payload;
  int length;          /* payload bytes */
} MqttMessageRecord;

/* Callbacks 1 to 6: `code` is a library-specific detail (message id or reason code).
 * Callback 7 gets the message. All run on the library's network thread. */
typedef void (*MqttEventCallback)(MqttClientRecord* record, int code);
typedef void (*MqttMessageCallback)(MqttClientRecord* record, const MqttMessageRecord* message);

/* Builds the local account of `clientName`: user name = clientName followed by `suffix`,
 * password = lowercase hex of the first 24 bytes of HMAC-SHA256(key, user name), where the key
 * is the content of the local-account key file (/etc/mqtt/local-account.key, or the file named
 * by MQTT_LOCAL_ACCOUNT_KEY_FILE). Both outputs are zero-terminated and at most 64 bytes with
 * the terminator; the caller passes two 64-byte buffers.
 * Returns 1 on success; 0 when the key file is missing, unreadable or empty, or the user name
 * does not fit (the buffers are then left zeroed). Never logs the key or the password. */
int BuildMqttLocalAccountCredentials(const char* clientName, const char* suffix, char* userName,
                                     char* password);

/* Creates the record's client (replacing nothing: the caller closes any previous one first),
 * sets the credentials (copied), starts connecting to host:port in the background and starts
 * the network thread. Later: a CONNACK accepted calls `onConnected`; a first connection that is
 * refused or fails calls `onConnectFailure`; a loss after a connection calls `onConnectionLost`;
 * each message calls `onMessage`. `onDelivered`, `onSubscribed` and `onPublished` report
 * delivery, subscription and publication events; any callback may be null.
 * Returns 1 when the client was created and the background connection started, 0 otherwise
 * (no client exists then). */
int InitMqttClient(MqttClientRecord* record, const char* host, int port, const char* clientName,
                   const char* userName, const char* password,
                   MqttEventCallback onDelivered,      /* 1 */
                   MqttEventCallback onConnectionLost, /* 2 */
                   MqttEventCallback onConnected,      /* 3 */
                   MqttEventCallback onConnectFailure, /* 4 */
                   MqttEventCallback onSubscribed,     /* 5 */
                   MqttEventCallback onPublished,      /* 6 */
                   MqttMessageCallback onMessage);     /* 7 */

/* Returns nonzero while a client created by InitMqttClient for the record is not closed. */
int MqttClientExists(MqttClientRecord* record);

/* Disconnects, stops the network thread, destroys the client and clears word 0. Harmless when
 * the record has no client. Must not be called from the same client's callbacks.
 * Returns 1 when a client was closed, 0 when there was none. */
int CloseMqttClient(MqttClientRecord* record);

/* Subscribes `count` topics (null entries are not allowed; `topics` may be null when count is
 * 0). Returns 1 when the request was queued, 0 otherwise (no client, not connected, bad input). */
int MqttSubscribe(MqttClientRecord* record, int qos, int count, const char* const* topics);

/* Publishes the zero-terminated `text` (without its terminator). Safe from any thread,
 * including from inside the callbacks. Returns 1 when queued, 0 otherwise. */
int MqttPublish(MqttClientRecord* record, int qos, int retain, const char* topic, const char* text);

/* Publishes `length` bytes at `data`. Same rules and result as MqttPublish. */
int MqttPublishRaw(MqttClientRecord* record, int qos, int retain, const char* topic,
                   const void* data, int length);

#ifdef __cplusplus
}
#endif

#endif
