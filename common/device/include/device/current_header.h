#pragma once

#include <sys/types.h>

#include <cstddef>

#include "wire/firmware_image.h"

// The header of the firmware that runs now: the FirmwareHeaderData record at the start of the
// device that "header=" names on the kernel command line (device/cmdline.h).
namespace device {

// The Updater looks "header=" up with room for this many bytes, the terminating zero
// included: a longer path is not found.
inline constexpr size_t kHeaderPathCapacity = 128;

// Reads up to `size` bytes from the start of the device at `path` into `buffer` (the caller's,
// `size` bytes long). Returns the count, short only at the device's end, or -1 with `*error`
// set to the errno of the open or the read.
using DeviceStartReader = ssize_t (*)(const char* path, unsigned char* buffer, size_t size,
                                      int* error);

// The reader of the system: open (read-only, non-blocking, so that a FIFO never waits),
// pread until `size` bytes or the end, close. Any thread.
ssize_t ReadDeviceStart(const char* path, unsigned char* buffer, size_t size, int* error);

// How reading a header ended.
enum class HeaderRead {
  kOk,          // the record was read
  kNoKey,       // "header=" is missing, or its value does not fit kHeaderPathCapacity
  kUnreadable,  // the device could not be opened or read (TCurrentHeader::error)
  kShort,       // the device holds fewer than the bytes asked for (TCurrentHeader::got)
};

// The outcome of a read, with what a caller needs to say why it failed.
struct TCurrentHeader {
  HeaderRead result = HeaderRead::kNoKey;
  wire::FirmwareHeaderData header = {};  // set with kOk only
  int error = 0;                         // errno, with kUnreadable
  size_t got = 0;                        // bytes the device held, with kShort
};

// Reads the header record at the start of the device at `path`, which must hold at least
// `least` bytes: sizeof(wire::FirmwareHeaderData) for the record alone, wire::kBlockSize for a
// whole header block (values outside that range are taken as the nearest bound). The bytes are
// read with `read`. Never logs; allocates at most one block while it runs. Any thread, as far
// as `read` allows.
TCurrentHeader ReadHeaderAt(const char* path, size_t least,
                            DeviceStartReader read = ReadDeviceStart);

// Looks "header=" up (room for kHeaderPathCapacity - 1 characters) into `path` (the caller's,
// kHeaderPathCapacity bytes) and returns true, or returns false with `path` untouched.
bool CurrentHeaderPath(char (&path)[kHeaderPathCapacity]);

// CurrentHeaderPath, then ReadHeaderAt: the current firmware's header. kNoKey when the path
// cannot be looked up.
TCurrentHeader ReadCurrentHeader(size_t least, DeviceStartReader read = ReadDeviceStart);

}  // namespace device
