// fwsend: sends a firmware image (a file, standard input or an HTTP(S) URL) to the Updater
// through a broker, as the image-sender module with its local account or as a named account,
// with a window of 64 KiB chunks in flight.
#include <curl/curl.h>
#include <fcntl.h>
#include <getopt.h>
#include <linux/fs.h>
#include <mosquitto.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "broker_link.h"
#include "cli/options.h"
#include "http_reader.h"
#include "image.h"
#include "image/header_rules.h"
#include "progress.h"
#include "redact.h"
#include "signing/image_signature.h"
#include "source.h"
#include "stream_reader.h"
#include "toolkit/cli.h"
#include "toolkit/json.h"
#include "transfer.h"
#include "wire/chunk.h"
#include "wire/signature_trailer.h"
#include "wire/status.h"

namespace {

using fwsend::BrokerLink;
using fwsend::Image;
using fwsend::ImageCheck;
using fwsend::Progress;
using fwsend::RedactUrls;
using fwsend::SenderClockMs;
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
      "Usage: fwsend [OPTION]... SOURCE\n"
      "Sends a firmware image to the Updater through an MQTT broker in 64 KiB chunks, checks\n"
      "each chunk's CRC-32 reply, and waits for the Updater's final status. SOURCE is an image\n"
      "file, '-' for standard input, or an http:// or https:// URL (the scheme in any case).\n"
      "A file is checked as the Updater will before the first chunk: the header, the size (a\n"
      "full partition of 14876672 bytes), the CRC-64 over the partition and, with a key, the\n"
      "signature. A stream is sent while it arrives, with the same checks on the way; its last\n"
      "chunk, which makes the Updater verify and stamp the image, goes out only once the whole\n"
      "image has proven sound.\n"
      "\n"
      "Broker (as mosquitto_pub):\n"
      "  -h, --host HOST         broker host (default localhost)\n"
      "  -p, --port PORT         broker port (default 1883, 8883 with TLS)\n"
      "  -u, --username USER     log in as the named account USER (see mqtt-accounts)\n"
      "  -P, --pw PASSWORD       its password (visible to other users: prefer --pw-file); a\n"
      "                          password sent to another host without TLS is warned of\n"
      "      --pw-file FILE      read the password from the first line of FILE\n"
      "      --account-key FILE  without -u: the local-account key file (default\n"
      "                          $MQTT_LOCAL_ACCOUNT_KEY_FILE, else /etc/mqtt/local-account.key)\n"
      "      --cafile FILE       TLS to the broker, its certificate checked against FILE\n"
      "      --capath DIR        TLS, with the CA certificates in DIR\n"
      "      --cert FILE         client certificate for TLS (with --key)\n"
      "      --key FILE          client private key for TLS (with --cert)\n"
      "      --tls-version V     tlsv1.3 or tlsv1.2 (default: what both sides support)\n"
      "      --insecure          do not check the broker's host name in its certificate\n"
      "      --connect-timeout S wait S seconds for the broker, at the start and after a lost\n"
      "                          connection (default 10; 0 tries once)\n"
      "Download (URL):\n"
      "      --url-cafile FILE   check the server's certificate against FILE (default: the\n"
      "                          system's CAs)\n"
      "      --url-insecure      do not check the server's certificate (unsafe)\n"
      "      --stall-timeout S   a URL or standard input that delivers fewer than 1024 bytes a\n"
      "                          second over S seconds has stalled (default 30): a download\n"
      "                          is resumed, standard input ends the run\n"
      "Image:\n"
      "      --firmware-key PUB  check the image's signature with the public key PUB (default:\n"
      "                          the device's key, when fwsend runs on it and can read it)\n"
      "      --allow-older       send an image older than the running one (on the device); a\n"
      "                          device that checks firmware signatures also needs the file\n"
      "                          /etc/updater/allow-downgrade while it is sent\n"
      "      --force             send a file that fails the check, or to a fallback partition\n"
      "                          of another size than an image's (on the device)\n"
      "Transfer:\n"
      "      --window N          chunks in flight before their replies (default 2; 1 waits for\n"
      "                          each reply)\n"
      "      --timeout SECONDS   wait for each chunk's reply (default 5)\n"
      "      --final-timeout S   wait for the status after the last chunk (default 120)\n"
      "      --retries N         resends of one chunk before giving up, lost connections\n"
      "                          included (default 3)\n"
      "      --from-block N      carry on at block N (block 0 is always sent again)\n"
      "      --dry-run           check the image (of a URL: block 0, the size the server\n"
      "                          announces and whether it resumes), the broker and the\n"
      "                          account; send nothing\n"
      "Output:\n"
      "      --quiet             no progress output\n"
      "      --stats             print the transfer time and the reply figures at the end\n"
      "                          (on stdout)\n"
      "      --json              print the outcome as one JSON object on stdout\n"
      "      --version           print the version and exit\n"
      "      --help              print this help and exit\n"
      "\n"
      "After a failure that the Updater did not report, or Ctrl-C, fwsend prints the command\n"
      "that carries on where it stopped (--from-block), with a password as PASSWORD and a\n"
      "URL's password as ***, as everywhere in its output.\n"
      "Before it sends anything, fwsend refuses to run when the broker holds a retained message\n"
      "on one of the update topics (the Updater would get it again at each subscription), and\n"
      "prints the mosquitto_pub command that clears it; when chunks or replies of another\n"
      "sender's update pass meanwhile; and on the device, when its fallback partition is not of\n"
      "an image's size.\n"
      "Exit status: 0 the Updater reported Success (or --dry-run found nothing wrong);\n"
      "1 failure (the reason is printed); 2 usage error; 130 interrupted.\n");
}

