#include "options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "output.h"
#include "redact.h"
#include "toolkit/json.h"
#include "wire/chunk.h"

namespace fwsend {

namespace {

// What --help prints (ParseOptions' `usage`).
void (*g_usage)() = nullptr;

// Whether --json is on the command line, wherever it stands: a usage error prints its object too.
bool g_jsonRequested = false;

}  // namespace

// A usage error: with --json its object on stdout, then the line and the hint on stderr, exit 2.
void BadUsage(const char* format, ...) {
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

namespace {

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
    Option::Text("index", 0, [](Options* o) { return &o->index; }),
    Option::Switch("no-index", [](Options* o) { return &o->noIndex; }),
    Option::Switch("full", [](Options* o) { return &o->full; }),
    Option::Switch("dry-run", [](Options* o) { return &o->dryRun; }),
    Option::Switch("quiet", [](Options* o) { return &o->quiet; }),
    Option::Switch("stats", [](Options* o) { return &o->stats; }),
    Option::Switch("json", [](Options* o) { return &o->json; }),
    Option::Action("version", [] { std::exit(cli::PrintVersion(kProgram)); }),
    Option::Action("help", [] {
      if (g_usage != nullptr) g_usage();
      std::exit(0);
    }),
};
// clang-format on

}  // namespace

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

namespace {

// The rules between options, and the SOURCE at argv[first]. Exits on a usage error.
void CheckOptions(int argc, char** argv, int first, Options* options) {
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
  if (!options->index.empty() && options->noIndex) BadUsage("--index or --no-index, not both");
  if (first == argc) BadUsage("no SOURCE given (an image file, - or a URL)");
  if (first + 1 != argc) BadUsage("more than one SOURCE given");
  options->image = argv[first];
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

// Blanks the passwords in argv once they have been copied, so that the process list no longer
// shows them.
void BlankPasswords(const std::vector<cli::SecretWord>& words, char** argv) {
  for (const cli::SecretWord& word : words) {
    char* value = argv[word.word] + word.offset;
    std::memset(value, '*', std::strlen(value));
  }
}
}  // namespace

Options ParseOptions(int argc, char** argv, void (*usage)()) {
  g_usage = usage;
  g_jsonRequested = false;
  for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) g_jsonRequested = true;
  }
  cli::OptionParsing how;
  how.program = kProgram;
  how.usageError = [](const char* message) { BadUsage("%s", message); };
  Options options;
  how.secrets = &options.passwordWords;
  const int first = cli::ParseOptions(argc, argv, kOptions, how, &options);
  BlankPasswords(options.passwordWords, argv);
  CheckOptions(argc, argv, first, &options);
  return options;
}

bool IsUrl(const std::string& source) {
  const std::string scheme = UrlScheme(source);
  return scheme == "http" || scheme == "https";
}

bool LocalBroker(const std::string& host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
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

}  // namespace fwsend
