// MqttConnection against the fake MQTT client library: what it asks of the library, how it
// routes callbacks to subscribers, and its retry cycles (real timer, tolerance windows).
#include "mqtt/mqtt_connection.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <syslog.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame/log.h"
#include "frame/log_capture.h"
#include "mqtt/fake_mqtt_client.h"
#include "testing/temp_dir.h"

namespace {

using fake_mqtt::Clock;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int64_t GapMs(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Captured log lines as "PRIORITY TEXT".
std::vector<std::string> Logged() {
  std::vector<std::string> lines;
  for (const auto& line : fwtest::LogCapture::Lines())
    lines.push_back(std::to_string(line.first) + " " + line.second);
  return lines;
}
int CountLogged(const std::string& line) {
  int n = 0;
  for (const std::string& l : Logged()) n += l == line;
  return n;
}
const std::string kReconnectLine = "6 [I] Reconnect to mqtt";
const std::string kOnConnectLine = "6 [I] OnConnect";

// Every hook call of every Probe, in order.
std::mutex journalLock;
std::vector<std::string> journal;
void Note(const std::string& entry) {
  std::lock_guard<std::mutex> guard(journalLock);
  journal.push_back(entry);
}
std::vector<std::string> Journal() {
  std::lock_guard<std::mutex> guard(journalLock);
  return journal;
}

class Probe : public MqttSubscriber {
 public:
  void Hold(std::initializer_list<const char*> held) { topics.insert(held); }
  bool OnMessage(const char* topic, const void* payload, int length) override {
    Note(name + " message " + topic + " " + std::to_string(length));
    lastPayload = payload;
    return true;
  }
  void OnConnect() override { Note(name + " connect"); }
  void OnDisconnect() override { Note(name + " disconnect"); }
  std::string name;
  const void* lastPayload = nullptr;
};

class MqttConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_mqtt::Reset();
    {
      std::lock_guard<std::mutex> guard(journalLock);
      journal.clear();
    }
    for (int i = 0; i < 3; ++i) probes[i].name = "p" + std::to_string(i);
    // The connection looks at the account key file only to say why a login failed.
    setenv("MQTT_LOCAL_ACCOUNT_KEY_FILE", keyFile.c_str(), 1);
  }
  void TearDown() override { unsetenv("MQTT_LOCAL_ACCOUNT_KEY_FILE"); }

  fwtest::TempDir dir;
  const std::string keyFile = dir.file("account.key");
  fwtest::LogCapture log;
  // probes[0..2] lie at ascending addresses.
  Probe probes[3];
};

// Topic texts at ascending addresses; kTopics[3] has the same text as kTopics[1].
const char kTopics[4][8] = {"t/zero", "t/one", "t/two", "t/one"};

TEST_F(MqttConnectionTest, ConnectOpensClientOnTheRecordWithTheLocalAccount) {
  MqttConnection connection;
  connection.Connect("Updater");
  ASSERT_EQ(fake_mqtt::Builds().size(), 1u);
  fake_mqtt::BuildArgs build = fake_mqtt::Builds()[0];
  EXPECT_EQ(build.clientName, "Updater");
  EXPECT_EQ(build.suffix, "_lcl");
  EXPECT_TRUE(build.buffersZeroed);

  ASSERT_EQ(fake_mqtt::Inits().size(), 1u);
  fake_mqtt::InitArgs init = fake_mqtt::Inits()[0];
  EXPECT_EQ(static_cast<void*>(init.record), static_cast<void*>(&connection))
      << "the record is the first member";
  EXPECT_EQ(init.record->context, static_cast<void*>(&connection));
  EXPECT_EQ(init.record->library, nullptr);
  EXPECT_EQ(init.record->reserved, nullptr);
  EXPECT_EQ(init.host, "localhost");
  EXPECT_EQ(init.port, 1883);
  EXPECT_EQ(init.clientName, "Updater");
  EXPECT_EQ(init.userName, "Updater_lcl");
  EXPECT_EQ(init.password, "secret");
  for (MqttEventCallback cb : init.callbacks) EXPECT_NE(cb, nullptr);
  EXPECT_NE(init.onMessage, nullptr);

  connection.AddSubscriber(&probes[0]);
  EXPECT_TRUE(fake_mqtt::FireIgnoredEvents());
  EXPECT_TRUE(Journal().empty()) << "callbacks 1, 5 and 6 do nothing";
  EXPECT_TRUE(Logged().empty());
  connection.RemoveSubscriber(&probes[0]);
}