struct Options {
  fwsend::BrokerOptions broker;
  std::string keyFile;
  std::string pwFile;
  bool portGiven = false;
  bool oldKeySpelling = false;  // --key without --cert: the local-account key of old
  fwsend::TransferOptions transfer;
  fwsend::HttpOptions http;
  std::string firmwareKey;
  bool allowOlder = false;
  bool force = false;
  bool dryRun = false;
  bool quiet = false;
  bool stats = false;
  bool json = false;
  std::string image;
};

// How a run ended, for --json.
enum class Result { kSuccess, kFailure, kRefused, kInterrupted, kDryRun, kUsageError };

// The JSON name of `result`.
const char* ResultText(Result result) {
  switch (result) {
    case Result::kSuccess:
      return "success";
    case Result::kFailure:
      return "failure";
    case Result::kRefused:
      return "refused";
    case Result::kInterrupted:
      return "interrupted";
    case Result::kDryRun:
      return "dry_run";
    case Result::kUsageError:
      return "usage_error";
  }
  return "failure";
}

// JSON schema: 2 added schema_version, source, version, key_id, updater_status and error, and
// an object on every path; 3 says "refused" for a stream refused on its way as for a file, and
// null for what no transfer measured (blocks of an image not loaded, resends, transfer_s, the
// statistics of an empty summary).
constexpr int kJsonSchemaVersion = 3;

// Whether --json is on the command line, wherever it stands: a usage error prints its object too.
bool g_jsonRequested = false;

// A usage error: with --json its object on stdout, then the line and the hint on stderr, exit 2.
[[noreturn]] __attribute__((format(printf, 1, 2))) void BadUsage(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  const std::string shown = RedactUrls(text);
  if (g_jsonRequested) {
    const toolkit::JsonObject o = toolkit::JsonOutcome(
        kJsonSchemaVersion, ResultText(Result::kUsageError), cli::kUsageExitStatus, shown);
    std::printf("%s\n", o.str().c_str());
    std::fflush(stdout);
  }
  cli::UsageError(kProgram, "%s", shown.c_str());
}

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

template <typename T>
bool SetInt(const char* text, long min, long max, T* out) {
  long value = 0;
  if (!ParseInt(text, min, max, &value)) return false;
  *out = static_cast<T>(value);
  return true;
}

// Zero is not allowed: a reply takes some time.
bool SetPositiveSeconds(const char* text, double* ms) {
  return ParseSeconds(text, 0, ms) && *ms > 0;
}

// clang-format off
using Option = cli::OptionEntry<Options>;
const std::vector<Option> kOptions = {
    Option::Text("host", 'h', [](Options* o) { return &o->broker.host; })
        .Missing("-h needs a broker host (-h is --host; help is --help)"),
    Option::Value("port", 'p', [](Options* o, const char* v) {
            o->portGiven = true;
            return SetInt(v, 1, 65535, &o->broker.port);
          }, "--port wants a number from 1 to 65535"),
    Option::Text("username", 'u', [](Options* o) { return &o->broker.user; }),
    Option::Text("pw", 'P', [](Options* o) { return &o->broker.password; }).Secret(),
    Option::Text("pw-file", 0, [](Options* o) { return &o->pwFile; }),
    Option::Text("account-key", 0, [](Options* o) { return &o->keyFile; }),
    Option::Text("cafile", 0, [](Options* o) { return &o->broker.cafile; }),
    Option::Text("capath", 0, [](Options* o) { return &o->broker.capath; }),
    Option::Text("cert", 0, [](Options* o) { return &o->broker.certfile; }),
    Option::Text("key", 0, [](Options* o) { return &o->broker.keyfile; }),
    Option::Value("tls-version", 0, [](Options* o, const char* v) {
            o->broker.tlsVersion = v;
            return o->broker.tlsVersion == "tlsv1.3" || o->broker.tlsVersion == "tlsv1.2";
          }, "--tls-version wants tlsv1.3 or tlsv1.2"),
    Option::Switch("insecure", [](Options* o) { return &o->broker.insecure; }),
    Option::Value("connect-timeout", 0, [](Options* o, const char* v) {
            return ParseSeconds(v, 0, &o->broker.connectTimeoutMs);
          }, "--connect-timeout wants a number of seconds"),
    Option::Text("url-cafile", 0, [](Options* o) { return &o->http.cafile; }),
    Option::Switch("url-insecure", [](Options* o) { return &o->http.insecure; }),
    Option::Value("stall-timeout", 0, [](Options* o, const char* v) {
            return ParseSeconds(v, 0, &o->http.stallMs) && o->http.stallMs >= 100;
          }, "--stall-timeout wants a number of seconds (at least 0.1)"),
    Option::Text("firmware-key", 0, [](Options* o) { return &o->firmwareKey; }),
    Option::Switch("allow-older", [](Options* o) { return &o->allowOlder; }),
    Option::Value("window", 0, [](Options* o, const char* v) {
            return SetInt(v, 1, 64, &o->transfer.window);
          }, "--window wants a number from 1 to 64"),
    Option::Value("timeout", 0, [](Options* o, const char* v) {
            return SetPositiveSeconds(v, &o->transfer.replyTimeoutMs);
          }, "--timeout wants a positive number of seconds"),
    Option::Value("final-timeout", 0, [](Options* o, const char* v) {
            return SetPositiveSeconds(v, &o->transfer.statusTimeoutMs);
          }, "--final-timeout wants a positive number of seconds"),
    Option::Value("retries", 0, [](Options* o, const char* v) {
            return SetInt(v, 0, 1000, &o->transfer.retries);
          }, "--retries wants a number from 0 to 1000"),
    Option::Value("from-block", 0, [](Options* o, const char* v) {
            return SetInt(v, 0, wire::kMaxChunkBlockIndex, &o->transfer.firstBlock);
          }, "--from-block wants a block number"),
    Option::Switch("force", [](Options* o) { return &o->force; }),
    Option::Switch("dry-run", [](Options* o) { return &o->dryRun; }),
    Option::Switch("quiet", [](Options* o) { return &o->quiet; }),
    Option::Switch("stats", [](Options* o) { return &o->stats; }),
    Option::Switch("json", [](Options* o) { return &o->json; }),
    Option::Action("version", [] { std::exit(cli::PrintVersion(kProgram)); }),
    Option::Action("help", [] { Usage(); std::exit(0); }),
};
// clang-format on

