// The device IPC shared-memory library over POSIX shared memory: segment N is the object "/N".
#include "ipc_shared_mem.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <new>
#include <string>

struct IpcSharedMem {
  void* address;
  size_t size;
};

namespace {

// The object name of segment `name`, or empty for a name that cannot be one.
std::string ObjectName(const char* name) {
  if (name == nullptr || name[0] == '\0' || std::strchr(name, '/') != nullptr) return {};
  return std::string("/") + name;
}

}  // namespace

extern "C" int GetSharedMemAllocSize(const char* name) {
  std::string object = ObjectName(name);
  if (object.empty()) return -1;
  int fd = shm_open(object.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct stat st;
  int result = -1;
  if (fstat(fd, &st) == 0 && st.st_size >= 0 && st.st_size <= INT_MAX) {
    result = static_cast<int>(st.st_size);
  }
  close(fd);
  return result;
}

extern "C" IpcSharedMemHandle OpenIpcSharedMem(const char* name, int size) {
  std::string object = ObjectName(name);
  if (object.empty() || size <= 0) return nullptr;
  int fd = shm_open(object.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size <= 0) {
    close(fd);
    return nullptr;
  }
  size_t length = static_cast<size_t>(size);
  if (static_cast<unsigned long long>(st.st_size) < length) {
    length = static_cast<size_t>(st.st_size);
  }
  void* address = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (address == MAP_FAILED) return nullptr;
  IpcSharedMem* handle = new (std::nothrow) IpcSharedMem{address, length};
  if (handle == nullptr) munmap(address, length);
  return handle;
}

extern "C" int RetreiveIpcSharedMemAddress(IpcSharedMemHandle handle, const void** address,
                                           uint32_t* size) {
  if (handle == nullptr || address == nullptr || size == nullptr) return 0;
  *address = handle->address;
  *size = static_cast<uint32_t>(handle->size);
  return 1;
}

extern "C" int CloseIpcSharedMem(IpcSharedMemHandle* handle) {
  if (handle == nullptr || *handle == nullptr) return 0;
  munmap((*handle)->address, (*handle)->size);
  delete *handle;
  *handle = nullptr;
  return 1;
}