TEST_F(MqttConnectionTest, LongNameIsCutTo255Characters) {
  MqttConnection connection;
  std::string name(300, 'n');
  connection.Connect(name.c_str());
  ASSERT_EQ(fake_mqtt::Inits().size(), 1u);
  EXPECT_EQ(fake_mqtt::Inits()[0].clientName, std::string(255, 'n'));
}

TEST_F(MqttConnectionTest, ConnectWithEmptyNameMakesNoAttemptAndArmsNothing) {
  {
    MqttConnection connection;
    connection.Connect("");
    SleepMs(700);
    EXPECT_EQ(fake_mqtt::Calls().size(), 0u);
  }
  EXPECT_TRUE(Logged().empty());
}

TEST_F(MqttConnectionTest, ConnectedSubscribesTheUnionOfTopicsByPointer) {
  MqttConnection connection;
  probes[0].Hold({kTopics[2], kTopics[0], nullptr});
  probes[1].Hold({kTopics[3], kTopics[0], kTopics[1]});
  probes[2].Hold({});
  connection.AddSubscriber(&probes[2]);
  connection.AddSubscriber(&probes[1]);
  connection.AddSubscriber(&probes[0]);
  connection.Connect("Updater");
  ASSERT_TRUE(fake_mqtt::FireConnected());

  ASSERT_EQ(fake_mqtt::Subscriptions().size(), 1u);
  fake_mqtt::SubscribeArgs sub = fake_mqtt::Subscriptions()[0];
  EXPECT_EQ(static_cast<void*>(sub.record), static_cast<void*>(&connection));
  EXPECT_EQ(sub.qos, 0);
  EXPECT_EQ(sub.count, 4);
  // Subscribers in address order, each one's topics in address order, duplicates by pointer.
  std::vector<const char*> expected = {kTopics[0], kTopics[2], kTopics[1], kTopics[3]};
  EXPECT_EQ(sub.topics, expected);
  EXPECT_EQ(Journal(), (std::vector<std::string>{"p0 connect", "p1 connect", "p2 connect"}));
  EXPECT_EQ(Logged(), std::vector<std::string>{kOnConnectLine});
  connection.RemoveSubscriber(&probes[0]);
  connection.RemoveSubscriber(&probes[1]);
  connection.RemoveSubscriber(&probes[2]);
}

TEST_F(MqttConnectionTest, ConnectedWithoutSubscribersSubscribesNothingWithNullArray) {
  MqttConnection connection;
  connection.Connect("Updater");
  ASSERT_TRUE(fake_mqtt::FireConnected());
  ASSERT_EQ(fake_mqtt::Subscriptions().size(), 1u);
  EXPECT_EQ(fake_mqtt::Subscriptions()[0].count, 0);
  EXPECT_TRUE(fake_mqtt::Subscriptions()[0].arrayIsNull);
  EXPECT_EQ(Logged(), std::vector<std::string>{kOnConnectLine});
}

