// The MQTT client library against the real broker of the simulated device; run inside it by
// sim/tests/broker_client.test.sh. Accounts come from the device's key file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mqtt_client.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// One client with everything its callbacks report. The record is the first member, and the
// callbacks find the probe through the record's context word.
struct Probe {
  MqttClientRecord record{};
  std::mutex lock;
  std::condition_variable changed;
  int connected = 0, lost = 0, failed = 0, subscribed = 0, published = 0, delivered = 0;
  std::vector<std::pair<std::string, std::string>> messages;
  std::atomic<int> failure_code{0};  // the code of callback 4
  const char* echo_topic = nullptr;  // republishes every message there, from the callback

  // Set before Init can start the network thread, since a callback may run before InitMqttClient
  // has returned.
  Probe() { record.context = this; }
  // Runs while the mutex, condition variable and vector still exist: CloseMqttClient waits for the
  // library's threads, so no callback can touch a destroyed member. Without a client it just
  // returns 0.
  ~Probe() { CloseMqttClient(&record); }

  static Probe* Of(MqttClientRecord* record) { return static_cast<Probe*>(record->context); }
  // Called on a thread of the library while the test waits on its own. The counter changes under
  // the same mutex that WaitFor holds while checking its predicate, so a wake-up cannot slip
  // between check and sleep.
  static void Count(MqttClientRecord* record, int Probe::*counter) {
    Probe* p = Of(record);
    std::lock_guard<std::mutex> guard(p->lock);
    ++(p->*counter);
    p->changed.notify_all();
  }
  static void OnDelivered(MqttClientRecord* r, int) { Count(r, &Probe::delivered); }
  static void OnLost(MqttClientRecord* r, int) { Count(r, &Probe::lost); }
  static void OnConnected(MqttClientRecord* r, int) { Count(r, &Probe::connected); }
  static void OnFailure(MqttClientRecord* r, int code) {
    // Stored before the count goes up, so a test that has seen failed == 1 reads the final code.
    Of(r)->failure_code = code;
    Count(r, &Probe::failed);
  }
  static void OnSubscribed(MqttClientRecord* r, int) { Count(r, &Probe::subscribed); }
  static void OnPublished(MqttClientRecord* r, int) { Count(r, &Probe::published); }
  static void OnMessage(MqttClientRecord* r, const MqttMessageRecord* m) {
    Probe* p = Of(r);
    // Published before the probe's lock is taken, so that lock is not held across a call into the
    // library.
    if (p->echo_topic != nullptr) MqttPublishRaw(r, 0, 0, p->echo_topic, m->payload, m->length);
    std::lock_guard<std::mutex> guard(p->lock);
    // Copies topic and payload, because the library builds the record on its stack and it ends
    // with the callback. The explicit length keeps zero bytes inside the payload.
    p->messages.emplace_back(m->topic,
                             std::string(static_cast<const char*>(m->payload), m->length));
    p->changed.notify_all();
  }

  // A result of 1 means only that the client exists; whether it connects is known later through
  // OnConnected or OnFailure, so tests wait for those counters.
  int Init(const char* user, const char* password, const char* name, int port = 1883) {
    return InitMqttClient(&record, "localhost", port, name, user, password, OnDelivered, OnLost,
                          OnConnected, OnFailure, OnSubscribed, OnPublished, OnMessage);
  }
  int InitModule(const char* module) {
    char user[64] = {}, password[64] = {};
    if (!BuildMqttLocalAccountCredentials(module, "_lcl", user, password)) return 0;
    return Init(user, password, module);
  }
  // Calls done with the lock held, so predicates read the fields directly. One that called Get
  // would lock the same non-recursive mutex twice. At the timeout the result is whatever done
  // returns then.
  bool WaitFor(const std::function<bool()>& done, seconds timeout) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, timeout, done);
  }
  int Get(int Probe::*counter) {
    std::lock_guard<std::mutex> guard(lock);
    return this->*counter;
  }
};

// Connections the broker of the device has seen so far (from its log).
int BrokerConnections() {
  // Counts over the whole log, and a log that cannot be opened gives 0, so only the difference
  // between two calls says anything about a test.
  std::ifstream log("/state/broker/broker.log");
  std::string line;
  int count = 0;
  while (std::getline(log, line)) {
    if (line.find("New connection from") != std::string::npos) ++count;
  }
  return count;
}

int RunLib(const char* call) {
  // The text of call lands inside single quotes and must not contain one itself. The quotes also
  // leave $FWKIT_SRC to the inner bash, so it has to be in the environment. The && makes the
  // result nonzero when sourcing fails.
  std::string command = std::string("bash -c 'source \"$FWKIT_SRC/sim/lib.sh\" && ") + call + "'";
  return std::system(command.c_str());
}

