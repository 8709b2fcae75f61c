/*
 * Loads the public key for firmware signatures and turns the outcome into 1 (loaded), 0 (run
 * without a key) or -1 (do not start). LoadFirmwareKey chooses the path and whether a key is
 * required, then LoadFirmwareKeyAt does the work and logs one line on each way out.
 */
#include "firmware/firmware_key.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "frame/log.h"

int LoadFirmwareKeyAt(const char* path, bool required, signing::Key* key) {
  std::string error;
  switch (key->LoadPublic(path, &error)) {
    case signing::KeyFileStatus::kLoaded:
      Log(LogLevel::kInfo, "Firmware signatures are checked with key id %s from '%s'",
          signing::KeyIdText(key->id()).c_str(), path);
      return 1;
    case signing::KeyFileStatus::kMissing: {
      // Something is there when the path is a link: a key that was meant to be installed
      // and cannot be read, never a reason to accept unsigned images.
      struct stat link;
      if (lstat(path, &link) == 0) {
        char target[PATH_MAX] = {};
        // readlink adds no terminating zero; the zeroed buffer and the byte held back supply it,
        // even for a target cut short.
        const ssize_t n = readlink(path, target, sizeof target - 1);
        Log(LogLevel::kError,
            "Firmware key: key file '%s' is a link to '%s', which does not exist; not "
            "starting without the key (install the key there, or remove the link to update "
            "without signatures)",
            path, n > 0 ? target : "?");
        return -1;
      }
      if (required) {
        Log(LogLevel::kError, "Firmware key: %s (named by %s)", error.c_str(), kFirmwareKeyEnv);
        return -1;
      }
      Log(LogLevel::kInfo,
          "Firmware signatures are not checked: no key file '%s' (images are accepted "
          "on their CRC-64 alone)",
          path);
      return 0;
    }
    case signing::KeyFileStatus::kUnreadable:
    case signing::KeyFileStatus::kMalformed:
      break;
  }
  // Reached for an unreadable or malformed file whatever `required` says, so a bad key never leads
  // to unchecked images.
  Log(LogLevel::kError, "Firmware key: %s; not starting without the key", error.c_str());
  return -1;
}

int LoadFirmwareKey(signing::Key* key) {
  const char* path = FirmwareKeyPath();
  return LoadFirmwareKeyAt(path, path != kFirmwareKeyPath, key);
}
