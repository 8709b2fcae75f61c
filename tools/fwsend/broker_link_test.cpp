#include "broker_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/local_port.h"
#include "testing/temp_dir.h"
#include "wire/topics.h"

namespace fwsend {
namespace {

constexpr const char* kPut = wire::kChunkPutTopic;
constexpr const char* kResponse = wire::kChunkResponseTopic;
constexpr const char* kStatus = wire::kUpdateStatusTopic;

constexpr const char* kUser = "fwtest";
constexpr const char* kPassword = "s3cret pass";
// Generous: nothing here is meant to take more than a fraction of it, even under emulation.
constexpr double kDeadlineMs = 30000;

std::string Contents(const std::string& path) {
  const fwtest::Bytes bytes = fwtest::ReadFile(path);
  return std::string(bytes.begin(), bytes.end());
}

// Runs `argv` (a program of the host, with an empty environment and its output into `log`)
// and returns its process id, or -1.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& log) {
  std::vector<char*> words;
  for (const std::string& word : argv) words.push_back(const_cast<char*>(word.c_str()));
  words.push_back(nullptr);
  char* environment[] = {nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, words[0], &actions, nullptr, words.data(), environment) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The host's mosquitto on a free port of 127.0.0.1, set up as the device's broker (no
// anonymous clients, an account from a password file, no retained messages unless `retain`),
// with its configuration, password file and log in a temporary folder.
class TestBroker {
 public:
  explicit TestBroker(bool retain = false) : port_(fwtest::FreeLocalPort()) {
    const std::string passwd = dir_.file("passwd");
    const pid_t pid = Spawn({"/usr/bin/mosquitto_passwd", "-c", "-b", passwd, kUser, kPassword},
                            dir_.file("passwd.log"));
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || status != 0) {
      ADD_FAILURE() << "mosquitto_passwd failed: " << Contents(dir_.file("passwd.log"));
    }
    config_ = dir_.write("mosquitto.conf", "listener " + std::to_string(port_) +
                                               " 127.0.0.1\n"
                                               "allow_anonymous false\n"
                                               "password_file " +
                                               passwd + "\nretain_available " +
                                               (retain ? "true" : "false") +
                                               "\npersistence false\n"
                                               "log_dest stderr\n"
                                               "log_type all\n" +
                                               (getuid() == 0 ? "user root\n" : ""));
  }
  ~TestBroker() { Kill(); }
  TestBroker(const TestBroker&) = delete;
  TestBroker& operator=(const TestBroker&) = delete;

  // Starts the broker (after `delaySeconds`, through a shell) and, without a delay, waits until
  // it takes connections. Returns false with a test failure when it does not come up.
  bool Start(int delaySeconds = 0) {
    const std::string log = dir_.file("broker.log");
    if (delaySeconds == 0) {
      pid_ = Spawn({"/usr/sbin/mosquitto", "-c", config_}, log);
    } else {
      pid_ = Spawn(
          {"/bin/sh", "-c",
           "sleep " + std::to_string(delaySeconds) + "; exec /usr/sbin/mosquitto -c " + config_},
          log);
      return pid_ > 0;
    }
    for (const double until = SenderClockMs() + kDeadlineMs; pid_ > 0 && SenderClockMs() < until;
         usleep(10000)) {
      if (fwtest::LocalPortAccepts(port_)) return true;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
    }
    ADD_FAILURE() << "the broker did not come up on port " << port_ << ": " << this->log();
    return false;
  }
  // Kills the broker at once, as a crash would.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  int port() const { return port_; }
  std::string log() const { return Contents(dir_.file("broker.log")); }

 private:
  fwtest::TempDir dir_;
  int port_;
  std::string config_;
  pid_t pid_ = -1;
};

// Another client of the broker with the same account: the Updater's side of the exchange, or
// another sender. Its loop is turned by Pump, on the test's thread.
class Peer {
 public:
  struct Message {
    std::string topic, payload;
    bool retain;
  };

