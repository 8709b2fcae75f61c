#include "broker_link.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "modules/mqtt_module_table.h"
#include "mqtt_client.h"
#include "wire/accounts.h"
#include "wire/topics.h"

namespace fwsend {
namespace {

constexpr const char* kPutTopic = wire::kChunkPutTopic;
constexpr const char* kResponseTopic = wire::kChunkResponseTopic;
constexpr const char* kStatusTopic = wire::kUpdateStatusTopic;

constexpr int kKeepaliveSeconds = 10;

std::string Seconds(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", ms / 1000.0);
  return text;
}

// A library's message without its final period, to go inside a sentence of ours.
std::string LibraryText(const char* text) {
  std::string out = text != nullptr ? text : "";
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  return out;
}

// Why `path` cannot serve as the file (or with `folder`, the folder) of `option`; empty when
// it can be read.
std::string UnreadableTlsPath(const std::string& path, const char* option, bool folder) {
  if (path.empty()) return "";
  struct stat st;
  const char* what = folder ? "folder" : "file";
  if (stat(path.c_str(), &st) != 0) {
    return "cannot read the " + std::string(what) + " " + path + " of " + option + ": " +
           std::strerror(errno);
  }
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    return path + " (" + option + ") is not a " + what;
  }
  if (access(path.c_str(), folder ? R_OK | X_OK : R_OK) != 0) {
    return "cannot read the " + std::string(what) + " " + path + " of " + option + ": " +
           std::strerror(errno);
  }
  return "";
}

}  // namespace

volatile sig_atomic_t g_interruptedBy = 0;

double SenderClockMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

BrokerLink::BrokerLink(const BrokerOptions& options, std::function<void(const std::string&)> note)
    : options_(options), note_(std::move(note)) {}

BrokerLink::~BrokerLink() {
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
}

std::string BrokerLink::TlsFailure() const {
  return "cannot connect to the broker at " + Endpoint() + ": the TLS handshake failed; is port " +
         std::to_string(options_.port) +
         " the broker's TLS listener (TLS to a plain port fails so)? If it is, check that "
         "--cafile or --capath holds the CA that signed the broker's certificate and that the "
         "certificate names the host -h (--insecure skips only the name check)";
}

std::string BrokerLink::PortHint() const {
  if (connected_) return "";
  // No answer to the log-in at all: most often TLS on one side only.
  return tls() ? "; is port " + std::to_string(options_.port) +
                     " the broker's TLS listener? (TLS to a port without it gets no answer)"
               : "; is port " + std::to_string(options_.port) +
                     " a TLS listener? (then give --cafile or --capath: a client without TLS "
                     "gets no answer there)";
}

std::string BrokerLink::Endpoint() const {
  return options_.host + ":" + std::to_string(options_.port);
}

bool BrokerLink::Init(std::string* error) {
  char user[64] = {0};
  char password[256] = {0};
  const bool ok = Account(user, sizeof user, password, sizeof password, error) &&
                  CreateClient(user, password, error) && SetUpTls(error);
  explicit_bzero(password, sizeof password);
  if (!ok) return false;
  mosquitto_connect_callback_set(mosq_, &BrokerLink::OnConnectCb);
  mosquitto_disconnect_callback_set(mosq_, &BrokerLink::OnDisconnectCb);
  mosquitto_subscribe_callback_set(mosq_, &BrokerLink::OnSubscribeCb);
  mosquitto_message_callback_set(mosq_, &BrokerLink::OnMessageCb);
  return true;
}

