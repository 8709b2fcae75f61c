#include "mqtt/mqtt_connection.h"

#include <syslog.h>

#include <cstring>
#include <vector>

#include "frame/log.h"
#include "wire/accounts.h"

namespace {
constexpr const char* kBrokerHost = "localhost";
constexpr int kBrokerPort = 1883;
constexpr const char* kAccountSuffix = wire::kLocalAccountSuffix;
constexpr uint32_t kIdleIntervalMs = 4000;
constexpr uint32_t kRetryIntervalMs = 500;
constexpr size_t kCredentialSize = 64;
}  // namespace

MqttConnection::MqttConnection()
    : subscribers(), clientName(), stopping(false), reconnectTimer(nullptr) {
  record.library = nullptr;
  record.context = nullptr;
  record.reserved = nullptr;
  record.context = this;
  reconnectTimer = new SingleShotTimer(kIdleIntervalMs, &MqttConnection::OnReconnectTimer, this);
}

MqttConnection::~MqttConnection() {
  {
    std::lock_guard<std::mutex> lock(armLock);
    stopping = true;
  }
  // The timer goes first: a reconnection it is running completes now, and none can open a
  // client after the close below.
  delete reconnectTimer;  // the pointer stays valid for the worker until the join
  reconnectTimer = nullptr;
  CloseMqttClient(&record);
  std::lock_guard<std::recursive_mutex> lock(subscribersLock);
  subscribers.clear();
}

void MqttConnection::Connect(const char* name) {
  std::strncpy(clientName, name, sizeof clientName - 1);
  clientName[sizeof clientName - 1] = '\0';
  if (stopping || clientName[0] == '\0') return;
  OpenClient();
}

void MqttConnection::OpenClient() {
  char userName[kCredentialSize];
  char password[kCredentialSize];
  std::memset(userName, 0, sizeof userName);
  std::memset(password, 0, sizeof password);
  if (BuildMqttLocalAccountCredentials(clientName, kAccountSuffix, userName, password) == 0) {
    ArmUnlessStopping(kRetryIntervalMs);
    return;
  }
  InitMqttClient(&record, kBrokerHost, kBrokerPort, clientName, userName, password,
                 &MqttConnection::OnMqttIgnored, &MqttConnection::OnMqttConnectionLost,
                 &MqttConnection::OnMqttConnected, &MqttConnection::OnMqttConnectFailure,
                 &MqttConnection::OnMqttIgnored, &MqttConnection::OnMqttIgnored,
                 &MqttConnection::OnMqttMessage);
  std::memset(password, 0, sizeof password);
}

void MqttConnection::ArmUnlessStopping(uint32_t intervalMs) {
  std::lock_guard<std::mutex> lock(armLock);
  if (stopping) return;
  reconnectTimer->SetInterval(intervalMs);
  reconnectTimer->Start();
}

void MqttConnection::OnReconnectTimer(void* userData) {
  auto* self = static_cast<MqttConnection*>(userData);
  if (MqttClientExists(&self->record) != 0) {
    CloseMqttClient(&self->record);
    // Runs on the timer's own worker, which the destructor joins before the timer goes.
    self->reconnectTimer->SetInterval(kIdleIntervalMs);
    self->reconnectTimer->Start();
  } else if (!self->stopping && self->clientName[0] != '\0') {
    self->OpenClient();
  }
  LogLine(LOG_INFO, "[I] Reconnect to mqtt");
}

template <typename Visit>
void MqttConnection::ForEachSubscriber(Visit visit) {
  std::lock_guard<std::recursive_mutex> lock(subscribersLock);
  // A snapshot, so that a hook may change the set on this thread; a subscriber removed
  // meanwhile is skipped.
  const std::vector<MqttSubscriber*> walk(subscribers.begin(), subscribers.end());
  for (MqttSubscriber* subscriber : walk) {
    if (subscribers.count(subscriber) != 0) visit(subscriber);
  }
}

MqttConnection* MqttConnection::FromRecord(MqttClientRecord* record) {
  return static_cast<MqttConnection*>(record->context);
}

void MqttConnection::OnMqttIgnored(MqttClientRecord*, int) {}

void MqttConnection::OnMqttConnectionLost(MqttClientRecord* record, int) {
  FromRecord(record)->ForEachSubscriber([](MqttSubscriber* s) { s->OnDisconnect(); });
}

void MqttConnection::OnMqttConnected(MqttClientRecord* record, int) {
  MqttConnection* self = FromRecord(record);
  LogLine(LOG_INFO, "[I] OnConnect");
  std::lock_guard<std::recursive_mutex> lock(self->subscribersLock);
  std::vector<const char*> topics;
  for (MqttSubscriber* subscriber : self->subscribers) {
    for (const char* topic : subscriber->GetTopics()) {
      if (topic == nullptr) continue;
      bool held = false;
      for (const char* t : topics) held = held || t == topic;
      if (!held) topics.push_back(topic);
    }
  }
  MqttSubscribe(record, 0, static_cast<int>(topics.size()),
                topics.empty() ? nullptr : topics.data());
  self->ForEachSubscriber([](MqttSubscriber* s) { s->OnConnect(); });
}

void MqttConnection::OnMqttConnectFailure(MqttClientRecord* record, int) {
  FromRecord(record)->ArmUnlessStopping(kRetryIntervalMs);
}

void MqttConnection::OnMqttMessage(MqttClientRecord* record, const MqttMessageRecord* message) {
  const char* topic = message->topic;
  const void* payload = message->payload;
  const int length = message->length;
  FromRecord(record)->ForEachSubscriber([&](MqttSubscriber* s) {
    if (s->IsSubscribed(topic)) s->OnMessage(topic, payload, length);
  });
}

void MqttConnection::AddSubscriber(MqttSubscriber* subscriber) {
  std::lock_guard<std::recursive_mutex> lock(subscribersLock);
  subscribers.insert(subscriber);
}

void MqttConnection::RemoveSubscriber(MqttSubscriber* subscriber) {
  std::lock_guard<std::recursive_mutex> lock(subscribersLock);
  subscribers.erase(subscriber);
}

int MqttConnection::Publish(const char* topic, const char* text, int retain) {
  return MqttPublish(&record, 1, retain, topic, text);
}

int MqttConnection::PublishRaw(const char* topic, int retain, const void* data, int length,
                               int qos) {
  return MqttPublishRaw(&record, qos, retain, topic, data, length);
}
