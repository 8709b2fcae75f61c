/*
 * Checks the image library from end to end: building, signing, inspecting, judging and parsing.
 * The tests that need an image make one with BuildImage from seeded random or constant bytes, then
 * look at it in memory or write it to a temporary directory for the functions that take a path.
 * PartitionCrc and StampCrc let a test compare or repair the stored CRC-64 without going through
 * the code under test. Tables of cases hold inputs beside expected results, and the case's name or
 * text is streamed into most failure messages.
 */
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "checksums/crc64.h"
#include "device/version.h"
#include "image.h"
#include "image/header_rules.h"
#include "image/partition_scan.h"
#include "testing/temp_dir.h"
#include "verdict.h"

using fwimage::Bytes;
using wire::kMaxFirmwareLength;

namespace {

// The partition CRC-64 of `image`, computed here on its own as a cross-check: bytes 32..47
// count as 0xFF.
uint64_t PartitionCrc(Bytes image) {
  // `image` is passed by value, so overwriting these bytes leaves the caller's image alone. The
  // stored CRC-64 lies inside the masked range, so the result does not depend on what is stored
  // there now.
  memset(image.data() + wire::kCrcExcludedOffset, 0xFF, wire::kCrcExcludedSize);
  return crc64Final(crc64Update(image.data(), static_cast<unsigned int>(image.size()), 0));
}

// Stores the partition CRC-64 of `image` in its header.
void StampCrc(Bytes& image) {
  // The header is copied out and back with memcpy because a byte buffer promises no alignment for
  // the struct. The image must hold at least sizeof h bytes; nothing here checks that.
  FirmwareHeaderData h;
  memcpy(&h, image.data(), sizeof h);
  // PartitionCrc masks the field written here, so stamping twice gives the same header as stamping
  // once.
  h.setCrc64(PartitionCrc(image));
  memcpy(image.data(), &h, sizeof h);
}

// The standard fixes the output of mt19937, so a seed gives the same bytes on every run and
// platform. The cast keeps the low 8 bits of each 32-bit number.
Bytes RandomBytes(size_t n, uint32_t seed) {
  Bytes data(n);
  std::mt19937 gen(seed);
  for (auto& b : data) b = static_cast<unsigned char>(gen());
  return data;
}

// Returns a copy: a later change to the image does not show in it, so call it again after signing
// or stamping.
FirmwareHeaderData HeaderOf(const Bytes& image) {
  FirmwareHeaderData h;
  memcpy(&h, image.data(), sizeof h);
  return h;
}

TEST(BuildImage, LayoutOfAFullPartitionImage) {
  fwimage::HeaderFields fields;
  fields.versionMajor = 2;
  fields.versionMinor = 123;
  fields.versionPatch = 0;
  fields.updateCounter = 5;
  const Bytes payload = RandomBytes(200000, 1);
  Bytes image;
  std::string error;
  ASSERT_TRUE(fwimage::BuildImage(fields, payload, &image, &error)) << error;
  ASSERT_EQ(image.size(), kFallbackPartitionSize);
  // From here on the test reads the header both as raw bytes and as a struct, so a wrong byte
  // order or a shifted field shows up in one of the two.
  FirmwareHeaderData h = HeaderOf(image);
  EXPECT_EQ(image[4], 0x8E);
  EXPECT_EQ(image[7], 0xA6);
  EXPECT_EQ(h.reserved0, 0u);
  EXPECT_EQ(h.reserved8, 0u);
  EXPECT_EQ(h.reserved44, 0u);
  EXPECT_EQ(device::VersionText(h), "2.123.0");
  EXPECT_EQ(h.length1, 4u * kBlockSize);  // 48 + 200,000 bytes need four blocks
  EXPECT_EQ(h.length2, 4u * kBlockSize);
  EXPECT_EQ(h.updateCounter, 5u);
  EXPECT_TRUE(wire::IsValidFirmwareHeader(h));
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), image.begin() + 48));
  // The space behind the payload must read as 0xFF up to the end of the partition. ASSERT ends the
  // test at the first wrong byte; EXPECT could report millions of them.
  for (size_t i = 48 + payload.size(); i < image.size(); ++i) ASSERT_EQ(image[i], 0xFF) << i;
  EXPECT_EQ(h.crc64(), PartitionCrc(image));
}

