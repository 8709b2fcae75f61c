#pragma once

#include <string>

#include "image.h"
#include "options.h"
#include "output.h"
#include "signing/image_signature.h"
#include "wire/firmware_image.h"

// The check of an image before it is sent, as the Updater will check it: the header, the size
// and the CRC-64 (image.h), the signature with the firmware key, and the version rule against
// the running firmware. Main thread only (it says what it finds).
namespace fwsend {

// What the image is checked against: the firmware key (may be empty) and, on the device, the
// running firmware's header.
struct Reference {
  signing::Key key;
  bool haveRunning = false;
  wire::FirmwareHeaderData running = {};
};

// The firmware key to check signatures with: --firmware-key, else, with the local broker (on
// the device), the Updater's installed key when it can be read (FirmwareKeyPath), else none.
// Returns false with `error` set only when the key given cannot be used.
bool LoadFirmwareKey(const Options& options, signing::Key* key, std::string* error);

// Compares the image's version with the running one (when known). Returns the reason to
// refuse it, or empty; says when it is the version already running or an older one that is
// sent. A downgrade on purpose needs --allow-older here and, on a device that checks
// signatures (it has a key), the Updater's allow-downgrade file: both are named at once.
std::string CheckVersion(const Options& options, const Reference& reference,
                         const wire::FirmwareHeaderData& image);

// Adds the signature check of the file options.image with `key` (when there is one) to a
// sound `check`: a signature that does not verify makes it unsound with the reason.
void CheckFileSignature(const Options& options, const signing::Key& key, ImageCheck* check);

// Checks the loaded file `image` as the Updater will, the whole image whatever --from-block
// says (the Updater verifies the whole partition), into `check`, and says the verdict. Returns
// false with the exit status in `status` when it is not to be sent (--force sends an unsound
// one, never an older one without --allow-older).
bool JudgeFile(const Options& options, const Reference& reference, const Image& image,
               ImageCheck* check, Report* report, int* status);

}  // namespace fwsend
