// keepsake: looks after the records of libKeepsake on a device, through its C interface.
// See Usage() for the commands. Exit status: 0 success, 1 failure, 2 usage error.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "keepsake/Storage.h"
#include "keepsake/StorageService.h"
#include "keepsake/keepsake.h"

namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

const char* const kFolders[2] = {"/storage0", "/storage1"};

void Usage(FILE* out) {
  std::fprintf(
      out,
      "Usage: keepsake COMMAND ARGS...\n"
      "Looks after the records that programs keep with libKeepsake: each record is kept\n"
      "in two copies, /storage0/NAME and /storage1/NAME.\n"
      "\n"
      "Commands:\n"
      "  put NAME VERSION [FILE|-]   store the bytes of FILE (standard input when FILE is\n"
      "                              '-' or missing) as record NAME of VERSION\n"
      "  get NAME VERSION [-o FILE]  write record NAME of VERSION to FILE (standard output\n"
      "                              by default); a damaged or stale copy is repaired\n"
      "  info NAME                   show which copy the record's header comes from, its\n"
      "                              data size and version\n"
      "  clear NAME                  store an empty record of version 0 in both copies\n"
      "  check NAME                  examine both copy files without changing them; exit\n"
      "                              status 0 only when both are sound and equal\n"
      "  --help                      show this help\n"
      "\n"
      "NAME is a file name: 1 to %d characters, no '/', not '.' or '..'.\n"
      "VERSION is a number from 0 to 4294967295 chosen by the record's program.\n"
      "A record holds at most %d bytes. put, get, info and clear create missing\n"
      "copy files (empty), as the library does; check never creates or changes a file.\n"
      "\n"
      "Exit status: 0 success, 1 failure (messages on standard error), 2 usage error.\n",
      KEEPSAKE_MAX_NAME_LENGTH, KEEPSAKE_MAX_DATA_SIZE);
}

int UsageError(const char* message, const char* detail = nullptr) {
  if (detail != nullptr) {
    std::fprintf(stderr, "keepsake: %s '%s'\n", message, detail);
  } else {
    std::fprintf(stderr, "keepsake: %s\n", message);
  }
  std::fprintf(stderr, "Try 'keepsake --help'.\n");
  return kUsage;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "keepsake: %s\n", message.c_str());
  return kFailed;
}

// Why a name is refused, or nullptr for a name the library accepts.
const char* NameProblem(const char* name) {
  size_t length = std::strlen(name);
  if (length == 0) return "is empty";
  if (length > KEEPSAKE_MAX_NAME_LENGTH) return "is longer than 249 characters";
  if (std::strchr(name, '/') != nullptr) return "contains '/'";
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return "is not a file name";
  return nullptr;
}

bool CheckName(const char* name, int* status) {
  const char* problem = NameProblem(name);
  if (problem == nullptr) return true;
  std::fprintf(stderr,
               "keepsake: unsafe record name '%s': it %s (a name is one file name inside "
               "/storage0 and /storage1)\n",
               name, problem);
  *status = kUsage;
  return false;
}

bool ParseVersion(const char* text, unsigned int* version) {
  if (text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || value > 0xFFFFFFFFull) return false;
  *version = static_cast<unsigned int>(value);
  return true;
}

// Reads all of `in`; false on a read error or when it holds more than a record can.
bool ReadAll(FILE* in, std::vector<unsigned char>* data, bool* tooLarge) {
  unsigned char chunk[65536];
  *tooLarge = false;
  size_t count;
  while ((count = std::fread(chunk, 1, sizeof chunk, in)) > 0) {
    data->insert(data->end(), chunk, chunk + count);
    if (data->size() > static_cast<size_t>(KEEPSAKE_MAX_DATA_SIZE)) {
      *tooLarge = true;
      return false;
    }
  }
  return std::ferror(in) == 0;
}

