// fwsend: sends a firmware image to the Updater through the local broker, as the image-sender
// module with its local account, one 64 KiB chunk at a time.
#include <getopt.h>
#include <mosquitto.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image.h"
#include "modules/mqtt_module_table.h"
#include "mqtt_client.h"
#include "progress.h"
#include "transfer.h"
#include "wire/accounts.h"
#include "wire/topics.h"

namespace {

using fwsend::Image;
using fwsend::Progress;
using fwsend::Transfer;
using fwsend::TransferOptions;

constexpr const char* kPutTopic = wire::kChunkPutTopic;
constexpr const char* kResponseTopic = wire::kChunkResponseTopic;
constexpr const char* kStatusTopic = wire::kUpdateStatusTopic;

// Set by SIGINT and SIGTERM: the run stops and says where to carry on.
volatile sig_atomic_t g_interrupted = 0;
void OnInterrupt(int) { g_interrupted = 1; }

// The image is mapped: if the file shrinks while it is sent, reading it raises SIGBUS.
void OnImageGone(int) {
  static const char kText[] = "\nfwsend: the image file was truncated while it was being sent\n";
  ssize_t ignored = write(STDERR_FILENO, kText, sizeof kText - 1);
  (void)ignored;
  _exit(1);
}

// How long the broker may stay unreachable, at the start and after a drop.
constexpr double kBrokerWaitMs = 60000;
constexpr int kKeepaliveSeconds = 10;

// Milliseconds on the monotonic clock, with sub-millisecond resolution.
double NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void Usage(FILE* out) {
  std::fprintf(
      out,
      "Usage: fwsend [options] IMAGE\n"
      "Sends a firmware image to the Updater through the local MQTT broker, one 64 KiB chunk at\n"
      "a time, checking each chunk's CRC-32 reply, and waits for the Updater's final status.\n"
      "IMAGE is a full-partition image (14876672 bytes) or a multiple of 65536 bytes up to that.\n"
      "\n"
      "  --host HOST             broker host (default localhost)\n"
      "  --port PORT             broker port (default 1883)\n"
      "  --key FILE              local-account key file (default $MQTT_LOCAL_ACCOUNT_KEY_FILE,\n"
      "                          else /etc/mqtt/local-account.key)\n"
      "  --timeout SECONDS       wait for each chunk's reply (default 5)\n"
      "  --final-timeout SECONDS wait for the status after the last chunk (default 120)\n"
      "  --retries N             resends of one chunk before giving up (default 3)\n"
      "  --from-block N          start at block N, e.g. after the Updater restarted mid-update\n"
      "  --quiet                 no progress output\n"
      "  --stats                 print the transfer time and reply-latency figures at the end\n"
      "                          (on stdout)\n"
      "  -h, --help              this text\n"
      "\n"
      "After a failure or Ctrl-C that the Updater did not cause, fwsend prints the --from-block\n"
      "that carries on where it stopped.\n"
      "Exit status: 0 the Updater reported Success; 1 failure (the reason is printed);\n"
      "2 usage error.\n");
}

struct Options {
  std::string host = "localhost";
  int port = 1883;
  std::string keyFile;
  TransferOptions transfer;
  bool quiet = false;
  bool stats = false;
  std::string image;
};

bool ParseSeconds(const char* text, double* ms) {
  char* end = nullptr;
  errno = 0;
  double value = std::strtod(text, &end);
  if (errno != 0 || end == text || *end != 0 || !(value > 0) || value > 86400) return false;
  *ms = value * 1000.0;
  return true;
}

bool ParseInt(const char* text, long min, long max, long* out) {
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != 0 || value < min || value > max) return false;
  *out = value;
  return true;
}

