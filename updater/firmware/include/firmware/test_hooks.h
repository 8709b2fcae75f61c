#pragma once

#include <sys/types.h>

#include "device/test_hooks.h"

// Seams for tests only. Production code never calls these; each must be set while no other
// thread uses the firmware code.

// The command line is the device's (device/test_hooks.h): SetCmdlinePath reads another file.
using device::SetCmdlinePath;

struct stat;

// Every operation with which the firmware code touches a device (the fallback partition and
// the current header), replaceable as one table to inject faults or to run on devices held in
// memory. The defaults are the system calls of the same names; `dropCache` is
// posix_fadvise(POSIX_FADV_DONTNEED), with which a read of a block just written comes from the
// device itself rather than its cached pages.
struct DeviceFileOps {
  int (*open)(const char* path, int flags);
  off_t (*seek)(int fd, off_t offset, int whence);
  ssize_t (*write)(int fd, const void* data, size_t length);
  int (*flush)(int fd);  // fdatasync
  int (*close)(int fd);
  void (*sync)();
  ssize_t (*pread)(int fd, void* buffer, size_t length, off_t offset);
  int (*stat)(const char* path, struct stat* out);
  int (*dropCache)(int fd, off_t offset, off_t length);
};

// The real operations.
const DeviceFileOps& RealDeviceFileOps();

// Makes the firmware code use `ops` (not copied; must outlive its use); null restores the real
// operations.
void SetDeviceFileOps(const DeviceFileOps* ops);