  explicit Peer(int port) {
    mosq_ = mosquitto_new(nullptr, true, this);
    mosquitto_username_pw_set(mosq_, kUser, kPassword);
    mosquitto_connect_callback_set(
        mosq_, [](mosquitto*, void* self, int rc) { static_cast<Peer*>(self)->connack_ = rc; });
    mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int mid, int, const int*) {
      static_cast<Peer*>(self)->acked_ = mid;
    });
    mosquitto_publish_callback_set(
        mosq_, [](mosquitto*, void* self, int mid) { static_cast<Peer*>(self)->acked_ = mid; });
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
      static_cast<Peer*>(self)->messages.push_back(
          {m->topic, std::string(static_cast<const char*>(m->payload), m->payloadlen), m->retain});
    });
    EXPECT_EQ(mosquitto_connect(mosq_, "127.0.0.1", port, 10), MOSQ_ERR_SUCCESS);
    EXPECT_TRUE(PumpUntil([this] { return connack_ == 0; })) << "peer log-in: " << connack_;
  }
  ~Peer() { mosquitto_destroy(mosq_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void Subscribe(const char* topic) {
    int mid = 0;
    ASSERT_EQ(mosquitto_subscribe(mosq_, &mid, topic, 1), MOSQ_ERR_SUCCESS);
    EXPECT_TRUE(PumpUntil([&] { return acked_ == mid; })) << "no SUBACK for " << topic;
  }
  // Publishes at QoS 1 and waits for the broker's acknowledgement: the broker has it then.
  void Publish(const char* topic, const std::string& payload, bool retain = false) {
    int mid = 0;
    ASSERT_EQ(mosquitto_publish(mosq_, &mid, topic, static_cast<int>(payload.size()),
                                payload.data(), 1, retain),
              MOSQ_ERR_SUCCESS);
    EXPECT_TRUE(PumpUntil([&] { return acked_ == mid; })) << "no PUBACK on " << topic;
  }
  // Publishes without waiting, for a stream of messages along the link's own loop.
  void PublishNow(const char* topic, const std::string& payload) {
    mosquitto_publish(mosq_, nullptr, topic, static_cast<int>(payload.size()), payload.data(), 0,
                      false);
  }
  void Pump(int timeoutMs) { mosquitto_loop(mosq_, timeoutMs, 1); }
  bool PumpUntil(const std::function<bool()>& until) {
    for (const double end = SenderClockMs() + kDeadlineMs; SenderClockMs() < end; Pump(20)) {
      if (until()) return true;
    }
    return false;
  }

  std::vector<Message> messages;

 private:
  mosquitto* mosq_ = nullptr;
  int connack_ = -1;
  int acked_ = -1;
};

// Writes down what the link reports, one word each: "up", "reply:<payload>",
// "status:<text>", "lost:<wasUp>", "down".
class Recorder : public LinkListener {
 public:
  void LinkUp(double) override { events.push_back("up"); }
  void OnReply(const uint8_t* data, int length, double) override {
    events.push_back("reply:" +
                     std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length)));
  }
  void OnStatus(const std::string& text, double) override { events.push_back("status:" + text); }
  void LinkLost(bool wasUp) override { events.push_back(wasUp ? "lost:1" : "lost:0"); }
  void LinkDown(double) override { events.push_back("down"); }
  bool done() const override { return false; }

  size_t count(const std::string& event) const {
    return static_cast<size_t>(std::count(events.begin(), events.end(), event));
  }
  std::vector<std::string> events;
};

class BrokerLinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { mosquitto_lib_init(); }
  static void TearDownTestSuite() { mosquitto_lib_cleanup(); }

  BrokerOptions Options(int port, const std::string& user = kUser,
                        const std::string& password = kPassword) {
    BrokerOptions options;
    options.host = "127.0.0.1";
    options.port = port;
    options.connectTimeoutMs = kDeadlineMs;
    options.user = user;
    options.password = password;
    return options;
  }
  // A link with the account that the recorder listens to.
  std::unique_ptr<BrokerLink> MakeLink(const BrokerOptions& options) {
    auto link = std::make_unique<BrokerLink>(
        options, [this](const std::string& note) { notes.push_back(note); });
    std::string error;
    EXPECT_TRUE(link->Init(&error)) << error;
    link->SetListener(&recorder);
    return link;
  }

  // Turns the link's loop as fwsend's session does (Loop, Settle, the log-in deadline), and
  // the peer's beside it, until `until` holds (kGoOn) or the link's turn is kLost or kFailed.
  BrokerLink::Turn Drive(BrokerLink& link, const std::function<bool()>& until, std::string* error,
                         Peer* peer = nullptr, const std::function<void()>& eachTurn = {}) {
    for (const double end = SenderClockMs() + kDeadlineMs; SenderClockMs() < end;) {
      if (until()) return BrokerLink::Turn::kGoOn;
      const BrokerLink::Turn turn = link.Settle(link.Loop(20), error);
      if (turn != BrokerLink::Turn::kGoOn) return turn;
      if (link.PastReadyDeadline(error)) return BrokerLink::Turn::kFailed;
      if (peer != nullptr) peer->Pump(0);
      if (eachTurn) eachTurn();
    }
    ADD_FAILURE() << "the link did not get there in " << kDeadlineMs << " ms";
    return BrokerLink::Turn::kFailed;
  }
  // Connects and turns the loop until the listener heard LinkUp or the link refused.
  BrokerLink::Turn ConnectAndSettle(BrokerLink& link, std::string* error, Peer* peer = nullptr,
                                    const std::function<void()>& eachTurn = {}) {
    if (!link.Connect(true, error)) return BrokerLink::Turn::kFailed;
    return Drive(
        link, [&] { return recorder.count("up") > 0; }, error, peer, eachTurn);
  }

  Recorder recorder;
  std::vector<std::string> notes;
};

// The link comes up once logged in and subscribed (a reply published right behind LinkUp
// reaches it), delivers replies and statuses in the order the Updater sent them, and its
// chunks reach the Updater's side byte for byte, not retained (the device's broker would drop
// a retained one and the sender with it).
TEST_F(BrokerLinkTest, ComesUpSubscribedAndCarriesTheExchangeInOrder) {
  TestBroker broker;
  ASSERT_TRUE(broker.Start());
  Peer updater(broker.port());
  updater.Subscribe(kPut);
  auto link = MakeLink(Options(broker.port()));
  const std::vector<uint8_t> chunk = {0x00, 0x01, 0xff, 0x00, 'c', 'h', 'u', 'n', 'k'};
  EXPECT_FALSE(link->SendChunk(chunk)) << "a chunk went out before the link was ready";

  std::string error;
  ASSERT_EQ(ConnectAndSettle(*link, &error, &updater), BrokerLink::Turn::kGoOn) << error;
  EXPECT_EQ(recorder.events, std::vector<std::string>{"up"});
  EXPECT_EQ(link->user(), kUser);
  EXPECT_TRUE(notes.empty()) << notes[0];

  const std::string reply1("\x00\x00\x00\x01ok", 6);
  updater.Publish(kResponse, reply1);
  updater.Publish(kStatus, "{\"state\":\"writing\"}");
  updater.Publish(kResponse, "second");
  ASSERT_EQ(Drive(
                *link, [&] { return recorder.events.size() >= 4; }, &error, &updater),
            BrokerLink::Turn::kGoOn)
      << error;
  EXPECT_EQ(recorder.events,
            (std::vector<std::string>{"up", "reply:" + reply1, "status:{\"state\":\"writing\"}",
                                      "reply:second"}));

  ASSERT_TRUE(link->SendChunk(chunk));
  ASSERT_TRUE(updater.PumpUntil([&] { return !updater.messages.empty(); }));
  EXPECT_EQ(updater.messages[0].topic, kPut);
  EXPECT_EQ(updater.messages[0].payload, std::string(chunk.begin(), chunk.end()));
  EXPECT_FALSE(updater.messages[0].retain);
  link->Disconnect();
}

