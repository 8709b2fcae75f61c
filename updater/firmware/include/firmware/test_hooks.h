#pragma once

#include <sys/types.h>

// Seams for tests only. Production code never calls these; each must be set while no other
// thread uses the firmware code.

// Reads the command line from `path` instead of /proc/cmdline; null restores /proc/cmdline.
// The text is not copied: it must outlive its use.
void SetCmdlinePath(const char* path);

// The file operations with which the partition writer writes a block, replaceable to inject
// faults. The defaults are open(2), lseek(2), write(2), fdatasync(2), close(2) and sync(2).
struct PartitionFileOps {
  int (*open)(const char* path, int flags);
  off_t (*seek)(int fd, off_t offset, int whence);
  ssize_t (*write)(int fd, const void* data, size_t length);
  int (*flush)(int fd);
  int (*close)(int fd);
  void (*sync)();
};

// The real operations.
const PartitionFileOps& RealPartitionFileOps();

// Makes the partition writer use `ops` (not copied; must outlive its use); null restores the
// real operations.
void SetPartitionFileOps(const PartitionFileOps* ops);
