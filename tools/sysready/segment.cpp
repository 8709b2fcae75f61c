/*
 * Writes, removes and tests the shared-memory object that announces readiness. Write and Clear use
 * the POSIX calls directly, while Check goes through the IpcSharedMem functions; the segment
 * itself is all that they share. Each returns an exit status that main passes on.
 */
#include "segment.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ipc_shared_mem.h"
#include "toolkit/io.h"
#include "wire/readiness.h"

namespace sysready {

namespace {

const char kObject[] = "/" SYSTEM_AVAILABILITY_SEGMENT;

// Reads errno, so it must still be that of the failed call; this is why Write restores it after
// close.
int Fail(const std::string& what) {
  std::fprintf(stderr, "sysready: %s: %s\n", what.c_str(), std::strerror(errno));
  return 1;
}

}  // namespace

int Write(const std::string& text, size_t size) {
  std::string content = text;
  // "hi" with size 5 becomes "hi" and three zero bytes; with size 1 it becomes "h", with no zero
  // byte at the end.
  content.resize(size, '\0');
  int fd = shm_open(kObject, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(std::string("cannot open ") + kObject);
  // ftruncate to 0 first, so that a smaller segment loses its old bytes.
  if (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return Fail(std::string("cannot size ") + kObject);
  }
  // The descriptor is fresh, at offset 0.
  if (!toolkit::WriteAll(fd, content.data(), content.size())) {
    int saved = errno;
    close(fd);
    errno = saved;
    return Fail(std::string("cannot write ") + kObject);
  }
  close(fd);
  return 0;
}

int Clear() {
  if (shm_unlink(kObject) != 0 && errno != ENOENT) {
    return Fail(std::string("cannot remove ") + kObject);
  }
  return 0;
}

// The Updater's test: a segment of more than 32 bytes whose text is exactly the marker.
int Check() {
  int allocated = GetSharedMemAllocSize(SYSTEM_AVAILABILITY_SEGMENT);
  if (allocated < wire::kSystemAvailabilitySize) return 1;
  IpcSharedMemHandle handle =
      OpenIpcSharedMem(SYSTEM_AVAILABILITY_SEGMENT, SYSTEM_AVAILABILITY_SIZE);
  if (handle == nullptr) return 1;
  const void* address = nullptr;
  uint32_t size = static_cast<uint32_t>(allocated);
  // The order matters: the address is read only after the call succeeded, and strnlen must find a
  // zero byte inside the segment before strcmp may run over it.
  bool ready = RetreiveIpcSharedMemAddress(handle, &address, &size) &&
               size >= static_cast<uint32_t>(wire::kSystemAvailabilitySize) &&
               strnlen(static_cast<const char*>(address), size) < size &&
               std::strcmp(static_cast<const char*>(address), wire::kSystemReadyMarker) == 0;
  // Closed only now, because the comparisons above read through the handle's address.
  CloseIpcSharedMem(&handle);
  return ready ? 0 : 1;
}

}  // namespace sysready