// The length covers the 48-byte header plus the payload, rounded up to whole blocks of 65536. A
// payload of 65488 gives 48 + 65488 = 65536, exactly one block; one byte more gives 65537 and so
// two blocks, 131072. An empty payload still needs one block for the header.
TEST(BuildImage, DefaultLengthsStayInsideTheAcceptedRange) {
  struct Case {
    size_t payload;
    uint32_t length;
  } cases[] = {
      {0, 65536}, {65488, 65536}, {65489, 131072}, {fwimage::kMaxPayload, kFallbackPartitionSize}};
  for (const Case& c : cases) EXPECT_EQ(fwimage::DefaultLength(c.payload), c.length) << c.payload;
  // DefaultLength does not refuse a payload that cannot fit: 2^30 bytes are capped at the largest
  // accepted length. Refusing such a payload is left to BuildImage.
  EXPECT_EQ(fwimage::DefaultLength(size_t{1} << 30), kMaxFirmwareLength);
}

// Tests both sides of the limit. With the 48-byte header, the largest payload of 14872528 bytes
// ends at offset 14872576, where the trailer region begins.
TEST(BuildImage, PayloadMustFitBehindTheHeader) {
  fwimage::HeaderFields fields;
  Bytes image, payload(fwimage::kMaxPayload, 0x11);
  std::string error;
  ASSERT_TRUE(fwimage::BuildImage(fields, payload, &image, &error));
  // The payload ends right before the trailer region, which stays free.
  EXPECT_EQ(image[wire::kSignatureTrailerOffset - 1], 0x11);
  EXPECT_EQ(image[wire::kSignatureTrailerOffset], 0xFF);
  payload.push_back(0x11);
  image.clear();
  EXPECT_FALSE(fwimage::BuildImage(fields, payload, &image, &error));
  // The limit is spelled out in this text, so a change of kMaxPayload has to be made here as well.
  EXPECT_NE(error.find("at most 14872528 fit"), std::string::npos) << error;
}

// The image that fwimage builds is what the device's partition check accepts, before and
// after the update counter is stamped.
// The image model's scan is the check the Updater runs on the partition it wrote: a built
// image passes it, and once signed, passes a device with the key and fails one with another.
TEST(BuildImage, PassesThePartitionCheck) {
  fwtest::TempDir dir;
  fwimage::HeaderFields fields;
  fields.versionMajor = 1;
  fields.versionMinor = 6;
  fields.updateCounter = 41;
  Bytes image;
  std::string error;
  ASSERT_TRUE(fwimage::BuildImage(fields, RandomBytes(1000000, 2), &image, &error));
  const std::string fallback = dir.file("fallback.img");
  fwtest::WriteFile(fallback, image);

  image::TPartitionScan scan;
  // A null key leaves the signature out of the question: this scan is judged by its CRC-64 and
  // header alone.
  ASSERT_TRUE(image::ScanFile(fallback.c_str(), nullptr, &scan));
  EXPECT_TRUE(scan.crcMatches);
  EXPECT_EQ(scan.size, uint64_t{kFallbackPartitionSize});
  EXPECT_EQ(image::CheckHeader(scan.header), image::HeaderCheck::kValid);
  EXPECT_EQ(scan.header.updateCounter, 41u);

  signing::Key key, other;
  ASSERT_TRUE(key.Generate());
  ASSERT_TRUE(other.Generate());
  ASSERT_TRUE(fwimage::SignImage(&image, key, &error)) << error;
  // SignImage changed the copy in memory only. The file must be written again, or the scans below
  // would still read the unsigned image.
  fwtest::WriteFile(fallback, image);
  ASSERT_TRUE(image::ScanFile(fallback.c_str(), &key, &scan));
  EXPECT_TRUE(scan.crcMatches);
  EXPECT_EQ(scan.signature, signing::SignatureCheck::kValid);
  // The same file is scanned with a key that did not sign it. The answer must be kOtherKey, which
  // tells a foreign signature from one that is invalid under the right key.
  ASSERT_TRUE(image::ScanFile(fallback.c_str(), &other, &scan));
  EXPECT_EQ(scan.signature, signing::SignatureCheck::kOtherKey);
  ASSERT_TRUE(image::ScanFile(fallback.c_str(), nullptr, &scan));
  EXPECT_TRUE(scan.crcMatches) << "a device without a key accepts a signed image";
}