// A broker that is not there: the link says so at once, keeps trying until the connect timeout
// and then fails with a clear error; one that comes up within the timeout is used.
TEST_F(BrokerLinkTest, WaitsForTheBrokerUntilTheConnectTimeout) {
  const int port = fwtest::FreeLocalPort();
  BrokerOptions options = Options(port);
  options.connectTimeoutMs = 300;
  auto link = MakeLink(options);
  std::string error;
  EXPECT_FALSE(link->Connect(true, &error));
  const std::string endpoint = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(error, "the broker at " + endpoint +
                       " refused the connection for 0.3 s: is mosquitto running on the device? "
                       "(see --host, --port, --connect-timeout)");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], "the broker at " + endpoint +
                          " refused the connection; trying again for up to 0.3 s "
                          "(--connect-timeout)");
  EXPECT_FALSE(link->interrupted());

  TestBroker late;
  ASSERT_TRUE(late.Start(1));
  notes.clear();
  auto patient = MakeLink(Options(late.port()));
  ASSERT_EQ(ConnectAndSettle(*patient, &error), BrokerLink::Turn::kGoOn) << error;
  EXPECT_EQ(notes.size(), 1u) << "the wait for a late broker was not told once";
}

// An account that the broker refuses ends the run with what to check, without retrying.
TEST_F(BrokerLinkTest, RefusedAccountFailsWithWhatToCheck) {
  TestBroker broker;
  ASSERT_TRUE(broker.Start());
  const struct {
    const char* name;
    std::string user, password, hint;
  } cases[] = {
      {"wrong password", kUser, "wrong", "the password given is wrong"},
      {"unknown user", "nobody", kPassword, "the broker has no such account"},
      {"no password", kUser, "", "no password was given (-P or --pw-file)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto link = MakeLink(Options(broker.port(), c.user, c.password));
    std::string error;
    EXPECT_EQ(ConnectAndSettle(*link, &error), BrokerLink::Turn::kFailed);
    EXPECT_NE(error.find("the broker at 127.0.0.1:" + std::to_string(broker.port()) +
                         " refused the account " + c.user + ": "),
              std::string::npos)
        << error;
    EXPECT_NE(error.find(c.hint), std::string::npos) << error;
    EXPECT_FALSE(link->ready());
    EXPECT_EQ(recorder.count("up"), 0u);
  }
}

// A broker that goes away: the loss is reported as LinkLost (it had been up), the events that
// came before it, then LinkDown; once the broker is back, Connect(false) brings the link up
// again, subscribed.
TEST_F(BrokerLinkTest, ReportsADropAndComesBackWithTheBroker) {
  TestBroker broker;
  ASSERT_TRUE(broker.Start());
  auto link = MakeLink(Options(broker.port()));
  std::string error;
  ASSERT_EQ(ConnectAndSettle(*link, &error), BrokerLink::Turn::kGoOn) << error;
  {
    // A status that is in the link's socket, not yet read, when the broker dies.
    Peer updater(broker.port());
    updater.Publish(kStatus, "before");
    pollfd readable = {link->socket(), POLLIN, 0};
    ASSERT_EQ(poll(&readable, 1, static_cast<int>(kDeadlineMs)), 1);
  }
  broker.Kill();
  ASSERT_EQ(Drive(
                *link, [] { return false; }, &error),
            BrokerLink::Turn::kLost);
  link->Drop();  // as the session does at kLost
  EXPECT_FALSE(link->ready());
  // The status was read in the turn before the loss or in the same one: it stands before
  // LinkLost or between LinkLost and LinkDown. The loss itself is heard once, whether the
  // client's callback or the caller's Drop saw it first (the reconnect backoff counts losses).
  std::vector<std::string> withoutStatus = recorder.events;
  withoutStatus.erase(std::remove(withoutStatus.begin(), withoutStatus.end(), "status:before"),
                      withoutStatus.end());
  EXPECT_EQ(withoutStatus, (std::vector<std::string>{"up", "lost:1", "down"}))
      << ::testing::PrintToString(recorder.events);
  EXPECT_EQ(recorder.count("status:before"), 1u) << "lost with the connection";
  EXPECT_EQ(recorder.events.back(), "down");

  ASSERT_TRUE(broker.Start());
  recorder.events.clear();
  ASSERT_TRUE(link->Connect(false, &error)) << error;
  ASSERT_EQ(Drive(
                *link, [&] { return recorder.count("up") > 0; }, &error),
            BrokerLink::Turn::kGoOn)
      << error;
  Peer updater(broker.port());
  updater.Publish(kStatus, "after");
  ASSERT_EQ(Drive(
                *link, [&] { return recorder.events.size() >= 2; }, &error),
            BrokerLink::Turn::kGoOn)
      << error;
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"up", "status:after"}));
}