// The scheme of `source` in lower case when it starts like a URL ("HTTP://" gives "http"),
// else empty.
std::string UrlScheme(const std::string& source) {
  const size_t end = source.find("://");
  if (end == std::string::npos || end == 0 || !std::isalpha(static_cast<unsigned char>(source[0])))
    return "";
  std::string scheme;
  for (size_t i = 0; i < end; ++i) {
    const unsigned char ch = static_cast<unsigned char>(source[i]);
    if (!std::isalnum(ch) && ch != '+' && ch != '-' && ch != '.') return "";
    scheme += static_cast<char>(std::tolower(ch));
  }
  return scheme;
}

// The rules between options, and the SOURCE. Exits on a usage error.
void CheckOptions(int argc, char** argv, Options* options) {
  const fwsend::BrokerOptions& broker = options->broker;
  if (!broker.keyfile.empty() && broker.certfile.empty()) {
    BadUsage(
        "--key is the TLS client key (with --cert), as in mosquitto_pub; the local-account key "
        "file is now --account-key FILE");
  }
  if (!broker.certfile.empty() && broker.keyfile.empty()) {
    BadUsage("--cert needs --key (the client's private key)");
  }
  if (!broker.password.empty() && !options->pwFile.empty()) {
    BadUsage("give the password with -P or with --pw-file, not both");
  }
  if ((!broker.password.empty() || !options->pwFile.empty()) && broker.user.empty()) {
    BadUsage("a password (-P, --pw-file) needs a user name (-u)");
  }
  if (!broker.user.empty() && !options->keyFile.empty()) {
    BadUsage("--account-key is the local account: not with -u");
  }
  if (optind == argc) BadUsage("no SOURCE given (an image file, - or a URL)");
  if (optind + 1 != argc) BadUsage("more than one SOURCE given");
  options->image = argv[optind];
  const std::string scheme = UrlScheme(options->image);
  if (!scheme.empty() && scheme != "http" && scheme != "https") {
    BadUsage(
        "%s: %s:// is not supported; SOURCE is an image file, - or an http:// or https:// "
        "URL",
        options->image.c_str(), scheme.c_str());
  }
  if (!options->portGiven && (!broker.cafile.empty() || !broker.capath.empty())) {
    options->broker.port = 8883;
  }
}

// Where -P put a password on the command line, so that the carry-on command shows a
// placeholder there.
std::vector<cli::SecretWord> g_passwordWords;

// Blanks the passwords in argv once they have been copied, so that the process list no longer
// shows them.
void BlankPasswords(char** argv) {
  for (const cli::SecretWord& word : g_passwordWords) {
    char* value = argv[word.word] + word.offset;
    std::memset(value, '*', std::strlen(value));
  }
}

// Parses the command line. Exits on --help, --version and usage errors.
Options ParseOptions(int argc, char** argv) {
  for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) g_jsonRequested = true;
  }
  cli::OptionParsing how;
  how.program = kProgram;
  how.usageError = [](const char* message) { BadUsage("%s", message); };
  how.secrets = &g_passwordWords;
  Options options;
  cli::ParseOptions(argc, argv, kOptions, how, &options);
  BlankPasswords(argv);
  CheckOptions(argc, argv, &options);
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

// The placeholder of a password in a command that fwsend prints.
const char kPasswordPlaceholder[] = "PASSWORD";

// argv[i] as a command that fwsend prints shows it, quoted for the shell: a password as
// kPasswordPlaceholder ("-Psecret" and "--pw=secret" as "-P PASSWORD" and "--pw PASSWORD"), a
// URL without its password.
std::string ShownArg(char** argv, int i) {
  for (const cli::SecretWord& word : g_passwordWords) {
    if (word.word != i) continue;
    if (word.offset == 0) return kPasswordPlaceholder;
    std::string option(argv[i], word.offset);
    if (option.back() == '=') option.pop_back();
    return ShellWord(option) + " " + kPasswordPlaceholder;
  }
  return ShellWord(RedactUrls(argv[i]));
}

// The command line of this run with --from-block `block` in place of any --from-block given
// (none for block 0), passwords as placeholders; then, when there is one, how to give it.
std::string CarryOnCommand(int argc, char** argv, uint32_t block) {
  std::string command = kProgram;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--from-block") {
      ++i;
      continue;
    }
    if (arg.compare(0, 13, "--from-block=") == 0) continue;
    if (i == argc - 1 && block > 0) command += " --from-block " + std::to_string(block);
    command += " " + ShownArg(argv, i);
  }
  if (!g_passwordWords.empty()) {
    command += std::string("\n") + kPasswordPlaceholder +
               " stands for the account's password; --pw-file FILE in place of -P reads it "
               "from a file, out of sight of other users";
  }
  return command;
}

