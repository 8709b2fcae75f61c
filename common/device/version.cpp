/*
 * Formats the three version numbers of a firmware header as text and orders two headers by them.
 */
#include "device/version.h"

#include <cstdio>

namespace device {

void FormatVersion(const wire::FirmwareHeaderData& header, char* out, size_t size) {
  snprintf(out, size, "%u.%02u.%u", header.versionMajor, header.versionMinor, header.versionPatch);
}

std::string VersionText(const wire::FirmwareHeaderData& header) {
  // Three 32-bit numbers take at most 10 digits each, so 30 digits, two dots and the terminator
  // need 33 bytes.
  char text[40];
  FormatVersion(header, text, sizeof text);
  return text;
}

int CompareVersions(const wire::FirmwareHeaderData& a, const wire::FirmwareHeaderData& b) {
  const uint32_t left[] = {a.versionMajor, a.versionMinor, a.versionPatch};
  const uint32_t right[] = {b.versionMajor, b.versionMinor, b.versionPatch};
  for (int i = 0; i < 3; ++i) {
    if (left[i] != right[i]) return left[i] < right[i] ? -1 : 1;
  }
  return 0;
}

}  // namespace device
