#include <cstdio>
#include <string>

#include "image/header_rules.h"
#include "info_render.h"
#include "toolkit/json.h"

namespace fwimage {

namespace {

const char* CrcText(CrcCheck check) {
  switch (check) {
    case CrcCheck::kMatch:
      return "match";
    case CrcCheck::kMismatch:
      return "mismatch";
    case CrcCheck::kTooShort:
      return "too_short";
    case CrcCheck::kHeaderBlock:
      return "n/a";
  }
  return "";
}

std::string Hex(uint64_t value, int digits) {
  char text[24];
  snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return text;
}

const char* TrailerText(TrailerState state) {
  switch (state) {
    case TrailerState::kShort:
      return "n/a";
    case TrailerState::kUnsigned:
      return "none";
    case TrailerState::kSigned:
      return "signed";
    case TrailerState::kOccupied:
      return "occupied";
  }
  return "";
}

}  // namespace

std::string InfoJson(const InfoSubject& subject) {
  const Report& report = subject.report;
  const Verdict& v = subject.verdict;
  const FirmwareHeaderData& h = report.header;
  toolkit::JsonObject o;
  o.AddString("file", subject.path)
      .AddInteger("size", static_cast<int64_t>(report.size))
      .AddString("magic", Hex(h.magic, 8))
      .AddBool("magic_ok", v.magicOk);
  // An erased header has no version: null, and "erased" says why.
  if (report.erased) {
    o.AddNull("version");
  } else {
    o.AddString("version", image::VersionText(h).c_str());
  }
  o.AddInteger("length1", h.length1)
      .AddBool("length1_ok", wire::IsFirmwareLengthInRange(h.length1))
      .AddInteger("length2", h.length2)
      .AddBool("length2_ok", wire::IsFirmwareLengthInRange(h.length2))
      .AddInteger("update_counter", h.updateCounter)
      .AddString("stored_crc64", Hex(h.crc64(), 16));
  if (v.crcComputed) {
    o.AddString("computed_crc64", Hex(report.computedCrc64, 16));
  } else {
    o.AddNull("computed_crc64");
  }
  o.AddString("crc64", CrcText(report.crc))
      .AddBool("header_valid", v.headerValid)
      .AddBool("erased", report.erased);
  o.AddString("signature", TrailerText(report.trailerState));
  if (v.keyId.empty()) {
    o.AddNull("key_id");
  } else {
    o.AddString("key_id", v.keyId);
  }
  if (v.keyGiven) o.AddBool("signature_verified", v.verified);
  o.AddBool("ok", v.ok);
  return o.str();
}

}  // namespace fwimage
