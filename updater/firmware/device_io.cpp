/*
 * Reads the start of a device, compares it with expected bytes, measures it and tells whether two
 * paths name one device. The functions make their system calls through the table at g_ops, which
 * SetDeviceFileOps can swap. That pointer has no lock, so a swap must not overlap a call on
 * another thread. Descriptors are opened and closed within one call, and none is kept.
 */
#include "device_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

int OpenDevice(const char* path, int flags) { return ::open(path, flags); }
int StatPath(const char* path, struct stat* out) { return ::stat(path, out); }
void SyncAll() { ::sync(); }
// posix_fadvise drops only clean pages, so written data must be flushed first or a later read may
// still come from the cache.
int DropCache(int fd, off_t offset, off_t length) {
  return posix_fadvise(fd, offset, length, POSIX_FADV_DONTNEED);
}

// Filled by position: the order must match the members of DeviceFileOps.
const DeviceFileOps kRealOps = {OpenDevice, ::lseek, ::write,  ::fdatasync, ::close,
                                SyncAll,    ::pread, StatPath, DropCache};
const DeviceFileOps* g_ops = &kRealOps;

// pread until `size` bytes, the end or an error (-1, errno kept).
ssize_t ReadAt(int fd, unsigned char* buffer, size_t size, off_t offset) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = g_ops->pread(fd, buffer + got, size - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    // End of the device: the caller gets the shorter count, not an error.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

const DeviceFileOps& RealDeviceFileOps() { return kRealOps; }

void SetDeviceFileOps(const DeviceFileOps* ops) { g_ops = ops != nullptr ? ops : &kRealOps; }

const DeviceFileOps& DeviceOps() { return *g_ops; }

ssize_t ReadDeviceStart(const char* path, unsigned char* buffer, size_t size, int* error,
                        ReadFrom from) {
  int fd = g_ops->open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  if (from == ReadFrom::kDevice) g_ops->dropCache(fd, 0, static_cast<off_t>(size));
  const ssize_t got = ReadAt(fd, buffer, size, 0);
  // Saved before the close, which may change errno.
  if (got < 0) *error = errno;
  g_ops->close(fd);
  return got;
}

ssize_t ReadFromDevice(const char* path, unsigned char* buffer, size_t size, int* error) {
  return ReadDeviceStart(path, buffer, size, error, ReadFrom::kDevice);
}

ssize_t ReadFromCacheOrDevice(const char* path, unsigned char* buffer, size_t size, int* error) {
  return ReadDeviceStart(path, buffer, size, error, ReadFrom::kCacheOrDevice);
}

bool DeviceReadsBackAs(const char* path, const unsigned char* expected, size_t size) {
  int fd = g_ops->open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  g_ops->dropCache(fd, 0, static_cast<off_t>(size));
  unsigned char piece[4096];
  bool same = true;
  for (size_t at = 0; same && at < size; at += sizeof piece) {
    // The last piece may be shorter: a size of 10,000 is compared as 4,096, 4,096 and 1,808 bytes.
    // A short read counts as a difference.
    const size_t want = size - at < sizeof piece ? size - at : sizeof piece;
    same = ReadAt(fd, piece, want, static_cast<off_t>(at)) == static_cast<ssize_t>(want) &&
           memcmp(piece, expected + at, want) == 0;
  }
  g_ops->close(fd);
  return same;
}

off_t DeviceSize(const char* path) {
  int fd = g_ops->open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  const off_t size = g_ops->seek(fd, 0, SEEK_END);
  g_ops->close(fd);
  return size;
}

bool IsSameDevice(const char* a, const char* b) {
  struct stat first, second;
  if (g_ops->stat(a, &first) != 0 || g_ops->stat(b, &second) != 0) return false;
  // Block and character devices are numbered separately, so equal numbers mean one device only
  // within the same kind.
  const bool bothNodes = (S_ISBLK(first.st_mode) && S_ISBLK(second.st_mode)) ||
                         (S_ISCHR(first.st_mode) && S_ISCHR(second.st_mode));
  if (bothNodes && first.st_rdev == second.st_rdev) return true;
  // stat follows links, so a symbolic link and its target match here.
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}
