#include "device/current_header.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "device/cmdline.h"

namespace device {

ssize_t ReadDeviceStart(const char* path, unsigned char* buffer, size_t size, int* error) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  size_t got = 0;
  while (got < size) {
    const ssize_t n = pread(fd, buffer + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = errno;
      close(fd);
      return -1;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  return static_cast<ssize_t>(got);
}

TCurrentHeader ReadHeaderAt(const char* path, size_t least, DeviceStartReader read) {
  TCurrentHeader out;
  if (least < sizeof out.header) least = sizeof out.header;
  if (least > wire::kBlockSize) least = wire::kBlockSize;
  // The record alone fits on the stack; a whole block goes on the heap (worker threads have
  // small stacks).
  unsigned char record[sizeof out.header];
  std::unique_ptr<unsigned char[]> block;
  unsigned char* buffer = record;
  if (least > sizeof record) {
    block.reset(new (std::nothrow) unsigned char[least]);
    buffer = block.get();
  }
  int error = ENOMEM;
  const ssize_t got = buffer != nullptr ? read(path, buffer, least, &error) : -1;
  if (got < 0) {
    out.result = HeaderRead::kUnreadable;
    out.error = error;
  } else if (static_cast<size_t>(got) < least) {
    out.result = HeaderRead::kShort;
    out.got = static_cast<size_t>(got);
  } else {
    out.result = HeaderRead::kOk;
    memcpy(&out.header, buffer, sizeof out.header);
  }
  return out;
}

bool CurrentHeaderPath(char (&path)[kHeaderPathCapacity]) {
  return ReadCmdlineValue(kHeaderKey, path, sizeof path);
}

TCurrentHeader ReadCurrentHeader(size_t least, DeviceStartReader read) {
  char path[kHeaderPathCapacity];
  if (!CurrentHeaderPath(path)) return TCurrentHeader{};
  return ReadHeaderAt(path, least, read);
}

}  // namespace device
