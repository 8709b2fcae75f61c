#include "on_device.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "wire/firmware_image.h"

namespace fwsend {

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

std::string AllowDowngradePath() {
  const char* env = std::getenv("UPDATER_ALLOW_DOWNGRADE_FILE");
  return env != nullptr && *env != 0 ? env : "/etc/updater/allow-downgrade";
}

std::string FirmwareKeyPath() {
  const char* env = std::getenv("UPDATER_FIRMWARE_KEY_FILE");
  return env != nullptr && *env != 0 ? env : "/etc/updater/firmware.pub";
}

namespace {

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

}  // namespace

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

}  // namespace fwsend