TEST(MqttClient, ConnectsSubscribesAndExchangesBinaryMessages) {
  Probe updater, sender;
  // Set before Init, because OnMessage reads it on the network thread without the lock.
  updater.echo_topic = "updater/camera/chunk/response";
  ASSERT_EQ(updater.InitModule("Updater"), 1);
  ASSERT_EQ(sender.InitModule("FirmwareSender"), 1);
  EXPECT_EQ(MqttClientExists(&updater.record), 1);
  ASSERT_TRUE(updater.WaitFor([&] { return updater.connected == 1; }, seconds(10)));
  ASSERT_TRUE(sender.WaitFor([&] { return sender.connected == 1; }, seconds(10)));

  const char* updater_topics[] = {"updater/camera/chunk/put", "updater/camera/status"};
  ASSERT_EQ(MqttSubscribe(&updater.record, 0, 2, updater_topics), 1);
  const char* sender_topics[] = {"updater/camera/chunk/response"};
  ASSERT_EQ(MqttSubscribe(&sender.record, 0, 1, sender_topics), 1);
  // One MqttSubscribe call sends one SUBSCRIBE packet, acknowledged once, so two topics count as
  // 1. Publishing before the acknowledgement could lose the message, as it is not retained.
  ASSERT_TRUE(updater.WaitFor([&] { return updater.subscribed == 1; }, seconds(10)));
  ASSERT_TRUE(sender.WaitFor([&] { return sender.subscribed == 1; }, seconds(10)));
  EXPECT_EQ(MqttSubscribe(&updater.record, 0, 0, nullptr), 1);  // nothing to subscribe

  std::string block(65536, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + 1);
  // Byte i is (7i + 1) mod 256, so bytes 0 and 1 are 1 and 8, and the first natural zero comes at
  // 73. Byte 10 would be 71; zeroing it makes any length taken by strlen stop there.
  block[10] = '\0';
  ASSERT_EQ(MqttPublishRaw(&sender.record, 1, 0, "updater/camera/chunk/put", block.data(),
                           static_cast<int>(block.size())),
            1);
  ASSERT_TRUE(updater.WaitFor([&] { return updater.messages.size() == 1; }, seconds(10)));
  EXPECT_EQ(updater.messages[0].first, "updater/camera/chunk/put");
  EXPECT_EQ(updater.messages[0].second, block);
  // Needs no wait: the library calls on_delivered before on_message for the same packet, so the
  // count is already up once the message is recorded.
  EXPECT_GE(updater.Get(&Probe::delivered), 1);

  // The reply published from inside the message callback arrives.
  ASSERT_TRUE(sender.WaitFor([&] { return sender.messages.size() == 1; }, seconds(10)));
  EXPECT_EQ(sender.messages[0].first, "updater/camera/chunk/response");
  EXPECT_EQ(sender.messages[0].second, block);
  // At QoS 1 this callback follows the broker's acknowledgement, which may arrive after the echoed
  // reply, hence a separate wait.
  EXPECT_TRUE(sender.WaitFor([&] { return sender.published >= 1; }, seconds(10)));

  // A text publication carries the text without its terminator.
  ASSERT_EQ(MqttPublish(&updater.record, 1, 0, "updater/camera/status", "Success"), 1);
  ASSERT_TRUE(updater.WaitFor([&] { return updater.messages.size() == 2; }, seconds(10)));
  EXPECT_EQ(updater.messages[1].second, "Success");

  EXPECT_EQ(updater.Get(&Probe::failed), 0);
  EXPECT_EQ(updater.Get(&Probe::lost), 0);
  EXPECT_EQ(CloseMqttClient(&updater.record), 1);
  EXPECT_EQ(MqttClientExists(&updater.record), 0);
  EXPECT_EQ(CloseMqttClient(&updater.record), 0);
  EXPECT_EQ(MqttPublish(&updater.record, 1, 0, "updater/camera/status", "late"), 0);
  EXPECT_EQ(updater.Get(&Probe::lost), 0) << "a deliberate close reports no loss";
}

TEST(MqttClient, FirstConnectionFailureIsReportedOnceAndNotRetried) {
  char user[64] = {}, password[64] = {};
  ASSERT_EQ(BuildMqttLocalAccountCredentials("Updater", "_lcl", user, password), 1);
  std::string wrong(password);
  // Changes only the first character, '0' to '1' and anything else to '0', so the result surely
  // differs and keeps its length.
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  struct Case {
    const char* what;
    const char* user;
    const char* password;
    int port;
    bool refused;  // by the broker, with its CONNACK code (else: no CONNACK, a negative code)
  } cases[] = {
      {"wrong password", user, wrong.c_str(), 1883, true},
      {"anonymous", nullptr, nullptr, 1883, true},
      {"unknown user", "Nobody_lcl", password, 1883, true},
      {"no broker on the port", user, password, 1884, false},
  };
  const int connections_before = BrokerConnections();
  // All cases at once, so that one wait longer than the reconnect delay covers them.
  Probe probes[sizeof cases / sizeof cases[0]];
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    ASSERT_EQ(probes[i].Init(cases[i].user, cases[i].password, "Updater", cases[i].port), 1);
  }
  for (Probe& probe : probes) {
    ASSERT_TRUE(probe.WaitFor([&] { return probe.failed == 1; }, seconds(10)));
  }
  std::this_thread::sleep_for(milliseconds(2500));  // longer than the reconnect delay
  // One attempt for each refused case on the broker's port, and no retry.
  EXPECT_EQ(BrokerConnections() - connections_before, 3);
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    SCOPED_TRACE(cases[i].what);
    Probe& probe = probes[i];
    EXPECT_EQ(probe.Get(&Probe::failed), 1);
    EXPECT_EQ(probe.Get(&Probe::connected), 0);
    EXPECT_EQ(probe.Get(&Probe::lost), 0);
    // mosquitto refuses a login that its password file does not hold as "not authorised".
    if (cases[i].refused) {
      EXPECT_EQ(probe.failure_code.load(), 5);
    } else {
      EXPECT_LT(probe.failure_code.load(), 0);
    }
    EXPECT_EQ(MqttClientExists(&probe.record), 1) << "the client stays until it is closed";
    EXPECT_EQ(CloseMqttClient(&probe.record), 1);
    EXPECT_EQ(MqttClientExists(&probe.record), 0);
  }
}