bool BrokerLink::Account(char* user, size_t userSize, char* password, size_t passwordSize,
                         std::string* error) {
  const char* module = kFirmwareSenderModule->name;
  if (!options_.user.empty()) {
    if (options_.user.size() >= userSize || options_.password.size() >= passwordSize) {
      *error = "the user name or the password is too long";
      return false;
    }
    std::memcpy(user, options_.user.data(), options_.user.size());
    std::memcpy(password, options_.password.data(), options_.password.size());
  } else if (!BuildMqttLocalAccountCredentials(module, wire::kLocalAccountSuffix, user, password)) {
    const char* file = std::getenv("MQTT_LOCAL_ACCOUNT_KEY_FILE");
    *error = std::string("cannot build the local account of ") + module + ": the key file " +
             (file != nullptr ? file : "/etc/mqtt/local-account.key") +
             " is missing, unreadable or empty (see --account-key, or -u and -P for a named "
             "account)";
    return false;
  }
  user_ = user;
  return true;
}

bool BrokerLink::CreateClient(const char* user, const char* password, std::string* error) {
  std::string id = std::string(kFirmwareSenderModule->name) + "-" + std::to_string(getpid());
  mosq_ = mosquitto_new(id.c_str(), true, this);
  if (mosq_ == nullptr) {
    *error = "cannot create an MQTT client: " + std::string(std::strerror(errno));
    return false;
  }
  // Each chunk waits for a small reply: do not let Nagle's algorithm hold packets back.
  mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
  const int rc = mosquitto_username_pw_set(
      mosq_, user, password[0] != 0 || !options_.user.empty() ? password : nullptr);
  if (rc != MOSQ_ERR_SUCCESS) {
    *error = "cannot set the MQTT account: " + LibraryText(mosquitto_strerror(rc));
    return false;
  }
  return true;
}

bool BrokerLink::SetUpTls(std::string* error) {
  if (!tls()) {
    if (!options_.certfile.empty() || !options_.keyfile.empty() || options_.insecure ||
        !options_.tlsVersion.empty()) {
      *error = "--cert, --key, --tls-version and --insecure need TLS: give --cafile or --capath";
      return false;
    }
    return true;
  }
  const std::string unreadable[] = {
      UnreadableTlsPath(options_.cafile, "--cafile", false),
      UnreadableTlsPath(options_.capath, "--capath", true),
      UnreadableTlsPath(options_.certfile, "--cert", false),
      UnreadableTlsPath(options_.keyfile, "--key", false),
  };
  for (const std::string& why : unreadable) {
    if (!why.empty()) {
      *error = why;
      return false;
    }
  }
  int rc =
      mosquitto_tls_set(mosq_, options_.cafile.empty() ? nullptr : options_.cafile.c_str(),
                        options_.capath.empty() ? nullptr : options_.capath.c_str(),
                        options_.certfile.empty() ? nullptr : options_.certfile.c_str(),
                        options_.keyfile.empty() ? nullptr : options_.keyfile.c_str(), nullptr);
  if (rc == MOSQ_ERR_SUCCESS && !options_.tlsVersion.empty()) {
    rc = mosquitto_tls_opts_set(mosq_, 1, options_.tlsVersion.c_str(), nullptr);
  }
  if (rc == MOSQ_ERR_SUCCESS && options_.insecure) rc = mosquitto_tls_insecure_set(mosq_, true);
  if (rc != MOSQ_ERR_SUCCESS) {
    *error = std::string(
                 "cannot set up TLS (--cafile, --capath, --cert, --key, "
                 "--tls-version): ") +
             (rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : LibraryText(mosquitto_strerror(rc)));
    return false;
  }
  return true;
}

bool BrokerLink::SendChunk(const std::vector<uint8_t>& payload) {
  if (!ready_) return false;
  int rc = mosquitto_publish(mosq_, nullptr, kPutTopic, static_cast<int>(payload.size()),
                             payload.data(), 0, false);
  return rc == MOSQ_ERR_SUCCESS;
}

void BrokerLink::MarkReady() {
  ready_ = true;
  notReadySinceMs_ = -1;
  events_.push_back({Event::kLinkUp, std::string(), SenderClockMs()});
}

