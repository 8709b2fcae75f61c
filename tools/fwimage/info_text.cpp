/*
 * Prints what an inspection found as aligned label and value lines on standard output.
 * PrintInfoText passes one subject through three helpers in a fixed order: header fields, checks,
 * signature. They read the report and the verdict that came with the subject and change neither.
 * PrintIndexInfoText stands apart: it works from a parsed block index, or from the text of its
 * refusal when there is none.
 */
#include <cstdio>
#include <string>

#include "device/version.h"
#include "info_render.h"

namespace fwimage {

namespace {

// The header's fields, from the file's name to the stored CRC-64.
void PrintHeaderFields(const InfoSubject& subject) {
  const Report& report = subject.report;
  const FirmwareHeaderData& h = report.header;
  // Static, so that the pointer lengthNote takes from c_str() is still good when printf reads it.
  static const std::string kOutOfRange = "out of range " +
                                         std::to_string(wire::kMinFirmwareLength) + ".." +
                                         std::to_string(wire::kMaxFirmwareLength);
  auto lengthNote = [](uint32_t v) {
    return wire::IsFirmwareLengthInRange(v) ? "ok" : kOutOfRange.c_str();
  };
  printf("file:           %s\n", subject.path);
  printf("size:           %llu bytes\n", static_cast<unsigned long long>(report.size));
  // A bad magic does not end the listing: the other fields are printed all the same, so a damaged
  // header can still be looked at.
  if (subject.verdict.magicOk) {
    printf("magic:          0x%08X (ok)\n", h.magic);
  } else {
    printf("magic:          0x%08X (bad, expected 0x%08X)\n", h.magic, kFirmwareMagic);
  }
  // An erased header has no version to decode. Its lengths are still printed below, as 4294967295
  // each, which is 0xFFFFFFFF.
  if (report.erased) {
    printf("version:        none (erased: all 48 header bytes are 0xFF)\n");
  } else {
    printf("version:        %s\n", device::VersionText(h).c_str());
  }
  printf("length1:        %u (%s)\n", h.length1, lengthNote(h.length1));
  printf("length2:        %u (%s)\n", h.length2, lengthNote(h.length2));
  printf("update counter: %u\n", h.updateCounter);
  printf("stored crc64:   0x%016llX\n", static_cast<unsigned long long>(h.crc64()));
}

// The partition check and the header's verdict.
void PrintChecks(const InfoSubject& subject) {
  const Report& report = subject.report;
  // Judge sets crcComputed for a match or a mismatch only; in the other cases the line is left out
  // instead of showing a number that was not computed.
  if (subject.verdict.crcComputed) {
    printf("computed crc64: 0x%016llX\n", static_cast<unsigned long long>(report.computedCrc64));
  }
  // There is no default case, so a value added to CrcCheck prints no crc64 line until it gets a
  // case here.
  switch (report.crc) {
    case CrcCheck::kMatch:
      printf("crc64:          match\n");
      break;
    case CrcCheck::kMismatch:
      printf("crc64:          MISMATCH\n");
      break;
    case CrcCheck::kTooShort:
      printf("crc64:          fails (shorter than 4096 bytes, the partition check needs more)\n");
      break;
    // Unlike kTooShort, this does not count as a failing check in Judge, so a header block can
    // still be judged ok.
    case CrcCheck::kHeaderBlock:
      printf(
          "crc64:          n/a (a 65536-byte header block; the CRC-64 covers a whole "
          "partition)\n");
      break;
  }
  printf("header:         %s\n",
         subject.verdict.headerValid ? "valid" : "INVALID, the Updater rejects it");
}

// The signature trailer and, with a key, what a device with it concludes.
void PrintSignature(const InfoSubject& subject) {
  const Report& report = subject.report;
  const Verdict& v = subject.verdict;
  // The trailer's state is shown with or without a key. The key id of a signed image is what the
  // trailer itself names; only the verified line below says whether the signature holds.
  switch (report.trailerState) {
    case TrailerState::kShort:
      printf("signature:      n/a (not a full-partition image)\n");
      break;
    case TrailerState::kUnsigned:
      printf("signature:      none (not signed)\n");
      break;
    case TrailerState::kOccupied:
      printf("signature:      none (the last 4096 bytes hold data: it cannot be signed)\n");
      break;
    case TrailerState::kSigned:
      printf("signature:      signed, key id %s (format %u)\n", v.keyId.c_str(),
             report.trailer.formatVersion);
      break;
  }
  // The key must be the one Judge was given, since v.verified and v.check come from that call.
  if (subject.key == nullptr) return;
  // The id of the given key, which differs from the trailer's id above when the image was signed
  // with another one.
  const std::string id = signing::KeyIdText(subject.key->id());
  if (v.verified) {
    printf("verified:       yes, with key id %s (%s)\n", id.c_str(), subject.keyPath.c_str());
  } else {
    printf("verified:       NO, %s (key id %s, %s): a device with this key refuses it\n",
           signing::SignatureCheckText(v.check), id.c_str(), subject.keyPath.c_str());
  }
}

}  // namespace

void PrintIndexInfoText(const IndexSubject& subject) {
  printf("file:           %s\n", subject.path);
  printf("size:           %llu bytes\n", static_cast<unsigned long long>(subject.size));
  // Without a parsed index there is no header to show, so the refusal is the last line.
  if (subject.index == nullptr) {
    printf("kind:           block index, REFUSED: %s\n", subject.refusal.c_str());
    return;
  }
  const FirmwareHeaderData h = subject.index->header();
  // Used only to tell an erased header from one with a version; whether the header is valid is
  // read from the refusal below.
  const image::HeaderCheck check = image::CheckHeader(h);
  printf("kind:           block index (format %u) of a full-partition image\n",
         wire::kBlockIndexVersion);
  printf("pieces:         %zu of %u bytes, %u-byte SHA-256 prefixes\n",
         subject.index->hashes.size(), wire::kIndexPieceSize, wire::kIndexHashSize);
  printf("magic:          0x%08X (%s)\n", h.magic, h.magic == kFirmwareMagic ? "ok" : "bad");
  if (check == image::HeaderCheck::kErased) {
    printf("version:        none (erased: all 48 header bytes are 0xFF)\n");
  } else {
    printf("version:        %s\n", device::VersionText(h).c_str());
  }
  printf("length1:        %u\n", h.length1);
  printf("length2:        %u\n", h.length2);
  printf("update counter: %u\n", h.updateCounter);
  printf("stored crc64:   0x%016llX\n", static_cast<unsigned long long>(h.crc64()));
  // An index can be parsed and still be refused: its fields are then listed above and the reason
  // comes last.
  if (subject.refusal.empty()) {
    printf("header:         valid\n");
  } else {
    printf("refused:        %s\n", subject.refusal.c_str());
  }
}

void PrintInfoText(const InfoSubject& subject) {
  PrintHeaderFields(subject);
  PrintChecks(subject);
  PrintSignature(subject);
}

}  // namespace fwimage
