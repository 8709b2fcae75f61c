#pragma once

#include <string>

#include "image.h"
#include "signing/image_signature.h"

namespace fwimage {

// What fwimage info concludes of an inspected file, judged once for both of its renderers.
struct Verdict {
  bool magicOk = false;      // the magic is the firmware magic
  bool headerValid = false;  // the Updater accepts the header
  bool crcComputed = false;  // a partition CRC-64 was computed (a match or a mismatch)
  bool crcFails = false;     // the partition check fails: a mismatch, or too short to check
  bool keyGiven = false;     // --key was given
  // With a key: what a device with that key concludes (kTruncated for a file too short to
  // hold a trailer); without one, kTruncated.
  signing::SignatureCheck check = signing::SignatureCheck::kTruncated;
  bool verified = false;  // with a key, the signature verifies
  std::string keyId;      // the key id of a signed trailer; empty otherwise
  bool ok = false;        // a valid header, no failing CRC-64, and with a key a valid signature
};

// Judges `report`, which Inspect made with `key` (null for none). No state; any thread.
Verdict Judge(const Report& report, const signing::Key* key);

}  // namespace fwimage
