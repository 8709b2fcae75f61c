/*
 * Exercises the oracle from both ends. Some tests build whole partitions in memory and pass them
 * through InspectFallback or CheckPartition, so the byte comparison, CRC-64 and signature are
 * really computed; others fill in TFallbackState by hand to reach counter and version combinations
 * cheaply and call only JudgeFallback. The judging tables compare the number of findings, not
 * their wording, so a new rule that overlaps an old one changes the expected counts. The image
 * builder is deterministic, which lets separately built images share the same payload.
 */
#include "update_oracle.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "signing/image_signature.h"
#include "testing/temp_dir.h"
#include "wire/firmware_image.h"

namespace {

using fwtest::Bytes;
using namespace powercut;

constexpr uint32_t kCurrent = 7;  // the current header's counter; the stamp writes 8

// A header block 0 with `counter` and the version major.minor.patch.
wire::FirmwareHeaderData Header(uint32_t counter, uint32_t major = 1, uint32_t minor = 4,
                                uint32_t patch = 0) {
  // Zeroed first, so the fields not set here are 0. No CRC-64 is stored, which is enough because
  // JudgeFallback reads only the counter and version of the current header.
  wire::FirmwareHeaderData h = {};
  h.magic = wire::kFirmwareMagic;
  h.versionMajor = major;
  h.versionMinor = minor;
  h.versionPatch = patch;
  h.updateCounter = counter;
  return h;
}

// A full-partition image of random bytes with the counter word `counter`, signed with `key`
// when one is given, and its CRC-64.
Bytes Image(uint32_t counter, const signing::Key* key = nullptr) {
  Bytes image(wire::kFallbackPartitionSize);
  // The fixed seed gives the same bytes on every call, so a signed and an unsigned image start
  // from the same payload and a failure can be repeated.
  std::mt19937 gen(3);
  for (auto& b : image) b = static_cast<unsigned char>(gen());
  wire::FirmwareHeaderData h = {};
  h.magic = wire::kFirmwareMagic;
  h.length1 = h.length2 = wire::kBlockSize;
  h.updateCounter = counter;
  memcpy(image.data(), &h, sizeof h);
  if (key != nullptr) {
    EXPECT_TRUE(signing::SignImage(image.data(), image.size(), *key));
  }
  // Computed after signing so that it covers the image as signed. The header is then copied in
  // again because the checksum was set in the local h, not in the image.
  h.setCrc64(wire::PartitionCrc64(image.data(), image.size()));  // bytes 32..47 excluded
  memcpy(image.data(), &h, sizeof h);
  return image;
}

// Leaves the stored CRC-64 and signature alone, as stamping does. A partition that verified before
// must still verify afterwards, and the tests below rely on that.
void SetCounter(Bytes* partition, uint32_t counter) {
  memcpy(partition->data() + wire::kUpdateCounterOffset, &counter, sizeof counter);
}

// Whole updates of one unsigned image, cut at the moments that matter, on a device without a
// key.
TEST(UpdateOracle, FallbackAfterACut) {
  const Bytes image = Image(0);
  Bytes badImage = image;
  // Flips one bit in block 5 and keeps the old CRC-64, so the checksum no longer matches. The bad
  // image is also what the case sends, so the fallback still equals it and no block difference is
  // reported.
  badImage[5 * wire::kBlockSize] ^= 1;
  using Make = std::function<Bytes()>;
  // Takes its argument by value, so the shared image keeps its counter of 0 for the later cases.
  auto stamped = [](Bytes p) {
    SetCounter(&p, wire::StampedCounter(kCurrent));
    return p;
  };
  // The first `blocks` blocks of the image followed by 0xFF bytes. The counter is set last because
  // copying block 0 would overwrite it; with 0 blocks it is the only part that is not 0xFF.
  auto partly = [&](size_t blocks, uint32_t counter) {
    Bytes p(wire::kFallbackPartitionSize, 0xFF);
    std::copy(image.begin(), image.begin() + blocks * wire::kBlockSize, p.begin());
    SetCounter(&p, counter);
    return p;
  };
  const uint32_t unverified = wire::UnverifiedCounter(kCurrent);
  // The last field is the number of findings, and one fault can break several rules. "Success"
  // with 200 blocks and counter 8 gives three: the fallback is marked newer with a bad CRC-64,
  // block 200 differs, and the fallback itself must be refused. Its counter equals the stamp, so
  // that rule stays quiet. With the stamp lost, the counter is 0 instead of 8, which is not newer
  // than 7, and only the counter rule speaks.
  struct Case {
    const char* name;
    const Bytes* sent;
    Make partition;
    TOutcome outcome;
    size_t findings;
  } cases[] = {
      {"before any block, not newer", &image, [&] { return partly(0, unverified); },
       TOutcome::kNone, 0},
      {"during the transfer", &image, [&] { return partly(100, unverified); }, TOutcome::kNone, 0},
      {"every block, not yet stamped", &image, [&] { return image; }, TOutcome::kNone, 0},
      {"stamped, before the status", &image, [&] { return stamped(image); }, TOutcome::kNone, 0},
      {"stamped after \"Success\"", &image, [&] { return stamped(image); }, TOutcome::kSuccess, 0},
      {"\"Success\" but the stamp lost", &image, [&] { return image; }, TOutcome::kSuccess, 1},
      {"\"Success\" but blocks lost", &image, [&] { return partly(200, 8); }, TOutcome::kSuccess,
       3},
      {"crafted counter during the transfer", &image, [&] { return partly(100, 8); },
       TOutcome::kNone, 1},
      {"erased block 0 is newer to a plain loader", &image, [&] { return partly(0, 0xFFFFFFFF); },
       TOutcome::kNone, 1},
      {"stamped over a bad checksum", &badImage, [&] { return stamped(badImage); }, TOutcome::kNone,
       1},
      {"bad checksum refused, not newer", &badImage, [&] { return badImage; }, TOutcome::kRefused,
       0},
      {"bad checksum refused, stamp left", &badImage, [&] { return stamped(badImage); },
       TOutcome::kRefused, 2},
      {"\"Success\" for a bad checksum", &badImage, [&] { return stamped(badImage); },
       TOutcome::kSuccess, 3},
  };
  // The sent image is checked apart from the partition, since the two can differ: after lost
  // blocks the image verifies while the fallback does not.
  for (const Case& c : cases) {
    const Bytes p = c.partition();
    const TFallbackState state =
        InspectFallback(p.data(), p.size(), c.sent->data(), c.sent->size(), nullptr);
    const TPartitionCheck sent = CheckPartition(c.sent->data(), c.sent->size(), nullptr);
    const std::vector<std::string> findings =
        JudgeFallback(state, sent, Header(kCurrent), c.outcome);
    EXPECT_EQ(findings.size(), c.findings)
        << c.name << (findings.empty() ? "" : ": " + findings[0]);
  }
}

// Which counters the oracle takes as marked newer, and what a marked fallback must pass.
TEST(UpdateOracle, AFallbackMarkedNewerVerifies) {
  enum Sig { kNoKey, kBadSig, kGoodSig };
  // The counter pairs pin down both ways of being newer. From 0xFFFFFFFF to 0 is a step of one
  // only by wrap-around, while 4000000000 against 7 is larger only by plain comparison, being more
  // than half the 32-bit range ahead. Either is expected to count. The pair 0x80000000 and 1 is
  // newer by neither. The last row expects two findings: marked newer with a bad CRC-64, and
  // marked newer after a refusal.
  struct Case {
    uint32_t current, counter;
    bool crc;
    Sig sig;
    TOutcome outcome;
    size_t findings;
  } cases[] = {
      // Not newer: anything goes until the Updater reports.
      {7, wire::UnverifiedCounter(7), false, kNoKey, TOutcome::kNone, 0},
      {7, 7, false, kBadSig, TOutcome::kNone, 0},
      {0, wire::UnverifiedCounter(0), false, kNoKey, TOutcome::kNone, 0},
      {0xFFFFFFFF, 0xFFFFFFFE, false, kNoKey, TOutcome::kNone, 0},
      {0x80000000, 1, false, kNoKey, TOutcome::kNone, 0},
      {7, wire::UnverifiedCounter(7), false, kNoKey, TOutcome::kRefused, 0},
      // Newer: plainly, by wrap-around only, or by a plain comparison only.
      {7, 8, false, kNoKey, TOutcome::kNone, 1},
      {7, 8, true, kNoKey, TOutcome::kNone, 0},
      {7, 8, true, kBadSig, TOutcome::kNone, 1},
      {7, 8, true, kGoodSig, TOutcome::kNone, 0},
      {7, 8, false, kGoodSig, TOutcome::kNone, 1},
      {0xFFFFFFFF, 0, false, kNoKey, TOutcome::kNone, 1},
      {0xFFFFFFFF, 0, true, kGoodSig, TOutcome::kNone, 0},
      {0x7FFFFFFF, 0x80000000, true, kBadSig, TOutcome::kNone, 1},
      {7, 4000000000u, false, kNoKey, TOutcome::kNone, 1},
      {7, 4000000000u, true, kBadSig, TOutcome::kNone, 1},
      {0, 0xFFFFFFFF, false, kNoKey, TOutcome::kNone, 1},
      // A refused image leaves no newer fallback, even one that verifies.
      {7, 8, true, kGoodSig, TOutcome::kRefused, 1},
      {7, 4000000000u, false, kNoKey, TOutcome::kRefused, 2},
  };
  for (const Case& c : cases) {
    // equalsImage stays false here, which has no effect because no case uses kSuccess, the outcome
    // that looks at it.
    TFallbackState state;
    state.counter = c.counter;
    state.check.crcMatches = c.crc;
    state.check.signatureChecked = c.sig != kNoKey;
    state.check.signatureVerifies = c.sig == kGoodSig;
    // Version 1.5.0 is above the 1.4.0 that Header gives the current header by default, so the
    // downgrade rule adds nothing and the counts depend on the counter, CRC-64, signature and
    // outcome.
    state.check.header = Header(c.counter, 1, 5);
    const std::vector<std::string> findings =
        JudgeFallback(state, state.check, Header(c.current), c.outcome);
    EXPECT_EQ(findings.size(), c.findings)
        << "current " << c.current << ", counter " << c.counter << ", crc " << c.crc << ", sig "
        << c.sig << (findings.empty() ? "" : ": " + findings[0]);
  }
}

// On a device with a key, which allows no downgrade, a fallback marked newer must also not be
// older than the current header (1.04.0); without a key any version may be newer.
TEST(UpdateOracle, AFallbackMarkedNewerIsNoDowngradeWithAKey) {
  // The version parts are weighed from the major down: 0.99.99 and 1.3.99 are both older than
  // 1.4.0 despite their larger lower parts. In the wrapped case, 0x80000006 is 0x7FFFFFFF ahead of
  // 7, the furthest a counter can be and still be ahead by signed difference.
  struct Case {
    const char* name;
    uint32_t counter, major, minor, patch;
    bool key;
    TOutcome outcome;
    size_t findings;
  } cases[] = {
      {"older, not newer", wire::UnverifiedCounter(kCurrent), 1, 3, 0, true, TOutcome::kNone, 0},
      {"older, refused, not newer", kCurrent - 1, 1, 3, 0, true, TOutcome::kRefused, 0},
      {"older, stamped", 8, 1, 3, 0, true, TOutcome::kNone, 1},
      {"older by the patch, stamped", 8, 1, 3, 99, true, TOutcome::kNone, 1},
      {"older by the major, stamped", 8, 0, 99, 99, true, TOutcome::kNone, 1},
      {"older, wrapped counter", 0x80000006, 1, 3, 0, true, TOutcome::kNone, 1},
      // The image was refused, yet stamped: both rules.
      {"older, refused, stamped", 8, 1, 3, 0, true, TOutcome::kRefused, 2},
      // "Success" for the older image: it must be refused (image), the fallback is marked
      // newer (marked) and must be refused (fallback); it equals the image.
      {"older, \"Success\"", 8, 1, 3, 0, true, TOutcome::kSuccess, 3},
      {"the same version, stamped", 8, 1, 4, 0, true, TOutcome::kNone, 0},
      {"newer by the patch, \"Success\"", 8, 1, 4, 1, true, TOutcome::kSuccess, 0},
      {"older, stamped, no key", 8, 1, 3, 0, false, TOutcome::kSuccess, 0},
  };
  for (const Case& c : cases) {
    TFallbackState state;
    state.counter = c.counter;
    // The bytes, CRC-64 and, with a key, the signature are all made good, so the findings can come
    // only from the version and the counter.
    state.equalsImage = true;
    state.check.crcMatches = true;
    state.check.signatureChecked = c.key;
    // False without a key, which does no harm: Refusal returns before it looks at the signature or
    // the version.
    state.check.signatureVerifies = c.key;
    state.check.header = Header(c.counter, c.major, c.minor, c.patch);
    const std::vector<std::string> findings =
        JudgeFallback(state, state.check, Header(kCurrent), c.outcome);
    EXPECT_EQ(findings.size(), c.findings)
        << c.name << (findings.empty() ? "" : ": " + findings[0]);
    // A count of one could also come from the wrong rule, so the text is checked too. Each case
    // that expects a single finding expects the version one.
    if (c.findings == 1) {
      EXPECT_NE(findings[0].find("is older than the current 1.04.0"), std::string::npos)
          << findings[0];
    }
  }
}

// The CRC-64 matches in every case, so verifies() turns on the signature alone. That is also why
// an empty signatureProblem can be compared with the same expected value. Without a key nothing is
// checked, and the signed image passes with checked false.
TEST(UpdateOracle, ChecksTheSignatureWithTheDeviceKey) {
  signing::Key key, other;
  ASSERT_TRUE(key.Generate());
  ASSERT_TRUE(other.Generate());
  const Bytes signedImage = Image(0, &key);
  Bytes stamped = signedImage;
  // The signature must survive this change: the counter is rewritten after signing, and the device
  // has no way to sign again with the tests' key pair held elsewhere.
  SetCounter(&stamped, 8);
  Bytes changed = signedImage;  // a payload byte changed after signing, the CRC-64 made good
  changed[1000] ^= 1;
  wire::FirmwareHeaderData h;
  memcpy(&h, changed.data(), sizeof h);
  // With the old checksum left in place, the CRC-64 expectation below would fail and the case
  // would no longer show that the signature alone catches the change.
  h.setCrc64(wire::PartitionCrc64(changed.data(), changed.size()));
  memcpy(changed.data(), &h, sizeof h);
  const Bytes unsignedImage = Image(0);
  struct Case {
    const char* name;
    const Bytes* partition;
    const signing::Key* key;
    bool checked, verifies;
  } cases[] = {
      {"signed, the device's key", &signedImage, &key, true, true},
      {"signed and stamped", &stamped, &key, true, true},
      {"signed, no key on the device", &signedImage, nullptr, false, true},
      {"signed by another key", &signedImage, &other, true, false},
      {"not signed", &unsignedImage, &key, true, false},
      {"changed after signing", &changed, &key, true, false},
  };
  for (const Case& c : cases) {
    const TPartitionCheck check = CheckPartition(c.partition->data(), c.partition->size(), c.key);
    EXPECT_TRUE(check.crcMatches) << c.name;
    EXPECT_EQ(check.header.magic, wire::kFirmwareMagic) << c.name;  // for the version rule
    EXPECT_EQ(check.signatureChecked, c.checked) << c.name;
    EXPECT_EQ(check.verifies(), c.verifies) << c.name;
    EXPECT_EQ(check.signatureProblem.empty(), c.verifies) << c.name;
  }
}

TEST(UpdateOracle, ComparesTheImageByteForByteButTheCounterWord) {
  const Bytes image = Image(0);
  Bytes p = image;
  SetCounter(&p, 12345);
  TFallbackState state = InspectFallback(p.data(), p.size(), image.data(), image.size(), nullptr);
  EXPECT_TRUE(state.equalsImage);
  EXPECT_EQ(state.counter, 12345u);
  EXPECT_TRUE(state.check.crcMatches);
  // Offsets 39 and 44 check that the exempted window in block 0 is no wider than the counter word,
  // and the last one that the comparison goes on far into the partition. The flipped bit must be
  // found in each, with the block number derived from the offset.
  for (size_t at : {size_t{39}, size_t{44}, size_t{wire::kBlockSize * 226 + 65535}}) {
    Bytes q = image;
    q[at] ^= 0x40;
    state = InspectFallback(q.data(), q.size(), image.data(), image.size(), nullptr);
    EXPECT_FALSE(state.equalsImage) << at;
    EXPECT_EQ(state.firstDifferentBlock, at / wire::kBlockSize) << at;
  }
}

}  // namespace
