/*
 * Renders the result of fwimage info as one JSON object, for an image, for a block index, or for a
 * run that could not inspect its file. The three public functions start from toolkit::JsonOutcome,
 * then add the file's members, "ok" and the index members in that order, so a reader finds the
 * same keys on every path. Helpers turn states into text, with an empty string standing for null
 * once it reaches AddStringOrNull. No state is shared between calls.
 */
#include <cstdio>
#include <string>

#include "device/version.h"
#include "info_render.h"
#include "toolkit/json.h"

namespace fwimage {

namespace {

// A header block has no partition CRC-64 to check: null.
const char* CrcText(CrcCheck check) {
  // The switch has no default, so a compiler with switch warnings can point out a new enumerator
  // that is not handled here.
  switch (check) {
    case CrcCheck::kMatch:
      return "match";
    case CrcCheck::kMismatch:
      return "mismatch";
    case CrcCheck::kTooShort:
      return "too_short";
    case CrcCheck::kHeaderBlock:
      return "";
  }
  return "";
}

// `digits` is the minimum number of hex digits after the prefix: Hex(0x1F, 8) gives "0x0000001F".
// The longest result is 2 + 16 characters and the terminator, 19 bytes, which fits the buffer.
std::string Hex(uint64_t value, int digits) {
  char text[24];
  snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return text;
}

// A file too short to hold a trailer has no signature state: null.
const char* TrailerText(TrailerState state) {
  switch (state) {
    case TrailerState::kShort:
      return "";
    case TrailerState::kUnsigned:
      return "none";
    case TrailerState::kSigned:
      return "signed";
    case TrailerState::kOccupied:
      return "occupied";
  }
  return "";
}

// Why the Updater (or a device with the key) refuses what was inspected, or empty.
std::string RefusalText(const InfoSubject& subject) {
  // The first reason that applies is returned, so the order matters: with a wrong magic the
  // lengths mean nothing, and a wrong CRC-64 is named ahead of the signature.
  const Verdict& v = subject.verdict;
  const FirmwareHeaderData& h = subject.report.header;
  if (!v.magicOk) return "bad magic " + Hex(h.magic, 8) + ": not a firmware header";
  if (!v.headerValid) return "a length is out of range: the Updater rejects the header";
  if (subject.report.crc == CrcCheck::kMismatch) return "the CRC-64 does not match the content";
  // kHeaderBlock is not listed as a reason, since a lone header block has no partition CRC-64 and
  // may still pass.
  if (subject.report.crc == CrcCheck::kTooShort) return "too short for the partition check";
  if (v.keyGiven && !v.verified) {
    return std::string("the signature does not verify: ") + signing::SignatureCheckText(v.check);
  }
  return "";
}

// The header's members from "size" to "stored_crc64".
void AddHeaderFields(toolkit::JsonObject* o, uint64_t size, const FirmwareHeaderData& h,
                     bool magicOk, bool erased) {
  // Both lengths get their own flag, so a reader can see which one is out of range. The magic and
  // the CRC-64 are written as hex text, because many JSON readers keep numbers as doubles, which
  // are exact only up to 2^53.
  o->AddInteger("size", static_cast<int64_t>(size))
      .AddString("magic", Hex(h.magic, 8))
      .AddBool("magic_ok", magicOk)
      // An erased header has no version: null, and "erased" says why.
      .AddStringOrNull("version", erased ? "" : device::VersionText(h))
      .AddInteger("length1", h.length1)
      .AddBool("length1_ok", wire::IsFirmwareLengthInRange(h.length1))
      .AddInteger("length2", h.length2)
      .AddBool("length2_ok", wire::IsFirmwareLengthInRange(h.length2))
      .AddInteger("update_counter", h.updateCounter)
      .AddString("stored_crc64", Hex(h.crc64(), 16));
}

// The members after the outcome: those of the file, each null when nothing was inspected.
void AddFileMembers(toolkit::JsonObject* o, const char* path, const InfoSubject* subject) {
  o->AddString("image", path);
  // These names must match, in name and order, the members added below for an inspected file. A
  // new member has to go in both places and in IndexInfoJson, or the set of keys would differ
  // between paths.
  const char* kKeys[] = {"size",
                         "magic",
                         "magic_ok",
                         "version",
                         "length1",
                         "length1_ok",
                         "length2",
                         "length2_ok",
                         "update_counter",
                         "stored_crc64",
                         "computed_crc64",
                         "crc64",
                         "header_valid",
                         "erased",
                         "signature",
                         "key_id",
                         "signature_verified"};
  if (subject == nullptr) {
    for (const char* key : kKeys) o->AddNull(key);
    return;
  }
  const Report& report = subject->report;
  const Verdict& v = subject->verdict;
  const FirmwareHeaderData& h = report.header;
  AddHeaderFields(o, report.size, h, v.magicOk, report.erased);
  // crcComputed decides between value and null, so a computed CRC-64 that happens to be 0 is still
  // shown.
  o->AddStringOrNull("computed_crc64", v.crcComputed ? Hex(report.computedCrc64, 16) : "")
      .AddStringOrNull("crc64", CrcText(report.crc))
      .AddBool("header_valid", v.headerValid)
      .AddBool("erased", report.erased)
      .AddStringOrNull("signature", TrailerText(report.trailerState))
      .AddStringOrNull("key_id", v.keyId);
  // Three states: true or false when a key was given, null when the signature was not checked at
  // all. False without a key would read as a failed check.
  if (v.keyGiven) {
    o->AddBool("signature_verified", v.verified);
  } else {
    o->AddNull("signature_verified");
  }
}

// The members of what only an index has, after "ok": null for an image and on a failure.
void AddIndexMembers(toolkit::JsonObject* o, const char* kind, const image::TBlockIndex* index) {
  o->AddStringOrNull("kind", kind);
  const char* kKeys[] = {"index_format", "piece_size", "piece_count", "hash_size"};
  // The format, piece size and hash size are constants of the format, but they are still null
  // without an index. The piece count comes from the decoded hashes.
  if (index == nullptr) {
    for (const char* key : kKeys) o->AddNull(key);
    return;
  }
  o->AddInteger("index_format", wire::kBlockIndexVersion)
      .AddInteger("piece_size", wire::kIndexPieceSize)
      .AddInteger("piece_count", static_cast<int64_t>(index->hashes.size()))
      .AddInteger("hash_size", wire::kIndexHashSize);
}

}  // namespace

std::string InfoJson(const InfoSubject& subject) {
  const bool ok = subject.verdict.ok;
  // "refused" means that the file was read and judged bad, and the error member says why;
  // "failure" is kept for InfoFailureJson.
  toolkit::JsonObject o = toolkit::JsonOutcome(kInfoJsonSchemaVersion, ok ? "success" : "refused",
                                               ok ? kOk : kFailure, RefusalText(subject));
  AddFileMembers(&o, subject.path, &subject);
  o.AddBool("ok", ok);
  AddIndexMembers(&o, "image", nullptr);
  return o.str();
}

std::string InfoFailureJson(const char* path, const std::string& error) {
  toolkit::JsonObject o = toolkit::JsonOutcome(kInfoJsonSchemaVersion, "failure", kFailure, error);
  AddFileMembers(&o, path, nullptr);
  o.AddBool("ok", false);
  // The empty kind becomes null, since a file that was not inspected cannot be called an image or
  // an index.
  AddIndexMembers(&o, "", nullptr);
  return o.str();
}

std::string IndexInfoJson(const IndexSubject& subject) {
  const bool ok = subject.refusal.empty();
  toolkit::JsonObject o = toolkit::JsonOutcome(kInfoJsonSchemaVersion, ok ? "success" : "refused",
                                               ok ? kOk : kFailure, subject.refusal);
  // The index did not decode, so its header fields are null too. The kind is still "block_index",
  // because the file was recognised as one before decoding failed.
  if (subject.index == nullptr) {
    AddFileMembers(&o, subject.path, nullptr);
    o.AddBool("ok", false);
    AddIndexMembers(&o, "block_index", nullptr);
    return o.str();
  }
  const FirmwareHeaderData h = subject.index->header();
  // Checked again here because `ok` covers more than the header: an index refused on account of
  // --key has ok false and header_valid true.
  const image::HeaderCheck check = image::CheckHeader(h);
  const bool erased = check == image::HeaderCheck::kErased;
  o.AddString("image", subject.path);
  // The size is that of the index file, while the other fields describe the image whose header
  // block it holds.
  AddHeaderFields(&o, subject.size, h, h.magic == kFirmwareMagic, erased);
  o.AddNull("computed_crc64")
      .AddNull("crc64")
      .AddBool("header_valid", check == image::HeaderCheck::kValid)
      .AddBool("erased", erased)
      .AddNull("signature")
      .AddNull("key_id")
      .AddNull("signature_verified")
      .AddBool("ok", ok);
  AddIndexMembers(&o, "block_index", subject.index);
  return o.str();
}

}  // namespace fwimage
