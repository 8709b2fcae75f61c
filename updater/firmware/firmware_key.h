#pragma once

#include "signing/image_signature.h"

// The public key with which the Updater checks the signature of every firmware image. It is
// optional: with no key file installed, images are accepted on their CRC-64 alone.

// Where the key is installed on the device: a PEM Ed25519 public key.
constexpr char kFirmwareKeyPath[] = "/etc/updater/firmware.pub";
// Names another key file instead of kFirmwareKeyPath when set and not empty (the simulated
// device and tests use it).
constexpr char kFirmwareKeyEnv[] = "UPDATER_FIRMWARE_KEY_FILE";

// The key file that LoadFirmwareKey reads: $UPDATER_FIRMWARE_KEY_FILE or kFirmwareKeyPath.
const char* FirmwareKeyPath();

// Reads the key once, at start-up. Returns 1 with `key` loaded, after logging
// "[I] Firmware signatures are checked with key id <id> from '<path>'"; 0 with `key` empty
// when there is no file at kFirmwareKeyPath (nothing is logged: the Updater works as it does
// without signatures); -1 after logging "[E] Firmware key: <reason>" when the file is present
// but unreadable or not a PEM Ed25519 public key, or when the environment variable names a
// file that does not exist. Never falls back to unsigned updates on a bad key file.
// Main thread.
int LoadFirmwareKey(signing::Key* key);
