/*
 * Adapts the device library's command-line, header and version functions to the Updater's own
 * calls, with results of 1 or 0 and texts in process-wide buffers. currentVersionText gets its
 * header through FirmwareHeader, which reads the device by way of ReadFromDevice.
 */
#include "firmware/firmware_header.h"

#include <cstring>

#include "device/cmdline.h"
#include "device/current_header.h"
#include "device/version.h"
#include "device_io.h"
#include "frame/log.h"

namespace {

char g_versionText[64];
// Separate from g_versionText, so that a versionText call cannot overwrite the cached text.
char g_currentVersionText[64];

// snprintf limit of both version buffers, terminating zero included.
constexpr size_t kVersionLimit = 63;

}  // namespace

int readCmdlineValue(const char* key, char* dst, unsigned int capacity) {
  return device::ReadCmdlineValue(key, dst, capacity) ? 1 : 0;
}

int FirmwareHeader(FirmwareHeaderData* out) {
  const device::TCurrentHeader current = device::ReadCurrentHeader(kBlockSize, ReadFromDevice);
  if (current.result == device::HeaderRead::kNoKey) {
    Log(LogLevel::kError, "FirmwareHeader. Can't find current header in cmdline!");
    return 0;
  }
  // A device that cannot be opened or is short fails silently.
  if (current.result != device::HeaderRead::kOk) return 0;
  *out = current.header;
  return 1;
}

const char* versionText(FirmwareHeaderData header) {
  device::FormatVersion(header, g_versionText, kVersionLimit);
  return g_versionText;
}

const char* currentVersionText() {
  // The text is its own flag: empty means not formatted yet. A failed read fills it too, so it is
  // not retried.
  if (g_currentVersionText[0] != '\0') return g_currentVersionText;
  FirmwareHeaderData header = {};
  if (!FirmwareHeader(&header)) header = FirmwareHeaderData{};
  device::FormatVersion(header, g_currentVersionText, kVersionLimit);
  return g_currentVersionText;
}
