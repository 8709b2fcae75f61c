#include "firmware/firmware_key.h"

#include <syslog.h>

#include <cstdlib>
#include <string>

#include "frame/log.h"

const char* FirmwareKeyPath() {
  const char* path = std::getenv(kFirmwareKeyEnv);
  return path != nullptr && path[0] != '\0' ? path : kFirmwareKeyPath;
}

int LoadFirmwareKey(signing::Key* key) {
  const char* path = FirmwareKeyPath();
  const bool named = path != kFirmwareKeyPath;
  std::string error;
  switch (key->LoadPublic(path, &error)) {
    case signing::KeyFileStatus::kLoaded:
      LogLine(LOG_INFO, "[I] Firmware signatures are checked with key id %s from '%s'",
              signing::KeyIdText(key->id()).c_str(), path);
      return 1;
    case signing::KeyFileStatus::kMissing:
      if (!named) return 0;
      LogLine(LOG_ERR, "[E] Firmware key: %s (named by %s)", error.c_str(), kFirmwareKeyEnv);
      return -1;
    case signing::KeyFileStatus::kUnreadable:
    case signing::KeyFileStatus::kMalformed:
      break;
  }
  LogLine(LOG_ERR, "[E] Firmware key: %s; not starting without the key", error.c_str());
  return -1;
}
