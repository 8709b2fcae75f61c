#include "on_device.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "device/cmdline.h"
#include "device/current_header.h"
#include "wire/firmware_image.h"

namespace fwsend {

std::string CmdlineValue(const char* key) {
  char value[256];
  return device::ReadCmdlineValue(key, value, sizeof value) ? value : "";
}

bool RunningHeader(wire::FirmwareHeaderData* out) {
  const device::TCurrentHeader read = device::ReadCurrentHeader(sizeof(wire::FirmwareHeaderData));
  if (read.result != device::HeaderRead::kOk || read.header.magic != wire::kFirmwareMagic) {
    return false;
  }
  *out = read.header;
  return true;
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
  const std::string path = CmdlineValue(device::kFallbackKey);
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
