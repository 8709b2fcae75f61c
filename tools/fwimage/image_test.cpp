#include <random>
#include <string>

#include <gtest/gtest.h>

#include "firmware/firmware_test_util.h"
#include "firmware/partition_writer.h"
#include "image.h"

using fwimage::Bytes;

namespace {

Bytes randomBytes(size_t n, uint32_t seed) {
  Bytes data(n);
  std::mt19937 gen(seed);
  for (auto& b : data) b = static_cast<unsigned char>(gen());
  return data;
}

FirmwareHeaderData headerOf(const Bytes& image) {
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
  const Bytes payload = randomBytes(200000, 1);
  Bytes image;
  std::string error;
  ASSERT_TRUE(fwimage::buildImage(fields, payload, &image, &error)) << error;
  ASSERT_EQ(image.size(), kFallbackPartitionSize);
  FirmwareHeaderData h = headerOf(image);
  EXPECT_EQ(image[4], 0x8E);
  EXPECT_EQ(image[7], 0xA6);
  EXPECT_EQ(h.reserved0, 0u);
  EXPECT_EQ(h.reserved8, 0u);
  EXPECT_EQ(h.reserved44, 0u);
  EXPECT_EQ(image::VersionText(h), "2.123.0");
  EXPECT_EQ(h.length1, 4u * kBlockSize);  // 48 + 200,000 bytes need four blocks
  EXPECT_EQ(h.length2, 4u * kBlockSize);
  EXPECT_EQ(h.updateCounter, 5u);
  EXPECT_TRUE(wire::IsValidFirmwareHeader(h));
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), image.begin() + 48));
  for (size_t i = 48 + payload.size(); i < image.size(); ++i) ASSERT_EQ(image[i], 0xFF) << i;
  EXPECT_EQ(h.crc64(), fwtest::partitionCrc(image));
}

TEST(BuildImage, DefaultLengthsStayInsideTheAcceptedRange) {
  struct Case {
    size_t payload;
    uint32_t length;
  } cases[] = {
      {0, 65536}, {65488, 65536}, {65489, 131072}, {fwimage::kMaxPayload, kFallbackPartitionSize}};
  for (const Case& c : cases) EXPECT_EQ(fwimage::defaultLength(c.payload), c.length) << c.payload;
  EXPECT_EQ(fwimage::defaultLength(size_t{1} << 30), kMaxFirmwareLength);
}

TEST(BuildImage, PayloadMustFitBehindTheHeader) {
  fwimage::HeaderFields fields;
  Bytes image, payload(fwimage::kMaxPayload, 0x11);
  std::string error;
  ASSERT_TRUE(fwimage::buildImage(fields, payload, &image, &error));
  // The payload ends right before the trailer region, which stays free.
  EXPECT_EQ(image[wire::kSignatureTrailerOffset - 1], 0x11);
  EXPECT_EQ(image[wire::kSignatureTrailerOffset], 0xFF);
  payload.push_back(0x11);
  image.clear();
  EXPECT_FALSE(fwimage::buildImage(fields, payload, &image, &error));
  EXPECT_NE(error.find("at most 14872528 fit"), std::string::npos) << error;
}

// The image that fwimage builds is what the device's partition check accepts, before and
// after the update counter is stamped.
TEST(BuildImage, DeviceVerifiesTheImage) {
  fwtest::TempDir dir;
  fwtest::FakeCmdline cmdline(dir);
  fwtest::LogCapture log;
  fwimage::HeaderFields current, next;
  current.versionMajor = 1;
  current.updateCounter = 41;
  next.versionMajor = 1;
  next.versionMinor = 6;
  Bytes currentImage, image;
  std::string error;
  ASSERT_TRUE(fwimage::buildImage(current, {}, &currentImage, &error));
  ASSERT_TRUE(fwimage::buildImage(next, randomBytes(1000000, 2), &image, &error));
  currentImage.resize(kBlockSize);
  const std::string header = dir.file("header.img"), fallback = dir.file("fallback.img");
  fwtest::WriteFile(header, currentImage);
  fwtest::WriteFile(fallback, image);
  cmdline.set("header=" + header + " fallback=" + fallback + "\n");

  Updater writer;
  EXPECT_EQ(writer.verifyPartition(), 1);
  ASSERT_EQ(writer.finalizeUpdate(nullptr), Updater::FinalizeResult::kOk);
  EXPECT_EQ(writer.verifyPartition(), 1);
  fwimage::Report report;
  ASSERT_TRUE(fwimage::inspect(fallback, nullptr, &report, &error)) << error;
  EXPECT_EQ(report.crc, fwimage::CrcCheck::kMatch);
  EXPECT_EQ(report.header.updateCounter, 42u);

  // Signed, it passes a device with the key, also after the stamp, and one without a key.
  signing::Key key;
  ASSERT_TRUE(key.Generate());
  ASSERT_TRUE(fwimage::signImage(&image, key, &error)) << error;
  fwtest::WriteFile(fallback, image);
  EXPECT_EQ(writer.verifySignedPartition(key), Updater::SignedVerifyResult::kOk);
  ASSERT_EQ(writer.finalizeUpdate(&key), Updater::FinalizeResult::kOk);
  EXPECT_EQ(writer.verifySignedPartition(key), Updater::SignedVerifyResult::kOk);
  EXPECT_EQ(writer.verifyPartition(), 1);
}