TEST(SignImage, SignsReplacesAndRefusesWhatItCannotVouchFor) {
  signing::Key key, other;
  ASSERT_TRUE(key.Generate());
  ASSERT_TRUE(other.Generate());
  Bytes image;
  std::string error;
  ASSERT_TRUE(fwimage::BuildImage({1, 2, 3}, RandomBytes(70000, 4), &image, &error));
  // Kept as the reference for what signing may change, and as the starting point of the refused
  // cases below.
  const Bytes unsignedImage = image;

  // The second call meets a trailer that is already signed. It must accept and replace that one,
  // while foreign data in the same place is refused further down.
  ASSERT_TRUE(fwimage::SignImage(&image, other, &error)) << error;
  ASSERT_TRUE(fwimage::SignImage(&image, key, &error)) << error;  // replaces the first
  wire::TSignatureTrailer trailer;
  const unsigned char* region = image.data() + wire::kSignatureTrailerOffset;
  ASSERT_EQ(fwimage::ClassifyTrailer(region, &trailer), fwimage::TrailerState::kSigned);
  EXPECT_EQ(0, memcmp(trailer.keyId, key.id().data(), 8));
  // The trailer lies outside the 16 masked bytes, so signing changes the partition CRC-64.
  // SignImage therefore has to store a new one, or the device's check would fail.
  EXPECT_EQ(HeaderOf(image).crc64(), PartitionCrc(image));
  // The comparison starts at byte 48 because the header differs by its CRC-64, and it stops where
  // the trailer begins. Everything between must be as it was before signing.
  EXPECT_TRUE(std::equal(image.begin() + 48, image.begin() + wire::kSignatureTrailerOffset,
                         unsignedImage.begin() + 48));
  fwtest::TempDir dir;
  fwtest::WriteFile(dir.file("image"), image);
  EXPECT_EQ(signing::CheckSignatureOfFile(dir.file("image").c_str(), key, nullptr),
            signing::SignatureCheck::kValid);

  // Each copy is spoiled in one way. `damaged` keeps its old CRC-64, so the mismatch is what gets
  // reported. The other two are stamped again after the change; otherwise they too would have a
  // wrong CRC-64, which could hide the reason under test.
  Bytes damaged = unsignedImage, occupied = unsignedImage, badHeader = unsignedImage;
  damaged[1000] ^= 1;
  // The region of an unsigned image is all 0xFF, so one zero byte makes it neither free nor a
  // signature trailer.
  occupied[wire::kSignatureTrailerOffset + 100] = 0;
  StampCrc(occupied);
  badHeader[4] ^= 1;
  StampCrc(badHeader);
  // Writing the pair to files and loading just the public one yields a key that can check
  // signatures but cannot make them.
  signing::Key publicOnly;
  ASSERT_TRUE(key.WriteKeyPair(dir.file("k").c_str(), dir.file("k.pub").c_str(), nullptr));
  ASSERT_EQ(publicOnly.LoadPublic(dir.file("k.pub").c_str(), nullptr),
            signing::KeyFileStatus::kLoaded);
  struct Case {
    const char* what;
    Bytes image;
    const signing::Key* key;
    const char* message;
  } cases[] = {
      {"damaged", damaged, &key, "does not match its content"},
      {"occupied trailer", occupied, &key, "where the signature trailer belongs"},
      {"bad header", badHeader, &key, "no valid firmware header"},
      {"short", Bytes(unsignedImage.begin(), unsignedImage.end() - 1), &key, "not a full"},
      {"public key", unsignedImage, &publicOnly, "private Ed25519 key"},
  };
  for (const Case& c : cases) {
    // SignImage works in place, so it gets a copy. Comparing that copy with the case afterwards
    // shows that a refusal leaves the image untouched.
    Bytes copy = c.image;
    EXPECT_FALSE(fwimage::SignImage(&copy, *c.key, &error)) << c.what;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
    EXPECT_EQ(copy, c.image) << c.what;
  }
}

