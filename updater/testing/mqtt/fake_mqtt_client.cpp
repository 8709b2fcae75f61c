/*
 * Fakes the MQTT client functions: each call is recorded and answered with a result that the test
 * can set. Everything shares one State behind one mutex; the extern "C" functions add to it and
 * the getters return copies. The Fire functions play the network's part by running the callbacks
 * given to the latest InitMqttClient call. Hooks and callbacks run with the mutex released, so
 * they may call back into the fake. The state lasts for the whole process, so a test calls Reset
 * to start from a known point.
 */
#include "mqtt/fake_mqtt_client.h"

#include <condition_variable>
#include <cstring>
#include <mutex>

namespace fake_mqtt {
namespace {

// Reset repeats these defaults by hand, so a new field has to be added there as well.
struct State {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Call> calls;
  std::vector<BuildArgs> builds;
  std::vector<InitArgs> inits;
  std::vector<SubscribeArgs> subscriptions;
  std::vector<Publication> publications;
  int credentialsResult = 1;
  int initResult = 1;
  int publishResult = 1;
  bool clientExists = false;
  std::function<void()> buildHook;
  std::function<void()> closeHook;
};

State& S() {
  // Built on first use, and C++ makes that safe when several threads get here at once.
  static State state;
  return state;
}

// Appends a call record; the caller holds the lock.
void Record(State& s, const char* name) {
  s.calls.push_back(Call{name, Clock::now()});
  // Wakes WaitForCount, which counts the calls again after each record.
  s.changed.notify_all();
}

bool AllZero(const char* buffer) {
  // Reads exactly 64 bytes, so both credential buffers must be at least that long.
  for (int i = 0; i < 64; ++i) {
    if (buffer[i] != 0) return false;
  }
  return true;
}

// Copies the latest arguments out under the lock, so that the caller can run a callback after the
// lock is released.
bool LastInit(InitArgs* out) {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.inits.empty()) return false;
  *out = s.inits.back();
  return true;
}

}  // namespace

// With inits cleared, the Fire functions return false until the next InitMqttClient call.
void Reset() {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.lock);
  s.calls.clear();
  s.builds.clear();
  s.inits.clear();
  s.subscriptions.clear();
  s.publications.clear();
  s.credentialsResult = 1;
  s.initResult = 1;
  s.publishResult = 1;
  s.clientExists = false;
  s.buildHook = nullptr;
  s.closeHook = nullptr;
}

void SetCredentialsResult(int result) {
  std::lock_guard<std::mutex> guard(S().lock);
  S().credentialsResult = result;
}
void SetInitResult(int result) {
  std::lock_guard<std::mutex> guard(S().lock);
  S().initResult = result;
}
void SetPublishResult(int result) {
  std::lock_guard<std::mutex> guard(S().lock);
  S().publishResult = result;
}
void SetBuildHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> guard(S().lock);
  S().buildHook = std::move(hook);
}
void SetCloseHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> guard(S().lock);
  S().closeHook = std::move(hook);
}

std::vector<Call> Calls() {
  // The returned copy is made before the guard releases the lock, so a caller can walk it while
  // other threads add calls.
  std::lock_guard<std::mutex> guard(S().lock);
  return S().calls;
}

int CountOf(const std::string& name) {
  std::lock_guard<std::mutex> guard(S().lock);
  int n = 0;
  for (const Call& c : S().calls) n += c.name == name;
  return n;
}

bool WaitForCount(const std::string& name, int count, int timeoutMs) {
  State& s = S();
  std::unique_lock<std::mutex> guard(s.lock);
  // The condition is tested before the first wait, so calls already recorded count. More than
  // `count` also satisfies it, and on a timeout the last test decides the result.
  return s.changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
    int n = 0;
    for (const Call& c : s.calls) n += c.name == name;
    return n >= count;
  });
}

std::vector<BuildArgs> Builds() {
  std::lock_guard<std::mutex> guard(S().lock);
  return S().builds;
}
std::vector<InitArgs> Inits() {
  std::lock_guard<std::mutex> guard(S().lock);
  return S().inits;
}
std::vector<SubscribeArgs> Subscriptions() {
  std::lock_guard<std::mutex> guard(S().lock);
  return S().subscriptions;
}
std::vector<Publication> Publications() {
  std::lock_guard<std::mutex> guard(S().lock);
  return S().publications;
}
bool ClientExists() {
  std::lock_guard<std::mutex> guard(S().lock);
  return S().clientExists;
}

bool FireConnected() {
  InitArgs init;
  // Positions follow the array filled in InitMqttClient: 0 delivered, 1 connection lost, 2
  // connected, 3 connect failure, 4 subscribed, 5 published. True means that the callback ran;
  // whether the client still exists is not checked.
  if (!LastInit(&init) || init.callbacks[2] == nullptr) return false;
  init.callbacks[2](init.record, 0);
  return true;
}
bool FireConnectFailure(int code) {
  InitArgs init;
  if (!LastInit(&init) || init.callbacks[3] == nullptr) return false;
  init.callbacks[3](init.record, code);
  return true;
}
bool FireConnectionLost() {
  InitArgs init;
  if (!LastInit(&init) || init.callbacks[1] == nullptr) return false;
  init.callbacks[1](init.record, 7);
  return true;
}
bool FireMessage(const char* topic, const void* payload, int length) {
  InitArgs init;
  if (!LastInit(&init) || init.onMessage == nullptr) return false;
  // The record lives on this stack and holds the caller's own pointers, so it is valid only during
  // the callback.
  MqttMessageRecord message{topic, payload, length};
  init.onMessage(init.record, &message);
  return true;
}
bool FireIgnoredEvents() {
  InitArgs init;
  if (!LastInit(&init)) return false;
  for (int position : {0, 4, 5}) {
    // Stops at the first null callback, when those at earlier positions have already run.
    if (init.callbacks[position] == nullptr) return false;
    init.callbacks[position](init.record, 1);
  }
  return true;
}

}  // namespace fake_mqtt

