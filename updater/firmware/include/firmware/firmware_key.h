#pragma once

#include "device/settings.h"
#include "signing/image_signature.h"

// The public key with which the Updater checks the signature of every firmware image. It is
// optional: with no key file installed, images are accepted on their CRC-64 alone.

// Where the key is installed and the variable that names another file are the device's
// (device/settings.h); LoadFirmwareKey reads device::FirmwareKeyPath().
using device::FirmwareKeyPath;
using device::kFirmwareKeyEnv;
using device::kFirmwareKeyPath;

// Reads the key once, at start-up, from FirmwareKeyPath(): LoadFirmwareKeyAt, where the key
// is required when the environment variable names it. Main thread.
int LoadFirmwareKey(signing::Key* key);

// Reads the public key at `path` and always logs whether signatures are checked. Returns 1
// with `key` loaded, after logging "[I] Firmware signatures are checked with key id <id> from
// '<path>'"; 0 with `key` empty when nothing is at `path` and the key is not `required`, after
// logging "[I] Firmware signatures are not checked: no key file '<path>' ..."; -1 after
// logging "[E] Firmware key: <reason>" when something is there but is not a readable PEM
// Ed25519 public key in a regular file (a dangling link, a FIFO, a folder, bad content), or
// when a required file does not exist. Never falls back to unsigned updates on a bad key file
// and never waits for a FIFO or a device. Main thread.
int LoadFirmwareKeyAt(const char* path, bool required, signing::Key* key);