TEST(MqttClient, SecondInitOnARecordWithAClientIsRefused) {
  Probe probe;
  ASSERT_EQ(probe.InitModule("Updater"), 1);
  void* first = probe.record.library;
  EXPECT_EQ(probe.InitModule("Updater"), 0);
  // The refusal comes before a new Client is allocated, so the record still points to the first
  // one, which the probe's destructor closes.
  EXPECT_EQ(probe.record.library, first);
  EXPECT_EQ(InitMqttClient(nullptr, "localhost", 1883, "x", "u", "p", nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr, nullptr),
            0);
}

TEST(MqttClient, NoCallbackAfterCloseReturns) {
  Probe updater, sender;
  ASSERT_EQ(updater.InitModule("Updater"), 1);
  ASSERT_EQ(sender.InitModule("FirmwareSender"), 1);
  ASSERT_TRUE(updater.WaitFor([&] { return updater.connected == 1; }, seconds(10)));
  ASSERT_TRUE(sender.WaitFor([&] { return sender.connected == 1; }, seconds(10)));
  const char* topics[] = {"updater/camera/chunk/put"};
  ASSERT_EQ(MqttSubscribe(&updater.record, 0, 1, topics), 1);
  ASSERT_TRUE(updater.WaitFor([&] { return updater.subscribed == 1; }, seconds(10)));

  std::atomic<bool> run{true};
  std::thread flood([&] {
    while (run.load()) {
      MqttPublish(&sender.record, 0, 0, "updater/camera/chunk/put", "x");
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  ASSERT_TRUE(updater.WaitFor([&] { return updater.messages.size() >= 20; }, seconds(10)));
  ASSERT_EQ(CloseMqttClient(&updater.record), 1);
  // Read without the lock, relying on the promise under test. The sender keeps publishing during
  // the 300 ms below, so a late callback would raise the size.
  size_t seen = updater.messages.size();
  std::this_thread::sleep_for(milliseconds(300));
  run.store(false);
  flood.join();
  std::lock_guard<std::mutex> guard(updater.lock);
  EXPECT_EQ(updater.messages.size(), seen);
}

// Stops and restarts the broker: keep this test last.
TEST(MqttClient, LossIsReportedAndTheLibraryReconnects) {
  Probe updater;
  ASSERT_EQ(updater.InitModule("Updater"), 1);
  ASSERT_TRUE(updater.WaitFor([&] { return updater.connected == 1; }, seconds(10)));

  ASSERT_EQ(RunLib("sim_broker_stop"), 0);
  ASSERT_TRUE(updater.WaitFor([&] { return updater.lost == 1; }, seconds(10)));
  // The library retries after 1 to 2 s, so this leaves time for a failed attempt. OnDisconnect
  // then finds connected already false and connected_once true, and takes neither branch.
  std::this_thread::sleep_for(milliseconds(2500));  // failed reconnections report nothing
  EXPECT_EQ(updater.Get(&Probe::lost), 1);
  EXPECT_EQ(updater.Get(&Probe::failed), 0);

  ASSERT_EQ(RunLib("sim_broker_start"), 0);
  ASSERT_TRUE(updater.WaitFor([&] { return updater.connected == 2; }, seconds(15)));
  const char* topics[] = {"updater/camera/status"};
  // The first subscription of this client, made after the reconnection: its sessions are clean, so
  // one made before the loss would not have survived it.
  ASSERT_EQ(MqttSubscribe(&updater.record, 0, 1, topics), 1);
  ASSERT_TRUE(updater.WaitFor([&] { return updater.subscribed == 1; }, seconds(10)));
  ASSERT_EQ(MqttPublish(&updater.record, 1, 0, "updater/camera/status", "again"), 1);
  ASSERT_TRUE(updater.WaitFor([&] { return updater.messages.size() == 1; }, seconds(10)));
  EXPECT_EQ(updater.messages[0].second, "again");
  EXPECT_EQ(updater.Get(&Probe::failed), 0);
}

}  // namespace