using fake_mqtt::S;

extern "C" {

int BuildMqttLocalAccountCredentials(const char* clientName, const char* suffix, char* userName,
                                     char* password) {
  fake_mqtt::State& s = S();
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    fake_mqtt::BuildArgs args;
    args.clientName = clientName ? clientName : "";
    args.suffix = suffix ? suffix : "";
    args.buffersZeroed = fake_mqtt::AllZero(userName) && fake_mqtt::AllZero(password);
    s.builds.push_back(args);
    // Recorded before the hook runs, so a test can wait for "Build" and act while the hook still
    // holds this call up.
    fake_mqtt::Record(s, "Build");
    hook = s.buildHook;
  }
  // Runs a copy without the lock; a hook that called CountOf under it would deadlock, as
  // std::mutex is not recursive.
  if (hook) hook();
  std::lock_guard<std::mutex> guard(s.lock);
  // On a result of 0 both buffers are left untouched.
  if (s.credentialsResult == 0) return 0;
  std::string user = std::string(clientName) + suffix;
  // Writes 63 bytes, padding a shorter name with zeros. For a name of 63 characters or more, the
  // terminator is whatever zero the caller already had in the 64th byte.
  std::strncpy(userName, user.c_str(), 63);
  std::strncpy(password, "secret", 63);
  return s.credentialsResult;
}

int InitMqttClient(MqttClientRecord* record, const char* host, int port, const char* clientName,
                   const char* userName, const char* password, MqttEventCallback onDelivered,
                   MqttEventCallback onConnectionLost, MqttEventCallback onConnected,
                   MqttEventCallback onConnectFailure, MqttEventCallback onSubscribed,
                   MqttEventCallback onPublished, MqttMessageCallback onMessage) {
  fake_mqtt::State& s = S();
  std::lock_guard<std::mutex> guard(s.lock);
  fake_mqtt::InitArgs args;
  args.record = record;
  args.host = host;
  args.port = port;
  args.clientName = clientName;
  args.userName = userName;
  args.password = password;
  MqttEventCallback callbacks[6] = {onDelivered,      onConnectionLost, onConnected,
                                    onConnectFailure, onSubscribed,     onPublished};
  for (int i = 0; i < 6; ++i) args.callbacks[i] = callbacks[i];
  args.onMessage = onMessage;
  // Stored even when initResult is 0, so the Fire functions can still reach these callbacks, for
  // example to report a connect failure.
  s.inits.push_back(args);
  fake_mqtt::Record(s, "Init");
  // A failed init does not clear the flag, so a client from an earlier init still counts as
  // existing.
  if (s.initResult != 0) s.clientExists = true;
  return s.initResult;
}

int MqttClientExists(MqttClientRecord*) {
  std::lock_guard<std::mutex> guard(S().lock);
  fake_mqtt::Record(S(), "Exists");
  return S().clientExists ? 1 : 0;
}

int CloseMqttClient(MqttClientRecord*) {
  fake_mqtt::State& s = S();
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    hook = s.closeHook;
  }
  // Unlike the build hook, this one runs before the call is recorded and while the client still
  // exists, so a wait for "Close" ends only after the hook has returned.
  if (hook) hook();
  std::lock_guard<std::mutex> guard(s.lock);
  fake_mqtt::Record(s, "Close");
  // A second close is recorded too but returns 0, because the first one cleared the flag.
  bool had = s.clientExists;
  s.clientExists = false;
  return had ? 1 : 0;
}

int MqttSubscribe(MqttClientRecord* record, int qos, int count, const char* const* topics) {
  fake_mqtt::State& s = S();
  std::lock_guard<std::mutex> guard(s.lock);
  fake_mqtt::SubscribeArgs args;
  args.record = record;
  args.qos = qos;
  args.count = count;
  args.arrayIsNull = topics == nullptr;
  // A null array adds no topics, while args.count keeps the number that was passed.
  for (int i = 0; topics != nullptr && i < count; ++i) args.topics.push_back(topics[i]);
  s.subscriptions.push_back(args);
  fake_mqtt::Record(s, "Subscribe");
  return 1;
}

int MqttPublish(MqttClientRecord*, int qos, int retain, const char* topic, const char* text) {
  fake_mqtt::State& s = S();
  std::lock_guard<std::mutex> guard(s.lock);
  // Kept whatever publishResult is, so a publication answered with a failure shows up in
  // Publications too.
  s.publications.push_back(fake_mqtt::Publication{false, qos, retain, topic, text});
  fake_mqtt::Record(s, "Publish");
  return s.publishResult;
}

int MqttPublishRaw(MqttClientRecord*, int qos, int retain, const char* topic, const void* data,
                   int length) {
  fake_mqtt::State& s = S();
  std::lock_guard<std::mutex> guard(s.lock);
  // Built from pointer and length, so zero bytes inside the payload are kept; a length of 0 or
  // less gives an empty string.
  s.publications.push_back(fake_mqtt::Publication{
      true, qos, retain, topic,
      std::string(static_cast<const char*>(data), length > 0 ? static_cast<size_t>(length) : 0)});
  fake_mqtt::Record(s, "PublishRaw");
  return s.publishResult;
}

}  // extern "C"
