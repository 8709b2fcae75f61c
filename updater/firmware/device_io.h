#pragma once

#include <sys/types.h>

#include <cstddef>

#include "firmware/test_hooks.h"

// The firmware code's access to its devices, all through the one table of DeviceFileOps.
// Internal to the firmware library.

// The table in use (the real system calls unless a test replaced them).
const DeviceFileOps& DeviceOps();

// Where a read may come from: the device itself (its cached pages dropped first, so that a
// block just written and flushed is read back from the medium), or the page cache too, which
// every writer through this kernel keeps up to date.
enum class ReadFrom { kDevice, kCacheOrDevice };

// Reads up to `size` bytes from the start of the device at `path` into `buffer`. Returns the
// count (short only at the device's end), or -1 with `error` set.
ssize_t ReadDeviceStart(const char* path, unsigned char* buffer, size_t size, int* error,
                        ReadFrom from = ReadFrom::kDevice);

// ReadDeviceStart in the shape of device::DeviceStartReader, for device::ReadHeaderAt: from the
// device itself, or from the page cache too.
ssize_t ReadFromDevice(const char* path, unsigned char* buffer, size_t size, int* error);
ssize_t ReadFromCacheOrDevice(const char* path, unsigned char* buffer, size_t size, int* error);

// True if the device at `path` holds the `size` bytes at `expected` at its start, read from
// the device itself (its cached pages dropped first).
bool DeviceReadsBackAs(const char* path, const unsigned char* expected, size_t size);

// The device's size (seeking to its end), or -1 when it cannot be opened.
off_t DeviceSize(const char* path);

// True when `a` and `b` name one device: the same device number for two device nodes, or the
// same file. False when either cannot be examined.
bool IsSameDevice(const char* a, const char* b);