int Put(int argc, char** argv) {
  if (argc < 4 || argc > 5) return UsageError("put needs NAME VERSION [FILE|-]");
  int status = kOk;
  if (!CheckName(argv[2], &status)) return status;
  unsigned int version;
  if (!ParseVersion(argv[3], &version)) return UsageError("invalid version", argv[3]);

  const char* source = argc == 5 ? argv[4] : "-";
  bool fromStdin = std::strcmp(source, "-") == 0;
  if (fromStdin && isatty(STDIN_FILENO)) {
    std::fprintf(stderr, "keepsake: reading the record from the terminal; end it with Ctrl-D\n");
  }
  FILE* in = fromStdin ? stdin : std::fopen(source, "rb");
  if (in == nullptr)
    return Fail(std::string("cannot open '") + source + "': " + std::strerror(errno));
  std::vector<unsigned char> data;
  bool tooLarge = false;
  bool read = ReadAll(in, &data, &tooLarge);
  int readErrno = errno;
  if (!fromStdin) std::fclose(in);
  if (tooLarge) {
    return Fail(std::string("'") + (fromStdin ? "standard input" : source) +
                "' is too large for a record (at most " + std::to_string(KEEPSAKE_MAX_DATA_SIZE) +
                " bytes); nothing was stored");
  }
  if (!read) {
    return Fail(std::string("cannot read '") + (fromStdin ? "standard input" : source) +
                "': " + std::strerror(readErrno) + "; nothing was stored");
  }

  unsigned char none = 0;
  if (!StoreToFileStorage(version, argv[2], data.empty() ? &none : data.data(),
                          static_cast<int>(data.size()))) {
    return Fail(std::string("could not store record '") + argv[2] +
                "' (see the messages above); if the first copy failed, the previous record is "
                "still in the second");
  }
  std::fprintf(stderr, "keepsake: stored %zu bytes as '%s' version %u in both copies\n",
               data.size(), argv[2], version);
  return kOk;
}

struct Output {
  const char* path;  // nullptr: standard output
  bool written;
  std::string error;
};

int WriteRecord(void* context, unsigned char* data, int length) {
  Output* out = static_cast<Output*>(context);
  FILE* file = out->path == nullptr ? stdout : std::fopen(out->path, "wb");
  if (file == nullptr) {
    out->error = std::string("cannot open '") + out->path + "': " + std::strerror(errno);
    return 0;
  }
  bool ok = std::fwrite(data, 1, static_cast<size_t>(length), file) == static_cast<size_t>(length);
  ok = (out->path == nullptr ? std::fflush(file) : std::fclose(file)) == 0 && ok;
  if (!ok) {
    out->error = std::string("cannot write '") + (out->path ? out->path : "standard output") +
                 "': " + std::strerror(errno);
    return 0;
  }
  out->written = true;
  return 1;
}

int Get(int argc, char** argv) {
  if (argc != 4 && argc != 6) return UsageError("get needs NAME VERSION [-o FILE]");
  int status = kOk;
  if (!CheckName(argv[2], &status)) return status;
  unsigned int version;
  if (!ParseVersion(argv[3], &version)) return UsageError("invalid version", argv[3]);
  Output out = {nullptr, false, std::string()};
  if (argc == 6) {
    if (std::strcmp(argv[4], "-o") != 0) return UsageError("unknown option", argv[4]);
    out.path = argv[5];
  }

  if (LoadFromFileStorage(&out, version, argv[2], WriteRecord) != 0) return kOk;
  if (!out.error.empty()) return Fail(out.error);

  TKeepsakeInfo info = {0, 0, 0};
  GetFileStorageInfo(argv[2], &info);
  std::string message = std::string("no sound copy of record '") + argv[2] + "' with version " +
                        std::to_string(version);
  if (info.source == 0) {
    message += " (neither copy holds a record)";
  } else if (info.version != version) {
    message += " (copy " + std::to_string(info.source) + " holds version " +
               std::to_string(info.version) + ")";
  }
  return Fail(message);
}

int Info(int argc, char** argv) {
  if (argc != 3) return UsageError("info needs NAME");
  int status = kOk;
  if (!CheckName(argv[2], &status)) return status;
  TKeepsakeInfo info = {0, 0, 0};
  GetFileStorageInfo(argv[2], &info);
  if (info.source == 0) {
    return Fail(std::string("no record '") + argv[2] + "': neither copy has a sound header");
  }
  std::printf("name:    %s\n", argv[2]);
  std::printf("copy:    %d (%s/%s)\n", info.source, kFolders[info.source - 1], argv[2]);
  std::printf("size:    %d bytes\n", info.dataSize);
  std::printf("version: %u\n", info.version);
  return kOk;
}

