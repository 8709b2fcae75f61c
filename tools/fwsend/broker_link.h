#pragma once

#include <mosquitto.h>
#include <signal.h>

#include <string>
#include <vector>

#include "progress.h"
#include "stream_reader.h"
#include "transfer.h"

namespace fwsend {

struct BrokerOptions {
  std::string host = "localhost";
  int port = 1883;
  double connectTimeoutMs = 10000;  // waiting for the broker, at the start and after a drop
  // A named account (-u, -P); without a user, the image-sender module's local account.
  std::string user;
  std::string password;
  // TLS, as mosquitto_pub takes it: on when a CA file or folder is given.
  std::string cafile, capath, certfile, keyfile, tlsVersion;
  bool insecure = false;  // no check of the broker's host name in its certificate
};

// Set by the SIGINT and SIGTERM handler of the program to the signal's number: a run stops at
// its next step and reports "interrupted".
extern volatile sig_atomic_t g_interruptedBy;

// How long the link waits, after the broker acknowledged its first subscriptions, for retained
// messages on the update topics: the broker sends them right behind the acknowledgement.
constexpr double kRetainedWaitMs = 500;

// Milliseconds on the monotonic clock, with sub-millisecond resolution.
double SenderClockMs();

// The broker connection: a libmosquitto client, logged in as the image-sender module with its
// local account, driven from the calling thread. It feeds a Transfer with link, reply and status
// events and publishes its chunks. At its first connection, before anything is sent, it
// subscribes to the chunk topic as well, waits kRetainedWaitMs for retained messages on the
// three update topics and refuses to go on when there is one (a retained chunk would reach the
// Updater again at each of its subscriptions), or when chunks or replies of another sender's
// update pass meanwhile; then it leaves the chunk topic. Call
// mosquitto_lib_init() before creating one. Not thread-safe.
class BrokerLink : public ChunkLink {
 public:
  // `progress` receives notes about the connection; both must outlive the link.
  BrokerLink(const BrokerOptions& options, Progress* progress);
  ~BrokerLink() override;

  // Creates the client with the module's local account. Returns false with `error` set.
  bool Init(std::string* error);
  // Connects and waits until the log-in, the subscriptions to the response and status topics
  // and the check for retained messages are done, then disconnects. Returns false with `error`
  // set.
  bool Probe(std::string* error);
  // Connects and runs `transfer` until it is done. Returns false with `error` set when the broker
  // stays unreachable for longer than the connect timeout, refuses the account, holds a
  // retained message on an update topic (retainedFound() is then true), or the run is
  // interrupted ("interrupted", and interrupted() is then true).
  bool Run(Transfer* transfer, std::string* error);
  // Whether Probe() or Run() stopped because the run was interrupted (g_interruptedBy).
  bool interrupted() const { return interrupted_; }
  // Whether Probe() or Run() stopped because of a retained message on an update topic.
  bool retainedFound() const { return !retained_.empty(); }
  // Whether Probe() or Run() stopped because another sender's chunks or replies passed
  // during the wait for retained messages: an update is going on.
  bool otherSenderFound() const { return !otherSender_.empty(); }

  bool SendChunk(const std::vector<uint8_t>& payload) override;

  // host:port.
  std::string Endpoint() const;
  // The account it logs in as (after Init).
  const std::string& user() const { return user_; }
  // Whether the connection is TLS.
  bool tls() const { return !options_.cafile.empty() || !options_.capath.empty(); }
  // Feeds a stream's bytes from the loop while the transfer runs (may be null); must outlive
  // the link.
  void SetReader(StreamReader* reader) { reader_ = reader; }

 private:
  // Runs the client's loop until `done()` or a failure.
  template <typename Done>
  bool Loop(Done done, std::string* error);
  bool Connect(bool first, std::string* error);
  // The parts of Init(): the account's user name and password (into the buffers, of the sizes
  // given), the client with that account, and TLS as the options ask. Each returns false with
  // `error` set.
  bool Account(char* user, size_t userSize, char* password, size_t passwordSize,
               std::string* error);
  bool CreateClient(const char* user, const char* password, std::string* error);
  bool SetUpTls(std::string* error);
  void QuickAck();
  // The subscriptions are done: the link is ready for the transfer.
  void MarkReady();
  // Ends the wait for retained messages: refuses with `error` set when one came, else leaves
  // the chunk topic and marks the link ready.
  bool EndRetainedWait(std::string* error);
  // The mosquitto_pub command that clears the retained message on `topic`.
  std::string ClearCommand(const char* topic) const;
  // Hands the events gathered by the callbacks to the transfer, in order.
  void Deliver();
  void Dropped();
  // The message for a failed TLS handshake.
  std::string TlsFailure() const;
  // For a log-in that never got an answer: the likely cause, TLS on one side only; empty once
  // the broker answered.
  std::string PortHint() const;

  static void OnConnectCb(mosquitto* mosq, void* obj, int rc);
  static void OnSubscribeCb(mosquitto* mosq, void* obj, int mid, int count, const int* granted);
  static void OnDisconnectCb(mosquitto* mosq, void* obj, int rc);
  static void OnMessageCb(mosquitto* mosq, void* obj, const mosquitto_message* message);

  struct Event {
    enum Kind { kLinkUp, kReply, kStatus } kind;
    std::string payload;
    double atMs;
  };

  BrokerOptions options_;
  std::vector<Event> events_;
  Progress* progress_;
  StreamReader* reader_ = nullptr;
  Transfer* transfer_ = nullptr;
  int drops_ = 0;  // lost connections in a row without progress
  uint32_t ackedAtDrop_ = 0;
  mosquitto* mosq_ = nullptr;
  std::string user_;
  bool connected_ = false;
  bool ready_ = false;
  double readyDeadlineMs_ = 0;   // the log-in and subscriptions must be done by then
  double notReadySinceMs_ = -1;  // first connection since the link was last ready
  int subscriptionMid_ = -1;
  bool retainChecked_ = false;         // the first subscriptions found no retained message
  bool putSubscribed_ = false;         // the broker let the account read the chunk topic
  double retainedUntilMs_ = -1;        // the wait for retained messages ends then
  std::vector<std::string> retained_;  // topics on which a retained message came
  std::string otherSender_;            // the topic on which another update's traffic came
  std::string fatal_;
  bool interrupted_ = false;
};

}  // namespace fwsend
