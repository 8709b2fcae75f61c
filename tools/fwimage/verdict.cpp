/*
 * Condenses an inspection report into the flags that the output shows, deriving the overall result
 * last from those set before it.
 */
#include "verdict.h"

#include "wire/firmware_image.h"
#include "wire/signature_trailer.h"

namespace fwimage {

Verdict Judge(const Report& report, const signing::Key* key) {
  Verdict v;
  v.magicOk = report.header.magic == kFirmwareMagic;
  v.headerValid = wire::IsValidFirmwareHeader(report.header);
  v.crcComputed = report.crc == CrcCheck::kMatch || report.crc == CrcCheck::kMismatch;
  v.crcFails = report.crc == CrcCheck::kMismatch || report.crc == CrcCheck::kTooShort;
  v.keyGiven = key != nullptr;
  // For kShort the check stays kTruncated, so with a key both verified and ok end up false.
  if (v.keyGiven && report.trailerState != TrailerState::kShort) v.check = report.signature;
  v.verified = v.check == signing::SignatureCheck::kValid;
  if (report.trailerState == TrailerState::kSigned) {
    v.keyId = wire::SignatureKeyIdText(report.trailer.keyId);
  }
  v.ok = v.headerValid && !v.crcFails && (!v.keyGiven || v.verified);
  return v;
}

}  // namespace fwimage
