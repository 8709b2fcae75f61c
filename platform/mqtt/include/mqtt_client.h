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
  const char* topic; /* zero-terminated */
  const void* payload;
  int length; /* payload bytes */
} MqttMessageRecord;

/* Callbacks 1 to 6: `code` is a library-specific detail (message id or reason code).
 * Callback 7 gets the message. All run on a thread of the library (the client's network
 * thread), one at a time per client, and none runs after CloseMqttClient has returned. */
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

/* Creates the record's client (replacing nothing: with a client already in word 0 it returns 0
 * and changes nothing), sets the credentials (copied; null for none), starts connecting to
 * host:port in the background and starts the network thread. The callbacks, any of which may
 * be null:
 *   1 onDelivered       a message arrived (code: its message id), just before onMessage
 *   2 onConnectionLost  an established connection was lost; the library then reconnects by
 *                       itself every 1 to 2 s until the client is closed, and reports each
 *                       success with onConnected again (failed reconnections report nothing)
 *   3 onConnected       the broker accepted the connection (code 0)
 *   4 onConnectFailure  the first connection was refused or failed; reported once, after
 *                       which the client makes no further attempt until closed. code > 0:
 *                       the broker refused it with that CONNACK return code (MQTT 3.1.1: 1
 *                       protocol version, 2 client id, 3 server unavailable, 4 bad user name
 *                       or password, 5 not authorised); code < 0: no CONNACK came (no broker
 *                       on the port, the connection dropped before the answer, a local error)
 *   5 onSubscribed      the broker acknowledged a subscription (code: message id)
 *   6 onPublished       a publication was sent (QoS 0) or acknowledged (code: message id)
 *   7 onMessage         a message on a subscribed topic
 * CloseMqttClient reports nothing.
 * Returns 1 when the client was created (word 0 then holds it until CloseMqttClient), 0 when
 * an argument is bad or the client cannot be created (no client exists then). */
int InitMqttClient(MqttClientRecord* record, const char* host, int port, const char* clientName,
                   const char* userName, const char* password,
                   MqttEventCallback onDelivered,      /* 1 */
                   MqttEventCallback onConnectionLost, /* 2 */
                   MqttEventCallback onConnected,      /* 3 */
                   MqttEventCallback onConnectFailure, /* 4 */
                   MqttEventCallback onSubscribed,     /* 5 */
                   MqttEventCallback onPublished,      /* 6 */
                   MqttMessageCallback onMessage);     /* 7 */

/* Returns nonzero while a client created by InitMqttClient for the record is not closed, also
 * after a failed connection. Thread-safe. */
int MqttClientExists(MqttClientRecord* record);

/* Disconnects, stops the network thread (waiting for a running callback), destroys the client
 * and clears word 0. Harmless when the record has no client. Any thread except the client's
 * own callbacks (which would wait for themselves). Returns 1 when a client was closed, 0 when
 * there was none. */
int CloseMqttClient(MqttClientRecord* record);

/* Subscribes `count` topics (null entries are not allowed; `topics` may be null when count is
 * 0). Thread-safe. Returns 1 when the request was queued or count is 0, 0 otherwise (no
 * client, not connected, bad input). */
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
