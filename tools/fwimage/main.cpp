// fwimage: builds firmware images for the camera unit's Updater and inspects images,
// partitions and header blocks.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "image.h"
#include "toolkit/cli.h"
#include "toolkit/io.h"
#include "toolkit/json.h"

namespace {

constexpr int kOk = 0;
constexpr int kFailure = 1;

const char kProgram[] = "fwimage";

const char kUsageText[] =
    "Usage: fwimage COMMAND [OPTION]... [FILE]\n"
    "       fwimage --help | --version | COMMAND --help\n"
    "Builds firmware images for the Updater and inspects images, partitions and header blocks.\n"
    "\n"
    "Commands:\n"
    "  build   write a full fallback-partition image from a payload\n"
    "  header  write only the header block of such an image (a current-header device)\n"
    "  info    print the header of an image, partition or header block and check its CRC-64\n"
    "          and its signature\n"
    "  keygen  make a key pair for signing images\n"
    "  sign    sign an image with a private key\n"
    "\n"
    "  -h, --help     print this help, or a command's with COMMAND --help, and exit\n"
    "  --version      print the version of fwimage and exit\n"
    "\n"
    "Numbers are decimal or 0x-prefixed hexadecimal. An existing output file is replaced\n"
    "only once the new one is complete.\n"
    "Exit status: 0 ok; 1 failure (unreadable or bad input, write error, an image the Updater\n"
    "would refuse); 2 usage error.\n";

const char kBuildUsage[] =
    "Usage: fwimage build --payload FILE --version MAJOR.MINOR.PATCH [--length1 N]\n"
    "                     [--length2 N] [--counter N] [--force] [--sign KEY] -o IMAGE\n"
    "Writes a full fallback-partition image of 14876672 bytes (227 blocks of 65536): the\n"
    "48-byte header (magic 0xA694F08E, version, lengths, CRC-64, update counter), the payload\n"
    "right behind it (at most 14872528 bytes: the last 4096 bytes are kept free for a\n"
    "signature trailer), padding 0xFF, and the CRC-64 over the whole image with header bytes\n"
    "32..47 counted as 0xFF.\n"
    "\n"
    "  --payload FILE     the firmware payload\n"
    "  --version X.Y.Z    the image's version (MINOR is shown with two digits: 1.05.0)\n"
    "  --length1 N        header length fields; default: header + payload rounded up to whole\n"
    "  --length2 N        blocks (at least 65536). The Updater accepts 65536..134217728\n"
    "  --counter N        the update counter (default 0; the Updater stamps its own)\n"
    "  --force            write an image the Updater would refuse (a length out of range)\n"
    "  --sign KEY         sign the image with the private KEY (see fwimage sign --help)\n"
    "  -o, --output IMAGE the image file (or device) to write\n"
    "  -h, --help         print this help and exit\n";

const char kHeaderUsage[] =
    "Usage: fwimage header --version MAJOR.MINOR.PATCH [--counter N] [--payload FILE]\n"
    "                      [--length1 N] [--length2 N] -o FILE\n"
    "Writes only the first 65536-byte block of the image that build would write: a\n"
    "current-header device for the Updater (its update counter is the one an update\n"
    "increments). The options are those of build; lengths out of range get a warning.\n"
    "\n"
    "  --version X.Y.Z  --counter N  --payload FILE  --length1 N  --length2 N\n"
    "  -o, --output FILE  the file (or device) to write\n"
    "  -h, --help         print this help and exit\n";

const char kInfoUsage[] =
    "Usage: fwimage info [--json] [--key KEY] FILE\n"
    "Prints the header fields of an image, a partition or a header block, checks the\n"
    "CRC-64 over the whole file as the Updater verifies a partition, and says whether the\n"
    "image is signed and by which key id. FILE is a regular file or a block device (read up\n"
    "to the length it has when opened); a FIFO or character device is refused. An erased\n"
    "header (all 0xFF) has no version: \"erased\", and null in --json.\n"
    "\n"
    "  --json      print one JSON object instead of the text (the keys are stable)\n"
    "  --key KEY   also check the signature as a device with this key does (a public key,\n"
    "              or the private key whose public half is meant)\n"
    "  -h, --help  print this help and exit\n"
    "\n"
    "Exit status: 0 a valid header and a matching CRC-64 (a 65536-byte header block has no\n"
    "partition CRC-64: n/a) and, with --key, a signature that verifies; 1 bad magic, length\n"
    "out of range, CRC-64 mismatch, file too short to check, unreadable, or with --key a\n"
    "signature that does not verify; 2 usage error.\n";

const char kKeygenUsage[] =
    "Usage: fwimage keygen -o KEY\n"
    "Makes an Ed25519 key pair for signing images: KEY, the private key (PEM, mode 0600; keep\n"
    "it secret, sign with it), and KEY.pub, the public key to install on the device as\n"
    "/etc/updater/firmware.pub. Prints the key id that names the pair. An existing KEY or\n"
    "KEY.pub (a link there too) is never replaced. Ctrl-C waits until both files are\n"
    "written or neither is.\n"
    "\n"
    "  -o, --output KEY  the private key file to create\n"
    "  -h, --help        print this help and exit\n";

const char kSignUsage[] =
    "Usage: fwimage sign --key KEY IMAGE\n"
    "Signs a full-partition IMAGE in place with the private KEY: writes the signature trailer\n"
    "(format, key id, Ed25519 signature over the SHA-256 of the image) into its last 4096\n"
    "bytes and stores the new CRC-64. An earlier signature is replaced. Refuses an image whose\n"
    "CRC-64 does not match (it would vouch for a damaged image) or whose last 4096 bytes hold\n"
    "data. A device with a firmware key accepts only images signed with it; one without a key\n"
    "accepts signed and unsigned images alike. IMAGE may be a symbolic link: the file it\n"
    "points to is signed and the link stays.\n"
    "\n"
    "  --key KEY   the private key that fwimage keygen wrote\n"
    "  -h, --help  print this help and exit\n";

int failure(const std::string& message) {
  fprintf(stderr, "fwimage: %s\n", message.c_str());
  return kFailure;
}

// Parses the options of `command` with getopt_long, starting after the command word. Calls
// `handle(option, optarg)` for each; exits on --help (printing `usage`) and on usage errors.
// Returns the index of the first operand.
template <typename Handle>
int parseCommandOptions(const char* command, const char* usage, int argc, char** argv,
                        const char* shortOptions, const option* longOptions, Handle handle) {
  optind = 0;  // a fresh scan; argv[0] is the command word
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, shortOptions, longOptions, nullptr)) != -1) {
    if (c == 'h') {
      fputs(usage, stdout);
      exit(kOk);
    } else if (c == ':') {
      toolkit::UsageError(kProgram, "%s: %s needs a value", command,
                          toolkit::RefusedOption(argv, longOptions).c_str());
    } else if (c == '?') {
      toolkit::UsageError(kProgram, "%s: unknown option '%s'", command,
                          toolkit::RefusedOption(argv, longOptions).c_str());
    }
    handle(c, optarg);
  }
  return optind;
}

