// fwupdate-oracle: the update campaign's verdict on the fallback partition after a power cut
// (update_oracle.h).
//
//   fwupdate-oracle --image IMAGE --fallback FILE [--offset BYTES]
//                   (--header FILE [--header-offset BYTES] | --counter N) [--key PUB]
//                   [--success | --refused]
//
// FILE holds the fallback partition at --offset (a whole disk image, or the partition's device
// on the device itself); the current header's updateCounter and version come from its block 0
// in --header (at --header-offset), or the counter from --counter (version 0.00.0 then).
// --key: the device checks signatures with the public key PUB and refuses an image older than
// the current header (it allows no downgrade), and so does the oracle, for the fallback and for
// IMAGE. --success: the device had
// reported "Success" before the cut; --refused: the Updater had refused the image. Prints one
// line with what the partition holds and a line per violation. Exit status: 0 sound,
// 1 violated, 2 usage or I/O error.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "device/version.h"
#include "signing/image_signature.h"
#include "update_oracle.h"
#include "wire/firmware_image.h"

namespace {

using Bytes = std::vector<unsigned char>;

int Fail(const std::string& why) {
  std::fprintf(stderr, "fwupdate-oracle: %s\n", why.c_str());
  return 2;
}

bool ReadAt(const char* path, uint64_t offset, size_t size, Bytes* out, std::string* error) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = std::string(path) + ": " + std::strerror(errno);
    return false;
  }
  out->assign(size, 0);
  size_t got = 0;
  while (got < size) {
    ssize_t n = pread(fd, out->data() + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got < size) {
    *error = std::string(path) + ": fewer than " + std::to_string(size) + " bytes at offset " +
             std::to_string(offset);
    return false;
  }
  return true;
}

bool Number(const char* text, uint64_t* value) {
  if (text == nullptr || *text == '\0' || *text == '-') return false;
  char* end = nullptr;
  errno = 0;
  *value = std::strtoull(text, &end, 0);
  return errno == 0 && *end == '\0';
}

int Usage() {
  std::fprintf(stderr,
               "usage: fwupdate-oracle --image IMAGE --fallback FILE [--offset BYTES] "
               "(--header FILE [--header-offset BYTES] | --counter N) [--key PUB] "
               "[--success | --refused]\n");
  return 2;
}

// The command line, as given.
struct TArguments {
  const char *imagePath = nullptr, *fallbackPath = nullptr, *headerPath = nullptr,
             *keyPath = nullptr;
  uint64_t offset = 0, headerOffset = 0, counter = 0;
  bool haveCounter = false;
  powercut::TOutcome outcome = powercut::TOutcome::kNone;
};

// Reads the options into `args`. Returns -1 to go on, else the exit status (0 after --help).
int ParseArguments(int argc, char** argv, TArguments* args) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = value != nullptr;
    if (arg == "--success" || arg == "--refused") {
      if (args->outcome != powercut::TOutcome::kNone) return Usage();
      args->outcome =
          arg == "--success" ? powercut::TOutcome::kSuccess : powercut::TOutcome::kRefused;
      continue;
    } else if (arg == "--help" || arg == "-h") {
      Usage();
      return 0;
    } else if (arg == "--image") {
      args->imagePath = value;
    } else if (arg == "--fallback") {
      args->fallbackPath = value;
    } else if (arg == "--header") {
      args->headerPath = value;
    } else if (arg == "--key") {
      args->keyPath = value;
    } else if (arg == "--offset") {
      ok = Number(value, &args->offset);
    } else if (arg == "--header-offset") {
      ok = Number(value, &args->headerOffset);
    } else if (arg == "--counter") {
      ok = Number(value, &args->counter) && args->counter <= UINT32_MAX;
      args->haveCounter = true;
    } else {
      ok = false;
    }
    if (!ok) return Usage();
    ++i;
  }
  const bool oneCounterSource = (args->headerPath == nullptr) == args->haveCounter;
  if (args->imagePath == nullptr || args->fallbackPath == nullptr || !oneCounterSource) {
    return Usage();
  }
  return -1;
}

