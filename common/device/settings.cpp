#include "device/settings.h"

#include <sys/stat.h>

#include <cstdlib>

namespace device {
namespace {

const char* PathOf(const char* variable, const char* fallback) {
  const char* path = std::getenv(variable);
  return path != nullptr && path[0] != '\0' ? path : fallback;
}

}  // namespace

const char* FirmwareKeyPath() { return PathOf(kFirmwareKeyEnv, kFirmwareKeyPath); }

const char* AllowDowngradePath() { return PathOf(kAllowDowngradeEnv, kAllowDowngradePath); }

bool IsDowngradeAllowed() {
  struct stat st;
  return lstat(AllowDowngradePath(), &st) == 0;
}

}  // namespace device