bool readWholeFile(const std::string& path, fwimage::Bytes* data, std::string* error) {
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *error = "cannot open payload '" + path + "': " + strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) > fwimage::kMaxPayload) {
    fclose(file);
    *error = "payload '" + path + "' is " + std::to_string(st.st_size) + " bytes; at most " +
             std::to_string(fwimage::kMaxPayload) +
             " fit between the 48-byte header and the 4096-byte signature trailer";
    return false;
  }
  data->clear();
  unsigned char buffer[65536];
  size_t got;
  // One byte more than fits is enough to know that it does not.
  while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) {
    data->insert(data->end(), buffer, buffer + got);
    if (data->size() > fwimage::kMaxPayload) break;
  }
  bool failed = ferror(file) != 0;
  int savedErrno = errno;
  fclose(file);
  if (failed) {
    *error = "cannot read payload '" + path + "': " + strerror(savedErrno);
    return false;
  }
  return true;
}

// Ctrl-C or SIGTERM: the temporary file of an output being written goes, and the person learns
// what state the output is in. The handler only makes async-signal-safe calls on text that
// guardOutput prepared beforehand.
char g_interruptedTemp[4096];
char g_interruptedText[4400] = "fwimage: interrupted; nothing was written\n";
size_t g_interruptedLength = strlen(g_interruptedText);

void onInterrupt(int signal) {
  if (g_interruptedTemp[0] != '\0') unlink(g_interruptedTemp);
  ssize_t ignored = write(STDERR_FILENO, g_interruptedText, g_interruptedLength);
  (void)ignored;
  _exit(128 + signal);
}

