// fwimage: builds firmware images for the camera unit's Updater and inspects images,
// partitions and header blocks.
#include <cerrno>
#include <cstdio>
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
    "                [--counter N] -o IMAGE\n"
    "  fwimage header --version MAJOR.MINOR.PATCH [--counter N] [--payload FILE]\n"
    "                [--length1 N] [--length2 N] -o FILE\n"
    "  fwimage info FILE\n"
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
    "header  writes only the first 65536-byte block of the same image: a current-header\n"
    "        device for the Updater (its update counter is the one an update increments).\n"
    "info    prints the header fields of an image, a partition or a header block, and checks\n"
    "        the CRC-64 over the whole file as the Updater verifies a partition.\n"
    "\n"
    "Numbers are decimal or 0x-prefixed hexadecimal. An existing output file is replaced\n"
    "only once the new one is complete.\n"
    "\n"
    "Exit status: 0 ok; 1 failure (unreadable or bad input, write error; for info: bad magic,\n"
    "length out of range, CRC-64 mismatch or file too short to check); 2 usage error.\n"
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

// build and header share their options; header keeps only block 0.
int makeImage(int argc, char** argv, bool headerOnly) {
  const char* command = headerOnly ? "header" : "build";
  fwimage::HeaderFields fields;
  std::string payloadPath, output;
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
  if (!payloadPath.empty() && !readWholeFile(payloadPath, &payload, &error)) return failure(error);
  fwimage::Bytes image;
  if (!fwimage::buildImage(fields, payload, &image, &error))
    return failure("'" + payloadPath + "': " + error);
  if (headerOnly) image.resize(kBlockSize);
  if (!writeOutput(output, image, &error)) return failure(error);
  return kOk;
}

int info(int argc, char** argv) {
  if (argc == 1 && isHelp(argv[0])) {
    fputs(kUsageText, stdout);
    return kOk;
  }
  if (argc != 1) return usageError("info takes exactly one FILE");
  if (argv[0][0] == '-' && argv[0][1] != '\0')
    return usageError(std::string("info: unknown option '") + argv[0] + "'");
  fwimage::Report report;
  std::string error;
  if (!fwimage::inspect(argv[0], &report, &error)) return failure(error);

  const FirmwareHeaderData& h = report.header;
  auto lengthNote = [](uint32_t v) {
    return v >= kMinFirmwareLength && v <= kMaxFirmwareLength ? "ok"
                                                              : "out of range 65536..134217728";
  };
  bool magicOk = h.magic == kFirmwareMagic;
  printf("file:           %s\n", argv[0]);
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
  return status;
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
  return usageError("unknown command '" + command + "'");
}
