/*
 * Decides whether an image may be sent and puts the verdict into words. A loaded file goes through
 * JudgeFile, which runs CheckImage, the signature check and the version rule in turn, each able to
 * stop it, and turns the result into messages, the report and an exit status. CheckVersion needs
 * just a header, so it can also judge a stream whose first block has arrived. The key and the
 * running header in Reference steer these checks and must be filled in beforehand.
 */
#include "image_check.h"

#include <string>

#include "broker_link.h"
#include "device/settings.h"
#include "device/version.h"
#include "on_device.h"
#include "wire/signature_trailer.h"

namespace fwsend {

using device::VersionText;

std::string CheckVersion(const Options& options, const Reference& reference,
                         const wire::FirmwareHeaderData& image) {
  // An empty string means no objection, so an unknown running version lets the image pass.
  if (!reference.haveRunning) return "";
  const wire::FirmwareHeaderData& running = reference.running;
  // Negative when the image is older: 1.4.9 against 1.5.0 is below zero, 1.5.0 against itself is
  // 0.
  const int order = device::CompareVersions(image, running);
  const std::string older = "the image is version " + VersionText(image) +
                            ", older than the running " + VersionText(running);
  const std::string file = device::AllowDowngradePath();
  // Having a key stands for a device that checks signatures; the downgrade file changes the
  // outcome there alone.
  const bool checks = !reference.key.empty();
  const bool allowed = device::IsDowngradeAllowed();
  // Refusal is settled before the quiet test, so --quiet silences remarks but never hides a
  // reason.
  if (order < 0 && !options.allowOlder) {
    if (!checks) {
      return older +
             ": not sent (--allow-older sends it; a device that checks firmware signatures "
             "also needs the file " +
             file + " while it is sent, see Updater(8))";
    }
    return older + ": not sent; a downgrade on purpose needs --allow-older here and the file " +
           file +
           (allowed ? " on the device, which exists"
                    : " on the device while it is sent (this device checks firmware "
                      "signatures and refuses an older image without it; see Updater(8))");
  }
  if (!options.quiet) {
    if (order == 0) {
      Say("the image is version " + VersionText(image) + ", the version already running");
    } else if (order < 0 && checks && !allowed) {
      Say(older +
          "; sending it (--allow-older), but this device checks firmware signatures "
          "and refuses it at block 0 unless the file " +
          file + " exists: create it for this update (see Updater(8))");
    } else if (order < 0) {
      Say(older + "; sending it (--allow-older)");
    }
  }
  return "";
}

bool LoadFirmwareKey(const Options& options, signing::Key* key, std::string* error) {
  if (!options.firmwareKey.empty()) {
    return key->LoadPublic(options.firmwareKey.c_str(), error) == signing::KeyFileStatus::kLoaded;
  }
  // With a remote broker the key installed on this machine says nothing about the receiving
  // device, so `key` stays as passed in.
  if (!LocalBroker(options.broker.host)) return true;
  const std::string path = device::FirmwareKeyPath();
  std::string ignored;
  // A failed load of the installed key counts as no key. The reset keeps key.empty() a reliable
  // sign of that, and the message goes to `ignored` so that `error` stays untouched on success.
  if (key->LoadPublic(path.c_str(), &ignored) != signing::KeyFileStatus::kLoaded)
    *key = signing::Key();
  return true;
}

void CheckFileSignature(const Options& options, const signing::Key& key, ImageCheck* check) {
  if (!check->ok || key.empty()) return;
  wire::TSignatureTrailer trailer;
  // The file is read by its path here, not through the loaded Image, so options.image must still
  // name the same file.
  const signing::SignatureCheck verdict =
      signing::CheckSignatureOfFile(options.image.c_str(), key, &trailer);
  if (verdict != signing::SignatureCheck::kValid) {
    check->ok = false;
    check->problem = std::string("its signature does not verify with key id ") +
                     signing::KeyIdText(key.id()) + ": " + signing::SignatureCheckText(verdict) +
                     "; a device with this key answers \"Bad firmware signature!\"";
  } else {
    check->summary += ", signature verifies with key id " + signing::KeyIdText(key.id());
  }
}

bool JudgeFile(const Options& options, const Reference& reference, const Image& image,
               ImageCheck* checked, Report* report, int* status) {
  ImageCheck& check = *checked;
  check = CheckImage(image);
  // Tested before the verdict is used, so that an interrupted run is reported as such and not as a
  // bad image.
  if (g_interruptedBy != 0) {
    report->result = Result::kInterrupted;
    Fail(report, "interrupted while checking the image; nothing was sent");
    *status = InterruptedStatus();
    return false;
  }
  CheckFileSignature(options, reference.key, &check);
  *status = 1;
  if (check.ok && report->haveHeader) {
    const std::string why = CheckVersion(options, reference, report->header);
    if (!why.empty()) {
      report->result = Result::kRefused;
      Fail(report, options.image + ": " + why);
      return false;
    }
  }
  if (!check.ok) {
    if (!options.force) {
      report->result = Result::kRefused;
      Fail(report, options.image + ": " + check.problem + "\nnot sent (--force sends it anyway)");
      return false;
    }
    Say(options.image + ": " + check.problem + "\nsending it anyway (--force)");
  } else if (!options.quiet) {
    Say(options.image + ": " + check.summary);
  }
  // With a key, the summary said how the signature checked.
  if (!options.quiet && reference.key.empty()) {
    Say(options.image + ": " + SignatureNote(image));
  }
  // `status` already holds 1 here; it has a meaning for the caller only when false is returned.
  return true;
}

}  // namespace fwsend
