#pragma once

// A stand-in for the device's MQTT client library (mqtt_client.h) for tests that need exact
// control: it records every call and answers with scripted results, and it lets a test play
// the library's network thread by calling the callbacks that InitMqttClient received. Link
// the target `updater_fake_mqtt_client` instead of `platform_mqtt`.
//
// All members are safe to use from any thread. Hooks run inside the library call they belong
// to, without the fake's lock held.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "mqtt_client.h"

namespace fake_mqtt {

using Clock = std::chrono::steady_clock;

// One library call, in the order they were made.
struct Call {
  std::string name;  // "Build", "Init", "Exists", "Close", "Subscribe", "Publish", "PublishRaw"
  Clock::time_point at;
};

// Arguments of one InitMqttClient call.
struct InitArgs {
  MqttClientRecord* record = nullptr;
  std::string host;
  int port = 0;
  std::string clientName;
  std::string userName;
  std::string password;
  MqttEventCallback callbacks[6] = {};      // positions 1 to 6
  MqttMessageCallback onMessage = nullptr;  // position 7
};

// Arguments of one BuildMqttLocalAccountCredentials call.
struct BuildArgs {
  std::string clientName;
  std::string suffix;
  bool buffersZeroed = false;  // both 64-byte buffers held only zeros on entry
};

// Arguments of one MqttSubscribe call; `topics` keeps the pointers, not copies.
struct SubscribeArgs {
  MqttClientRecord* record = nullptr;
  int qos = -1;
  int count = -1;
  bool arrayIsNull = false;
  std::vector<const char*> topics;
};

// One MqttPublish (raw = false) or MqttPublishRaw call.
struct Publication {
  bool raw = false;
  int qos = -1;
  int retain = -1;
  std::string topic;
  std::string data;
};

// Forgets all calls and restores the default script: credentials succeed ("Updater_lcl" /
// "secret"), InitMqttClient creates a client and returns 1, publishing returns 1, no hooks.
void Reset();

// Script.
void SetCredentialsResult(int result);
void SetInitResult(int result);  // 0: no client is created
void SetPublishResult(int result);
void SetBuildHook(std::function<void()> hook);  // runs inside BuildMqttLocalAccountCredentials
void SetCloseHook(std::function<void()> hook);  // runs inside CloseMqttClient, before closing

// Records.
std::vector<Call> Calls();
int CountOf(const std::string& name);
// Waits until `name` has been called at least `count` times; false on timeout.
bool WaitForCount(const std::string& name, int count, int timeoutMs);
std::vector<BuildArgs> Builds();
std::vector<InitArgs> Inits();
std::vector<SubscribeArgs> Subscriptions();
std::vector<Publication> Publications();
bool ClientExists();

// Playing the library: each calls the matching callback of the last InitMqttClient on the
// caller's thread. They return false when no client was initialised.
bool FireConnected();
// `code` as the library gives it: a CONNACK return code (5: not authorised), or negative when
// no CONNACK came.
bool FireConnectFailure(int code = 5);
bool FireConnectionLost();
bool FireMessage(const char* topic, const void* payload, int length);
// Calls callbacks 1, 5 and 6 (which the caller is expected to ignore).
bool FireIgnoredEvents();

}  // namespace fake_mqtt
