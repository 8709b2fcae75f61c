#pragma once

#include <string>
#include <vector>

#include "broker_link.h"
#include "cli/cli.h"
#include "cli/options.h"
#include "http_reader.h"
#include "transfer.h"

// fwsend's command line: the option table, the rules between options, the SOURCE, and the
// password given with -P, blanked in the process list once copied.
namespace fwsend {

inline constexpr char kProgram[] = "fwsend";

// What the command line asks for.
struct Options {
  BrokerOptions broker;
  std::string keyFile;
  std::string pwFile;
  bool portGiven = false;
  TransferOptions transfer;
  HttpOptions http;
  std::string firmwareKey;
  bool allowOlder = false;
  bool force = false;
  // Adaptive delivery: the block index (a URL or a file; empty: SOURCE.idx of a URL), or
  // none at all; --full sends every block whatever the fallback holds.
  std::string index;
  bool noIndex = false;
  bool full = false;
  bool dryRun = false;
  bool quiet = false;
  bool stats = false;
  bool json = false;
  std::string image;
  // Where -P put a password on the command line (blanked there by then).
  std::vector<cli::SecretWord> passwordWords;
};

// Parses the command line and blanks the passwords in argv. Prints the usage given for
// --help (`usage`, may be null for none) and exits 0; exits on --version and on usage errors
// (with --json anywhere among the options, its object on stdout first). Main thread only.
Options ParseOptions(int argc, char** argv, void (*usage)());

// A usage error: with --json (as ParseOptions found it) its object on stdout, then the line
// (URLs without their passwords) and the hint on stderr, exit 2. Main thread only.
[[noreturn]] __attribute__((format(printf, 1, 2))) void BadUsage(const char* format, ...);

// The scheme of `source` in lower case when it starts like a URL ("HTTP://" gives "http"),
// else empty.
std::string UrlScheme(const std::string& source);
// Whether `source` is an http:// or https:// URL (the scheme in any case).
bool IsUrl(const std::string& source);
// Whether `host` names this machine's broker.
bool LocalBroker(const std::string& host);

// Reads the password file's first line (without its newline) into `password`. Returns false
// with `error` set when the file cannot be read, is not a regular file or is empty.
bool ReadPasswordFile(const std::string& path, std::string* password, std::string* error);

}  // namespace fwsend
