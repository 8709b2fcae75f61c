/*
 * Tests the header rules and the one-pass partition scan. The scan is driven through each of its
 * entrances: the scanner fed by hand, memory, a file, and a read function that can be made to
 * fail. Random images with a stored CRC-64 serve as valid input, and a single flipped byte or a
 * cut makes the bad ones. The tests also keep apart the ways a scan can end: a mismatch is a
 * result, while a read error or a short first read fails the scan.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "image/header_rules.h"
#include "image/partition_scan.h"
#include "testing/temp_dir.h"

namespace {

using Bytes = std::vector<unsigned char>;
using image::HeaderCheck;

wire::FirmwareHeaderData ValidHeader() {
  wire::FirmwareHeaderData h = {};
  h.magic = wire::kFirmwareMagic;
  // The smallest length allowed, which leaves the tests room to step just below it.
  h.length1 = h.length2 = wire::kBlockSize;
  return h;
}

TEST(HeaderCheckTest, ReasonsAgreeWithTheAcceptanceRule) {
  wire::FirmwareHeaderData erased;
  memset(&erased, 0xFF, sizeof erased);
  struct Case {
    const char* name;
    // The lengths sit at the edges of the range: 0xFFFF is 65535, one below the minimum; 0x8000000
    // is 134217728, the maximum itself; 0x8000001 is one above it.
    wire::FirmwareHeaderData header;
    HeaderCheck check;
  } cases[] = {
      {"valid", ValidHeader(), HeaderCheck::kValid},
      {"erased", erased, HeaderCheck::kErased},
      {"magic",
       [] {
         auto h = ValidHeader();
         h.magic ^= 1;
         return h;
       }(),
       HeaderCheck::kBadMagic},
      {"length1 low",
       [] {
         auto h = ValidHeader();
         h.length1 = 0xFFFF;
         return h;
       }(),
       HeaderCheck::kLength1OutOfRange},
      {"length1 top",
       [] {
         auto h = ValidHeader();
         h.length1 = 0x8000000;
         return h;
       }(),
       HeaderCheck::kValid},
      {"length2 high",
       [] {
         auto h = ValidHeader();
         h.length2 = 0x8000001;
         return h;
       }(),
       HeaderCheck::kLength2OutOfRange},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(image::CheckHeader(c.header), c.check) << c.name;
    // Ties the two functions together: a rule added to only one of them fails here once a case
    // covers it.
    EXPECT_EQ(c.check == HeaderCheck::kValid, wire::IsValidFirmwareHeader(c.header)) << c.name;
    EXPECT_STRNE(image::HeaderCheckText(c.check), "unknown");
  }
}

// A full partition image with a random payload, its CRC-64 stored.
Bytes RandomImage(uint32_t seed) {
  Bytes data(wire::kFallbackPartitionSize);
  // A fixed seed gives the same image in each run, so a failure can be repeated.
  std::mt19937 gen(seed);
  for (auto& b : data) b = static_cast<unsigned char>(gen());
  wire::FirmwareHeaderData h = ValidHeader();
  // Overwrites the random bytes at the start. The CRC-64 is computed with this header in place,
  // then stored by the second copy in bytes that the CRC leaves out.
  memcpy(data.data(), &h, sizeof h);
  h.setCrc64(wire::PartitionCrc64(data.data(), data.size()));
  memcpy(data.data(), &h, sizeof h);
  return data;
}

// The header's excluded bytes may arrive split across pieces of any size.
TEST(PartitionScanTest, AnySplitGivesThePartitionCrc) {
  const Bytes data = RandomImage(1);
  // The sizes surround the ends of the excluded bytes, 32 and 48. With 33, the first feed ends
  // after byte 32 and the second takes over inside the excluded range; with 1, each header byte
  // comes alone.
  for (size_t piece : {size_t{1}, size_t{7}, size_t{32}, size_t{33}, size_t{47}, size_t{48},
                       size_t{49}, size_t{4096}, size_t{wire::kBlockSize}}) {
    image::PartitionScanner scanner(nullptr);
    for (size_t at = 0; at < data.size();) {
      // The first 100 bytes in pieces of `piece`, the rest in large ones.
      const size_t n = at < 100 ? piece : data.size() - at;
      // Clamped to what is left, so a feed does not run past the image; `at` then moves on by the
      // same amount. With 33 the feeds start at 0, 33, 66 and 99, and the rest follows from 132.
      scanner.Update(data.data() + at, std::min(n, data.size() - at));
      at += std::min(n, data.size() - at);
    }
    const image::TPartitionScan scan = scanner.Finish();
    EXPECT_TRUE(scan.crcMatches) << piece;
    EXPECT_EQ(scan.size, data.size());
    EXPECT_EQ(scan.header.magic, wire::kFirmwareMagic);
    // No key was given, so the signature must be reported as not checked.
    EXPECT_FALSE(scan.signatureChecked);
  }
  Bytes changed = data;
  changed[wire::kFallbackPartitionSize / 2] ^= 1;
  EXPECT_FALSE(image::ScanMemory(changed.data(), changed.size(), nullptr).crcMatches);
  changed = data;
  changed[wire::kUpdateCounterOffset] ^= 1;  // outside the CRC
  EXPECT_TRUE(image::ScanMemory(changed.data(), changed.size(), nullptr).crcMatches);
}

TEST(PartitionScanTest, TheSignatureFromTheSamePass) {
  // Two keys, so that a good signature by the wrong one can be told from a broken signature.
  signing::Key key, other;
  ASSERT_TRUE(key.Generate());
  ASSERT_TRUE(other.Generate());
  Bytes image = RandomImage(2);
  ASSERT_TRUE(signing::SignImage(image.data(), image.size(), key));
  Bytes flipped = image;
  // Past the header and inside the signed bytes, so the signature no longer fits its data.
  flipped[1000000] ^= 1;
  struct Case {
    const char* name;
    Bytes data;
    const signing::Key* key;
    signing::SignatureCheck check;
  } cases[] = {
      {"signed", image, &key, signing::SignatureCheck::kValid},
      {"flipped", flipped, &key, signing::SignatureCheck::kBadSignature},
      {"other key", image, &other, signing::SignatureCheck::kOtherKey},
      {"truncated", Bytes(image.begin(), image.end() - 1), &key,
       signing::SignatureCheck::kTruncated},
  };
  for (const Case& c : cases) {
    const image::TPartitionScan scan = image::ScanMemory(c.data.data(), c.data.size(), c.key);
    // True for the truncated image as well: giving a key is enough for a check to be reported,
    // whatever its outcome.
    EXPECT_TRUE(scan.signatureChecked);
    EXPECT_EQ(scan.signature, c.check) << c.name;
  }
}

TEST(PartitionScanTest, FilesAndTheirFirstRead) {
  fwtest::TempDir dir;
  const std::string path = dir.file("partition");
  const Bytes data = RandomImage(3);
  fwtest::WriteFile(path, data);
  image::TPartitionScan scan;
  Bytes block0(wire::kBlockSize);
  size_t block0Size = 0;
  // Starts as a value that is not a success, so the 0 below must come from the scan.
  int error = -1;
  ASSERT_TRUE(image::ScanFile(path.c_str(), nullptr, &scan, block0.data(), &block0Size, &error));
  EXPECT_TRUE(scan.crcMatches);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(block0Size, wire::kBlockSize);
  EXPECT_TRUE(memcmp(block0.data(), data.data(), wire::kBlockSize) == 0);

  // Shorter than the least checked size: refused; from there on scanned to the end.
  for (size_t size : {size_t{0}, size_t{4095}, size_t{4096}, size_t{70000}}) {
    fwtest::WriteFile(path, Bytes(data.begin(), data.begin() + size));
    const bool scanned = image::ScanFile(path.c_str(), nullptr, &scan, nullptr, nullptr, &error);
    EXPECT_EQ(scanned, size >= wire::kMinCheckedPartitionSize) << size;
    // One comparison for both outcomes: a scan reports the size of the file, while a refusal sets
    // the error to 0, which tells a short file from an errno.
    EXPECT_EQ(scanned ? scan.size : error, scanned ? size : 0) << size;
  }
  EXPECT_FALSE(
      image::ScanFile(dir.file("missing").c_str(), nullptr, &scan, nullptr, nullptr, &error));
  EXPECT_EQ(error, ENOENT);
}

// A source in memory whose reads fail with EIO from `failFrom` on.
struct FailingSource {
  // A reference, so the bytes must outlive the source.
  const Bytes& data;
  uint64_t failFrom;
  // Static with a void pointer, to fit image::ReadAtFunction.
  static ssize_t ReadAt(void* self, unsigned char* buffer, size_t size, uint64_t offset) {
    const auto* source = static_cast<const FailingSource*>(self);
    // Judged by the size asked for and not by the bytes present, so a request that crosses
    // `failFrom` fails as a whole and delivers nothing.
    if (offset + size > source->failFrom) {
      errno = EIO;
      return -1;
    }
    // Short at the end of the data and 0 beyond it, as the read function's contract demands.
    const size_t n =
        offset >= source->data.size() ? 0 : std::min<size_t>(size, source->data.size() - offset);
    memcpy(buffer, source->data.data() + offset, n);
    return static_cast<ssize_t>(n);
  }
};

// A read that fails anywhere, in block 0 or in the middle or at the end of the partition,
// fails the scan with its errno: it is never taken for the end, nor for a CRC-64 mismatch.
TEST(PartitionScanTest, AReadErrorAnywhereFailsTheScan) {
  const Bytes data = RandomImage(5);
  // Each value fails another stage: 0 fails the first read, one byte past block 0 lets that read
  // through and fails a later one, and the last value fails a read that reaches the final byte.
  for (uint64_t failFrom : {uint64_t{0}, uint64_t{wire::kBlockSize} + 1,
                            uint64_t{5} * wire::kBlockSize, uint64_t{data.size()} - 1}) {
    SCOPED_TRACE(failFrom);
    FailingSource source{data, failFrom};
    image::TPartitionScan scan;
    // 0 is also what a short first read reports, so EIO below proves that the failure was not
    // taken for one.
    int error = 0;
    EXPECT_FALSE(image::ScanSource(FailingSource::ReadAt, &source, nullptr, &scan, nullptr, nullptr,
                                   &error));
    EXPECT_EQ(error, EIO);
  }
  // No read reaches this limit, so the same source now succeeds and shows that the failures above
  // came from `failFrom` alone.
  FailingSource whole{data, ~uint64_t{0}};
  image::TPartitionScan scan;
  ASSERT_TRUE(image::ScanSource(FailingSource::ReadAt, &whole, nullptr, &scan));
  EXPECT_TRUE(scan.crcMatches);
}

}  // namespace