// A retained message on any of the three update topics stops the link before it is ready,
// with the command that clears it; cleared with an empty retained message, the link comes up.
TEST_F(BrokerLinkTest, RefusesARetainedMessageOnAnUpdateTopic) {
  TestBroker broker(/*retain=*/true);
  ASSERT_TRUE(broker.Start());
  Peer other(broker.port());
  for (const char* topic : {kPut, kResponse, kStatus}) {
    SCOPED_TRACE(topic);
    other.Publish(topic, "stale", /*retain=*/true);
    auto link = MakeLink(Options(broker.port()));
    std::string error;
    EXPECT_EQ(ConnectAndSettle(*link, &error), BrokerLink::Turn::kFailed);
    EXPECT_TRUE(link->retainedFound());
    EXPECT_FALSE(link->ready());
    EXPECT_FALSE(link->SendChunk({1, 2, 3}));
    EXPECT_NE(error.find("the broker at 127.0.0.1:" + std::to_string(broker.port()) +
                         " holds a retained message on " + topic + ": "),
              std::string::npos)
        << error;
    EXPECT_NE(error.find("nothing was sent"), std::string::npos) << error;
    EXPECT_NE(error.find("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker.port())),
              std::string::npos)
        << error;
    EXPECT_NE(error.find(" -r -n -t " + std::string(topic)), std::string::npos) << error;
    EXPECT_EQ(recorder.count("up"), 0u);

    other.Publish(topic, "", /*retain=*/true);
    auto cleared = MakeLink(Options(broker.port()));
    EXPECT_EQ(ConnectAndSettle(*cleared, &error), BrokerLink::Turn::kGoOn) << error;
    recorder.events.clear();
  }
}

// Chunks or replies of another sender's update passing while the link waits for retained
// messages stop it (two images must never mix in the fallback partition); a status does not.
TEST_F(BrokerLinkTest, RefusesAnotherSendersTrafficDuringTheRetainedWait) {
  TestBroker broker;
  ASSERT_TRUE(broker.Start());
  Peer other(broker.port());
  const struct {
    const char* topic;
    const char* refusal;  // null: the link comes up
  } cases[] = {
      {kPut, "another update is going on: chunks of another sender are passing on "},
      {kResponse, "another update is going on: replies to chunks of another sender are passing "},
      {kStatus, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    auto link = MakeLink(Options(broker.port()));
    std::string error;
    const BrokerLink::Turn turn =
        ConnectAndSettle(*link, &error, &other, [&] { other.PublishNow(c.topic, "traffic"); });
    if (c.refusal == nullptr) {
      EXPECT_EQ(turn, BrokerLink::Turn::kGoOn) << error;
      EXPECT_FALSE(link->otherSenderFound());
      continue;
    }
    EXPECT_EQ(turn, BrokerLink::Turn::kFailed);
    EXPECT_TRUE(link->otherSenderFound());
    EXPECT_FALSE(link->ready());
    EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
    EXPECT_NE(error.find("nothing was sent"), std::string::npos) << error;
    EXPECT_EQ(recorder.count("up"), 0u);
  }
}

}  // namespace
}  // namespace fwsend
