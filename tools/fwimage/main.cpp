// fwimage: builds firmware images for the camera unit's Updater and inspects images,
// partitions and header blocks.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "image.h"
#include "toolkit/io.h"

namespace {

constexpr int kOk = 0;
constexpr int kFailure = 1;
constexpr int kUsage = 2;

const char kUsageText[] =
    "Usage:\n"
    "  fwimage build --payload FILE --version MAJOR.MINOR.PATCH [--length1 N] [--length2 N]\n"
    "                [--counter N] [--sign KEY] -o IMAGE\n"
    "  fwimage header --version MAJOR.MINOR.PATCH [--counter N] [--payload FILE]\n"
    "                [--length1 N] [--length2 N] -o FILE\n"
    "  fwimage info [--key KEY] FILE\n"
    "  fwimage keygen -o KEY\n"
    "  fwimage sign --key KEY IMAGE\n"
    "  fwimage --help | fwimage COMMAND --help\n"
    "\n"
    "build   writes a full fallback-partition image of 14876672 bytes (227 blocks of 65536):\n"
    "        the 48-byte header (magic 0xA694F08E, version, lengths, CRC-64, update counter),\n"
    "        the payload right behind it (at most 14872528 bytes: the last 4096 bytes are\n"
    "        kept free for a signature trailer), padding 0xFF, and the\n"
    "        CRC-64 over the whole image with header bytes 32..47 counted as 0xFF.\n"
    "        --length1/--length2 default to header + payload rounded up to whole blocks\n"
    "        (at least 65536); values outside 65536..134217728 are written with a warning,\n"
    "        the Updater rejects such an image. --counter sets the update counter (default 0).\n"
    "        --sign KEY signs the image with the private KEY, as sign does.\n"
    "header  writes only the first 65536-byte block of the same image: a current-header\n"
    "        device for the Updater (its update counter is the one an update increments).\n"
    "info    prints the header fields of an image, a partition or a header block, checks\n"
    "        the CRC-64 over the whole file as the Updater verifies a partition, and says\n"
    "        whether the image is signed and by which key id. With --key KEY (a public or a\n"
    "        private key) it also checks the signature as a device with that key does.\n"
    "keygen  makes an Ed25519 key pair for signing images: KEY, the private key (PEM, mode\n"
    "        0600; keep it secret), and KEY.pub, the public key to install on the device as\n"
    "        /etc/updater/firmware.pub. An existing KEY is never replaced.\n"
    "sign    signs a full-partition IMAGE in place with the private KEY: writes the signature\n"
    "        trailer (format, key id, Ed25519 signature) into its last 4096 bytes and stores\n"
    "        the new CRC-64. Replaces an earlier signature; refuses a damaged image.\n"
    "        A device with a key accepts only images signed with it; one without a key\n"
    "        accepts signed and unsigned images alike.\n"
    "\n"
    "Numbers are decimal or 0x-prefixed hexadecimal. An existing output file is replaced\n"
    "only once the new one is complete.\n"
    "\n"
    "Exit status: 0 ok; 1 failure (unreadable or bad input, write error; for info: bad magic,\n"
    "length out of range, CRC-64 mismatch, file too short to check, or with --key a\n"
    "signature that does not verify); 2 usage error.\n"
    "A 65536-byte header block has no partition CRC-64: info reports it as n/a and exits 0\n"
    "when its magic and lengths are valid.\n";

int usageError(const std::string& message) {
  fprintf(stderr, "fwimage: %s\nTry 'fwimage --help'.\n", message.c_str());
  return kUsage;
}

int failure(const std::string& message) {
  fprintf(stderr, "fwimage: %s\n", message.c_str());
  return kFailure;
}

bool isHelp(const char* arg) { return strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0; }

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

// Writes `data` into an existing file or device in place (a bound partition cannot be
// replaced by rename).
bool writeInPlace(const std::string& path, const fwimage::Bytes& data, bool truncate,
                  std::string* error) {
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
  int fd = mkstemp(&temp[0]);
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
    if (rename(temp.c_str(), path.c_str()) == 0) return true;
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

// Reads the whole image at `path`, which must be a full partition.
bool readImage(const std::string& path, fwimage::Bytes* image, std::string* error) {
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *error = "cannot open '" + path + "': " + strerror(errno);
    return false;
  }
  image->assign(size_t{kFallbackPartitionSize} + 1, 0);
  size_t got = fread(image->data(), 1, image->size(), file);
  bool failed = ferror(file) != 0;
  int savedErrno = errno;
  fclose(file);
  if (failed) {
    *error = "cannot read '" + path + "': " + strerror(savedErrno);
    return false;
  }
  image->resize(got);
  return true;
}

// build and header share their options; header keeps only block 0.
int makeImage(int argc, char** argv, bool headerOnly) {
  const char* command = headerOnly ? "header" : "build";
  fwimage::HeaderFields fields;
  std::string payloadPath, output, signKey;
  bool haveVersion = false;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    if (isHelp(argv[i])) {
      fputs(kUsageText, stdout);
      return kOk;
    }
    std::string value;
    std::string name = arg;
    size_t eq = arg.find('=');
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else if (arg.rfind("-", 0) == 0) {
      if (i + 1 >= argc) return usageError(std::string(command) + ": " + arg + " needs a value");
      value = argv[++i];
    } else {
      return usageError(std::string(command) + ": unexpected argument '" + arg + "'");
    }
    uint32_t* number = nullptr;
    if (name == "--payload") {
      payloadPath = value;
    } else if (name == "-o" || name == "--output") {
      output = value;
    } else if (name == "--sign" && !headerOnly) {
      signKey = value;
    } else if (name == "--version") {
      if (!fwimage::parseVersion(value.c_str(), &fields))
        return usageError("--version needs MAJOR.MINOR.PATCH of decimal numbers, not '" + value +
                          "'");
      haveVersion = true;
    } else if (name == "--length1") {
      number = &fields.length1;
    } else if (name == "--length2") {
      number = &fields.length2;
    } else if (name == "--counter") {
      number = &fields.updateCounter;
    } else {
      return usageError(std::string(command) + ": unknown option '" + name + "'");
    }
    if (number != nullptr && !fwimage::parseU32(value.c_str(), number))
      return usageError(name + " needs an unsigned 32-bit number, not '" + value + "'");
    if (number != nullptr && number != &fields.updateCounter && *number == 0)
      return usageError(name + " must not be 0");
  }
  if (!haveVersion) return usageError(std::string(command) + ": --version is required");
  if (output.empty()) return usageError(std::string(command) + ": -o FILE is required");
  if (!headerOnly && payloadPath.empty()) return usageError("build: --payload FILE is required");

