#pragma once

#include <mosquitto.h>
#include <signal.h>

#include <string>
#include <vector>

#include <functional>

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

// What the broker link reports, in order, from inside BrokerLink::Settle (or Drop): the link is
// ready for chunks, a reply or a status came, the connection went down.
class LinkListener {
 public:
  virtual ~LinkListener() = default;
  virtual void LinkUp(double atMs) = 0;
  virtual void OnReply(const uint8_t* data, int length, double atMs) = 0;
  virtual void OnStatus(const std::string& text, double atMs) = 0;
  // The connection went down; `wasUp` whether it had been connected. Called before the events
  // that came before it are delivered, and LinkDown after them.
  virtual void LinkLost(bool wasUp) = 0;
  virtual void LinkDown(double atMs) = 0;
  // Whether the listener wants no more events (its run is over).
  virtual bool done() const = 0;
};

// The broker connection: an adapter over a libmosquitto client, logged in as the image-sender
// module with its local account or as a named account, over TLS when asked. It turns the
// client's callbacks into LinkListener events and publishes chunks; the caller drives it
// (Loop, then Settle, at each turn of its own event loop). At its first connection, before
// anything is sent, it subscribes to the chunk topic as well, waits kRetainedWaitMs for
// retained messages on the three update topics and refuses to go on when there is one (a
// retained chunk would reach the Updater again at each of its subscriptions), or when chunks or
// replies of another sender's update pass meanwhile; then it leaves the chunk topic. Call
// mosquitto_lib_init() before creating one. Not thread-safe.
class BrokerLink : public ChunkLink {
 public:
  // `note` tells the user about the connection (a broker that is not there yet, an ACL of
  // old); it must outlive the link.
  BrokerLink(const BrokerOptions& options, std::function<void(const std::string&)> note);
  ~BrokerLink() override;

  // Creates the client with the account. Returns false with `error` set.
  bool Init(std::string* error);
  // Where the events go (may be null: a probe, which hears only whether the link is ready);
  // must outlive the link.
  void SetListener(LinkListener* listener) { listener_ = listener; }
  // Opens the TCP connection (`first`; else again after a loss), trying again until the
  // connect timeout has passed; the log-in and the subscriptions complete later in Loop, by
  // the same deadline. Returns false with `error` set (also "interrupted" at g_interruptedBy,
  // and interrupted() is then true).
  bool Connect(bool first, std::string* error);
  // One turn of the client's loop, waiting at most `timeoutMs` for its socket. Returns
  // libmosquitto's code, for Settle.
  int Loop(int timeoutMs);
  // The client's socket (-1 before a connection) and whether it has something to write: for
  // a caller that waits on more than the broker.
  int socket() const;
  bool wantWrite() const;

  enum class Turn { kGoOn, kLost, kFailed };
  // After Loop returned `rc`: delivers the events gathered, ends the wait for retained
  // messages when it is over, and judges `rc` and the log-in deadline. kLost: the connection
  // went down (call Drop, then Connect(false)); kFailed: `error` is set and retrying is no use
  // (an account refused, a retained message, TLS that does not verify, the deadline passed).
  Turn Settle(int rc, std::string* error);
  // Whether the log-in and the subscriptions took longer than the connect timeout; `error` set.
  bool PastReadyDeadline(std::string* error) const;
  // Forgets the lost connection: the listener hears LinkLost, then the events that came
  // before, then LinkDown. Once per connection: the client's disconnect callback has usually
  // reported the loss already, inside Loop, and the caller's Drop at kLost then does nothing.
  void Drop();
  // Ends the connection.
  void Disconnect();

  // Whether the link is ready for chunks: logged in, subscribed, no retained message.
  bool ready() const { return ready_; }
  // Whether Connect stopped because the run was interrupted (g_interruptedBy).
  bool interrupted() const { return interrupted_; }
  // Whether the link refused to go on because of a retained message on an update topic.
  bool retainedFound() const { return !retained_.empty(); }
  // Whether the link refused to go on because another sender's chunks or replies passed
  // during the wait for retained messages: an update is going on.
  bool otherSenderFound() const { return !otherSender_.empty(); }

  bool SendChunk(const std::vector<uint8_t>& payload) override;

  // host:port.
  std::string Endpoint() const;
  // The account it logs in as (after Init).
  const std::string& user() const { return user_; }
  // Whether the connection is TLS.
  bool tls() const { return !options_.cafile.empty() || !options_.capath.empty(); }

 private:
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
  // Hands the events gathered by the callbacks to the listener, in order.
  void Deliver();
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
  std::function<void(const std::string&)> note_;
  LinkListener* listener_ = nullptr;
  mosquitto* mosq_ = nullptr;
  std::string user_;
  bool connected_ = false;
  bool lossReported_ = false;  // Drop ran since the last Connect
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
