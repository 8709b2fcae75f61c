// fwsend: sends a firmware image to the Updater through the local broker, as the image-sender
// module with its local account, with a window of 64 KiB chunks in flight.
#include <getopt.h>
#include <mosquitto.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "broker_link.h"
#include "image.h"
#include "progress.h"
#include "toolkit/cli.h"
#include "toolkit/json.h"
#include "transfer.h"
#include "wire/chunk.h"

namespace {

using fwsend::BrokerLink;
using fwsend::Image;
using fwsend::ImageCheck;
using fwsend::NowMs;
using fwsend::Progress;
using fwsend::Transfer;

const char kProgram[] = "fwsend";

void OnInterrupt(int signal) { fwsend::g_interruptedBy = signal; }

// The image is mapped: if the file shrinks while it is sent, reading it raises SIGBUS.
void OnImageGone(int) {
  static const char kText[] = "\nfwsend: the image file was truncated while it was being sent\n";
  ssize_t ignored = write(STDERR_FILENO, kText, sizeof kText - 1);
  (void)ignored;
  _exit(1);
}

void Usage() {
  std::printf(
      "Usage: fwsend [OPTION]... IMAGE\n"
      "Sends a firmware image to the Updater through the local MQTT broker in 64 KiB chunks,\n"
      "checks each chunk's CRC-32 reply, and waits for the Updater's final status.\n"
      "Before the first chunk it checks the image as the Updater will: the header, the size\n"
      "(a full partition of 14876672 bytes) and the CRC-64 over the partition.\n"
      "\n"
      "  --host HOST             broker host (default localhost)\n"
      "  --port PORT             broker port (default 1883)\n"
      "  --key FILE              local-account key file (default $MQTT_LOCAL_ACCOUNT_KEY_FILE,\n"
      "                          else /etc/mqtt/local-account.key)\n"
      "  --connect-timeout S     wait S seconds for the broker, at the start and after a lost\n"
      "                          connection (default 10; 0 tries once)\n"
      "  --window N              chunks in flight before their replies (default 2; 1 waits for\n"
      "                          each reply)\n"
      "  --timeout SECONDS       wait for each chunk's reply (default 5)\n"
      "  --final-timeout SECONDS wait for the status after the last chunk (default 120)\n"
      "  --retries N             resends of one chunk before giving up (default 3)\n"
      "  --from-block N          start at block N, e.g. after the Updater restarted mid-update\n"
      "  --force                 send an image that fails the check\n"
      "  --dry-run               check the image and the broker connection, send nothing\n"
      "  --quiet                 no progress output\n"
      "  --stats                 print the transfer time and the reply figures at the end\n"
      "                          (on stdout)\n"
      "  --json                  print the figures of --stats as one JSON object\n"
      "  --version               print the version and exit\n"
      "  -h, --help              print this help and exit\n"
      "\n"
      "After a failure that the Updater did not report, or Ctrl-C, fwsend prints the command\n"
      "that carries on where it stopped (--from-block).\n"
      "Exit status: 0 the Updater reported Success (or --dry-run found nothing wrong);\n"
      "1 failure (the reason is printed); 2 usage error; 130 interrupted.\n");
}

struct Options {
  fwsend::BrokerOptions broker;
  std::string keyFile;
  fwsend::TransferOptions transfer;
  bool force = false;
  bool dryRun = false;
  bool quiet = false;
  bool stats = false;
  bool json = false;
  std::string image;
};

bool ParseSeconds(const char* text, double min, double* ms) {
  char* end = nullptr;
  errno = 0;
  double value = std::strtod(text, &end);
  if (errno != 0 || end == text || *end != 0 || !(value >= min) || value > 86400) return false;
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

// Parses the command line. Exits on --help, --version and usage errors.
Options ParseOptions(int argc, char** argv) {
  enum {
    kHost = 256,
    kPort,
    kKey,
    kConnectTimeout,
    kWindow,
    kTimeout,
    kFinalTimeout,
    kRetries,
    kFromBlock,
    kForce,
    kDryRun,
    kQuiet,
    kStats,
    kJson,
    kVersion
  };
  static const option kLong[] = {
      {"host", required_argument, nullptr, kHost},
      {"port", required_argument, nullptr, kPort},
      {"key", required_argument, nullptr, kKey},
      {"connect-timeout", required_argument, nullptr, kConnectTimeout},
      {"window", required_argument, nullptr, kWindow},
      {"timeout", required_argument, nullptr, kTimeout},
      {"final-timeout", required_argument, nullptr, kFinalTimeout},
      {"retries", required_argument, nullptr, kRetries},
      {"from-block", required_argument, nullptr, kFromBlock},
      {"force", no_argument, nullptr, kForce},
      {"dry-run", no_argument, nullptr, kDryRun},
      {"quiet", no_argument, nullptr, kQuiet},
      {"stats", no_argument, nullptr, kStats},
      {"json", no_argument, nullptr, kJson},
      {"version", no_argument, nullptr, kVersion},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  Options options;
  long number = 0;
  int c;
  opterr = 0;  // the messages below say it in one style
  while ((c = getopt_long(argc, argv, ":h", kLong, nullptr)) != -1) {
    switch (c) {
      case kHost:
        options.broker.host = optarg;
        break;
      case kPort:
        if (!ParseInt(optarg, 1, 65535, &number)) {
          toolkit::UsageError(kProgram, "--port wants a number from 1 to 65535, not '%s'", optarg);
        }
        options.broker.port = static_cast<int>(number);
        break;
      case kKey:
        options.keyFile = optarg;
        break;
      case kConnectTimeout:
        if (!ParseSeconds(optarg, 0, &options.broker.connectTimeoutMs)) {
          toolkit::UsageError(kProgram, "--connect-timeout wants a number of seconds, not '%s'",
                              optarg);
        }
        break;
      case kWindow:
        if (!ParseInt(optarg, 1, 64, &number)) {
          toolkit::UsageError(kProgram, "--window wants a number from 1 to 64, not '%s'", optarg);
        }
        options.transfer.window = static_cast<int>(number);
        break;
      case kTimeout:
      case kFinalTimeout: {
        double* ms =
            c == kTimeout ? &options.transfer.replyTimeoutMs : &options.transfer.statusTimeoutMs;
        // Zero is not allowed: a reply takes some time.
        if (!ParseSeconds(optarg, 0, ms) || *ms <= 0) {
          toolkit::UsageError(kProgram, "--%s wants a positive number of seconds, not '%s'",
                              c == kTimeout ? "timeout" : "final-timeout", optarg);
        }
        break;
      }
      case kRetries:
        if (!ParseInt(optarg, 0, 1000, &number)) {
          toolkit::UsageError(kProgram, "--retries wants a number from 0 to 1000, not '%s'",
                              optarg);
        }
        options.transfer.retries = static_cast<int>(number);
        break;
      case kFromBlock:
        if (!ParseInt(optarg, 0, wire::kMaxChunkBlockIndex, &number)) {
          toolkit::UsageError(kProgram, "--from-block wants a block number, not '%s'", optarg);
        }
        options.transfer.firstBlock = static_cast<uint32_t>(number);
        break;
      case kForce:
        options.force = true;
        break;
      case kDryRun:
        options.dryRun = true;
        break;
      case kQuiet:
        options.quiet = true;
        break;
      case kStats:
        options.stats = true;
        break;
      case kJson:
        options.json = true;
        break;
      case kVersion:
        std::exit(toolkit::PrintVersion(kProgram));
      case 'h':
        Usage();
        std::exit(0);
      case ':':
        toolkit::UsageError(kProgram, "%s needs a value", argv[optind - 1]);
      default:
        toolkit::UsageError(kProgram, "unknown option '%s'", argv[optind - 1]);
    }
  }
  if (optind == argc) toolkit::UsageError(kProgram, "no IMAGE given");
  if (optind + 1 != argc) toolkit::UsageError(kProgram, "more than one IMAGE given");
  options.image = argv[optind];
  return options;
}

// `text` quoted for a POSIX shell where it needs it.
std::string ShellWord(const std::string& text) {
  if (!text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                              "0123456789-_./=:,+@%") == std::string::npos) {
    return text;
  }
  std::string out = "'";
  for (char ch : text) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

// The command line of this run with --from-block `block` in place of any --from-block given.
std::string CarryOnCommand(int argc, char** argv, uint32_t block) {
  std::string command = kProgram;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--from-block") {
      ++i;
      continue;
    }
    if (arg.compare(0, 13, "--from-block=") == 0) continue;
    if (i == argc - 1) command += " --from-block " + std::to_string(block);
    command += " " + ShellWord(arg);
  }
  return command;
}

// Prints `text` to stderr, each of its lines after "fwsend: ", except indented lines (a command
// to copy), which stand as they are.
void Say(const std::string& text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (line.compare(0, 2, "  ") == 0) {
      std::fprintf(stderr, "%s\n", line.c_str());
    } else {
      std::fprintf(stderr, "%s: %s\n", kProgram, line.c_str());
    }
    start = end + 1;
  }
}

