#pragma once

#include <cstddef>
#include <cstdint>

#include "wire/firmware_image.h"

// The firmware header block and the boot command line of the camera unit.
//
// Every firmware image starts with a 65,536-byte header block whose first 48 bytes are a
// FirmwareHeaderData record. The kernel command line names the current firmware's header
// device ("header=") and the fallback partition that an update is written into ("fallback=").

// The image format is defined once, in wire/firmware_image.h; the Updater uses its names.
using wire::FirmwareHeaderData;
using wire::kBlockSize;
using wire::kCrcExcludedOffset;
using wire::kCrcExcludedSize;
using wire::kFallbackBlockCount;
using wire::kFallbackPartitionSize;
using wire::kFirmwareMagic;
using wire::kMaxFirmwareLength;
using wire::kMinFirmwareLength;
using wire::kUpdateCounterOffset;

// device::ReadCmdlineValue with the Updater's result: looks `key` (e.g. "fallback=") up in the
// first 2,046 characters of the first line of the kernel command line, the key only at the
// start of the line or right after a space, its value up to the next space, the newline or the
// end; a value that the limit cuts off is not found. Returns 1 and copies the value plus a
// terminating zero into `dst` if it has at most capacity - 1 characters (an empty value
// counts); else returns 0 and leaves `dst` untouched (also when the file cannot be read, the
// key is missing, or `key`/`dst` is null, `key` empty or `capacity` 0). Keeps no state; any
// thread.
int readCmdlineValue(const char* key, char* dst, unsigned int capacity);

// Reads the current firmware's header (device::ReadCurrentHeader, through the device table of
// firmware/test_hooks.h): the device named by "header=" (at most 127 characters) must
// yield a full 65,536-byte first block. Returns 1 and fills `out` with its first 48 bytes;
// else returns 0 and leaves `out` untouched. Logs
// "[E] FirmwareHeader. Can't find current header in cmdline!" when the key is missing or too
// long; a device that cannot be opened or is short fails silently. Any thread.
int FirmwareHeader(FirmwareHeaderData* out);

// Formats the version of `header` as "major.minor.patch" with the minor number at least two
// digits wide ("1.05.12") into a process-wide 64-byte buffer and returns it. The buffer is
// overwritten by the next call: not for concurrent use.
const char* versionText(FirmwareHeaderData header);

// Returns the current firmware's version text, read with FirmwareHeader at the first call and
// cached for the life of the process; "0.00.0" (also cached) if the header cannot be read.
// Not for concurrent use before the first call has returned.
const char* currentVersionText();