// What the verdict is taken from: the image sent, the fallback and the current header.
struct TInputs {
  Bytes image, partition;
  wire::FirmwareHeaderData current = {};
};

// Reads the image, the fallback partition and the current header; false with `error`.
bool ReadInputs(const TArguments& args, TInputs* in, std::string* error) {
  FILE* file = std::fopen(args.imagePath, "rb");
  if (file == nullptr) {
    *error = std::string(args.imagePath) + ": " + std::strerror(errno);
    return false;
  }
  unsigned char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
    in->image.insert(in->image.end(), buffer, buffer + n);
  std::fclose(file);
  if (in->image.size() < sizeof(wire::FirmwareHeaderData) ||
      in->image.size() > wire::kFallbackPartitionSize) {
    *error = std::string(args.imagePath) + ": not an image of at most the partition's size";
    return false;
  }
  if (!ReadAt(args.fallbackPath, args.offset, wire::kFallbackPartitionSize, &in->partition,
              error)) {
    return false;
  }
  in->current.updateCounter = static_cast<uint32_t>(args.counter);
  if (args.headerPath != nullptr) {
    Bytes header;
    if (!ReadAt(args.headerPath, args.headerOffset, sizeof(wire::FirmwareHeaderData), &header,
                error)) {
      return false;
    }
    std::memcpy(&in->current, header.data(), sizeof in->current);
  }
  return true;
}

// The line that says what the fallback holds.
void PrintState(const powercut::TFallbackState& state, const powercut::TPartitionCheck& sent,
                const wire::FirmwareHeaderData& currentHeader, powercut::TOutcome outcome) {
  const uint32_t current = currentHeader.updateCounter;
  std::string differs = "equals the image";
  if (!state.equalsImage)
    differs = "differs from the image from block " + std::to_string(state.firstDifferentBlock);
  const char* signature = "";
  if (state.check.signatureChecked)
    signature =
        state.check.signatureVerifies ? ", signature verifies" : ", signature does not verify";
  const char* reported = outcome == powercut::TOutcome::kSuccess   ? "; \"Success\" seen"
                         : outcome == powercut::TOutcome::kRefused ? "; refused"
                                                                   : "";
  std::printf(
      "fwupdate-oracle: fallback %s counter %u (current %s counter %u: %s), CRC-64 %s%s, %s; "
      "image %s %s%s\n",
      device::VersionText(state.check.header).c_str(), state.counter,
      device::VersionText(currentHeader).c_str(), current,
      wire::IsCounterNewer(state.counter, current) ? "marked newer" : "not newer",
      state.check.crcMatches ? "matches" : "does not match", signature, differs.c_str(),
      device::VersionText(sent.header).c_str(), sent.verifies() ? "verifies" : "does not verify",
      reported);
}

}  // namespace

int main(int argc, char** argv) {
  TArguments args;
  const int parsed = ParseArguments(argc, argv, &args);
  if (parsed >= 0) return parsed;
  std::string error;
  signing::Key key;
  if (args.keyPath != nullptr &&
      key.LoadPublic(args.keyPath, &error) != signing::KeyFileStatus::kLoaded) {
    return Fail(error);
  }
  const signing::Key* deviceKey = args.keyPath != nullptr ? &key : nullptr;
  TInputs in;
  if (!ReadInputs(args, &in, &error)) return Fail(error);
  const powercut::TFallbackState state = powercut::InspectFallback(
      in.partition.data(), in.partition.size(), in.image.data(), in.image.size(), deviceKey);
  const powercut::TPartitionCheck sent =
      powercut::CheckPartition(in.image.data(), in.image.size(), deviceKey);
  PrintState(state, sent, in.current, args.outcome);
  const std::vector<std::string> findings =
      powercut::JudgeFallback(state, sent, in.current, args.outcome);
  for (const std::string& f : findings) std::printf("fwupdate-oracle: violated: %s\n", f.c_str());
  return findings.empty() ? 0 : 1;
}
