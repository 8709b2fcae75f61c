#pragma once

#include <cstddef>

// The kernel command line of the camera unit, as the Updater reads it. It names the current
// firmware's header device ("header=") and the fallback partition that an update is written
// into ("fallback="). Every program that needs either reads them here, so that the tools see
// exactly what the Updater sees.
namespace device {

// The keys of the two devices, with their '='.
inline constexpr char kHeaderKey[] = "header=";
inline constexpr char kFallbackKey[] = "fallback=";

// Only this many characters of the first line are searched.
inline constexpr size_t kCmdlineLimit = 2046;

// Looks `key` (e.g. kFallbackKey) up in the first kCmdlineLimit characters of the first line
// of the command line (/proc/cmdline, or the file set with SetCmdlinePath). The key matches
// only at the start of the line or right after a space; its value runs up to the next space,
// the newline or the end of the line (a tab belongs to the value). A value that the limit cuts
// off is not found.
//
// Returns true and copies the value plus a terminating zero into `dst` when it has at most
// `capacity` - 1 characters (an empty value counts). Returns false and leaves `dst` untouched
// when the file cannot be read, the key is missing, the value is longer, or `key` is null or
// empty, `dst` null or `capacity` 0. The caller owns `dst`. Opens and closes the file on every
// call and keeps no state: any thread.
bool ReadCmdlineValue(const char* key, char* dst, size_t capacity);

}  // namespace device