TEST_F(MqttConnectionTest, MessageReachesEveryHolderOnceInAddressOrder) {
  static const char kPut[] = "updater/camera/chunk/put";
  static const char kStatus[] = "updater/camera/status";
  MqttConnection connection;
  probes[0].Hold({kPut});
  probes[1].Hold({kStatus, nullptr});
  probes[2].Hold({kStatus, kPut});
  connection.AddSubscriber(&probes[2]);
  connection.AddSubscriber(&probes[0]);
  connection.AddSubscriber(&probes[0]);  // once only
  connection.AddSubscriber(&probes[1]);
  Probe stranger;
  connection.RemoveSubscriber(&stranger);  // not in the set: no change
  connection.Connect("Updater");

  const char payload[] = "abc";
  ASSERT_TRUE(fake_mqtt::FireMessage("updater/camera/chunk/put", payload, 3));
  EXPECT_EQ(Journal(), (std::vector<std::string>{"p0 message updater/camera/chunk/put 3",
                                                 "p2 message updater/camera/chunk/put 3"}));
  EXPECT_EQ(probes[0].lastPayload, payload);
  EXPECT_EQ(probes[2].lastPayload, payload);

  // Not held (a prefix, a longer text, another case): dropped without a log line.
  for (const char* topic : {"updater/camera/chunk/pu", "updater/camera/chunk/put/1",
                            "Updater/camera/status", "other"}) {
    ASSERT_TRUE(fake_mqtt::FireMessage(topic, payload, 3));
  }
  EXPECT_EQ(Journal().size(), 2u);
  EXPECT_TRUE(Logged().empty());

  connection.RemoveSubscriber(&probes[2]);
  ASSERT_TRUE(fake_mqtt::FireMessage("updater/camera/status", payload, 0));
  EXPECT_EQ(Journal().back(), "p1 message updater/camera/status 0");
  EXPECT_EQ(Journal().size(), 3u);
  connection.RemoveSubscriber(&probes[0]);
  connection.RemoveSubscriber(&probes[1]);
}

TEST_F(MqttConnectionTest, ConnectionLostNotifiesSubscribersAndNothingElse) {
  MqttConnection connection;
  connection.AddSubscriber(&probes[1]);
  connection.AddSubscriber(&probes[0]);
  connection.Connect("Updater");
  size_t callsBefore = fake_mqtt::Calls().size();
  ASSERT_TRUE(fake_mqtt::FireConnectionLost());
  EXPECT_EQ(Journal(), (std::vector<std::string>{"p0 disconnect", "p1 disconnect"}));
  SleepMs(700);
  EXPECT_EQ(fake_mqtt::Calls().size(), callsBefore) << "no timer was armed";
  EXPECT_TRUE(Logged().empty());
  connection.RemoveSubscriber(&probes[0]);
  connection.RemoveSubscriber(&probes[1]);
}

TEST_F(MqttConnectionTest, MissingCredentialsAreRetriedEvery500Ms) {
  fake_mqtt::SetCredentialsResult(0);
  MqttConnection connection;
  connection.Connect("Updater");
  ASSERT_TRUE(fake_mqtt::WaitForCount("Build", 4, 3000));
  EXPECT_EQ(fake_mqtt::CountOf("Init"), 0);
  std::vector<Clock::time_point> at;
  for (const fake_mqtt::Call& c : fake_mqtt::Calls()) {
    if (c.name == "Build") at.push_back(c.at);
  }
  for (size_t i = 1; i < at.size(); ++i) {
    EXPECT_GE(GapMs(at[i - 1], at[i]), 490) << "attempt " << i;
    EXPECT_LT(GapMs(at[i - 1], at[i]), 1000) << "attempt " << i;
  }
  EXPECT_GE(CountLogged(kReconnectLine), 2);

  fake_mqtt::SetCredentialsResult(1);
  ASSERT_TRUE(fake_mqtt::WaitForCount("Init", 1, 1500));
  int builds = fake_mqtt::CountOf("Build");
  SleepMs(700);
  EXPECT_EQ(fake_mqtt::CountOf("Build"), builds) << "retrying after a client was opened";
  // One line per firing; every firing made one attempt.
  EXPECT_EQ(CountLogged(kReconnectLine), builds - 1);
}

