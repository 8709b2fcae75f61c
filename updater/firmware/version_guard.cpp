#include "firmware/version_guard.h"

#include <sys/stat.h>
#include <syslog.h>

#include <cstdio>
#include <cstdlib>

#include "frame/log.h"
#include "image/header_rules.h"

namespace {

// "major.minor.patch" as versionText writes it, into a buffer of the caller's (the shared
// buffer of versionText may be in use by the worker thread).
struct VersionText {
  explicit VersionText(const FirmwareHeaderData& h) {
    snprintf(text, sizeof text, "%u.%02u.%u", static_cast<unsigned>(h.versionMajor),
             static_cast<unsigned>(h.versionMinor), static_cast<unsigned>(h.versionPatch));
  }
  char text[40];
};

}  // namespace

const char* AllowDowngradePath() {
  const char* path = getenv(kAllowDowngradeEnv);
  return path != nullptr && path[0] != '\0' ? path : kAllowDowngradePath;
}

int CompareFirmwareVersions(const FirmwareHeaderData& a, const FirmwareHeaderData& b) {
  return image::CompareVersions(a, b);
}

bool IsImageVersionAcceptable(const FirmwareHeaderData& image) {
  FirmwareHeaderData current;
  return IsImageVersionAcceptable(image, FirmwareHeader(&current) ? &current : nullptr);
}

bool IsImageVersionAcceptable(const FirmwareHeaderData& image, const FirmwareHeaderData* current) {
  if (current == nullptr || !wire::IsValidFirmwareHeader(*current)) {
    LogLine(LOG_INFO,
            "[I] No valid current firmware header: the image's version %s is not "
            "compared",
            VersionText(image).text);
    return true;
  }
  if (CompareFirmwareVersions(image, *current) >= 0) return true;
  const char* allow = AllowDowngradePath();
  struct stat st;
  if (lstat(allow, &st) == 0) {
    LogLine(LOG_INFO, "[I] Image version %s is older than the current %s: allowed by '%s'",
            VersionText(image).text, VersionText(*current).text, allow);
    return true;
  }
  LogLine(LOG_INFO,
          "[I] Image version %s is older than the current %s: refused (to install it on "
          "purpose, create '%s' for that update)",
          VersionText(image).text, VersionText(*current).text, allow);
  return false;
}