// What an interruption from now on leaves: `temp` (may be empty) is removed and `text` said.
void guardOutput(const std::string& temp, const std::string& text) {
  sigset_t stop, old;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop, &old);
  snprintf(g_interruptedTemp, sizeof g_interruptedTemp, "%s", temp.c_str());
  snprintf(g_interruptedText, sizeof g_interruptedText, "fwimage: %s\n", text.c_str());
  g_interruptedLength = strlen(g_interruptedText);
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

// Writes `data` into an existing file or device in place (a bound partition cannot be
// replaced by rename).
bool writeInPlace(const std::string& path, const fwimage::Bytes& data, bool truncate,
                  std::string* error) {
  guardOutput("", "interrupted while '" + path +
                      "' was written in place: it may be partly written; run the same command "
                      "again");
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | (truncate ? O_TRUNC : 0));
  if (fd < 0 || !toolkit::WriteAll(fd, data.data(), data.size()) || fsync(fd) != 0) {
    *error = "cannot write '" + path + "': " + strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  if (close(fd) != 0) {
    *error = "cannot write '" + path + "': " + strerror(errno);
    return false;
  }
  return true;
}

// Writes a regular file through a temporary file beside it and a rename, so that a failure
// never leaves a partial image under the output name; devices are written in place.
bool writeOutput(const std::string& path, const fwimage::Bytes& data, std::string* error) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return writeInPlace(path, data, false, error);
  std::string temp = path + ".tmp.XXXXXX";
  // No interruption between the creation of the file and its guard.
  sigset_t stop, old;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop, &old);
  int fd = mkstemp(&temp[0]);
  guardOutput(fd >= 0 ? temp : "", "interrupted; '" + path +
                                       "' was not written (an existing one is unchanged); run "
                                       "the same command again");
  sigprocmask(SIG_SETMASK, &old, nullptr);
  if (fd < 0) {
    *error = "cannot create '" + temp + "': " + strerror(errno);
    return false;
  }
  bool ok = toolkit::WriteAll(fd, data.data(), data.size()) && fsync(fd) == 0;
  int savedErrno = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    savedErrno = errno;
  }
  if (ok) {
    mode_t mask = umask(0);
    umask(mask);
    chmod(temp.c_str(), 0666 & ~mask);
    if (rename(temp.c_str(), path.c_str()) == 0) {
      guardOutput("", "interrupted after '" + path + "' was written");
      return true;
    }
    savedErrno = errno;
  }
  unlink(temp.c_str());
  if (ok && savedErrno == EBUSY) return writeInPlace(path, data, true, error);
  *error = "cannot write '" + path + "': " + strerror(savedErrno);
  return false;
}

// Reads the private key at `path` for signing.
bool loadSigningKey(const std::string& path, signing::Key* key, std::string* error) {
  if (key->LoadPrivate(path.c_str(), error) == signing::KeyFileStatus::kLoaded) return true;
  *error += "; sign with the private key that 'fwimage keygen' wrote";
  return false;
}

// Reads a public key, or the public half of a private key, at `path` for checking.
bool loadCheckingKey(const std::string& path, signing::Key* key, std::string* error) {
  if (key->LoadPublic(path.c_str(), error) == signing::KeyFileStatus::kLoaded) return true;
  std::string ignored;
  return key->LoadPrivate(path.c_str(), &ignored) == signing::KeyFileStatus::kLoaded;
}