TEST_F(MqttConnectionTest, FailedAttemptClosesAfter500MsAndRetriesAfter4000Ms) {
  MqttConnection connection;
  connection.Connect("Updater");
  ASSERT_TRUE(fake_mqtt::ClientExists());
  Clock::time_point failedAt = Clock::now();
  std::thread library([] { fake_mqtt::FireConnectFailure(); });
  library.join();

  ASSERT_TRUE(fake_mqtt::WaitForCount("Close", 1, 1500));
  Clock::time_point closedAt = Clock::now();
  EXPECT_GE(GapMs(failedAt, closedAt), 490);
  EXPECT_LT(GapMs(failedAt, closedAt), 1000);
  EXPECT_FALSE(fake_mqtt::ClientExists());
  SleepMs(50);
  EXPECT_EQ(CountLogged(kReconnectLine), 1);
  EXPECT_EQ(fake_mqtt::CountOf("Init"), 1);

  ASSERT_TRUE(fake_mqtt::WaitForCount("Init", 2, 5500));
  Clock::time_point reopenedAt = Clock::now();
  EXPECT_GE(GapMs(closedAt, reopenedAt), 3950);
  EXPECT_LT(GapMs(closedAt, reopenedAt), 4600);
  SleepMs(50);
  EXPECT_EQ(CountLogged(kReconnectLine), 2);
  EXPECT_EQ(fake_mqtt::CountOf("Build"), 2);
}

// The LOG_ERR lines so far.
std::vector<std::string> Errors() {
  std::vector<std::string> lines;
  for (const auto& line : fwtest::LogCapture::Lines())
    if (line.first == LOG_ERR) lines.push_back(line.second);
  return lines;
}
bool Has(const std::string& line, const std::string& part) {
  return line.find(part) != std::string::npos;
}

TEST_F(MqttConnectionTest, EachNewReasonForAFailedLoginIsLoggedOnce) {
  MqttConnection connection;
  connection.Connect("Updater");
  // As the library reports them: CONNACK codes, or negative for no CONNACK at all.
  for (int code : {5, 5, 5, -14, -14, 5}) ASSERT_TRUE(fake_mqtt::FireConnectFailure(code));
  ASSERT_TRUE(fake_mqtt::FireConnected());
  for (int code : {5, 4, 4, 99, 134, 135}) ASSERT_TRUE(fake_mqtt::FireConnectFailure(code));

  const std::vector<std::string> errors = Errors();
  ASSERT_EQ(errors.size(), 8u);
  const std::string refused =
      "[E] MQTT login: the broker at localhost:1883 refused 'Updater_lcl': ";
  EXPECT_EQ(errors[0].rfind(refused + "not authorised (CONNACK 5). The local-account key '" +
                                keyFile + "' is not the one",
                            0),
            0u)
      << errors[0];
  EXPECT_TRUE(Has(errors[0], "mqtt-accounts --key")) << errors[0];
  EXPECT_EQ(errors[1].rfind("[E] MQTT login: no answer from the broker at localhost:1883", 0), 0u)
      << errors[1];
  EXPECT_EQ(errors[2], errors[0]) << "the reason changed back";
  EXPECT_EQ(errors[3], errors[0]) << "a refusal after a connection is news again";
  EXPECT_TRUE(Has(errors[4], refused + "bad user name or password (CONNACK 4)")) << errors[4];
  EXPECT_TRUE(Has(errors[5], refused + "reason code 99 (CONNACK 99)")) << errors[5];
  // MQTT 5's codes for the same two causes, with the same advice.
  EXPECT_TRUE(
      Has(errors[6], refused + "bad user name or password (CONNACK 134). The local-account"))
      << errors[6];
  EXPECT_TRUE(Has(errors[7], refused + "not authorised (CONNACK 135). The local-account"))
      << errors[7];
  // The retry cycle itself is unchanged: every failure re-arms the 500 ms timer.
  ASSERT_TRUE(fake_mqtt::WaitForCount("Close", 1, 1500));
}