std::string BrokerLink::ClearCommand(const char* topic) const {
  // The sender may write the chunk topic; the answers are the Updater's to write.
  const std::string user = std::strcmp(topic, kPutTopic) == 0
                               ? user_
                               : std::string(kUpdaterModule->name) + wire::kLocalAccountSuffix;
  std::string command =
      "mosquitto_pub -h " + options_.host + " -p " + std::to_string(options_.port);
  if (!options_.cafile.empty()) command += " --cafile " + options_.cafile;
  if (!options_.capath.empty()) command += " --capath " + options_.capath;
  if (!options_.certfile.empty())
    command += " --cert " + options_.certfile + " --key " + options_.keyfile;
  if (options_.insecure) command += " --insecure";
  return command + " -u " + user + " -P PASSWORD -r -n -t " + topic;
}

bool BrokerLink::EndRetainedWait(std::string* error) {
  retainedUntilMs_ = -1;
  if (!retained_.empty()) {
    std::string topics, commands;
    for (const std::string& topic : retained_) {
      topics += (topics.empty() ? "" : ", ") + topic;
      commands += "\n  " + ClearCommand(topic.c_str());
    }
    *error = "the broker at " + Endpoint() + " holds a retained message on " + topics +
             ": it would reach the Updater again at each of its subscriptions, and the Updater "
             "cannot tell it from a fresh one; nothing was sent. Clear it with an empty "
             "retained message, then send again:" +
             commands +
             "\nPASSWORD stands for that account's password (a module's own account: see "
             "mqtt-accounts --client-config); better, configure the broker with "
             "'retain_available false'";
    return false;
  }
  if (!otherSender_.empty()) {
    *error = "another update is going on: " +
             std::string(otherSender_ == kPutTopic ? "chunks" : "replies to chunks") +
             " of another sender are passing on " + otherSender_ + " at the broker at " +
             Endpoint() +
             "; nothing was sent, so that the fallback partition never mixes two images. "
             "Wait until the other sender has ended (the Updater then reports on " +
             kStatusTopic + "), then send again";
    return false;
  }
  retainChecked_ = true;
  if (putSubscribed_) mosquitto_unsubscribe(mosq_, nullptr, kPutTopic);
  MarkReady();
  return true;
}

int BrokerLink::socket() const { return mosquitto_socket(mosq_); }

bool BrokerLink::wantWrite() const { return mosquitto_want_write(mosq_); }

int BrokerLink::Loop(int timeoutMs) {
  QuickAck();
  return mosquitto_loop(mosq_, timeoutMs, 1);
}

BrokerLink::Turn BrokerLink::Settle(int rc, std::string* error) {
  if (!fatal_.empty()) {
    *error = fatal_;
    return Turn::kFailed;
  }
  Deliver();
  if (retainedUntilMs_ >= 0 && SenderClockMs() >= retainedUntilMs_ && !EndRetainedWait(error)) {
    return Turn::kFailed;
  }
  if (rc == MOSQ_ERR_TLS && !ready_) {
    // A certificate that does not verify does not get better by trying again.
    *error = TlsFailure();
    return Turn::kFailed;
  }
  return rc == MOSQ_ERR_SUCCESS ? Turn::kGoOn : Turn::kLost;
}

bool BrokerLink::PastReadyDeadline(std::string* error) const {
  if (ready_ || SenderClockMs() < readyDeadlineMs_) return false;
  *error = "the broker at " + Endpoint() + " took the connection but did not finish the " +
           "log-in and the subscriptions within " + Seconds(options_.connectTimeoutMs) +
           " (--connect-timeout)" + PortHint();
  return true;
}

void BrokerLink::Disconnect() { mosquitto_disconnect(mosq_); }

