// The device MQTT client library over libmosquitto and its threaded network loop.
//
// Connection semantics:
// - The first connection of a client either succeeds (callback 3) or fails once (callback 4:
//   refused CONNACK, TCP failure, or an immediate connect error); after a failure the client
//   stops trying and stays until CloseMqttClient, so the caller decides when to retry. The
//   code of callback 4 is the broker's CONNACK return code (positive) when the broker refused,
//   and minus the libmosquitto error (negative) when no CONNACK came.
// - A loss after a successful connection reports callback 2; libmosquitto then reconnects by
//   itself every 1-2 s for as long as the client exists, and a successful reconnection reports
//   callback 3 again. Failed reconnections report nothing.
// - CloseMqttClient reports nothing; after it returns no callback of that client runs.
//
// Lifetime: record word 0 points to a heap Client. Readers of word 0 take g_clients_lock only
// long enough to count themselves as users of the Client; CloseMqttClient clears word 0 under
// the lock, stops the network thread and waits until the users are gone before destroying.
#include <mosquitto.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "mqtt_client.h"

namespace {

struct Client {
  MqttClientRecord* record = nullptr;
  struct mosquitto* mosq = nullptr;
  MqttEventCallback on_delivered = nullptr;
  MqttEventCallback on_connection_lost = nullptr;
  MqttEventCallback on_connected = nullptr;
  MqttEventCallback on_connect_failure = nullptr;
  MqttEventCallback on_subscribed = nullptr;
  MqttEventCallback on_published = nullptr;
  MqttMessageCallback on_message = nullptr;