  for (uint32_t length : {fields.length1, fields.length2}) {
    if (length != 0 && (length < kMinFirmwareLength || length > kMaxFirmwareLength))
      fprintf(stderr,
              "fwimage: warning: length %u is outside 65536..134217728; the Updater rejects "
              "this image\n",
              length);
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

// The signature lines of info; with a key, checks the signature and sets `status` on failure.
void printSignature(const fwimage::Report& report, const char* path, const std::string& keyPath,
                    const signing::Key& key, int* status) {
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
    case fwimage::TrailerState::kSigned: {
      signing::KeyId id;
      memcpy(id.data(), report.trailer.keyId, id.size());
      printf("signature:      signed, key id %s (format %u)\n", signing::KeyIdText(id).c_str(),
             report.trailer.formatVersion);
      break;
    }
  }
  if (key.empty()) return;
  const signing::SignatureCheck check = report.trailerState == fwimage::TrailerState::kShort
                                            ? signing::SignatureCheck::kTruncated
                                            : signing::CheckSignatureOfFile(path, key, nullptr);
  if (check == signing::SignatureCheck::kValid) {
    printf("verified:       yes, with key id %s (%s)\n", signing::KeyIdText(key.id()).c_str(),
           keyPath.c_str());
  } else {
    printf("verified:       NO, %s (key id %s, %s): a device with this key refuses it\n",
           signing::SignatureCheckText(check), signing::KeyIdText(key.id()).c_str(),
           keyPath.c_str());
    *status = kFailure;
  }
}

int info(int argc, char** argv) {
  if (argc == 1 && isHelp(argv[0])) {
    fputs(kUsageText, stdout);
    return kOk;
  }
  std::string keyPath;
  const char* path = nullptr;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--key" && i + 1 < argc) {
      keyPath = argv[++i];
    } else if (arg.rfind("--key=", 0) == 0) {
      keyPath = arg.substr(6);
    } else if (arg == "--key") {
      return usageError("info: --key needs a value");
    } else if (arg[0] == '-' && arg.size() > 1) {
      return usageError("info: unknown option '" + arg + "'");
    } else if (path != nullptr) {
      return usageError("info takes exactly one FILE");
    } else {
      path = argv[i];
    }
  }
  if (path == nullptr) return usageError("info takes exactly one FILE");
  fwimage::Report report;
  std::string error;
  signing::Key key;
  if (!keyPath.empty() && !loadCheckingKey(keyPath, &key, &error)) return failure(error);
  if (!fwimage::inspect(path, &report, &error)) return failure(error);

  const FirmwareHeaderData& h = report.header;
  auto lengthNote = [](uint32_t v) {
    return v >= kMinFirmwareLength && v <= kMaxFirmwareLength ? "ok"
                                                              : "out of range 65536..134217728";
  };
  bool magicOk = h.magic == kFirmwareMagic;
  printf("file:           %s\n", path);
  printf("size:           %llu bytes\n", static_cast<unsigned long long>(report.size));
  if (magicOk) {
    printf("magic:          0x%08X (ok)\n", h.magic);
  } else {
    printf("magic:          0x%08X (bad, expected 0x%08X)\n", h.magic, kFirmwareMagic);
  }
  printf("version:        %s\n", versionText(h));
  printf("length1:        %u (%s)\n", h.length1, lengthNote(h.length1));
  printf("length2:        %u (%s)\n", h.length2, lengthNote(h.length2));
  printf("update counter: %u\n", h.updateCounter);
  printf("stored crc64:   0x%016llX\n", static_cast<unsigned long long>(h.crc64()));
  int status = isValidFirmwareHeader(h) ? kOk : kFailure;
  switch (report.crc) {
    case fwimage::CrcCheck::kMatch:
      printf("computed crc64: 0x%016llX\n", static_cast<unsigned long long>(report.computedCrc64));
      printf("crc64:          match\n");
      break;
    case fwimage::CrcCheck::kMismatch:
      printf("computed crc64: 0x%016llX\n", static_cast<unsigned long long>(report.computedCrc64));
      printf("crc64:          MISMATCH\n");
      status = kFailure;
      break;
    case fwimage::CrcCheck::kTooShort:
      printf("crc64:          fails (shorter than 4096 bytes, the partition check needs more)\n");
      status = kFailure;
      break;
    case fwimage::CrcCheck::kHeaderBlock:
      printf(
          "crc64:          n/a (a 65536-byte header block; the CRC-64 covers a whole "
          "partition)\n");
      break;
  }
  printf("header:         %s\n", isValidFirmwareHeader(h) ? "valid"
                                                          : "INVALID, the Updater "
                                                            "rejects it");
  printSignature(report, path, keyPath, key, &status);
  return status;
}