TEST_F(MqttConnectionTest, AMissingOrBadAccountKeyIsNamedOnceForEachCause) {
  fake_mqtt::SetCredentialsResult(0);
  MqttConnection connection;
  connection.Connect("Updater");
  // Every 500 ms an attempt; each change of the key file gives one new line. The path is made a
  // link that is swapped in one rename, so that no attempt sees a state between two steps.
  dir.write("empty", "");
  dir.write("good", "key");
  std::filesystem::create_directory(dir.file("folder"));
  auto pointKeyAt = [&](const std::string& target) {
    const std::string next = keyFile + ".next";
    std::filesystem::create_symlink(target, next);
    std::filesystem::rename(next, keyFile);
  };
  struct Step {
    std::function<void()> change;
    std::string says;
  } steps[] = {
      {[] {}, "[E] MQTT login: the local-account key file '" + keyFile +
                  "': No such file or directory, so the Updater cannot log in"},
      {[&] { pointKeyAt(dir.file("empty")); }, "'" + keyFile + "' is empty"},
      {[&] { pointKeyAt(dir.file("folder")); }, "'" + keyFile + "' is a folder"},
      {[&] { pointKeyAt(dir.file("good")); },
       "no local account for 'Updater' from the local-account key file '" + keyFile + "'"},
  };
  size_t expected = 0;
  for (const Step& step : steps) {
    step.change();
    const int builds = fake_mqtt::CountOf("Build");
    ASSERT_TRUE(fake_mqtt::WaitForCount("Build", builds + 2, 3000));
    const std::vector<std::string> errors = Errors();
    ASSERT_EQ(errors.size(), ++expected) << step.says;
    EXPECT_TRUE(Has(errors.back(), step.says)) << errors.back();
    EXPECT_TRUE(Has(errors.back(), "mqtt-accounts --key")) << errors.back();
  }
}

TEST_F(MqttConnectionTest, DestructionThatNeverConnectedClosesOnceAndLeavesSubscribersAlone) {
  {
    MqttConnection connection;
    connection.AddSubscriber(&probes[0]);
  }
  EXPECT_EQ(fake_mqtt::CountOf("Close"), 1);
  EXPECT_EQ(fake_mqtt::Calls().size(), 1u);
  EXPECT_TRUE(Journal().empty());
}

TEST_F(MqttConnectionTest, OnceStoppingAFailureArmsNothing) {
  // A library that reports a failed attempt while it is being closed.
  fake_mqtt::SetCloseHook([] { fake_mqtt::FireConnectFailure(); });
  {
    MqttConnection connection;
    connection.Connect("Updater");
  }
  fake_mqtt::SetCloseHook(nullptr);
  size_t calls = fake_mqtt::Calls().size();
  SleepMs(700);
  EXPECT_EQ(fake_mqtt::Calls().size(), calls);
  EXPECT_TRUE(Logged().empty());
}

TEST_F(MqttConnectionTest, NoClientIsOpenedAfterTheDestructorCloses) {
  // The first attempt finds no credentials; the timer's attempt 500 ms later is slow and is
  // still running when the destructor begins.
  fake_mqtt::SetCredentialsResult(0);
  std::mutex lock;
  std::condition_variable cv;
  bool inSlowAttempt = false;
  fake_mqtt::SetBuildHook([&] {
    if (fake_mqtt::CountOf("Build") < 2) return;
    fake_mqtt::SetCredentialsResult(1);
    {
      std::lock_guard<std::mutex> guard(lock);
      inSlowAttempt = true;
    }
    cv.notify_all();
    SleepMs(300);
  });
  {
    MqttConnection connection;
    connection.Connect("Updater");
    std::unique_lock<std::mutex> guard(lock);
    ASSERT_TRUE(cv.wait_for(guard, std::chrono::seconds(3), [&] { return inSlowAttempt; }));
  }
  fake_mqtt::SetBuildHook(nullptr);
  std::vector<fake_mqtt::Call> calls = fake_mqtt::Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().name, "Close");
  EXPECT_EQ(fake_mqtt::CountOf("Init"), 1) << "the slow attempt completes before the close";
  EXPECT_FALSE(fake_mqtt::ClientExists());
}

// Blocks in OnMessage until released.
class BlockingProbe : public MqttSubscriber {
 public:
  BlockingProbe() { topics.insert("block"); }
  bool OnMessage(const char*, const void*, int) override {
    std::unique_lock<std::mutex> guard(lock);
    calls++;
    entered = true;
    cv.notify_all();
    cv.wait(guard, [this] { return released; });
    return true;
  }
  std::mutex lock;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  int calls = 0;
};

