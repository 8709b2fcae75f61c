#pragma once

// The files with which an operator sets up the Updater on the device, each with the
// environment variable that names another file instead (the simulated device and tests use
// them). The Updater reads them; the tools that speak for it read the same ones.
namespace device {

// The public key (PEM Ed25519) that every firmware image must be signed with. Optional: with
// no key file, images are accepted on their CRC-64 alone.
inline constexpr char kFirmwareKeyPath[] = "/etc/updater/firmware.pub";
inline constexpr char kFirmwareKeyEnv[] = "UPDATER_FIRMWARE_KEY_FILE";

// While a file of any kind (a dangling link too) exists here, a device with a firmware key
// accepts an image older than the current firmware. It is looked at for every update, so it
// can be created for one update and removed after it.
inline constexpr char kAllowDowngradePath[] = "/etc/updater/allow-downgrade";
inline constexpr char kAllowDowngradeEnv[] = "UPDATER_ALLOW_DOWNGRADE_FILE";

// $UPDATER_FIRMWARE_KEY_FILE when set and not empty, else kFirmwareKeyPath itself (the same
// pointer, so a caller can tell that no variable named the file). The text is the
// environment's or static: do not free it; it stays valid until the variable changes. Any
// thread that does not change the environment.
const char* FirmwareKeyPath();

// $UPDATER_ALLOW_DOWNGRADE_FILE when set and not empty, else kAllowDowngradePath; as
// FirmwareKeyPath.
const char* AllowDowngradePath();

// True while something exists at AllowDowngradePath() (lstat: a dangling link counts). Any
// thread that does not change the environment.
bool IsDowngradeAllowed();

}  // namespace device