TEST(Inspect, ReportsTheCrcCheckByKindOfFile) {
  fwtest::TempDir dir;
  const std::string path = dir.file("image");
  Bytes image;
  std::string error;
  ASSERT_TRUE(fwimage::BuildImage({}, RandomBytes(5000, 3), &image, &error));

  // Byte 40 lies in the masked range 32..47, so changing it keeps the CRC-64 matching, while byte
  // 100 is payload and breaks it. The last byte belongs to the trailer region, so it breaks the
  // CRC-64 and also makes the region occupied. Sizes below a full partition have no trailer to
  // classify.
  struct Case {
    const char* name;
    size_t size;
    size_t flip;  // byte to change, or SIZE_MAX
    fwimage::CrcCheck crc;
    fwimage::TrailerState trailer;
  } cases[] = {
      {"Image", kFallbackPartitionSize, SIZE_MAX, fwimage::CrcCheck::kMatch,
       fwimage::TrailerState::kUnsigned},
      {"CounterChanged", kFallbackPartitionSize, 40, fwimage::CrcCheck::kMatch,
       fwimage::TrailerState::kUnsigned},
      {"PayloadChanged", kFallbackPartitionSize, 100, fwimage::CrcCheck::kMismatch,
       fwimage::TrailerState::kUnsigned},
      {"LastByteChanged", kFallbackPartitionSize, kFallbackPartitionSize - 1,
       fwimage::CrcCheck::kMismatch, fwimage::TrailerState::kOccupied},
      {"HeaderBlock", kBlockSize, SIZE_MAX, fwimage::CrcCheck::kHeaderBlock,
       fwimage::TrailerState::kShort},
      {"TooShort", 4095, SIZE_MAX, fwimage::CrcCheck::kTooShort, fwimage::TrailerState::kShort},
      {"Cut", kFallbackPartitionSize - 4096, SIZE_MAX, fwimage::CrcCheck::kMismatch,
       fwimage::TrailerState::kShort},
  };
  for (const Case& c : cases) {
    // Each case starts from the same built image, cut to its size. `flip` must be below `size`,
    // since the next line indexes without a check.
    Bytes data(image.begin(), image.begin() + c.size);
    if (c.flip != SIZE_MAX) data[c.flip] ^= 1;
    fwtest::WriteFile(path, data);
    fwimage::Report report;
    // Inspect succeeds even when the CRC-64 is wrong or cannot be checked; those are findings in
    // the report. It returns false when there is no header to report, as the two cases after the
    // loop show.
    ASSERT_TRUE(fwimage::Inspect(path, nullptr, &report, &error)) << c.name << ": " << error;
    EXPECT_EQ(report.crc, c.crc) << c.name;
    EXPECT_EQ(report.trailerState, c.trailer) << c.name;
    EXPECT_EQ(report.size, c.size) << c.name;
    EXPECT_EQ(report.header.magic, kFirmwareMagic) << c.name;
  }

  // 47 bytes are one short of the 48-byte header.
  fwtest::WriteFile(path, Bytes(47, 0));
  fwimage::Report report;
  EXPECT_FALSE(fwimage::Inspect(path, nullptr, &report, &error));
  EXPECT_NE(error.find("too short"), std::string::npos) << error;
  EXPECT_FALSE(fwimage::Inspect(dir.file("missing"), nullptr, &report, &error));
  EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
}