// Reads the whole image at `path` (up to one byte more than a partition, which signImage
// refuses as too long): a regular file or a block device, never blocking (openImageFile).
bool readImage(const std::string& path, fwimage::Bytes* image, std::string* error) {
  uint64_t length = 0;
  int fd = fwimage::openImageFile(path, &length, error);
  if (fd < 0) return false;
  const uint64_t want = std::min<uint64_t>(length, uint64_t{kFallbackPartitionSize} + 1);
  image->assign(static_cast<size_t>(want), 0);
  size_t got = 0;
  while (got < image->size()) {
    ssize_t n = read(fd, image->data() + got, image->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot read '" + path + "': " + strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  image->resize(got);
  return true;
}

// build and header share their options; header keeps only block 0.
int makeImage(int argc, char** argv, bool headerOnly) {
  const char* command = headerOnly ? "header" : "build";
  enum { kPayload = 256, kVersion, kLength1, kLength2, kCounter, kForce, kSign };
  static const option kOptions[] = {
      {"payload", required_argument, nullptr, kPayload},
      {"version", required_argument, nullptr, kVersion},
      {"length1", required_argument, nullptr, kLength1},
      {"length2", required_argument, nullptr, kLength2},
      {"counter", required_argument, nullptr, kCounter},
      {"force", no_argument, nullptr, kForce},
      {"sign", required_argument, nullptr, kSign},
      {"output", required_argument, nullptr, 'o'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  fwimage::HeaderFields fields;
  std::string payloadPath, output, signKey;
  bool haveVersion = false;
  bool force = false;
  int first = parseCommandOptions(
      command, headerOnly ? kHeaderUsage : kBuildUsage, argc, argv, ":ho:", kOptions,
      [&](int option, const char* value) {
        uint32_t* number = nullptr;
        const char* name = "";
        switch (option) {
          case kPayload:
            payloadPath = value;
            break;
          case 'o':
            output = value;
            break;
          case kVersion:
            if (!fwimage::parseVersion(value, &fields)) {
              toolkit::UsageError(kProgram,
                                  "--version needs MAJOR.MINOR.PATCH of decimal numbers, not '%s'",
                                  value);
            }
            haveVersion = true;
            break;
          case kLength1:
            number = &fields.length1;
            name = "--length1";
            break;
          case kLength2:
            number = &fields.length2;
            name = "--length2";
            break;
          case kCounter:
            number = &fields.updateCounter;
            name = "--counter";
            break;
          case kForce:
            force = true;
            break;
          case kSign:
            if (headerOnly) toolkit::UsageError(kProgram, "header: --sign is for build only");
            signKey = value;
            break;
        }
        if (number != nullptr && !fwimage::parseU32(value, number)) {
          toolkit::UsageError(kProgram, "%s needs an unsigned 32-bit number, not '%s'", name,
                              value);
        }
        if (number != nullptr && number != &fields.updateCounter && *number == 0) {
          toolkit::UsageError(kProgram, "%s must not be 0", name);
        }
      });
  if (first < argc)
    toolkit::UsageError(kProgram, "%s: unexpected argument '%s'", command, argv[first]);
  if (!haveVersion) toolkit::UsageError(kProgram, "%s: --version is required", command);
  if (output.empty()) toolkit::UsageError(kProgram, "%s: -o FILE is required", command);
  if (!headerOnly && payloadPath.empty()) {
    toolkit::UsageError(kProgram, "build: --payload FILE is required");
  }

  const char* names[] = {"length1", "length2"};
  const uint32_t lengths[] = {fields.length1, fields.length2};
  for (int i = 0; i < 2; ++i) {
    if (lengths[i] == 0 || wire::IsFirmwareLengthInRange(lengths[i])) continue;
    // A current-header device is never checked by the Updater; an image is.
    if (headerOnly || force) {
      fprintf(stderr,
              "fwimage: warning: %s %u is outside %u..%u; the Updater refuses an image with it\n",
              names[i], lengths[i], wire::kMinFirmwareLength, wire::kMaxFirmwareLength);
    } else {
      return failure(std::string(names[i]) + " " + std::to_string(lengths[i]) + " is outside " +
                     std::to_string(wire::kMinFirmwareLength) + ".." +
                     std::to_string(wire::kMaxFirmwareLength) +
                     ": the Updater would refuse the image "
                     "(\"Block is invalid!\"); nothing written (--force writes it anyway)");
    }
  }
  fwimage::Bytes payload;
  std::string error;
  signing::Key key;
  if (!signKey.empty() && !loadSigningKey(signKey, &key, &error)) return failure(error);
  if (!payloadPath.empty() && !readWholeFile(payloadPath, &payload, &error)) return failure(error);
  fwimage::Bytes image;
  if (!fwimage::buildImage(fields, payload, &image, &error))
    return failure("'" + payloadPath + "': " + error);
  if (!key.empty() && !fwimage::signImage(&image, key, &error)) return failure(error);
  if (headerOnly) image.resize(kBlockSize);
  if (!writeOutput(output, image, &error)) return failure(error);
  return kOk;
}

const char* crcText(fwimage::CrcCheck check) {
  switch (check) {
    case fwimage::CrcCheck::kMatch:
      return "match";
    case fwimage::CrcCheck::kMismatch:
      return "mismatch";
    case fwimage::CrcCheck::kTooShort:
      return "too_short";
    case fwimage::CrcCheck::kHeaderBlock:
      return "n/a";
  }
  return "";
}

std::string hex(uint64_t value, int digits) {
  char text[24];
  snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return text;
}

const char* trailerText(fwimage::TrailerState state) {
  switch (state) {
    case fwimage::TrailerState::kShort:
      return "n/a";
    case fwimage::TrailerState::kUnsigned:
      return "none";
    case fwimage::TrailerState::kSigned:
      return "signed";
    case fwimage::TrailerState::kOccupied:
      return "occupied";
  }
  return "";
}

int info(int argc, char** argv) {
  static const option kOptions[] = {
      {"json", no_argument, nullptr, 'j'},
      {"key", required_argument, nullptr, 'k'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  bool json = false;
  std::string keyPath;
  int first = parseCommandOptions("info", kInfoUsage, argc, argv, ":h", kOptions,
                                  [&](int option, const char* value) {
                                    if (option == 'j') json = true;
                                    if (option == 'k') keyPath = value;
                                  });
  if (argc - first != 1) toolkit::UsageError(kProgram, "info takes exactly one FILE");
  const char* path = argv[first];
  fwimage::Report report;
  std::string error;
  signing::Key key;
  if (!keyPath.empty() && !loadCheckingKey(keyPath, &key, &error)) return failure(error);
  if (!fwimage::inspect(path, key.empty() ? nullptr : &key, &report, &error)) {
    return failure(error);
  }
  std::string keyId;
  if (report.trailerState == fwimage::TrailerState::kSigned)
    keyId = wire::SignatureKeyIdText(report.trailer.keyId);
  // With a key: what a device with that key concludes.
  const signing::SignatureCheck check =
      key.empty() || report.trailerState == fwimage::TrailerState::kShort
          ? signing::SignatureCheck::kTruncated
          : report.signature;
  const bool verified = check == signing::SignatureCheck::kValid;

  const FirmwareHeaderData& h = report.header;
  const bool magicOk = h.magic == kFirmwareMagic;
  const bool valid = wire::IsValidFirmwareHeader(h);
  const bool crcComputed =
      report.crc == fwimage::CrcCheck::kMatch || report.crc == fwimage::CrcCheck::kMismatch;
  const bool crcFails =
      report.crc == fwimage::CrcCheck::kMismatch || report.crc == fwimage::CrcCheck::kTooShort;
  const int status = valid && !crcFails && (key.empty() || verified) ? kOk : kFailure;

  if (json) {
    toolkit::JsonObject o;
    o.AddString("file", path)
        .AddInteger("size", static_cast<int64_t>(report.size))
        .AddString("magic", hex(h.magic, 8))
        .AddBool("magic_ok", magicOk);
    // An erased header has no version: null, and "erased" says why.
    if (report.erased) {
      o.AddNull("version");
    } else {
      o.AddString("version", image::VersionText(h).c_str());
    }
    o.AddInteger("length1", h.length1)
        .AddBool("length1_ok", wire::IsFirmwareLengthInRange(h.length1))
        .AddInteger("length2", h.length2)
        .AddBool("length2_ok", wire::IsFirmwareLengthInRange(h.length2))
        .AddInteger("update_counter", h.updateCounter)
        .AddString("stored_crc64", hex(h.crc64(), 16));
    if (crcComputed) {
      o.AddString("computed_crc64", hex(report.computedCrc64, 16));
    } else {
      o.AddNull("computed_crc64");
    }
    o.AddString("crc64", crcText(report.crc))
        .AddBool("header_valid", valid)
        .AddBool("erased", report.erased);
    o.AddString("signature", trailerText(report.trailerState));
    if (keyId.empty()) {
      o.AddNull("key_id");
    } else {
      o.AddString("key_id", keyId);
    }
    if (!key.empty()) o.AddBool("signature_verified", verified);
    o.AddBool("ok", status == kOk);
    printf("%s\n", o.str().c_str());
    return status;
  }

  static const std::string kOutOfRange = "out of range " +
                                         std::to_string(wire::kMinFirmwareLength) + ".." +
                                         std::to_string(wire::kMaxFirmwareLength);
  auto lengthNote = [](uint32_t v) {
    return wire::IsFirmwareLengthInRange(v) ? "ok" : kOutOfRange.c_str();
  };
  printf("file:           %s\n", path);
  printf("size:           %llu bytes\n", static_cast<unsigned long long>(report.size));
  if (magicOk) {
    printf("magic:          0x%08X (ok)\n", h.magic);
  } else {
    printf("magic:          0x%08X (bad, expected 0x%08X)\n", h.magic, kFirmwareMagic);
  }
  if (report.erased) {
    printf("version:        none (erased: all 48 header bytes are 0xFF)\n");
  } else {
    printf("version:        %s\n", image::VersionText(h).c_str());
  }
  printf("length1:        %u (%s)\n", h.length1, lengthNote(h.length1));
  printf("length2:        %u (%s)\n", h.length2, lengthNote(h.length2));
  printf("update counter: %u\n", h.updateCounter);
  printf("stored crc64:   0x%016llX\n", static_cast<unsigned long long>(h.crc64()));
  if (crcComputed) {
    printf("computed crc64: 0x%016llX\n", static_cast<unsigned long long>(report.computedCrc64));
  }
  switch (report.crc) {
    case fwimage::CrcCheck::kMatch:
      printf("crc64:          match\n");
      break;
    case fwimage::CrcCheck::kMismatch:
      printf("crc64:          MISMATCH\n");
      break;
    case fwimage::CrcCheck::kTooShort:
      printf("crc64:          fails (shorter than 4096 bytes, the partition check needs more)\n");
      break;
    case fwimage::CrcCheck::kHeaderBlock:
      printf(
          "crc64:          n/a (a 65536-byte header block; the CRC-64 covers a whole "
          "partition)\n");
      break;
  }
  printf("header:         %s\n", valid ? "valid" : "INVALID, the Updater rejects it");
  switch (report.trailerState) {
    case fwimage::TrailerState::kShort:
      printf("signature:      n/a (not a full-partition image)\n");
      break;
    case fwimage::TrailerState::kUnsigned:
      printf("signature:      none (not signed)\n");
      break;
    case fwimage::TrailerState::kOccupied:
      printf("signature:      none (the last 4096 bytes hold data: it cannot be signed)\n");
      break;
    case fwimage::TrailerState::kSigned:
      printf("signature:      signed, key id %s (format %u)\n", keyId.c_str(),
             report.trailer.formatVersion);
      break;
  }
  if (key.empty()) return status;
  const std::string id = signing::KeyIdText(key.id());
  if (verified) {
    printf("verified:       yes, with key id %s (%s)\n", id.c_str(), keyPath.c_str());
  } else {
    printf("verified:       NO, %s (key id %s, %s): a device with this key refuses it\n",
           signing::SignatureCheckText(check), id.c_str(), keyPath.c_str());
  }
  return status;
}

// Writes the key pair as KEY and KEY.pub, both new: first into a private folder beside KEY
// (mode 0700), then linked into place. link() never replaces a name, so an existing KEY or
// KEY.pub, a link there included, is refused even when it appeared after the check, and
// nothing is replaced. On failure neither name is left behind, nor is the folder.
bool writeNewKeyPair(const signing::Key& key, const std::string& path,
                     const std::string& publicPath, std::string* error) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string temp = folder + "/.fwimage-keygen.XXXXXX";
  if (mkdtemp(&temp[0]) == nullptr) {
    *error = "cannot create a folder beside '" + path + "': " + strerror(errno);
    return false;
  }
  const std::string tempKey = temp + "/key", tempPublic = temp + "/key.pub";
  bool ok = key.WriteKeyPair(tempKey.c_str(), tempPublic.c_str(), error);
  bool linkedKey = false;
  for (const auto& [from, to] :
       {std::make_pair(tempKey, path), std::make_pair(tempPublic, publicPath)}) {
    if (!ok) break;
    if (link(from.c_str(), to.c_str()) != 0) {
      *error = errno == EEXIST
                   ? "'" + to + "' exists; keygen never replaces a key (choose another name)"
                   : "cannot write '" + to + "': " + strerror(errno);
      ok = false;
      break;
    }
    if (to == path) linkedKey = true;
  }
  if (!ok && linkedKey) unlink(path.c_str());
  unlink(tempKey.c_str());
  unlink(tempPublic.c_str());
  rmdir(temp.c_str());
  if (ok) {  // both names on the medium
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      fsync(dir);
      close(dir);
    }
  }
  return ok;
}

int keygen(int argc, char** argv) {
  static const option kOptions[] = {
      {"output", required_argument, nullptr, 'o'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  std::string output;
  int first = parseCommandOptions("keygen", kKeygenUsage, argc, argv, ":ho:", kOptions,
                                  [&](int, const char* value) { output = value; });
  if (first < argc) toolkit::UsageError(kProgram, "keygen: unexpected argument '%s'", argv[first]);
  if (output.empty()) toolkit::UsageError(kProgram, "keygen: -o KEY is required");
  const std::string publicPath = output + ".pub";
  for (const std::string& path : {output, publicPath}) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0)
      return failure("'" + path + "' exists; keygen never replaces a key (choose another name)");
  }
  signing::Key key;
  std::string error;
  if (!key.Generate()) return failure("cannot generate a key (OpenSSL failed)");
  // Ctrl-C and SIGTERM wait until both files are written or neither is: no temporary file with
  // the private key is left behind, and what is said afterwards is what happened.
  sigset_t stop, old;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop, &old);
  const bool written = writeNewKeyPair(key, output, publicPath, &error);
  const std::string id = signing::KeyIdText(key.id());
  guardOutput("", written ? "interrupted after '" + output + "' and '" + publicPath +
                                "' were written (key id " + id + "); both are complete"
                          : "interrupted; nothing was written");
  sigprocmask(SIG_SETMASK, &old, nullptr);  // a Ctrl-C that came meanwhile ends fwimage here
  if (!written) return failure(error);
  printf("key id:      %s\n", id.c_str());
  printf("private key: %s (mode 0600; keep it secret, sign with it)\n", output.c_str());
  printf("public key:  %s (install it on the device as /etc/updater/firmware.pub)\n",
         publicPath.c_str());
  return kOk;
}

int sign(int argc, char** argv) {
  static const option kOptions[] = {
      {"key", required_argument, nullptr, 'k'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  std::string keyPath;
  int first = parseCommandOptions("sign", kSignUsage, argc, argv, ":h", kOptions,
                                  [&](int, const char* value) { keyPath = value; });
  if (keyPath.empty()) toolkit::UsageError(kProgram, "sign: --key KEY is required");
  if (argc - first != 1) toolkit::UsageError(kProgram, "sign takes exactly one IMAGE");
  const std::string given = argv[first];
  signing::Key key;
  fwimage::Bytes image;
  std::string error;
  if (!loadSigningKey(keyPath, &key, &error)) return failure(error);
  // A symbolic link names the image it points to: that file is signed, the link stays.
  std::string path = given;
  struct stat st;
  if (lstat(given.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char* target = realpath(given.c_str(), nullptr);
    if (target == nullptr) {
      return failure("cannot follow the link '" + given + "': " + strerror(errno));
    }
    path = target;
    free(target);
  }
  if (!readImage(path, &image, &error)) return failure(error);
  if (!fwimage::signImage(&image, key, &error)) return failure("'" + path + "': " + error);
  if (!writeOutput(path, image, &error)) return failure(error);
  if (path != given) {
    printf("%s -> %s: signed with key id %s\n", given.c_str(), path.c_str(),
           signing::KeyIdText(key.id()).c_str());
  } else {
    printf("%s: signed with key id %s\n", path.c_str(), signing::KeyIdText(key.id()).c_str());
  }
  return kOk;
}

// The commands, in the order of the usage text. Each parses its own options from argv[1] on
// (argv[0] is the command word) and returns the exit status.
struct Command {
  const char* name;
  int (*run)(int argc, char** argv);
};

int build(int argc, char** argv) { return makeImage(argc, argv, false); }
int header(int argc, char** argv) { return makeImage(argc, argv, true); }

const Command kCommands[] = {
    {"build", build}, {"header", header}, {"info", info}, {"keygen", keygen}, {"sign", sign},
};

}  // namespace

int main(int argc, char** argv) {
  toolkit::OnInterrupt(onInterrupt);
  const int index = toolkit::CommandWordIndex(kProgram, kUsageText, argc, argv);
  const std::string command = argv[index];
  for (const Command& entry : kCommands) {
    if (command == entry.name) return entry.run(argc - index, argv + index);
  }
  toolkit::UsageError(kProgram, "unknown command '%s'", command.c_str());
}