// Reads "--NAME VALUE", "--NAME=VALUE" or "-N VALUE" at argv[*i]; false if argv[*i] is not
// that option. A missing value is a usage error (exits).
bool optionValue(int argc, char** argv, int* i, const char* name, const char* shortName,
                 std::string* value, const char* command) {
  std::string arg = argv[*i];
  const std::string withEq = std::string(name) + "=";
  if (arg.rfind(withEq, 0) == 0) {
    *value = arg.substr(withEq.size());
    return true;
  }
  if (arg != name && (shortName == nullptr || arg != shortName)) return false;
  if (*i + 1 >= argc) {
    usageError(std::string(command) + ": " + arg + " needs a value");
    exit(kUsage);
  }
  *value = argv[++*i];
  return true;
}

int keygen(int argc, char** argv) {
  std::string output;
  for (int i = 0; i < argc; ++i) {
    if (isHelp(argv[i])) {
      fputs(kUsageText, stdout);
      return kOk;
    }
    if (!optionValue(argc, argv, &i, "--output", "-o", &output, "keygen"))
      return usageError(std::string("keygen: unexpected argument '") + argv[i] + "'");
  }
  if (output.empty()) return usageError("keygen: -o KEY is required");
  struct stat st;
  if (lstat(output.c_str(), &st) == 0)
    return failure("'" + output + "' exists; keygen never replaces a key (choose another name)");
  signing::Key key;
  std::string error;
  if (!key.Generate()) return failure("cannot generate a key (OpenSSL failed)");
  const std::string publicPath = output + ".pub";
  if (!key.WriteKeyPair(output.c_str(), publicPath.c_str(), &error)) return failure(error);
  printf("key id:      %s\n", signing::KeyIdText(key.id()).c_str());
  printf("private key: %s (mode 0600; keep it secret, sign with it)\n", output.c_str());
  printf("public key:  %s (install it on the device as /etc/updater/firmware.pub)\n",
         publicPath.c_str());
  return kOk;
}

int sign(int argc, char** argv) {
  std::string keyPath;
  const char* path = nullptr;
  for (int i = 0; i < argc; ++i) {
    if (isHelp(argv[i])) {
      fputs(kUsageText, stdout);
      return kOk;
    }
    if (optionValue(argc, argv, &i, "--key", nullptr, &keyPath, "sign")) continue;
    if (argv[i][0] == '-' && argv[i][1] != '\0')
      return usageError(std::string("sign: unknown option '") + argv[i] + "'");
    if (path != nullptr) return usageError("sign takes exactly one IMAGE");
    path = argv[i];
  }
  if (keyPath.empty()) return usageError("sign: --key KEY is required");
  if (path == nullptr) return usageError("sign: IMAGE is required");
  signing::Key key;
  fwimage::Bytes image;
  std::string error;
  if (!loadSigningKey(keyPath, &key, &error)) return failure(error);
  if (!readImage(path, &image, &error)) return failure(error);
  if (!fwimage::signImage(&image, key, &error))
    return failure("'" + std::string(path) + "': " + error);
  if (!writeOutput(path, image, &error)) return failure(error);
  printf("%s: signed with key id %s\n", path, signing::KeyIdText(key.id()).c_str());
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usageError("missing command");
  std::string command = argv[1];
  if (isHelp(argv[1]) || command == "help") {
    fputs(kUsageText, stdout);
    return kOk;
  }
  if (command == "build") return makeImage(argc - 2, argv + 2, false);
  if (command == "header") return makeImage(argc - 2, argv + 2, true);
  if (command == "info") return info(argc - 2, argv + 2);
  if (command == "keygen") return keygen(argc - 2, argv + 2);
  if (command == "sign") return sign(argc - 2, argv + 2);
  return usageError("unknown command '" + command + "'");
}