struct Summary {
  double count = 0, min = 0, median = 0, p95 = 0, max = 0;
};

Summary Summarise(std::vector<double> samples) {
  Summary s;
  if (samples.empty()) return s;
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    return samples[static_cast<size_t>(q * static_cast<double>(samples.size() - 1) + 0.5)];
  };
  s.count = static_cast<double>(samples.size());
  s.min = samples.front();
  s.median = at(0.5);
  s.p95 = at(0.95);
  s.max = samples.back();
  return s;
}

toolkit::JsonObject SummaryJson(const Summary& s) {
  toolkit::JsonObject o;
  o.AddInteger("count", static_cast<int64_t>(s.count))
      .AddNumber("min", s.min)
      .AddNumber("median", s.median)
      .AddNumber("p95", s.p95)
      .AddNumber("max", s.max);
  return o;
}

void PrintStats(const Options& options, const Image& image, const Transfer& transfer,
                const char* result, int status) {
  const Summary latency = Summarise(transfer.replyLatenciesMs());
  const Summary interval = Summarise(transfer.chunkIntervalsMs());
  if (options.json) {
    toolkit::JsonObject o;
    o.AddString("result", result)
        .AddInteger("exit_status", status)
        .AddString("image", options.image)
        .AddInteger("blocks", image.blocks())
        .AddInteger("first_block", options.transfer.firstBlock)
        .AddInteger("blocks_acknowledged", transfer.ackedBlocks())
        .AddInteger("window", options.transfer.window)
        .AddInteger("resends", transfer.resends())
        .AddNumber("transfer_s", transfer.transferMs() / 1000.0)
        .AddObject("reply_latency_ms", SummaryJson(latency))
        .AddObject("chunk_interval_ms", SummaryJson(interval));
    std::printf("%s\n", o.str().c_str());
    return;
  }
  std::printf("transfer (s): %.3f\n", transfer.transferMs() / 1000.0);
  std::printf("window: %d, resends: %d\n", options.transfer.window, transfer.resends());
  const char* names[] = {"reply latency (ms)", "chunk interval (ms)"};
  const Summary* summaries[] = {&latency, &interval};
  for (int i = 0; i < 2; ++i) {
    const Summary& s = *summaries[i];
    std::printf("%s: n=%.0f min=%.2f median=%.2f p95=%.2f max=%.2f\n", names[i], s.count, s.min,
                s.median, s.p95, s.max);
  }
}

