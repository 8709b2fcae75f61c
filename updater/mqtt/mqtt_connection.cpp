#include "mqtt/mqtt_connection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame/log.h"
#include "mqtt_local_account.h"
#include "wire/accounts.h"

namespace {
constexpr const char* kBrokerHost = "localhost";
constexpr int kBrokerPort = 1883;
constexpr const char* kAccountSuffix = wire::kLocalAccountSuffix;
// A failed attempt is retried in two phases (OnReconnectTimer): kRetryIntervalMs after the
// failure the failed client is closed, and kPauseAfterCloseMs after the close a new one is
// opened. An attempt that made no client (no credentials) is retried after kRetryIntervalMs.
constexpr uint32_t kPauseAfterCloseMs = 4000;
constexpr uint32_t kRetryIntervalMs = 500;
constexpr size_t kCredentialSize = 64;

// The key file that the client library derives the local account from.
const char* AccountKeyPath() {
  const char* path = std::getenv("MQTT_LOCAL_ACCOUNT_KEY_FILE");
  return path != nullptr && path[0] != '\0' ? path : MQTT_LOCAL_ACCOUNT_KEY_PATH;
}

// Why the library built no credentials, as far as the key file shows it. Opens without
// blocking and reads nothing.
std::string AccountKeyProblem(const char* clientName) {
  const char* path = AccountKeyPath();
  std::string why = std::string("the local-account key file '") + path + "'";
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st = {};
  if (fd < 0) {
    why += std::string(": ") + std::strerror(errno);
  } else if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why += S_ISDIR(st.st_mode) ? " is a folder" : " is not a regular file";
  } else if (st.st_size == 0) {
    why += " is empty";
  } else {
    why = std::string("no local account for '") + clientName + "' from " + why;
  }
  if (fd >= 0) close(fd);
  return "MQTT login: " + why +
         ", so the Updater cannot log in to the broker; it retries every 0.5 s. Install the "
         "device's local-account key there (the key that the broker's accounts were made from "
         "with mqtt-accounts --key)";
}

// The broker's refusal with CONNACK return code `code` (> 0), or no answer at all (< 0).
std::string ConnectProblem(int code, const char* clientName) {
  const std::string account = std::string(clientName) + kAccountSuffix;
  const std::string broker = std::string(kBrokerHost) + ":" + std::to_string(kBrokerPort);
  const char* retry = ". The Updater retries every 4.5 s";
  if (code <= 0) {
    return "MQTT login: no answer from the broker at " + broker + " (client library error " +
           std::to_string(-code) + "): is the broker running and listening there, and does '" +
           kBrokerHost + "' resolve (/etc/hosts)?" + retry;
  }
  std::string reason;
  std::string todo;
  switch (code) {
    case 4:
    case 5:
    case 134:  // MQTT 5: bad user name or password
    case 135:  // MQTT 5: not authorized
      reason = code == 4 || code == 134 ? "bad user name or password" : "not authorised";
      todo = std::string(". The local-account key '") + AccountKeyPath() +
             "' is not the one the broker's accounts were made from: make them again from it "
             "(mqtt-accounts --key) and restart the broker, or install the right key";
      break;
    case 1:
      reason = "protocol version not accepted";
      todo = ". The broker must speak MQTT 3.1.1";
      break;
    case 2:
      reason = "client identifier rejected";
      todo = ". See the broker's log";
      break;
    case 3:
      reason = "server unavailable";
      todo = ". See the broker's log";
      break;
    default:
      reason = "reason code " + std::to_string(code);
      todo = ". See the broker's log";
  }
  return "MQTT login: the broker at " + broker + " refused '" + account + "': " + reason +
         " (CONNACK " + std::to_string(code) + ")" + todo + retry;
}
}  // namespace

MqttConnection::MqttConnection()
    : subscribers(), clientName(), stopping(false), reconnectTimer(nullptr) {
  record.library = nullptr;
  record.context = nullptr;
  record.reserved = nullptr;
  record.context = this;
  reconnectTimer = new SingleShotTimer(kPauseAfterCloseMs, &MqttConnection::OnReconnectTimer, this);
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
    ReportProblem(AccountKeyProblem(clientName));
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

void MqttConnection::ReportProblem(const std::string& problem) {
  std::lock_guard<std::mutex> lock(problemLock_);
  if (problem == lastProblem_ || (stopping && !problem.empty())) return;
  lastProblem_ = problem;
  if (!problem.empty()) Log(LogLevel::kError, "%s", problem.c_str());
}

void MqttConnection::ArmUnlessStopping(uint32_t intervalMs) {
  std::lock_guard<std::mutex> lock(armLock);
  if (stopping) return;
  reconnectTimer->SetInterval(intervalMs);
  reconnectTimer->Start();
}

// One timer drives both phases of a retry. The failure is reported on the library's network
// thread, which cannot close its own client (CloseMqttClient waits for that thread's callback
// to end), so OnMqttConnectFailure only arms the timer. Phase one, a client still exists (the
// attempt that failed): close it here on the timer's worker and arm the timer again for the
// pause. Phase two, no client: open a new one, whose failure arms phase one again. A refused
// attempt is thus retried every 4.5 s; one without credentials, which made no client, every
// 0.5 s.
void MqttConnection::OnReconnectTimer(void* userData) {
  auto* self = static_cast<MqttConnection*>(userData);
  if (MqttClientExists(&self->record) != 0) {
    CloseMqttClient(&self->record);
    // Runs on the timer's own worker, which the destructor joins before the timer goes.
    self->reconnectTimer->SetInterval(kPauseAfterCloseMs);
    self->reconnectTimer->Start();
  } else if (!self->stopping && self->clientName[0] != '\0') {
    self->OpenClient();
  }
  Log(LogLevel::kInfo, "Reconnect to mqtt");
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
  Log(LogLevel::kInfo, "OnConnect");
  self->ReportProblem("");  // a later failure is news again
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

void MqttConnection::OnMqttConnectFailure(MqttClientRecord* record, int code) {
  MqttConnection* self = FromRecord(record);
  self->ReportProblem(ConnectProblem(code, self->clientName));
  self->ArmUnlessStopping(kRetryIntervalMs);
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