TEST(SignImage, SignsReplacesAndRefusesWhatItCannotVouchFor) {
  signing::Key key, other;
  ASSERT_TRUE(key.Generate());
  ASSERT_TRUE(other.Generate());
  Bytes image;
  std::string error;
  ASSERT_TRUE(fwimage::buildImage({1, 2, 3}, randomBytes(70000, 4), &image, &error));
  const Bytes unsignedImage = image;

  ASSERT_TRUE(fwimage::signImage(&image, other, &error)) << error;
  ASSERT_TRUE(fwimage::signImage(&image, key, &error)) << error;  // replaces the first
  wire::TSignatureTrailer trailer;
  const unsigned char* region = image.data() + wire::kSignatureTrailerOffset;
  ASSERT_EQ(fwimage::classifyTrailer(region, &trailer), fwimage::TrailerState::kSigned);
  EXPECT_EQ(0, memcmp(trailer.keyId, key.id().data(), 8));
  EXPECT_EQ(headerOf(image).crc64(), fwtest::partitionCrc(image));
  EXPECT_TRUE(std::equal(image.begin() + 48, image.begin() + wire::kSignatureTrailerOffset,
                         unsignedImage.begin() + 48));
  fwtest::TempDir dir;
  fwtest::WriteFile(dir.file("image"), image);
  EXPECT_EQ(signing::CheckSignatureOfFile(dir.file("image").c_str(), key, nullptr),
            signing::SignatureCheck::kValid);

  Bytes damaged = unsignedImage, occupied = unsignedImage, badHeader = unsignedImage;
  damaged[1000] ^= 1;
  occupied[wire::kSignatureTrailerOffset + 100] = 0;
  fwtest::stampCrc(occupied);
  badHeader[4] ^= 1;
  fwtest::stampCrc(badHeader);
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
    Bytes copy = c.image;
    EXPECT_FALSE(fwimage::signImage(&copy, *c.key, &error)) << c.what;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
    EXPECT_EQ(copy, c.image) << c.what;
  }
}

TEST(Inspect, ReportsTheCrcCheckByKindOfFile) {
  fwtest::TempDir dir;
  const std::string path = dir.file("image");
  Bytes image;
  std::string error;
  ASSERT_TRUE(fwimage::buildImage({}, randomBytes(5000, 3), &image, &error));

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
    Bytes data(image.begin(), image.begin() + c.size);
    if (c.flip != SIZE_MAX) data[c.flip] ^= 1;
    fwtest::WriteFile(path, data);
    fwimage::Report report;
    ASSERT_TRUE(fwimage::inspect(path, nullptr, &report, &error)) << c.name << ": " << error;
    EXPECT_EQ(report.crc, c.crc) << c.name;
    EXPECT_EQ(report.trailerState, c.trailer) << c.name;
    EXPECT_EQ(report.size, c.size) << c.name;
    EXPECT_EQ(report.header.magic, kFirmwareMagic) << c.name;
  }

  fwtest::WriteFile(path, Bytes(47, 0));
  fwimage::Report report;
  EXPECT_FALSE(fwimage::inspect(path, nullptr, &report, &error));
  EXPECT_NE(error.find("too short"), std::string::npos) << error;
  EXPECT_FALSE(fwimage::inspect(dir.file("missing"), nullptr, &report, &error));
  EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
}

TEST(Parse, VersionsAndNumbers) {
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
    ASSERT_EQ(fwimage::parseVersion(c.text, &fields), c.ok) << c.text;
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
    uint32_t value = 7;
    ASSERT_EQ(fwimage::parseU32(c.text, &value), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

}  // namespace
