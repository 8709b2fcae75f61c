/*
 * Tests the block index by encoding one synthetic image, decoding the result and then spoiling
 * copies of it. The image and its index are built once and shared by the tests, so each test
 * changes a copy. Damage that should reach the checks behind the CRC-32 is resealed first.
 */
#include "image/block_index.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "checksums/crc32.h"
#include "wire/byte_order.h"

namespace image {
namespace {

using Bytes = std::vector<unsigned char>;

// A full-partition image with a valid header and CRC-64 and a payload of varied bytes.
Bytes TestImage() {
  Bytes image(wire::kFallbackPartitionSize, 0xFF);
  // The payload starts after the 48 header bytes and ends at 2000000; the rest stays 0xFF. i * 7
  // alone repeats every 256 bytes and would make whole pieces alike, so i / 4099 is added to set
  // them apart.
  for (size_t i = 48; i < 2000000; ++i) image[i] = static_cast<unsigned char>(i * 7 + i / 4099);
  wire::FirmwareHeaderData header = {};
  header.magic = wire::kFirmwareMagic;
  header.versionMajor = 1;
  header.versionMinor = 5;
  // 31 * 65536, which covers the 2000000 payload bytes.
  header.length1 = header.length2 = 2031616;
  header.updateCounter = 3;
  // The header must be in place before the CRC-64 is computed over the image. The second copy then
  // stores the result, which lies in bytes that the CRC excludes and so does not change it.
  memcpy(image.data(), &header, sizeof header);
  header.setCrc64(wire::PartitionCrc64(image.data(), image.size()));
  memcpy(image.data(), &header, sizeof header);
  return image;
}

PieceHash HashAt(const Bytes& data, uint64_t offset) {
  // A new hasher for each call, so the expected hash owes nothing to earlier ones.
  PieceHasher hasher;
  PieceHash hash;
  EXPECT_TRUE(hasher.Hash(data.data() + offset, offset, &hash));
  return hash;
}

// Stores the CRC-32 that an index of this content carries, so that a test reaches the checks
// behind it.
void Reseal(Bytes* index) {
  // One crc32 call over everything before the CRC field gives the same value as the encoder's
  // block-sized steps.
  const size_t at = index->size() - wire::kBlockIndexCrcSize;
  wire::StoreLe(index->data() + at, crc32(0, index->data(), static_cast<unsigned int>(at)), 4);
}

class BlockIndexTest : public ::testing::Test {
 protected:
  static const Bytes& Image() {
    static const Bytes image = TestImage();
    return image;
  }
  static const Bytes& Index() {
    // EXPECT_TRUE and not ASSERT_TRUE, because a failing ASSERT returns without a value and this
    // lambda has to return one.
    static const Bytes index = [] {
      Bytes out;
      std::string error;
      EXPECT_TRUE(EncodeBlockIndex(Image().data(), Image().size(), &out, &error)) << error;
      return out;
    }();
    return index;
  }
};

TEST_F(BlockIndexTest, DecodesWhatItEncodes) {
  const Bytes& index = Index();
  // Fatal on failure, since the later checks rely on an index of the full size.
  ASSERT_EQ(index.size(), wire::kBlockIndexSize);
  // Small beside the image: what a same-image update downloads.
  EXPECT_LT(index.size() * 100, size_t{wire::kFallbackPartitionSize});
  TBlockIndex decoded;
  std::string error;
  ASSERT_TRUE(DecodeBlockIndex(index.data(), index.size(), &decoded, &error)) << error;
  EXPECT_EQ(decoded.crc64, wire::PartitionCrc64(Image().data(), Image().size()));
  EXPECT_EQ(decoded.header().updateCounter, 3u);
  EXPECT_EQ(Bytes(Image().begin(), Image().begin() + wire::kBlockSize), decoded.headerBlock);
  ASSERT_EQ(decoded.hashes.size(), wire::kIndexPieceCount);
  // Piece 0 has the masked header. Piece 488 starts at 488 * 4096 = 1998848, so the payload ends
  // inside it; the last piece lies at the end of the partition.
  for (uint32_t piece : {0u, 1u, 17u, 488u, wire::kIndexPieceCount - 1}) {
    EXPECT_EQ(decoded.hashes[piece], HashAt(Image(), uint64_t{piece} * wire::kIndexPieceSize))
        << "piece " << piece;
  }
}

// Piece 0 hashes alike whatever the Updater wrote into the bytes that the CRC-64 excludes, and
// differently for any other change; other pieces hash every byte.
TEST_F(BlockIndexTest, PieceZeroIgnoresOnlyTheExcludedHeaderBytes) {
  const PieceHash original = HashAt(Image(), 0);
  struct Case {
    // 32 and 47 are the ends of the excluded range, 31 and 48 their neighbours outside it, and
    // 4095 the last byte of the piece.
    size_t at;
    bool same;
  } cases[] = {{32, true}, {40, true}, {47, true}, {31, false}, {48, false}, {4095, false}};
  for (const Case& c : cases) {
    Bytes changed(Image().begin(), Image().begin() + 2 * wire::kIndexPieceSize);
    // XOR with a nonzero value changes the byte whatever it held.
    changed[c.at] ^= 0x5A;
    EXPECT_EQ(HashAt(changed, 0) == original, c.same) << "byte " << c.at;
  }
  // The same bytes at another offset are hashed whole.
  Bytes moved(2 * wire::kIndexPieceSize);
  memcpy(moved.data() + wire::kIndexPieceSize, Image().data(), wire::kIndexPieceSize);
  Bytes stamped = moved;
  // Byte 40 of the piece would be masked at offset 0; here it has to count.
  stamped[wire::kIndexPieceSize + 40] ^= 1;
  EXPECT_NE(HashAt(moved, wire::kIndexPieceSize), HashAt(stamped, wire::kIndexPieceSize));
}

TEST_F(BlockIndexTest, RefusesAnImageOfAnotherSize) {
  Bytes out;
  std::string error;
  EXPECT_FALSE(EncodeBlockIndex(Image().data(), wire::kBlockSize, &out, &error));
  EXPECT_NE(error.find("full-partition image"), std::string::npos) << error;
  EXPECT_TRUE(out.empty());
}

// Every way a file can fail to be this build's index says so, and leaves the result alone.
TEST_F(BlockIndexTest, RefusesWhatIsNotASoundIndex) {
  struct Case {
    const char* name;
    // Edits a fresh copy of the valid index. Most cases leave the CRC-32 stale on purpose: the
    // version and size messages can appear only if those checks run before the CRC check.
    std::function<void(Bytes*)> spoil;
    const char* error;
  } cases[] = {
      {"an image", [](Bytes* b) { *b = Bytes(Image().begin(), Image().begin() + 200000); },
       "not a block index"},
      {"empty", [](Bytes* b) { b->clear(); }, "not a block index"},
      {"only the magic", [](Bytes* b) { b->resize(8); }, "cut short: 8 bytes"},
      {"another format version", [](Bytes* b) { (*b)[wire::kIndexVersionOffset] = 2; },
       "format version 2; this fwkit reads 1"},
      {"another piece size", [](Bytes* b) { (*b)[wire::kIndexPieceSizeOffset + 1] = 0x20; },
       "piece size of 8192"},
      {"another hash size", [](Bytes* b) { (*b)[wire::kIndexHashSizeOffset] = 32; },
       "hash size of 32"},
      {"cut short", [](Bytes* b) { b->resize(b->size() - 1); }, "cut short"},
      {"too long", [](Bytes* b) { b->push_back(0); }, "too long"},
      {"a changed hash", [](Bytes* b) { (*b)[wire::kBlockIndexHashesOffset + 5000] ^= 1; },
       "damaged"},
      {"a header block that is not the hashed one",
       [](Bytes* b) {
         (*b)[wire::kBlockIndexHeaderSize + 1000] ^= 1;
         // Without a new CRC-32 the index would be refused as damaged. Byte 1000 lies in piece 0
         // outside the masked range, so the CRC-64 comparison still passes and the piece hash is
         // what differs.
         Reseal(b);
       },
       "does not match its piece hashes"},
      {"a CRC-64 field that is not the header's",
       [](Bytes* b) {
         (*b)[wire::kIndexCrc64Offset] ^= 1;
         // The header block is intact, so only the comparison of the two CRC-64 values can refuse
         // this one.
         Reseal(b);
       },
       "another CRC-64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = Index();
    c.spoil(&bytes);
    TBlockIndex decoded;
    // A marker that a failed decode must leave in place.
    decoded.crc64 = 42;
    std::string error;
    EXPECT_FALSE(DecodeBlockIndex(bytes.data(), bytes.size(), &decoded, &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(decoded.crc64, 42u);
    EXPECT_TRUE(decoded.hashes.empty());
  }
}

}  // namespace
}  // namespace image
