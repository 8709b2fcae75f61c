#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include "mqtt/mqtt_subscriber.h"
#include "mqtt_client.h"
#include "timer/timer.h"

// The program's single link to the local MQTT broker. It opens a client of the device's MQTT
// client library under the module's name with its local account, subscribes the union of its
// subscribers' topics each time the connection comes up, hands each message to every
// subscriber that holds its topic, and retries failed attempts with a reconnect timer. Why an
// attempt fails (no account key, the broker's refusal, no broker) is logged once at LOG_ERR
// with what to do, and again only when the reason changes or after a connection.
//
// Threads: the constructor, Connect and the destructor run on one owning thread; the
// library's callbacks arrive on its network thread; reconnection runs on the timer's worker.
//
// Subscribers: the set is guarded by a lock that every walk over it (connect, loss, message)
// holds while it calls the subscribers, and that AddSubscriber and RemoveSubscriber take. So
// RemoveSubscriber returns only when no call into that subscriber is in progress, and none
// comes afterwards. From inside OnMessage, OnConnect or OnDisconnect a subscriber may call
// Publish and PublishRaw (they take no lock), and AddSubscriber and RemoveSubscriber on the
// same thread: a removal takes effect for the rest of the walk at once; an addition gets only
// later events. A subscriber hook must not wait for another thread that may be inside
// AddSubscriber or RemoveSubscriber (that thread waits for the hook: deadlock).
class MqttConnection {
 public:
  // Idle: no client, reconnect timer (4000 ms) not armed. Throws what creating the timer
  // throws.
  MqttConnection();

  // Stops reconnecting, ends the reconnect timer (waiting for a reconnection in progress),
  // then closes the client (always, also when none was opened) and forgets the subscribers
  // without notifying them. No client is opened after the close. Owning thread.
  ~MqttConnection();

  // Stores `name` (cut to 255 characters) as the client name and, unless it is empty, starts
  // connecting in the background as that module with its local account. Owning thread, once.
  void Connect(const char* name);

  // Adds `subscriber` (not owned; at most once). Its topics reach the broker at the next
  // connect. Waits while a walk over the subscribers runs on another thread.
  void AddSubscriber(MqttSubscriber* subscriber);

  // Removes `subscriber` if present. Returns once no call into it is in progress.
  void RemoveSubscriber(MqttSubscriber* subscriber);

  // Publishes the zero-terminated `text` on `topic` with quality of service 1. Returns the
  // library's MqttPublish result unchanged (1 queued, 0 not). Any thread, also from inside a
  // subscriber hook.
  int Publish(const char* topic, const char* text, int retain);

  // Publishes `length` bytes at `data` on `topic`. Returns the library's MqttPublishRaw result
  // unchanged. Any thread, also from inside a subscriber hook.
  int PublishRaw(const char* topic, int retain, const void* data, int length, int qos);

  MqttConnection(const MqttConnection&) = delete;
  MqttConnection& operator=(const MqttConnection&) = delete;

 private:
  typedef std::set<MqttSubscriber*, AddressLess> SubscriberSet;

  void OpenClient();
  // Logs `problem` (why no connection comes up, with what to do) at LOG_ERR unless it is the
  // one logged last; an empty `problem` (a connection came up) only forgets the last one. Any
  // thread.
  void ReportProblem(const std::string& problem);
  // Arms the reconnect timer with `intervalMs` unless stopping; safe against the destructor.
  void ArmUnlessStopping(uint32_t intervalMs);
  // Calls `visit` for every subscriber in address order, under the subscriber lock; skips
  // those removed during the walk.
  template <typename Visit>
  void ForEachSubscriber(Visit visit);

  static void OnReconnectTimer(void* userData);
  static MqttConnection* FromRecord(MqttClientRecord* record);
  static void OnMqttIgnored(MqttClientRecord* record, int code);
  static void OnMqttConnectionLost(MqttClientRecord* record, int code);
  static void OnMqttConnected(MqttClientRecord* record, int code);
  static void OnMqttConnectFailure(MqttClientRecord* record, int code);
  static void OnMqttMessage(MqttClientRecord* record, const MqttMessageRecord* message);

  // The record is the first member: its address is the connection's address.
  MqttClientRecord record;
  SubscriberSet subscribers;
  char clientName[256];
  std::atomic<bool> stopping;
  SingleShotTimer* reconnectTimer;  // owned
  // Guards `subscribers` (recursive: hooks may change the set on the walking thread).
  std::recursive_mutex subscribersLock;
  // Makes "check stopping, then arm" in the failure callback atomic against the destructor.
  std::mutex armLock;
  // The problem logged last (empty: none since the last connection), and its guard.
  std::mutex problemLock_;
  std::string lastProblem_;
};