  bool loop_started = false;
  std::thread failure_reporter;  // reports an immediate connect error
  std::atomic<bool> closing{false};
  std::atomic<bool> connected_once{false};
  std::atomic<bool> connected{false};
  std::atomic<bool> failure_reported{false};
  int users = 0;  // guarded by g_clients_lock
};

std::mutex g_clients_lock;
std::condition_variable g_users_gone;
pthread_once_t g_lib_init = PTHREAD_ONCE_INIT;

void InitLibrary() { mosquitto_lib_init(); }

Client* ClientOf(const MqttClientRecord* record) { return static_cast<Client*>(record->library); }

// Counts the caller as a user of the record's client; null when the record has none.
Client* Acquire(MqttClientRecord* record) {
  if (record == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(g_clients_lock);
  Client* client = ClientOf(record);
  if (client != nullptr) ++client->users;
  return client;
}

void Release(Client* client) {
  std::lock_guard<std::mutex> lock(g_clients_lock);
  if (--client->users == 0) g_users_gone.notify_all();
}

// The first connection failed: report it once and stop the network loop from trying again.
// The code of a failure without a CONNACK: minus the libmosquitto error, always negative.
int NoConnack(int mosq_error) { return mosq_error > 0 ? -mosq_error : -MOSQ_ERR_UNKNOWN; }

// `code`: the CONNACK return code (> 0), or NoConnack of a libmosquitto error (< 0).
void ReportFirstFailure(Client* client, int code) {
  if (client->closing.load() || client->failure_reported.exchange(true)) return;
  if (client->mosq != nullptr) mosquitto_disconnect(client->mosq);  // ends loop_forever
  if (client->on_connect_failure != nullptr) client->on_connect_failure(client->record, code);
}

void OnConnect(struct mosquitto*, void* userdata, int rc) {
  Client* client = static_cast<Client*>(userdata);
  if (client->closing.load()) return;
  if (rc == 0) {
    client->connected_once.store(true);
    client->connected.store(true);
    if (client->on_connected != nullptr) client->on_connected(client->record, rc);
  } else if (!client->connected_once.load()) {
    ReportFirstFailure(client, rc);
  }
  // A refused reconnection after an earlier success: libmosquitto keeps retrying.
}

void OnDisconnect(struct mosquitto*, void* userdata, int rc) {
  Client* client = static_cast<Client*>(userdata);
  if (client->closing.load()) return;
  if (client->connected.exchange(false)) {
    if (client->on_connection_lost != nullptr) client->on_connection_lost(client->record, rc);
  } else if (!client->connected_once.load()) {
    ReportFirstFailure(client, NoConnack(rc));  // no CONNACK came
  }
}

void OnMessage(struct mosquitto*, void* userdata, const struct mosquitto_message* message) {
  Client* client = static_cast<Client*>(userdata);
  if (client->closing.load()) return;
  MqttMessageRecord record{message->topic, message->payload, message->payloadlen};
  if (client->on_delivered != nullptr) client->on_delivered(client->record, message->mid);
  if (client->on_message != nullptr) client->on_message(client->record, &record);
}

void OnSubscribe(struct mosquitto*, void* userdata, int mid, int, const int*) {
  Client* client = static_cast<Client*>(userdata);
  if (!client->closing.load() && client->on_subscribed != nullptr) {
    client->on_subscribed(client->record, mid);
  }
}

void OnPublish(struct mosquitto*, void* userdata, int mid) {
  Client* client = static_cast<Client*>(userdata);
  if (!client->closing.load() && client->on_published != nullptr) {
    client->on_published(client->record, mid);
  }
}

void Destroy(Client* client) {
  if (client->mosq != nullptr) mosquitto_destroy(client->mosq);
  delete client;
}

}  // namespace

extern "C" int InitMqttClient(MqttClientRecord* record, const char* host, int port,
                              const char* clientName, const char* userName, const char* password,
                              MqttEventCallback onDelivered, MqttEventCallback onConnectionLost,
                              MqttEventCallback onConnected, MqttEventCallback onConnectFailure,
                              MqttEventCallback onSubscribed, MqttEventCallback onPublished,
                              MqttMessageCallback onMessage) {
  if (record == nullptr || host == nullptr || port <= 0 || port > 65535) return 0;
  pthread_once(&g_lib_init, InitLibrary);
  {
    std::lock_guard<std::mutex> lock(g_clients_lock);
    if (record->library != nullptr) return 0;
  }

  Client* client = new Client;
  client->record = record;
  client->on_delivered = onDelivered;
  client->on_connection_lost = onConnectionLost;
  client->on_connected = onConnected;
  client->on_connect_failure = onConnectFailure;
  client->on_subscribed = onSubscribed;
  client->on_published = onPublished;
  client->on_message = onMessage;

  client->mosq = mosquitto_new(clientName, true, client);
  if (client->mosq == nullptr ||
      mosquitto_username_pw_set(client->mosq, userName, password) != MOSQ_ERR_SUCCESS) {
    Destroy(client);
    return 0;
  }
  mosquitto_reconnect_delay_set(client->mosq, 1, 2, false);
  mosquitto_connect_callback_set(client->mosq, OnConnect);
  mosquitto_disconnect_callback_set(client->mosq, OnDisconnect);
  mosquitto_message_callback_set(client->mosq, OnMessage);
  mosquitto_subscribe_callback_set(client->mosq, OnSubscribe);
  mosquitto_publish_callback_set(client->mosq, OnPublish);

  // Published before the network thread starts, so callbacks may already use the record.
  {
    std::lock_guard<std::mutex> lock(g_clients_lock);
    record->library = client;
  }

  // loop_started and failure_reporter are set under g_clients_lock: CloseMqttClient, which may
  // run on another thread as soon as the record is published, reads them under it.
  int rc = mosquitto_connect_async(client->mosq, host, port, 10);
  if (rc == MOSQ_ERR_SUCCESS) {
    if (mosquitto_loop_start(client->mosq) == MOSQ_ERR_SUCCESS) {
      std::lock_guard<std::mutex> lock(g_clients_lock);
      client->loop_started = true;
      return 1;
    }
    rc = MOSQ_ERR_UNKNOWN;
  }
  // Could not even start connecting: report the failure from a thread of the library, as a
  // failure found later by the network thread would be.
  std::lock_guard<std::mutex> lock(g_clients_lock);
  try {
    client->failure_reporter =
        std::thread([client, rc] { ReportFirstFailure(client, NoConnack(rc)); });
  } catch (...) {
    record->library = nullptr;
    Destroy(client);
    return 0;
  }
  return 1;
}

extern "C" int MqttClientExists(MqttClientRecord* record) {
  if (record == nullptr) return 0;
  std::lock_guard<std::mutex> lock(g_clients_lock);
  return record->library != nullptr ? 1 : 0;
}

extern "C" int CloseMqttClient(MqttClientRecord* record) {
  if (record == nullptr) return 0;
  Client* client;
  bool loop_started;
  std::thread failure_reporter;
  {
    std::lock_guard<std::mutex> lock(g_clients_lock);
    client = ClientOf(record);
    if (client == nullptr) return 0;
    record->library = nullptr;
    loop_started = client->loop_started;
    failure_reporter = std::move(client->failure_reporter);
  }
  client->closing.store(true);
  mosquitto_disconnect(client->mosq);
  if (loop_started) mosquitto_loop_stop(client->mosq, false);
  if (failure_reporter.joinable()) failure_reporter.join();
  {
    std::unique_lock<std::mutex> lock(g_clients_lock);
    g_users_gone.wait(lock, [client] { return client->users == 0; });
  }
  Destroy(client);
  return 1;
}

extern "C" int MqttSubscribe(MqttClientRecord* record, int qos, int count,
                             const char* const* topics) {
  if (count < 0 || (count > 0 && topics == nullptr)) return 0;
  for (int i = 0; i < count; ++i) {
    if (topics[i] == nullptr) return 0;
  }
  Client* client = Acquire(record);
  if (client == nullptr) return 0;
  int rc = MOSQ_ERR_SUCCESS;
  if (count > 0) {
    rc = mosquitto_subscribe_multiple(client->mosq, nullptr, count,
                                      const_cast<char* const*>(topics), qos, 0, nullptr);
  }
  Release(client);
  return rc == MOSQ_ERR_SUCCESS ? 1 : 0;
}

extern "C" int MqttPublishRaw(MqttClientRecord* record, int qos, int retain, const char* topic,
                              const void* data, int length) {
  if (topic == nullptr || length < 0 || (length > 0 && data == nullptr)) return 0;
  Client* client = Acquire(record);
  if (client == nullptr) return 0;
  int rc = mosquitto_publish(client->mosq, nullptr, topic, length, data, qos, retain != 0);
  Release(client);
  return rc == MOSQ_ERR_SUCCESS ? 1 : 0;
}

extern "C" int MqttPublish(MqttClientRecord* record, int qos, int retain, const char* topic,
                           const char* text) {
  if (text == nullptr) return 0;
  size_t length = std::strlen(text);
  if (length > 0x7fffffff) return 0;
  return MqttPublishRaw(record, qos, retain, topic, text, static_cast<int>(length));
}