void InstallSignals() {
  toolkit::OnInterrupt(OnInterrupt);
  struct sigaction gone = {};
  gone.sa_handler = OnImageGone;
  sigemptyset(&gone.sa_mask);
  sigaction(SIGBUS, &gone, nullptr);
}

int InterruptedStatus() { return 128 + fwsend::g_interruptedBy; }

}  // namespace

int main(int argc, char** argv) {
  Options options = ParseOptions(argc, argv);
  if (!options.keyFile.empty()) setenv("MQTT_LOCAL_ACCOUNT_KEY_FILE", options.keyFile.c_str(), 1);
  InstallSignals();

  Image image;
  std::string error;
  if (!fwsend::LoadImage(options.image, &image, &error)) {
    Say(error);
    return 1;
  }
  if (options.transfer.firstBlock >= image.blocks()) {
    toolkit::UsageError(kProgram, "--from-block %u is past the image's last block %u",
                        options.transfer.firstBlock, image.blocks() - 1);
  }

  // The whole image, whatever --from-block says: the Updater verifies the whole partition.
  ImageCheck check = fwsend::CheckImage(image);
  if (fwsend::g_interruptedBy != 0) {
    Say("interrupted while checking the image; nothing was sent");
    return InterruptedStatus();
  }
  if (!check.ok) {
    if (!options.force) {
      Say(options.image + ": " + check.problem + "\nnot sent (--force sends it anyway)");
      if (options.stats || options.json) {
        // Nothing sent, but a script still gets its one object.
        Transfer idle(image, nullptr, options.transfer, nullptr);
        PrintStats(options, image, idle, "refused", 1);
      }
      return 1;
    }
    Say(options.image + ": " + check.problem + "\nsending it anyway (--force)");
  } else if (!options.quiet) {
    Say(options.image + ": " + check.summary);
  }
  if (!options.quiet) Say(options.image + ": " + fwsend::SignatureNote(image));

  Progress::Style style = options.quiet || options.dryRun ? Progress::Style::kQuiet
                          : isatty(STDERR_FILENO)         ? Progress::Style::kBar
                                                          : Progress::Style::kLines;
  const double start = NowMs();
  Progress progress(stderr, style, image.blocks(), options.transfer.firstBlock,
                    static_cast<int64_t>(start));

  mosquitto_lib_init();
  int status = 1;
  {
    BrokerLink link(options.broker, &progress);
    if (options.dryRun) {
      if (link.Init(&error) && link.Probe(&error)) {
        Say("dry run: the broker at " + link.Endpoint() +
            " took the log-in and the subscriptions; nothing was sent" +
            (check.ok ? "" : " (the image fails its check)"));
        status = check.ok ? 0 : 1;
      } else if (error == "interrupted") {
        Say("interrupted; nothing was sent");
        status = InterruptedStatus();
      } else {
        Say(error);
      }
      mosquitto_lib_cleanup();
      return status;
    }

    Transfer transfer(image, &link, options.transfer, [&](const std::string& text) {
      if (!options.quiet) progress.Note(text.c_str());
    });
    bool ran = link.Init(&error) && link.Run(&transfer, &error);
    const double end = NowMs();
    progress.Finish(transfer.ackedBlocks(), static_cast<int64_t>(end));
    const char* result = "success";
    if (ran && transfer.exitCode() == 0) {
      if (!options.quiet) {
        uint32_t sent = image.blocks() - options.transfer.firstBlock;
        std::fprintf(stderr, "fwsend: Success: %u blocks sent, written and verified in %.1f s\n",
                     sent, (end - start) / 1000.0);
      }
      status = 0;
    } else {
      const bool interrupted = !ran && error == "interrupted";
      result = interrupted ? "interrupted" : "failure";
      status = interrupted ? InterruptedStatus() : 1;
      Say(!ran ? error + (interrupted && !transfer.sentAny() ? "; nothing was sent" : "")
               : transfer.outcome());
      // Unless the Updater itself refused the update, it can go on where it stopped.
      if (transfer.sentAny() && !transfer.updaterReportedError()) {
        const uint32_t next = transfer.nextBlock();
        if (next > options.transfer.firstBlock) {
          Say("blocks up to " + std::to_string(next - 1) +
              " were acknowledged; to carry on from there:\n  " + CarryOnCommand(argc, argv, next));
        } else {
          Say(std::string("no block was acknowledged") +
              (options.transfer.firstBlock > 0 ? " in this run" : "") +
              "; to try again, run the same command");
        }
      }
    }
    if (options.stats || options.json) PrintStats(options, image, transfer, result, status);
  }
  mosquitto_lib_cleanup();
  return status;
}
