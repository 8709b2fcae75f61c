#include "image.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "wire/chunk.h"

namespace fwsend {
namespace {

TEST(ChunkTest, PayloadLayoutAndZeroBlockCrc) {
  std::vector<uint8_t> bytes(2 * size_t{kBlockSize}, 0);
  bytes[kBlockSize] = 0xAB;
  Image image = Image::FromBytes(bytes);
  std::vector<uint8_t> chunk;
  BuildChunk(image, 1, true, &chunk);
  ASSERT_EQ(chunk.size(), 65544u);
  EXPECT_EQ(chunk[0], 0x02);
  EXPECT_EQ((std::vector<uint8_t>(chunk.begin() + 1, chunk.begin() + 8)),
            (std::vector<uint8_t>{1, 0, 0, 0x00, 0x00, 0x01, 0x00}));
  EXPECT_EQ(chunk[8], 0xAB);
  EXPECT_EQ(BlockCrc(image, 0), 0xD7978EEBu);
}

// Answers every chunk but the last in the order sent, `delayMs` after it was sent, with the
// CRC-32 of its data as the Updater does; it reorders nothing. Records how many chunks were
// unanswered at each send and how many replies had arrived when the last chunk went out.

TEST(ImageTest, SizesAccepted) {
  struct Case {
    size_t size;
    bool ok;
  } cases[] = {
      {0, false},       {65535, false},
      {65536, true},    {65536 * 3 + 1, false},
      {14876672, true}, {14876672 + 65536, false},
  };
  char path[] = "/tmp/fwsend_test_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  for (const Case& c : cases) {
    FILE* f = std::fopen(path, "wb");
    std::vector<uint8_t> bytes(c.size, 0x5A);
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    Image image;
    std::string error;
    EXPECT_EQ(LoadImage(path, &image, &error), c.ok) << c.size;
    if (c.ok) {
      EXPECT_EQ(image.size(), c.size);
      EXPECT_EQ(image.data()[c.size - 1], 0x5A);
    } else {
      EXPECT_NE(error.find("14876672"), std::string::npos) << error;
    }
  }
  unlink(path);
  Image image;
  std::string error;
  EXPECT_FALSE(LoadImage("/nonexistent/image.bin", &image, &error));
  EXPECT_NE(error.find("cannot open"), std::string::npos);
}

// What is neither a file nor a partition is refused by name; only a stream is pointed to '-'.
TEST(ImageTest, RefusesWhatIsNotAFileByWhatItIs) {
  fwtest::TempDir dir;
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path, expected;
    bool pointsToStdin;
  } cases[] = {
      {dir.path(), dir.path() + " is a directory, not an image file", false},
      {fifo, "(fwsend - < " + fifo + ")", true},
  };
  for (const Case& c : cases) {
    Image image;
    std::string error;
    EXPECT_FALSE(LoadImage(c.path, &image, &error));
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    EXPECT_EQ(error.find("fwsend - <") != std::string::npos, c.pointsToStdin) << error;
  }
}

TEST(ImageTest, HeaderBlockCheck) {
  std::vector<uint8_t> bytes(kBlockSize, 0);
  auto put = [&](int offset, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[offset + i] = uint8_t(v >> (8 * i));
  };
  std::string error;
  EXPECT_FALSE(CheckHeaderBlock(Image::FromBytes(bytes), &error));
  put(4, 0xA694F08E);
  put(24, 65536);
  put(28, 134217728);
  EXPECT_TRUE(CheckHeaderBlock(Image::FromBytes(bytes), &error)) << error;
  put(28, 65535);
  EXPECT_FALSE(CheckHeaderBlock(Image::FromBytes(bytes), &error));
  EXPECT_NE(error.find("length2"), std::string::npos) << error;
}

// The check before sending, as the Updater will see the image.
TEST(ImageTest, CheckImageAsTheUpdaterWill) {
  auto build = [](size_t size) {
    std::vector<uint8_t> bytes(size, 0xFF);
    for (size_t i = 48; i < 100000 && i < size; ++i) bytes[i] = uint8_t(i * 13);
    wire::FirmwareHeaderData header = {};
    header.magic = wire::kFirmwareMagic;
    header.versionMajor = 1;
    header.versionMinor = 5;
    header.length1 = header.length2 = 131072;
    std::memcpy(bytes.data(), &header, sizeof header);
    header.setCrc64(wire::PartitionCrc64(bytes.data(), bytes.size()));
    std::memcpy(bytes.data(), &header, sizeof header);
    return bytes;
  };
  const std::vector<uint8_t> good = build(wire::kFallbackPartitionSize);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    size_t offset;  // a byte to change, or 0 for none
    const char* problem;
  } cases[] = {
      {"good", good, 0, nullptr},
      // The update counter is outside the CRC-64: the Updater stamps it.
      {"counter changed", good, wire::kUpdateCounterOffset, nullptr},
      {"payload changed", good, 5000000, "CRC-64 does not match"},
      {"magic changed", good, 5, "not a firmware header"},
      {"length out of range", good, 27, "length1"},
      {"short image", build(3 * size_t{kBlockSize}), 0, "not a full partition"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.offset != 0) c.bytes[c.offset] ^= 0x5A;
    ImageCheck check = CheckImage(Image::FromBytes(c.bytes));
    if (c.problem == nullptr) {
      EXPECT_TRUE(check.ok) << check.problem;
      EXPECT_NE(check.summary.find("version 1.05.0, 227 blocks"), std::string::npos)
          << check.summary;
    } else {
      EXPECT_FALSE(check.ok);
      EXPECT_NE(check.problem.find(c.problem), std::string::npos) << check.problem;
    }
  }
}

}  // namespace
}  // namespace fwsend