// Prints `text` to stderr, each of its lines after "fwsend: ", except indented lines (a command
// to copy), which stand as they are.
void Say(const std::string& raw) {
  const std::string text = RedactUrls(raw);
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

// The statistics of no samples are null.
toolkit::JsonObject SummaryJson(const Summary& s) {
  toolkit::JsonObject o;
  o.AddInteger("count", static_cast<int64_t>(s.count));
  const char* names[] = {"min", "median", "p95", "max"};
  const double values[] = {s.min, s.median, s.p95, s.max};
  for (int i = 0; i < 4; ++i) {
    if (s.count > 0) {
      o.AddNumber(names[i], values[i]);
    } else {
      o.AddNull(names[i]);
    }
  }
  return o;
}

// What a run found, for --json: one object on every path.
struct Report {
  Result result = Result::kFailure;
  std::string error;            // the first line of what went wrong
  std::string source = "file";  // file, stdin, url
  bool haveHeader = false;
  wire::FirmwareHeaderData header = {};
  std::string keyId;  // of the image's signature trailer
  uint32_t blocks = 0;
  const Transfer* transfer = nullptr;
  bool printed = false;
};

// Says `text` and keeps its first line for the report.
void Fail(Report* report, const std::string& text) {
  Say(text);
  if (report->error.empty()) report->error = RedactUrls(text.substr(0, text.find('\n')));
}

using image::VersionText;

void PrintJson(const Options& options, const Report& report, int status) {
  toolkit::JsonObject o =
      toolkit::JsonOutcome(kJsonSchemaVersion, ResultText(report.result), status, report.error);
  o.AddString("image", RedactUrls(options.image)).AddString("source", report.source);
  if (report.haveHeader) {
    o.AddString("version", VersionText(report.header));
  } else {
    o.AddNull("version");
  }
  if (report.keyId.empty()) {
    o.AddNull("key_id");
  } else {
    o.AddString("key_id", report.keyId);
  }
  const Transfer* transfer = report.transfer;
  if (transfer != nullptr && !transfer->updaterStatus().empty()) {
    o.AddString("updater_status", transfer->updaterStatus());
  } else {
    o.AddNull("updater_status");
  }
  // What is unknown (no image loaded, no transfer run) is null.
  if (report.blocks > 0) {
    o.AddInteger("blocks", report.blocks);
  } else {
    o.AddNull("blocks");
  }
  o.AddInteger("first_block", options.transfer.firstBlock)
      .AddInteger("blocks_acknowledged", transfer != nullptr ? transfer->acknowledgedInRun() : 0)
      .AddInteger("window", options.transfer.window);
  if (transfer != nullptr) {
    o.AddInteger("resends", transfer->resends())
        .AddNumber("transfer_s", transfer->transferMs() / 1000.0);
  } else {
    o.AddNull("resends").AddNull("transfer_s");
  }
  const std::vector<double> noSamples;
  o.AddObject(
       "reply_latency_ms",
       SummaryJson(Summarise(transfer != nullptr ? transfer->replyLatenciesMs() : noSamples)))
      .AddObject(
          "chunk_interval_ms",
          SummaryJson(Summarise(transfer != nullptr ? transfer->chunkIntervalsMs() : noSamples)));
  std::printf("%s\n", o.str().c_str());
}

void PrintStats(const Options& options, const Transfer& transfer) {
  const Summary latency = Summarise(transfer.replyLatenciesMs());
  const Summary interval = Summarise(transfer.chunkIntervalsMs());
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

bool IsUrl(const std::string& source) {
  const std::string scheme = UrlScheme(source);
  return scheme == "http" || scheme == "https";
}

bool LocalBroker(const std::string& host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

// The value of `key` ("header=") on the kernel command line, or empty.
std::string CmdlineValue(const std::string& key) {
  int fd = open("/proc/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buffer[2048];
  const ssize_t got = read(fd, buffer, sizeof buffer - 1);
  close(fd);
  if (got <= 0) return "";
  const std::string line(buffer, static_cast<size_t>(got));
  for (size_t at = 0; at < line.size();) {
    const size_t end = line.find_first_of(" \n", at);
    const std::string word = line.substr(at, end == std::string::npos ? end : end - at);
    if (word.compare(0, key.size(), key) == 0) return word.substr(key.size());
    if (end == std::string::npos || line[end] == '\n') break;
    at = end + 1;
  }
  return "";
}

// The header of the running firmware when fwsend runs on the device (header= on its kernel
// command line names a readable header with the firmware magic).
bool RunningHeader(wire::FirmwareHeaderData* out) {
  const std::string path = CmdlineValue("header=");
  if (path.empty()) return false;
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  wire::FirmwareHeaderData header;
  const bool read = pread(fd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
  close(fd);
  if (!read || header.magic != wire::kFirmwareMagic) return false;
  *out = header;
  return true;
}

// The file whose presence lets the Updater install an older image on a device that checks
// firmware signatures (as the Updater finds it).
std::string AllowDowngradePath() {
  const char* env = std::getenv("UPDATER_ALLOW_DOWNGRADE_FILE");
  return env != nullptr && *env != 0 ? env : "/etc/updater/allow-downgrade";
}

// What the image is checked against: the firmware key (may be empty) and, on the device, the
// running firmware's header.
struct Reference {
  signing::Key key;
  bool haveRunning = false;
  wire::FirmwareHeaderData running = {};
};

// Compares the image's version with the running one (when known). Returns the reason to
// refuse it, or empty; says when it is the version already running. A downgrade on purpose
// needs --allow-older here and, on a device that checks signatures (it has a key), the
// Updater's allow-downgrade file: both are named at once.
std::string CheckVersion(const Options& options, const Reference& reference,
                         const wire::FirmwareHeaderData& image) {
  if (!reference.haveRunning) return "";
  const wire::FirmwareHeaderData& running = reference.running;
  const int order = image::CompareVersions(image, running);
  const std::string older = "the image is version " + VersionText(image) +
                            ", older than the running " + VersionText(running);
  const std::string file = AllowDowngradePath();
  const bool checks = !reference.key.empty();
  const bool allowed = access(file.c_str(), F_OK) == 0;
  if (order < 0 && !options.allowOlder) {
    if (!checks) {
      return older +
             ": not sent (--allow-older sends it; a device that checks firmware signatures "
             "also needs the file " +
             file + " while it is sent, see Updater(8))";
    }
    return older + ": not sent; a downgrade on purpose needs --allow-older here and the file " +
           file +
           (allowed ? " on the device, which exists"
                    : " on the device while it is sent (this device checks firmware "
                      "signatures and refuses an older image without it; see Updater(8))");
  }
  if (!options.quiet) {
    if (order == 0) {
      Say("the image is version " + VersionText(image) + ", the version already running");
    } else if (order < 0 && checks && !allowed) {
      Say(older +
          "; sending it (--allow-older), but this device checks firmware signatures "
          "and refuses it at block 0 unless the file " +
          file + " exists: create it for this update (see Updater(8))");
    } else if (order < 0) {
      Say(older + "; sending it (--allow-older)");
    }
  }
  return "";
}

// Block devices and files alike: the size of what `path` names, or -1.
long long SizeOfPath(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  uint64_t size = 0;
  long long out = -1;
  if (fstat(fd, &st) == 0) {
    if (S_ISREG(st.st_mode)) {
      out = static_cast<long long>(st.st_size);
    } else if (S_ISBLK(st.st_mode) && ioctl(fd, BLKGETSIZE64, &size) == 0) {
      out = static_cast<long long>(size);
    }
  }
  close(fd);
  return out;
}

// On the device: what is wrong with its fallback partition (fallback= on the kernel command
// line) when it is not of an image's size, else empty (also when it cannot be read).
std::string FallbackSizeProblem() {
  const std::string path = CmdlineValue("fallback=");
  if (path.empty()) return "";
  const long long size = SizeOfPath(path);
  if (size < 0 || size == static_cast<long long>(wire::kFallbackPartitionSize)) return "";
  return "the device's fallback partition " + path + " (fallback= in /proc/cmdline) is " +
         std::to_string(size) + " bytes, not the " + std::to_string(wire::kFallbackPartitionSize) +
         " bytes of a firmware image: the Updater cannot write an image there (it answers "
         "\"Couldn't reflash block!\"); check the device's partitions and its kernel command "
         "line";
}

// Reads the password file's first line (without its newline).
bool ReadPasswordFile(const std::string& path, std::string* password, std::string* error) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = "cannot read the password file " + path + ": " +
             (fd < 0 ? std::strerror(errno) : "not a regular file");
    if (fd >= 0) close(fd);
    return false;
  }
  char buffer[512];
  const ssize_t got = read(fd, buffer, sizeof buffer);
  close(fd);
  if (got < 0) {
    *error = "cannot read the password file " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string text(buffer, static_cast<size_t>(got));
  explicit_bzero(buffer, sizeof buffer);
  text = text.substr(0, text.find_first_of("\r\n"));
  if (text.empty()) {
    *error = "the password file " + path + " is empty";
    return false;
  }
  *password = text;
  return true;
}

// The firmware key to check signatures with: --firmware-key, else the device's installed key
// when fwsend runs on the device and can read it. Returns false (exit 1) only when the key
// given cannot be used.
bool LoadFirmwareKey(const Options& options, signing::Key* key, std::string* error) {
  if (!options.firmwareKey.empty()) {
    return key->LoadPublic(options.firmwareKey.c_str(), error) == signing::KeyFileStatus::kLoaded;
  }
  if (!LocalBroker(options.broker.host)) return true;
  const char* env = std::getenv("UPDATER_FIRMWARE_KEY_FILE");
  const char* path = env != nullptr && *env != 0 ? env : "/etc/updater/firmware.pub";
  std::string ignored;
  if (key->LoadPublic(path, &ignored) != signing::KeyFileStatus::kLoaded) *key = signing::Key();
  return true;
}

// What the image comes from: a file, loaded and checked whole before the first chunk, or a
// stream, checked while it arrives.
struct Source {
  bool url = false;
  bool stream = false;  // a URL or standard input
  uint32_t blocks = wire::kFallbackBlockCount;
  Image image;                                       // a file
  ImageCheck check;                                  // a file's verdict
  std::unique_ptr<fwsend::StreamImage> streamImage;  // a stream
  std::unique_ptr<fwsend::StreamReader> reader;      // what feeds streamImage
  fwsend::HttpReader* http = nullptr;                // `reader`, for a URL
};

// Loads the image file and fills what the report says of it. Returns false (exit 1) when it
// cannot be loaded; exits on a --from-block past its end.
bool LoadFile(const Options& options, Source* source, Report* report) {
  std::string error;
  Image& image = source->image;
  if (!fwsend::LoadImage(options.image, &image, &error)) {
    Fail(report, error);
    return false;
  }
  source->blocks = image.blocks();
  report->blocks = image.blocks();
  if (image.blocks() > 0 && fwsend::CheckHeaderBlock(image, &error)) {
    std::memcpy(&report->header, image.block(0), sizeof report->header);
    report->haveHeader = true;
  }
  if (image.size() >= wire::kSignedPartitionSize) {
    wire::TSignatureTrailer trailer;
    if (wire::ReadSignatureTrailer(image.data() + wire::kSignatureTrailerOffset, &trailer)) {
      report->keyId = wire::SignatureKeyIdText(trailer.keyId);
    }
  }
  if (options.transfer.firstBlock >= image.blocks()) {
    BadUsage("--from-block %u is past the image's last block %u", options.transfer.firstBlock,
             image.blocks() - 1);
  }
  return true;
}

// Adds the signature check with `key` (when there is one) to a sound `check`.
void CheckFileSignature(const Options& options, const signing::Key& key, ImageCheck* check) {
  if (!check->ok || key.empty()) return;
  wire::TSignatureTrailer trailer;
  const signing::SignatureCheck verdict =
      signing::CheckSignatureOfFile(options.image.c_str(), key, &trailer);
  if (verdict != signing::SignatureCheck::kValid) {
    check->ok = false;
    check->problem = std::string("its signature does not verify with key id ") +
                     signing::KeyIdText(key.id()) + ": " + signing::SignatureCheckText(verdict) +
                     "; a device with this key answers \"Bad firmware signature!\"";
  } else {
    check->summary += ", signature verifies with key id " + signing::KeyIdText(key.id());
  }
}

// Checks the loaded file as the Updater will, the whole image whatever --from-block says (the
// Updater verifies the whole partition), and says the verdict. Returns false with the exit
// status in `status` when it is not to be sent.
bool JudgeFile(const Options& options, const Reference& reference, Source* source, Report* report,
               int* status) {
  ImageCheck& check = source->check;
  check = fwsend::CheckImage(source->image);
  if (fwsend::g_interruptedBy != 0) {
    report->result = Result::kInterrupted;
    Fail(report, "interrupted while checking the image; nothing was sent");
    *status = InterruptedStatus();
    return false;
  }
  CheckFileSignature(options, reference.key, &check);
  *status = 1;
  if (check.ok && report->haveHeader) {
    const std::string why = CheckVersion(options, reference, report->header);
    if (!why.empty()) {
      report->result = Result::kRefused;
      Fail(report, options.image + ": " + why);
      return false;
    }
  }
  if (!check.ok) {
    if (!options.force) {
      report->result = Result::kRefused;
      Fail(report, options.image + ": " + check.problem + "\nnot sent (--force sends it anyway)");
      return false;
    }
    Say(options.image + ": " + check.problem + "\nsending it anyway (--force)");
  } else if (!options.quiet) {
    Say(options.image + ": " + check.summary);
  }
  // With a key, the summary said how the signature checked.
  if (!options.quiet && reference.key.empty()) {
    Say(options.image + ": " + fwsend::SignatureNote(source->image));
  }
  return true;
}

// Sets up the stream and its reader; the stream checks the image on the way. `reference` and
// `report` must outlive the stream. Exits on a --from-block past the end.
void OpenStream(const Options& options, const Reference& reference, Source* source,
                Report* report) {
  if (options.transfer.firstBlock >= source->blocks) {
    BadUsage("--from-block %u is past the image's last block %u", options.transfer.firstBlock,
             source->blocks - 1);
  }
  report->blocks = source->blocks;
  fwsend::StreamOptions streamOptions;
  streamOptions.firstBlock = options.transfer.firstBlock;
  streamOptions.window = options.transfer.window;
  streamOptions.key = reference.key.empty() ? nullptr : &reference.key;
  streamOptions.name = source->url ? RedactUrls(options.image) : "standard input";
  streamOptions.headerCheck = [&options, &reference, report](const wire::FirmwareHeaderData& h) {
    report->header = h;
    report->haveHeader = true;
    const std::string why = CheckVersion(options, reference, h);
    if (!why.empty()) report->result = Result::kRefused;
    return why;
  };
  source->streamImage.reset(new fwsend::StreamImage(streamOptions));
  if (options.dryRun) return;  // a dry run reads block 0 of a URL alone (ProbeUrl)
  if (source->url) {
    fwsend::HttpOptions httpOptions = options.http;
    httpOptions.url = options.image;
    source->http = new fwsend::HttpReader(httpOptions, source->streamImage.get());
    source->reader.reset(source->http);
  } else {
    source->reader.reset(new fwsend::FdReader(STDIN_FILENO, "standard input",
                                              source->streamImage.get(), options.http.stallMs));
  }
  if (!options.quiet) {
    const signing::Key& key = reference.key;
    Say(options.image + ": sent while it arrives" +
        (key.empty()
             ? std::string(", checked on the way (no firmware key: the signature is "
                           "left to the device)")
             : ", checked on the way, the signature with key id " + signing::KeyIdText(key.id())) +
        "; its last chunk waits until the whole image proved sound");
  }
}

// What a dry run found at a URL, for its summary.
struct UrlProbe {
  bool takesRanges = false;
  long long size = -1;  // announced
};

// --dry-run of a URL: fetches block 0 alone (a Range request) and judges its header and what
// the server announces, as the download would. Returns false (exit 1) with the cause said.
bool ProbeUrl(const Options& options, Source* source, Report* report, UrlProbe* probe) {
  fwsend::HttpOptions httpOptions = options.http;
  httpOptions.url = options.image;
  httpOptions.blockZeroOnly = true;
  fwsend::StreamImage* image = source->streamImage.get();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  {
    fwsend::HttpReader reader(httpOptions, image);
    reader.SetNotice([](const std::string& text) { Say(text); });
    bool running = reader.Start(SenderClockMs());
    while (running && !reader.done() && image->failure().empty() && fwsend::g_interruptedBy == 0) {
      reader.Wait(-1, false, 100);
      reader.Pump(SenderClockMs());
    }
    probe->takesRanges = reader.takesRanges();
    probe->size = reader.announcedSize();
  }
  curl_global_cleanup();
  if (fwsend::g_interruptedBy != 0) {
    report->result = Result::kInterrupted;
    Fail(report, "interrupted; nothing was sent");
    return false;
  }
  if (!image->failure().empty()) {
    // Block 0 came and was refused: the image, not the download, failed.
    if (image->refused()) report->result = Result::kRefused;
    std::string text = image->failure();
    if (text.find("nothing was sent") == std::string::npos) text += "; nothing was sent";
    Fail(report, text);
    return false;
  }
  return true;
}

// What a dry run says it checked of the image.
std::string DryRunImageText(const Options& options, const Source& source, const UrlProbe& probe) {
  if (source.url) {
    const fwsend::StreamImage& image = *source.streamImage;
    return "block 0 of " + options.image + " (a firmware header of version " +
           VersionText(image.header()) + "; the server announces " +
           (probe.size >= 0 ? std::to_string(probe.size) + " bytes" : std::string("no size")) +
           (probe.takesRanges
                ? " and takes Range requests, so a cut download resumes where it stopped)"
                : " and does not take Range requests, so a cut download is read again from "
                  "its start)");
  }
  if (source.stream) return "";
  const ImageCheck& check = source.check;
  return "the image (" + (check.ok ? check.summary : check.problem) + ")";
}

// --dry-run: checks the broker and the account, sends nothing. Returns the exit status.
int DryRun(const Options& options, const fwsend::BrokerOptions& broker, Source* source,
           Report* report) {
  UrlProbe probe;
  if (source->url && !ProbeUrl(options, source, report, &probe)) {
    return report->result == Result::kInterrupted ? InterruptedStatus() : 1;
  }
  const Source& checked = *source;
  std::string error;
  mosquitto_lib_init();
  int status = 1;
  {
    Progress quiet(stderr, Progress::Style::kQuiet, checked.blocks, 0, 0);
    BrokerLink link(broker, &quiet);
    if (link.Init(&error) && link.Probe(&error)) {
      const ImageCheck& check = checked.check;
      const std::string imageText = DryRunImageText(options, checked, probe);
      const std::string brokerText =
          "the broker at " + link.Endpoint() + (link.tls() ? " over TLS" : "") +
          ", the log-in as " + link.user() +
          " and its subscriptions to the update topics, with no retained message there and "
          "no other update going on";
      Say("dry run: checked " + (imageText.empty() ? "" : imageText + ", ") + brokerText +
          "; nothing was sent.\nnot checked: " +
          (checked.url      ? "the rest of the image (the download checks its size, CRC-64 and "
                              "signature while it is sent), and "
           : checked.stream ? "standard input, which was not read (a stream is checked "
                              "while it is sent), and "
                            : "") +
          "whether the Updater listens (the protocol cannot ask it without starting an "
          "update)");
      status = checked.stream || check.ok ? 0 : 1;
      report->result = status == 0 ? Result::kDryRun : Result::kRefused;
      if (status != 0) report->error = check.problem;
    } else if (link.interrupted()) {
      report->result = Result::kInterrupted;
      Fail(report, "interrupted; nothing was sent");
      status = InterruptedStatus();
    } else {
      if (link.retainedFound() || link.otherSenderFound()) report->result = Result::kRefused;
      Fail(report, error);
    }
  }
  mosquitto_lib_cleanup();
  return status;
}

// Says what a successful transfer did. Returns the exit status.
int Succeeded(const Options& options, const Source& source, double startMs, double endMs,
              Report* report) {
  if (!options.quiet) {
    if (source.streamImage) Say(options.image + ": " + source.streamImage->summary());
    const uint32_t first = options.transfer.firstBlock;
    const uint32_t sent = first > 1 ? source.blocks - first + 1 : source.blocks;
    std::fprintf(stderr, "fwsend: Success: %u blocks sent, written and verified in %.1f s\n", sent,
                 (endMs - startMs) / 1000.0);
  }
  report->result = Result::kSuccess;
  return 0;
}

// After a failed transfer: the command that carries on, unless the Updater itself refused the
// update or another sender mixed its blocks in.
void AdviseCarryOn(const Options& options, int argc, char** argv, const Source& source,
                   const Transfer& transfer, bool ran, bool interrupted) {
  if (transfer.interfered()) {
    Say("another sender was at work: the fallback partition may now hold blocks of both "
        "images, which no resume from a block can mend; once the other sender has "
        "stopped, send the whole image again:\n  " +
        CarryOnCommand(argc, argv, 0));
    return;
  }
  // A stream that stalled or broke off: the same command may do better later.
  const bool inputFailed = source.streamImage && source.streamImage->failureResumable();
  if (!transfer.sentAny()) {
    if (inputFailed) {
      Say("to try again:\n  " + CarryOnCommand(argc, argv, options.transfer.firstBlock));
    }
    return;
  }
  if (!(interrupted || (ran && transfer.resumable()) || !ran)) return;
  const uint32_t next = transfer.nextBlock();
  if (next > options.transfer.firstBlock) {
    Say("blocks up to " + std::to_string(next - 1) +
        " were acknowledged; to carry on from there:\n  " + CarryOnCommand(argc, argv, next));
  } else {
    Say(std::string("no block was acknowledged") +
        (options.transfer.firstBlock > 0 ? " in this run" : "") + "; to try again:\n  " +
        CarryOnCommand(argc, argv, options.transfer.firstBlock));
  }
}

// Says why the transfer failed (`error` when it did not run to its end) and how to carry on.
// Returns the exit status.
int Failed(const Options& options, int argc, char** argv, const Source& source,
           const BrokerLink& link, const Transfer& transfer, bool ran, const std::string& error,
           Report* report) {
  const bool interrupted = !ran && link.interrupted();
  // A stream refused on its way is refused as the same image from a file is.
  if (link.retainedFound() || link.otherSenderFound() ||
      (source.streamImage && source.streamImage->refused())) {
    report->result = Result::kRefused;
  }
  if (report->result != Result::kRefused) {
    report->result = interrupted ? Result::kInterrupted : Result::kFailure;
  }
  std::string text = !ran ? error : transfer.outcome();
  if (!transfer.sentAny() && text.find("nothing was sent") == std::string::npos) {
    text += "; nothing was sent";
  } else if (source.streamImage && !source.streamImage->failure().empty() && transfer.sentAny()) {
    text +=
        "\nthe last chunk was not sent, so the Updater neither verifies nor stamps "
        "what it received";
  }
  Fail(report, text);
  if (transfer.updaterStatus() == std::string("Error: ") + wire::kReasonReflashFailed &&
      LocalBroker(options.broker.host)) {
    const std::string fallback = FallbackSizeProblem();
    if (!fallback.empty()) Say("the cause: " + fallback);
  }
  AdviseCarryOn(options, argc, argv, source, transfer, ran, interrupted);
  return interrupted ? InterruptedStatus() : 1;
}

// Sends the image through the broker and waits for the Updater's status; prints the outcome.
// Returns the exit status.
int Send(const Options& options, int argc, char** argv, const fwsend::BrokerOptions& broker,
         Source* source, Report* report) {
  Progress::Style style = options.quiet           ? Progress::Style::kQuiet
                          : isatty(STDERR_FILENO) ? Progress::Style::kBar
                                                  : Progress::Style::kLines;
  const double start = SenderClockMs();
  Progress progress(stderr, style, source->blocks, options.transfer.firstBlock,
                    static_cast<int64_t>(start), fwsend::TerminalColumns(STDERR_FILENO));
  if (source->url) curl_global_init(CURL_GLOBAL_DEFAULT);
  mosquitto_lib_init();
  int status = 1;
  {
    std::string error;
    BrokerLink link(broker, &progress);
    std::unique_ptr<fwsend::ImageSource> fileSource;
    fwsend::BlockSource* blocks = source->streamImage.get();
    if (blocks == nullptr) {
      fileSource.reset(new fwsend::ImageSource(source->image));
      blocks = fileSource.get();
    }
    const auto note = [&](const std::string& text) {
      if (!options.quiet) progress.Note(RedactUrls(text).c_str());
    };
    Transfer transfer(blocks, &link, options.transfer, note);
    report->transfer = &transfer;
    link.SetReader(source->reader.get());
    fwsend::HttpReader* http = source->http;
    if (http != nullptr) http->SetNotice(note);
    bool ran = link.Init(&error) && (http == nullptr || http->Start(SenderClockMs())) &&
               link.Run(&transfer, &error);
    if (!ran && http != nullptr && !source->streamImage->failure().empty()) {
      // The download failed before the transfer could run.
      transfer.Abort(source->streamImage->failure(), SenderClockMs(),
                     source->streamImage->failureResumable());
      ran = true;
    }
    const double end = SenderClockMs();
    transfer.MarkEnd(end);
    wire::TSignatureTrailer trailer;
    if (source->streamImage && source->streamImage->Trailer(&trailer)) {
      report->keyId = wire::SignatureKeyIdText(trailer.keyId);
    }
    progress.Finish(transfer.ackedBlocks(), static_cast<int64_t>(end));
    status = ran && transfer.exitCode() == 0
                 ? Succeeded(options, *source, start, end, report)
                 : Failed(options, argc, argv, *source, link, transfer, ran, error, report);
    if (options.stats && !options.json) PrintStats(options, transfer);
    if (options.json) PrintJson(options, *report, status);
    report->printed = true;
    report->transfer = nullptr;
    source->reader.reset();
  }
  mosquitto_lib_cleanup();
  if (source->url) curl_global_cleanup();
  return status;
}

// Warns when a password would cross the network unencrypted: to another host's broker without
// TLS, with a named account's password or the local account's.
void WarnOfPlainPassword(const fwsend::BrokerOptions& broker) {
  if (LocalBroker(broker.host) || !broker.cafile.empty() || !broker.capath.empty()) return;
  if (!broker.user.empty() && broker.password.empty()) return;
  Say("warning: the password of " +
      (broker.user.empty() ? std::string("the local account") : "the account " + broker.user) +
      " travels in clear to the broker at " + broker.host +
      ", without TLS: anyone on the way can read it (--cafile or --capath turns TLS on)");
}

// Runs everything but the option parsing; fills `report`. Returns the exit status.
int Run(const Options& options, int argc, char** argv, Report* report) {
  Source source;
  source.url = IsUrl(options.image);
  source.stream = source.url || options.image == "-";
  report->source = source.url ? "url" : source.stream ? "stdin" : "file";
  if (source.stream && options.force) {
    BadUsage("--force is for an image file; a stream is always checked");
  }
  std::string error;
  Reference reference;
  if (!LoadFirmwareKey(options, &reference.key, &error)) {
    Fail(report, error + " (--firmware-key)");
    return 1;
  }
  reference.haveRunning = LocalBroker(options.broker.host) && RunningHeader(&reference.running);
  fwsend::BrokerOptions broker = options.broker;
  if (!options.pwFile.empty() && !ReadPasswordFile(options.pwFile, &broker.password, &error)) {
    Fail(report, error);
    return 1;
  }
  WarnOfPlainPassword(broker);
  if (!source.stream) {
    int status = 1;
    if (!LoadFile(options, &source, report)) return 1;
    if (!JudgeFile(options, reference, &source, report, &status)) return status;
  } else {
    OpenStream(options, reference, &source, report);
  }
  const std::string fallback =
      LocalBroker(options.broker.host) ? FallbackSizeProblem() : std::string();
  if (!fallback.empty()) {
    if (!options.force) {
      report->result = Result::kRefused;
      Fail(report, fallback + "; nothing was sent" +
                       (source.stream ? "" : " (--force sends a file all the same)"));
      return 1;
    }
    Say(fallback + "; sending it anyway (--force)");
  }
  if (options.dryRun) return DryRun(options, broker, &source, report);
  return Send(options, argc, argv, broker, &source, report);
}

}  // namespace

int main(int argc, char** argv) {
  Options options = ParseOptions(argc, argv);
  if (!options.keyFile.empty()) setenv("MQTT_LOCAL_ACCOUNT_KEY_FILE", options.keyFile.c_str(), 1);
  InstallSignals();
  Report report;
  const int status = Run(options, argc, argv, &report);
  // Printed inside Run while the transfer lives; every other path prints it here.
  if (options.json && !report.printed) PrintJson(options, report, status);
  return status;
}