TEST_F(MqttConnectionTest, RemoveSubscriberWaitsForADeliveryInProgress) {
  MqttConnection connection;
  BlockingProbe blocking;
  connection.AddSubscriber(&blocking);
  connection.Connect("Updater");
  std::thread library([] { fake_mqtt::FireMessage("block", "", 0); });
  {
    std::unique_lock<std::mutex> guard(blocking.lock);
    ASSERT_TRUE(
        blocking.cv.wait_for(guard, std::chrono::seconds(3), [&] { return blocking.entered; }));
  }
  std::atomic<bool> removed{false};
  std::thread owner([&] {
    connection.RemoveSubscriber(&blocking);
    removed = true;
  });
  SleepMs(150);
  EXPECT_FALSE(removed) << "RemoveSubscriber returned during the delivery";
  {
    std::lock_guard<std::mutex> guard(blocking.lock);
    blocking.released = true;
  }
  blocking.cv.notify_all();
  owner.join();
  library.join();
  EXPECT_TRUE(removed);
  fake_mqtt::FireMessage("block", "", 0);
  std::lock_guard<std::mutex> guard(blocking.lock);
  EXPECT_EQ(blocking.calls, 1);
}

// Publishes from OnMessage, then removes `victim` and itself.
class ReplyingProbe : public Probe {
 public:
  bool OnMessage(const char* topic, const void* payload, int length) override {
    Probe::OnMessage(topic, payload, length);
    const unsigned char crc[4] = {1, 2, 3, 4};
    publishResult = connection->Publish("updater/camera/status", "Success", 0);
    rawResult = connection->PublishRaw("updater/camera/chunk/response", 1, crc, 4, 2);
    connection->RemoveSubscriber(victim);
    connection->RemoveSubscriber(this);
    return true;
  }
  MqttConnection* connection = nullptr;
  MqttSubscriber* victim = nullptr;
  int publishResult = -1;
  int rawResult = -1;
};

TEST_F(MqttConnectionTest, HookMayPublishAndChangeTheSetWithoutDeadlock) {
  MqttConnection connection;
  // Members of one object lie at ascending addresses in declaration order, whatever the
  // allocator does: the victim comes after `first` in the walk.
  struct {
    ReplyingProbe first;
    Probe victim;
  } pair;
  ReplyingProbe& first = pair.first;
  Probe* victim = &pair.victim;
  first.name = "first";
  victim->name = "victim";
  first.connection = &connection;
  first.victim = victim;
  first.Hold({"put"});
  victim->Hold({"put"});
  connection.AddSubscriber(&first);
  connection.AddSubscriber(victim);
  connection.Connect("Updater");
  fake_mqtt::SetPublishResult(5);

  std::thread library([] { fake_mqtt::FireMessage("put", "x", 1); });
  library.join();
  EXPECT_EQ(Journal(), std::vector<std::string>{"first message put 1"});
  EXPECT_EQ(first.publishResult, 5) << "the library's result, unchanged";
  EXPECT_EQ(first.rawResult, 5);
  std::vector<fake_mqtt::Publication> pubs = fake_mqtt::Publications();
  ASSERT_EQ(pubs.size(), 2u);
  EXPECT_FALSE(pubs[0].raw);
  EXPECT_EQ(pubs[0].qos, 1);
  EXPECT_EQ(pubs[0].retain, 0);
  EXPECT_EQ(pubs[0].topic, "updater/camera/status");
  EXPECT_EQ(pubs[0].data, "Success");
  EXPECT_TRUE(pubs[1].raw);
  EXPECT_EQ(pubs[1].qos, 2);
  EXPECT_EQ(pubs[1].retain, 1);
  EXPECT_EQ(pubs[1].topic, "updater/camera/chunk/response");
  EXPECT_EQ(pubs[1].data, std::string("\x01\x02\x03\x04", 4));

  fake_mqtt::FireMessage("put", "x", 1);
  EXPECT_EQ(Journal().size(), 1u) << "both were removed";
}

}  // namespace