int Clear(int argc, char** argv) {
  if (argc != 3) return UsageError("clear needs NAME");
  int status = kOk;
  if (!CheckName(argv[2], &status)) return status;
  ClearFileStorage(argv[2]);
  // The library reports nothing; a cleared record reads back as empty, version 0, from copy 1.
  TKeepsakeInfo info = {0, 0, 0};
  GetFileStorageInfo(argv[2], &info);
  if (info.source != 1 || info.dataSize != 0 || info.version != 0) {
    return Fail(std::string("could not clear record '") + argv[2] + "' (see the messages above)");
  }
  std::fprintf(stderr, "keepsake: cleared '%s' (empty record, version 0, in both copies)\n",
               argv[2]);
  return kOk;
}

// What check finds in one copy file.
struct CopyReport {
  std::string path;
  bool present = false;
  long long fileSize = 0;
  bool headerSound = false;
  bool dataSound = false;
  TStorageHeader header = {0, 0, 0, 0};
  std::vector<unsigned char> data;
};

CopyReport Examine(int copy, const char* name) {
  CopyReport report;
  report.path = std::string(kFolders[copy]) + "/" + name;
  struct stat status;
  if (stat(report.path.c_str(), &status) != 0) return report;
  report.present = true;
  report.fileSize = static_cast<long long>(status.st_size);

  // The library's own header rules, on read-only opens that never create a file.
  StorageService rules(0, StorageFactory(), name);
  {
    FileStorage storage(report.path.c_str(), true);
    report.headerSound = rules.LoadHeader(&storage, &report.header, true);
  }
  if (report.headerSound) {
    FileStorage storage(report.path.c_str(), true);
    TStorageHeader header;
    report.dataSound = rules.LoadHeader(&storage, &header, false);
    if (report.dataSound) {
      report.data.resize(report.header.size - sizeof(TStorageHeader));
      storage.SetCurrentPosition(sizeof(TStorageHeader));
      int length = static_cast<int>(report.data.size());
      if (storage.Read(report.data.data(), length) != length) report.dataSound = false;
    }
  }
  return report;
}

int Check(int argc, char** argv) {
  if (argc != 3) return UsageError("check needs NAME");
  int status = kOk;
  if (!CheckName(argv[2], &status)) return status;
  CopyReport copies[2] = {Examine(0, argv[2]), Examine(1, argv[2])};
  for (int i = 0; i < 2; ++i) {
    const CopyReport& c = copies[i];
    std::printf("copy %d: %s\n", i + 1, c.path.c_str());
    std::printf("  present:      %s\n", c.present ? "yes" : "no");
    if (!c.present) continue;
    std::printf("  file size:    %lld bytes\n", c.fileSize);
    std::printf("  header sound: %s\n", c.headerSound ? "yes" : "no");
    if (!c.headerSound) continue;
    std::printf("  data size:    %u bytes\n", c.header.size - 16u);
    std::printf("  data sound:   %s\n", c.dataSound ? "yes" : "no");
    std::printf("  version:      %u\n", c.header.version);
  }
  bool sound = copies[0].dataSound && copies[1].dataSound;
  bool equal = sound && copies[0].header.version == copies[1].header.version &&
               copies[0].data == copies[1].data;
  if (equal) {
    std::printf("result: both copies sound and equal\n");
    return kOk;
  }
  if (sound) {
    std::printf("result: both copies sound but different\n");
  } else if (!copies[0].present && !copies[1].present) {
    std::printf("result: no copy file exists\n");
  } else if (!copies[0].dataSound && !copies[1].dataSound) {
    std::printf("result: neither copy is sound\n");
  } else {
    std::printf("result: copy %d is not sound\n", copies[0].dataSound ? 2 : 1);
  }
  return kFailed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return UsageError("missing command");
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    Usage(stdout);
    return kOk;
  }
  // The library writes its errors to the system log; copy them to standard error too.
  openlog("keepsake", LOG_PERROR, LOG_USER);
  int status;
  if (command == "put") {
    status = Put(argc, argv);
  } else if (command == "get") {
    status = Get(argc, argv);
  } else if (command == "info") {
    status = Info(argc, argv);
  } else if (command == "clear") {
    status = Clear(argc, argv);
  } else if (command == "check") {
    status = Check(argc, argv);
  } else {
    status = UsageError("unknown command", argv[1]);
  }
  closelog();
  return status;
}
