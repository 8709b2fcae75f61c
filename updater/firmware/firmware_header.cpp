#include "firmware/firmware_header.h"

#include <syslog.h>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "device_io.h"
#include "frame/log.h"
#include "image/header_rules.h"

namespace {

char g_versionText[64];
char g_currentVersionText[64];

// snprintf limit of both version buffers, terminating zero included.
constexpr size_t kVersionLimit = 63;

}  // namespace

int FirmwareHeader(FirmwareHeaderData* out) {
  char path[128];
  if (!readCmdlineValue("header=", path, sizeof path)) {
    LogLine(LOG_ERR, "[E] FirmwareHeader. Can't find current header in cmdline!");
    return 0;
  }
  std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[kBlockSize]);
  int error = 0;
  const ssize_t got = block ? ReadDeviceStart(path, block.get(), kBlockSize, &error) : -1;
  if (got < static_cast<ssize_t>(kBlockSize)) return 0;
  memcpy(out, block.get(), sizeof *out);
  return 1;
}

const char* versionText(FirmwareHeaderData header) {
  image::FormatVersion(header, g_versionText, kVersionLimit);
  return g_versionText;
}

const char* currentVersionText() {
  if (g_currentVersionText[0] != '\0') return g_currentVersionText;
  FirmwareHeaderData header = {};
  if (!FirmwareHeader(&header)) header = FirmwareHeaderData{};
  image::FormatVersion(header, g_currentVersionText, kVersionLimit);
  return g_currentVersionText;
}