// Returns -1 to go on, else the exit code (0 for --help, 2 for a usage error).
int ParseOptions(int argc, char** argv, Options* options) {
  enum { kHost = 256, kPort, kKey, kTimeout, kFinalTimeout, kRetries, kFromBlock, kQuiet, kStats };
  static const option kLong[] = {
      {"host", required_argument, nullptr, kHost},
      {"port", required_argument, nullptr, kPort},
      {"key", required_argument, nullptr, kKey},
      {"timeout", required_argument, nullptr, kTimeout},
      {"final-timeout", required_argument, nullptr, kFinalTimeout},
      {"retries", required_argument, nullptr, kRetries},
      {"from-block", required_argument, nullptr, kFromBlock},
      {"quiet", no_argument, nullptr, kQuiet},
      {"stats", no_argument, nullptr, kStats},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  long number = 0;
  long fromBlock = 0;
  int c;
  while ((c = getopt_long(argc, argv, "h", kLong, nullptr)) != -1) {
    switch (c) {
      case kHost:
        options->host = optarg;
        break;
      case kPort:
        if (!ParseInt(optarg, 1, 65535, &number)) {
          std::fprintf(stderr, "fwsend: --port wants a number from 1 to 65535, not '%s'\n", optarg);
          return 2;
        }
        options->port = static_cast<int>(number);
        break;
      case kKey:
        options->keyFile = optarg;
        break;
      case kTimeout:
      case kFinalTimeout:
        if (!ParseSeconds(optarg, c == kTimeout ? &options->transfer.replyTimeoutMs
                                                : &options->transfer.statusTimeoutMs)) {
          std::fprintf(stderr, "fwsend: --%s wants a positive number of seconds, not '%s'\n",
                       c == kTimeout ? "timeout" : "final-timeout", optarg);
          return 2;
        }
        break;
      case kRetries:
        if (!ParseInt(optarg, 0, 1000, &number)) {
          std::fprintf(stderr, "fwsend: --retries wants a number from 0 to 1000, not '%s'\n",
                       optarg);
          return 2;
        }
        options->transfer.retries = static_cast<int>(number);
        break;
      case kFromBlock:
        if (!ParseInt(optarg, 0, wire::kMaxChunkBlockIndex, &fromBlock)) {
          std::fprintf(stderr, "fwsend: --from-block wants a block number, not '%s'\n", optarg);
          return 2;
        }
        options->transfer.firstBlock = static_cast<uint32_t>(fromBlock);
        break;
      case kQuiet:
        options->quiet = true;
        break;
      case kStats:
        options->stats = true;
        break;
      case 'h':
        Usage(stdout);
        return 0;
      default:
        Usage(stderr);
        return 2;
    }
  }
  if (optind + 1 != argc) {
    std::fprintf(stderr, optind == argc ? "fwsend: no IMAGE given\n"
                                        : "fwsend: more than one IMAGE given\n");
    Usage(stderr);
    return 2;
  }
  options->image = argv[optind];
  return -1;
}

// The broker connection: a libmosquitto client driven from this thread with mosquitto_loop.
// It feeds the transfer with link, reply and status events and publishes its chunks.
class BrokerLink : public fwsend::ChunkLink {
 public:
  BrokerLink(const Options& options, Progress* progress) : options_(options), progress_(progress) {}
  ~BrokerLink() override {
    if (mosq_ != nullptr) mosquitto_destroy(mosq_);
  }

  // Creates the client with the module's local account. Returns false with `error` set.
  bool Init(std::string* error) {
    char user[64] = {0};
    char password[64] = {0};
    const char* module = kFirmwareSenderModule->name;
    if (!BuildMqttLocalAccountCredentials(module, wire::kLocalAccountSuffix, user, password)) {
      const char* file = std::getenv("MQTT_LOCAL_ACCOUNT_KEY_FILE");
      *error = std::string("cannot build the local account of ") + module + ": the key file " +
               (file != nullptr ? file : "/etc/mqtt/local-account.key") +
               " is missing, unreadable or empty (see --key)";
      return false;
    }
    user_ = user;
    std::string id = std::string(module) + "-" + std::to_string(getpid());
    mosq_ = mosquitto_new(id.c_str(), true, this);
    if (mosq_ == nullptr) {
      *error = "cannot create an MQTT client: " + std::string(std::strerror(errno));
      return false;
    }
    // Each chunk waits for a small reply: do not let Nagle's algorithm hold packets back.
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    int rc = mosquitto_username_pw_set(mosq_, user, password);
    explicit_bzero(password, sizeof password);
    if (rc != MOSQ_ERR_SUCCESS) {
      *error = std::string("cannot set the MQTT account: ") + mosquitto_strerror(rc);
      return false;
    }
    mosquitto_connect_callback_set(mosq_, &BrokerLink::OnConnectCb);
    mosquitto_disconnect_callback_set(mosq_, &BrokerLink::OnDisconnectCb);
    mosquitto_subscribe_callback_set(mosq_, &BrokerLink::OnSubscribeCb);
    mosquitto_message_callback_set(mosq_, &BrokerLink::OnMessageCb);
    return true;
  }

  void Attach(Transfer* transfer) { transfer_ = transfer; }

  bool SendChunk(const std::vector<uint8_t>& payload) override {
    if (!ready_) return false;
    int rc = mosquitto_publish(mosq_, nullptr, kPutTopic, static_cast<int>(payload.size()),
                               payload.data(), 0, false);
    return rc == MOSQ_ERR_SUCCESS;
  }

  // Runs the transfer until it is done or the link fails for good. Returns false with `error`
  // set when the broker stays unreachable or refuses the account.
  bool Run(std::string* error) {
    if (!Connect(true, error)) return false;
    while (!transfer_->done()) {
      int rc = mosquitto_loop(mosq_, 50, 1);
      if (g_interrupted) {
        *error = "interrupted";
        return false;
      }
      if (!fatal_.empty()) {
        *error = fatal_;
        return false;
      }
      if (rc != MOSQ_ERR_SUCCESS) {
        if (transfer_->done()) break;
        Dropped();
        if (!Connect(false, error)) return false;
      }
      double now = NowMs();
      transfer_->Tick(now);
      progress_->Update(transfer_->ackedBlocks(), static_cast<int64_t>(now));
    }
    mosquitto_disconnect(mosq_);
    return true;
  }

 private:
  void Dropped() {
    if (ready_ || connected_) {
      progress_->Note(("broker connection lost; reconnecting and resending from block " +
                       std::to_string(transfer_->nextBlock()))
                          .c_str());
    }
    ready_ = false;
    connected_ = false;
    transfer_->LinkDown();
  }

  // Opens the TCP connection, retrying for up to kBrokerWaitMs. The MQTT handshake and the
  // subscriptions complete later inside mosquitto_loop.
  bool Connect(bool first, std::string* error) {
    double deadline = NowMs() + kBrokerWaitMs;
    bool told = false;
    for (;;) {
      int rc =
          first ? mosquitto_connect(mosq_, options_.host.c_str(), options_.port, kKeepaliveSeconds)
                : mosquitto_reconnect(mosq_);
      if (rc == MOSQ_ERR_SUCCESS) return true;
      if (rc != MOSQ_ERR_ERRNO && rc != MOSQ_ERR_NO_CONN && rc != MOSQ_ERR_CONN_LOST) {
        *error = "cannot connect to the broker at " + Endpoint() + ": " + mosquitto_strerror(rc);
        return false;
      }
      if (NowMs() >= deadline) {
        *error = "the broker at " + Endpoint() + " has not accepted a connection for " +
                 std::to_string(static_cast<int>(kBrokerWaitMs / 1000)) + " s (" +
                 std::strerror(errno) + "); is it running?";
        return false;
      }
      if (g_interrupted) {
        *error = "interrupted";
        return false;
      }
      if (!told) {
        progress_->Note(("waiting for the broker at " + Endpoint() + " ...").c_str());
        told = true;
      }
      usleep(250000);
    }
  }

  std::string Endpoint() const { return options_.host + ":" + std::to_string(options_.port); }

  static void OnConnectCb(mosquitto* mosq, void* obj, int rc) {
    auto* self = static_cast<BrokerLink*>(obj);
    if (rc != 0) {
      self->fatal_ = "the broker refused the account " + self->user_ + ": " +
                     mosquitto_connack_string(rc) + " (is the key file the device's?)";
      return;
    }
    self->connected_ = true;
    // One request for both topics: one SUBACK to wait for.
    char* topics[] = {const_cast<char*>(kResponseTopic), const_cast<char*>(kStatusTopic)};
    int mid = 0;
    if (mosquitto_subscribe_multiple(mosq, &mid, 2, topics, 1, 0, nullptr) == MOSQ_ERR_SUCCESS) {
      self->subscriptionMid_ = mid;
    } else {
      self->fatal_ = "cannot subscribe to the response and status topics";
    }
  }

  static void OnSubscribeCb(mosquitto*, void* obj, int mid, int count, const int* granted) {
    auto* self = static_cast<BrokerLink*>(obj);
    if (mid != self->subscriptionMid_) return;
    for (int i = 0; i < 2; ++i) {
      if (count < 2 || granted[i] >= 0x80) {
        self->fatal_ = std::string("the broker refused the subscription to ") +
                       (i == 0 ? kResponseTopic : kStatusTopic) + " for " + self->user_;
        return;
      }
    }
    self->subscriptionMid_ = -1;
    self->ready_ = true;
    self->transfer_->LinkUp(NowMs());
  }

  static void OnDisconnectCb(mosquitto*, void* obj, int) {
    auto* self = static_cast<BrokerLink*>(obj);
    if (!self->transfer_->done()) self->Dropped();
  }

  static void OnMessageCb(mosquitto*, void* obj, const mosquitto_message* message) {
    auto* self = static_cast<BrokerLink*>(obj);
    // A retained message predates this run; the protocol's messages are never retained.
    if (message->retain || !self->ready_) return;
    double now = NowMs();
    if (std::strcmp(message->topic, kResponseTopic) == 0) {
      self->transfer_->OnReply(static_cast<const uint8_t*>(message->payload), message->payloadlen,
                               now);
    } else if (std::strcmp(message->topic, kStatusTopic) == 0) {
      self->transfer_->OnStatus(std::string(static_cast<const char*>(message->payload),
                                            static_cast<size_t>(message->payloadlen)),
                                now);
    }
  }

  const Options& options_;
  Progress* progress_;
  Transfer* transfer_ = nullptr;
  mosquitto* mosq_ = nullptr;
  std::string user_;
  bool connected_ = false;
  bool ready_ = false;
  int subscriptionMid_ = -1;
  std::string fatal_;
};

void PrintStats(const Transfer& transfer) {
  std::printf("transfer (s): %.3f\n", transfer.transferMs() / 1000.0);
  const std::vector<double>& samples = transfer.replyLatenciesMs();
  if (samples.empty()) {
    std::printf("reply latency (ms): n=0\n");
    return;
  }
  std::vector<double> sorted(samples);
  std::sort(sorted.begin(), sorted.end());
  auto at = [&](double q) {
    return sorted[static_cast<size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5)];
  };
  std::printf("reply latency (ms): n=%zu min=%.2f median=%.2f p95=%.2f max=%.2f\n", sorted.size(),
              sorted.front(), at(0.5), at(0.95), sorted.back());
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  int code = ParseOptions(argc, argv, &options);
  if (code >= 0) return code;
  if (!options.keyFile.empty()) setenv("MQTT_LOCAL_ACCOUNT_KEY_FILE", options.keyFile.c_str(), 1);

  Image image;
  std::string error;
  if (!fwsend::LoadImage(options.image, &image, &error)) {
    std::fprintf(stderr, "fwsend: %s\n", error.c_str());
    return 1;
  }
  if (options.transfer.firstBlock >= image.blocks()) {
    std::fprintf(stderr, "fwsend: --from-block %u is past the image's last block %u\n",
                 options.transfer.firstBlock, image.blocks() - 1);
    return 2;
  }
  if (options.transfer.firstBlock == 0 && !fwsend::CheckHeaderBlock(image, &error)) {
    std::fprintf(stderr, "fwsend: %s: %s; the Updater would refuse it\n", options.image.c_str(),
                 error.c_str());
    return 1;
  }

  if (!options.quiet)
    std::fprintf(stderr, "fwsend: %s: %s\n", options.image.c_str(),
                 fwsend::SignatureNote(image).c_str());

  Progress::Style style = options.quiet           ? Progress::Style::kQuiet
                          : isatty(STDERR_FILENO) ? Progress::Style::kBar
                                                  : Progress::Style::kLines;
  double start = NowMs();
  Progress progress(stderr, style, image.blocks(), options.transfer.firstBlock,
                    static_cast<int64_t>(start));

  struct sigaction interrupt = {};
  interrupt.sa_handler = OnInterrupt;
  sigemptyset(&interrupt.sa_mask);
  sigaction(SIGINT, &interrupt, nullptr);
  sigaction(SIGTERM, &interrupt, nullptr);
  struct sigaction gone = {};
  gone.sa_handler = OnImageGone;
  sigemptyset(&gone.sa_mask);
  sigaction(SIGBUS, &gone, nullptr);

  mosquitto_lib_init();
  int result = 1;
  {
    BrokerLink link(options, &progress);
    Transfer transfer(image, &link, options.transfer, [&](const std::string& text) {
      if (!options.quiet) progress.Note(text.c_str());
    });
    link.Attach(&transfer);
    bool ran = link.Init(&error) && link.Run(&error);
    double end = NowMs();
    progress.Finish(transfer.ackedBlocks(), static_cast<int64_t>(end));
    if (!ran || transfer.exitCode() != 0) {
      std::fprintf(stderr, "fwsend: %s\n", !ran ? error.c_str() : transfer.outcome().c_str());
      // Unless the Updater itself refused the update, it can go on where it stopped.
      if (!transfer.updaterReportedError() && transfer.nextBlock() > 0) {
        std::fprintf(stderr,
                     "fwsend: blocks up to %u were acknowledged; to carry on from there:\n"
                     "  fwsend --from-block %u %s\n",
                     transfer.nextBlock() - 1, transfer.nextBlock(), options.image.c_str());
      }
    } else {
      if (!options.quiet) {
        uint32_t sent = image.blocks() - options.transfer.firstBlock;
        std::fprintf(stderr, "fwsend: Success: %u blocks sent, written and verified in %.1f s\n",
                     sent, (end - start) / 1000.0);
      }
      result = 0;
    }
    if (options.stats) PrintStats(transfer);
  }
  mosquitto_lib_cleanup();
  return result;
}