// What info concludes: a header block passes without a partition CRC-64; a file too short to
// check fails; with a key, only a full image whose signature verifies passes.
TEST(Judge, ConcludesOnceFromTheReport) {
  Bytes image;
  std::string error;
  ASSERT_TRUE(fwimage::BuildImage({1, 2, 3}, {}, &image, &error));
  // The report is put together by hand, so Judge is tested without a file. Each case copies it and
  // overrides some fields.
  fwimage::Report good;
  good.header = HeaderOf(image);
  good.crc = fwimage::CrcCheck::kMatch;
  good.trailerState = fwimage::TrailerState::kUnsigned;
  // The key stays empty. Judge still reports "signed, key" as verified, so it takes the outcome
  // from report.signature and the presence of a key from the pointer.
  signing::Key key;
  // "short, key" carries a valid signature result and must still fail, since a header block is not
  // a full image. "unsigned, key" fails although the same report passes without a key.
  const struct {
    const char* name;
    fwimage::CrcCheck crc;
    fwimage::TrailerState trailer;
    signing::SignatureCheck signature;
    bool withKey;
    bool badMagic;
    bool ok;
    bool verified;
  } kCases[] = {
      {"unsigned image", fwimage::CrcCheck::kMatch, fwimage::TrailerState::kUnsigned,
       signing::SignatureCheck::kUnsigned, false, false, true, false},
      {"header block", fwimage::CrcCheck::kHeaderBlock, fwimage::TrailerState::kShort,
       signing::SignatureCheck::kUnsigned, false, false, true, false},
      {"too short", fwimage::CrcCheck::kTooShort, fwimage::TrailerState::kShort,
       signing::SignatureCheck::kUnsigned, false, false, false, false},
      {"mismatch", fwimage::CrcCheck::kMismatch, fwimage::TrailerState::kUnsigned,
       signing::SignatureCheck::kUnsigned, false, false, false, false},
      {"bad magic", fwimage::CrcCheck::kMatch, fwimage::TrailerState::kUnsigned,
       signing::SignatureCheck::kUnsigned, false, true, false, false},
      {"signed, key", fwimage::CrcCheck::kMatch, fwimage::TrailerState::kSigned,
       signing::SignatureCheck::kValid, true, false, true, true},
      {"short, key", fwimage::CrcCheck::kHeaderBlock, fwimage::TrailerState::kShort,
       signing::SignatureCheck::kValid, true, false, false, false},
      {"unsigned, key", fwimage::CrcCheck::kMatch, fwimage::TrailerState::kUnsigned,
       signing::SignatureCheck::kUnsigned, true, false, false, false},
  };
  for (const auto& c : kCases) {
    fwimage::Report report = good;
    report.crc = c.crc;
    report.trailerState = c.trailer;
    report.signature = c.signature;
    if (c.badMagic) report.header.magic = 0;
    const fwimage::Verdict v = fwimage::Judge(report, c.withKey ? &key : nullptr);
    EXPECT_EQ(v.ok, c.ok) << c.name;
    EXPECT_EQ(v.verified, c.verified) << c.name;
    // The key id is expected exactly when the trailer is signed.
    EXPECT_EQ(v.keyId.empty(), c.trailer != fwimage::TrailerState::kSigned) << c.name;
  }
}

TEST(Parse, VersionsAndNumbers) {
  // A version is three decimal numbers that each fit 32 bits. "1.05.12" gives 5 for the middle
  // part, so a leading zero does not mean octal. 4294967296 is 2^32, one more than fits.
  struct VersionCase {
    const char* text;
    bool ok;
    uint32_t major, minor, patch;
  } versions[] = {
      {"1.05.12", true, 1, 5, 12},
      {"2.123.0", true, 2, 123, 0},
      {"4294967295.0.4294967295", true, 0xFFFFFFFF, 0, 0xFFFFFFFF},
      {"4294967296.0.0", false, 0, 0, 0},
      {"1.2", false, 0, 0, 0},
      {"1.2.3.4", false, 0, 0, 0},
      {"1..3", false, 0, 0, 0},
      {"1.2.x", false, 0, 0, 0},
      {"-1.2.3", false, 0, 0, 0},
      {"0x1.2.3", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const VersionCase& c : versions) {
    fwimage::HeaderFields fields;
    ASSERT_EQ(fwimage::ParseVersion(c.text, &fields), c.ok) << c.text;
    // After a refusal the fields are not looked at, so the test promises nothing about their
    // content.
    if (!c.ok) continue;
    EXPECT_EQ(fields.versionMajor, c.major);
    EXPECT_EQ(fields.versionMinor, c.minor);
    EXPECT_EQ(fields.versionPatch, c.patch);
  }
  struct NumberCase {
    const char* text;
    bool ok;
    uint32_t value;
  } numbers[] = {{"0", true, 0},           {"65536", true, 65536},
                 {"0x10000", true, 65536}, {"0XFFFFFFFF", true, ~0u},
                 {"4294967296", false, 0}, {"0x", false, 0},
                 {"-1", false, 0},         {"12a", false, 0},
                 {" 1", false, 0},         {"", false, 0}};
  for (const NumberCase& c : numbers) {
    // Starts at 7, a value that no case expects, so parsing "0" passes only if ParseU32 really
    // writes the result.
    uint32_t value = 7;
    ASSERT_EQ(fwimage::ParseU32(c.text, &value), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

}  // namespace