// While the last chunk is held back, nothing goes out that could carry the acknowledgement of a
// reply, and the broker holds the next reply (Nagle's algorithm) until the delayed ACK, 40 ms
// later. Acknowledging at once avoids that stall. The kernel leaves quick-ACK mode by itself,
// so it is set again before every read.
void BrokerLink::QuickAck() {
  const int fd = mosquitto_socket(mosq_);
  const int one = 1;
  if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

// Outside libmosquitto's callbacks a publish is written to the socket at once, while one made
// inside a callback waits for the next turn of the loop: so the transfer hears of replies here,
// and its next chunk is on its way before fwsend computes that chunk's CRC.
void BrokerLink::Deliver() {
  std::vector<Event> events;
  events.swap(events_);
  for (const Event& event : events) {
    if (listener_ == nullptr || listener_->done()) break;
    switch (event.kind) {
      case Event::kLinkUp:
        listener_->LinkUp(event.atMs);
        break;
      case Event::kReply:
        listener_->OnReply(reinterpret_cast<const uint8_t*>(event.payload.data()),
                           static_cast<int>(event.payload.size()), event.atMs);
        break;
      case Event::kStatus:
        listener_->OnStatus(event.payload, event.atMs);
        break;
    }
  }
}

void BrokerLink::Drop() {
  if (lossReported_) return;
  lossReported_ = true;
  if (listener_ != nullptr) listener_->LinkLost(ready_ || connected_);
  ready_ = false;
  connected_ = false;
  retainedUntilMs_ = -1;  // a new connection checks again
  Deliver();              // what arrived before the link went down
  if (listener_ != nullptr) listener_->LinkDown(SenderClockMs());
}

// Opens the TCP connection, trying again until the connect timeout has passed. The MQTT log-in
// and the subscriptions complete later inside mosquitto_loop, by the same deadline.
bool BrokerLink::Connect(bool first, std::string* error) {
  const double deadline = SenderClockMs() + options_.connectTimeoutMs;
  bool told = false;
  for (;;) {
    int rc = first
                 ? mosquitto_connect(mosq_, options_.host.c_str(), options_.port, kKeepaliveSeconds)
                 : mosquitto_reconnect(mosq_);
    const int cause = errno;
    if (rc == MOSQ_ERR_SUCCESS) {
      lossReported_ = false;
      // Counted from the first connection since the link was last ready: a broker that takes
      // the connection and then fails the log-in every time does not get a new deadline each
      // time.
      if (notReadySinceMs_ < 0) notReadySinceMs_ = SenderClockMs();
      readyDeadlineMs_ = notReadySinceMs_ + options_.connectTimeoutMs;
      return true;
    }
    if (rc == MOSQ_ERR_TLS) {
      *error = TlsFailure();
      return false;
    }
    if (rc != MOSQ_ERR_ERRNO && rc != MOSQ_ERR_NO_CONN && rc != MOSQ_ERR_CONN_LOST) {
      *error = "cannot connect to the broker at " + Endpoint() + ": " +
               LibraryText(mosquitto_strerror(rc)) +
               (rc == MOSQ_ERR_EAI ? " (the host name -h cannot be looked up)" : "");
      return false;
    }
    const std::string why = cause == ECONNREFUSED
                                ? "refused the connection"
                                : std::string("cannot be reached (") + std::strerror(cause) + ")";
    const double now = SenderClockMs();
    if (now >= deadline) {
      *error = "the broker at " + Endpoint() + " " + why +
               (options_.connectTimeoutMs > 0 ? " for " + Seconds(options_.connectTimeoutMs)
                                              : std::string()) +
               ": is mosquitto running on the device? (see --host, --port, --connect-timeout)";
      return false;
    }
    if (!told) {
      // Said at once, so that a broker that is down is not mistaken for a slow start.
      note_(("the broker at " + Endpoint() + " " + why + "; trying again for up to " +
             Seconds(options_.connectTimeoutMs) + " (--connect-timeout)"));
      told = true;
    }
    if (g_interruptedBy != 0) {
      interrupted_ = true;
      *error = "interrupted";
      return false;
    }
    usleep(static_cast<useconds_t>(std::min(250.0, deadline - now) * 1000.0));
  }
}

void BrokerLink::OnConnectCb(mosquitto* mosq, void* obj, int rc) {
  auto* self = static_cast<BrokerLink*>(obj);
  if (rc != 0) {
    const BrokerOptions& options = self->options_;
    std::string hint;
    if (options.user.empty()) {
      hint = " (is the key file the device's? see --account-key)";
    } else if (options.password.empty()) {
      hint = ": no password was given (-P or --pw-file)";
    } else {
      hint =
          " (the password given is wrong, or the broker has no such account: check -u and "
          "-P or --pw-file)";
    }
    self->fatal_ = "the broker at " + self->Endpoint() + " refused the account " + self->user_ +
                   ": " + LibraryText(mosquitto_connack_string(rc)) + hint;
    return;
  }
  self->connected_ = true;
  // One request for all topics: one SUBACK to wait for. Before the first chunk, the chunk
  // topic too, for a retained message there.
  char* topics[] = {const_cast<char*>(kResponseTopic), const_cast<char*>(kStatusTopic),
                    const_cast<char*>(kPutTopic)};
  const int count = self->retainChecked_ ? 2 : 3;
  int mid = 0;
  if (mosquitto_subscribe_multiple(mosq, &mid, count, topics, 1, 0, nullptr) == MOSQ_ERR_SUCCESS) {
    self->subscriptionMid_ = mid;
  } else {
    self->fatal_ = "cannot subscribe to the response and status topics";
  }
}

void BrokerLink::OnSubscribeCb(mosquitto*, void* obj, int mid, int count, const int* granted) {
  auto* self = static_cast<BrokerLink*>(obj);
  if (mid != self->subscriptionMid_) return;
  for (int i = 0; i < 2; ++i) {
    if (count < 2 || granted[i] >= 0x80) {
      self->fatal_ = std::string("the broker refused the subscription to ") +
                     (i == 0 ? kResponseTopic : kStatusTopic) + " for " + self->user_ +
                     " (check the broker's ACL file: mqtt-accounts --acl)";
      return;
    }
  }
  self->subscriptionMid_ = -1;
  if (self->retainChecked_) {
    self->MarkReady();
    return;
  }
  self->putSubscribed_ = count >= 3 && granted[2] < 0x80;
  if (!self->putSubscribed_) {
    // An ACL of old: the retained messages of the answers are still checked.
    self->note_(("the broker does not let " + self->user_ + " read " + kPutTopic +
                 ", so a retained chunk there goes unnoticed (mqtt-accounts --acl "
                 "writes an ACL that allows it)"));
  }
  self->retainedUntilMs_ = SenderClockMs() + kRetainedWaitMs;
  self->readyDeadlineMs_ += kRetainedWaitMs;
}

void BrokerLink::OnDisconnectCb(mosquitto*, void* obj, int) {
  auto* self = static_cast<BrokerLink*>(obj);
  if (self->listener_ == nullptr || !self->listener_->done()) self->Drop();
}

void BrokerLink::OnMessageCb(mosquitto*, void* obj, const mosquitto_message* message) {
  auto* self = static_cast<BrokerLink*>(obj);
  if (!self->retainChecked_) {
    // Before the first chunk: a retained message (an empty one clears the topic), or the
    // chunks and replies of another sender's update, which is going on.
    const std::string topic = message->topic;
    if (message->retain && message->payloadlen > 0 &&
        std::find(self->retained_.begin(), self->retained_.end(), topic) == self->retained_.end()) {
      self->retained_.push_back(topic);
    } else if (!message->retain && message->payloadlen > 0 && self->otherSender_.empty() &&
               (topic == kPutTopic || topic == kResponseTopic)) {
      self->otherSender_ = topic;
    }
    return;
  }
  // A retained message predates this run; the protocol's messages are never retained.
  if (message->retain || !self->ready_ || self->listener_ == nullptr) return;
  Event::Kind kind;
  if (std::strcmp(message->topic, kResponseTopic) == 0) {
    kind = Event::kReply;
  } else if (std::strcmp(message->topic, kStatusTopic) == 0) {
    kind = Event::kStatus;
  } else {
    return;
  }
  self->events_.push_back({kind,
                           std::string(static_cast<const char*>(message->payload),
                                       static_cast<size_t>(message->payloadlen)),
                           SenderClockMs()});
}

}  // namespace fwsend
