#include "transfer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "image.h"
#include "progress.h"
#include "wire/chunk.h"

namespace fwsend {
namespace {

// Records every chunk the transfer publishes; can refuse sends like a dropped link.
class FakeLink : public ChunkLink {
 public:
  bool SendChunk(const std::vector<uint8_t>& payload) override {
    if (!up) return false;
    sent.push_back(payload);
    return true;
  }
  uint32_t LastIndex() const { return wire::ChunkBlockIndex(sent.back().data()); }
  bool LastFlagged() const { return wire::IsLastChunk(sent.back().data()); }
  bool up = true;
  std::vector<std::vector<uint8_t>> sent;
};

// An image of `blocks` blocks, each filled with its own index so the CRCs differ.
Image MakeImage(uint32_t blocks) {
  std::vector<uint8_t> bytes(size_t{blocks} * kBlockSize);
  for (uint32_t b = 0; b < blocks; ++b) {
    for (uint32_t i = 0; i < kBlockSize; ++i)
      bytes[size_t{b} * kBlockSize + i] = uint8_t(b * 7 + 1);
  }
  return Image::FromBytes(std::move(bytes));
}

void Reply(Transfer* t, uint32_t crc, int64_t now) {
  uint8_t bytes[4] = {uint8_t(crc), uint8_t(crc >> 8), uint8_t(crc >> 16), uint8_t(crc >> 24)};
  t->OnReply(bytes, 4, now);
}

struct TransferTest : ::testing::Test {
  TransferTest() : image(MakeImage(3)) {}
  Transfer Make(TransferOptions options = {}) {
    return Transfer(image, &link, options, [this](const std::string& s) { notices.push_back(s); });
  }
  Image image;
  FakeLink link;
  std::vector<std::string> notices;
};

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

TEST_F(TransferTest, SendsEveryBlockThenWaitsForSuccess) {
  Transfer t = Make();
  EXPECT_TRUE(link.sent.empty());
  t.LinkUp(0);
  for (uint32_t b = 0; b < 2; ++b) {
    ASSERT_EQ(link.sent.size(), b + 1);
    EXPECT_EQ(link.LastIndex(), b);
    EXPECT_FALSE(link.LastFlagged());
    Reply(&t, BlockCrc(image, b), 10);
  }
  EXPECT_EQ(link.LastIndex(), 2u);
  EXPECT_TRUE(link.LastFlagged());
  EXPECT_EQ(t.state(), Transfer::State::kAwaitingStatus);
  t.OnStatus("Success", 20);
  EXPECT_TRUE(t.done());
  EXPECT_EQ(t.exitCode(), 0);
  EXPECT_EQ(t.ackedBlocks(), 3u);
  EXPECT_EQ(t.replyLatenciesMs().size(), 2u);
  EXPECT_EQ(link.sent.size(), 3u);
}

TEST_F(TransferTest, WrongReplyResendsUntilRetriesRunOut) {
  TransferOptions options;
  options.retries = 2;
  Transfer t = Make(options);
  t.LinkUp(0);
  for (int i = 0; i < 2; ++i) Reply(&t, 0x12345678, 1);
  EXPECT_EQ(link.sent.size(), 3u);  // the first send and two resends, all of block 0
  EXPECT_EQ(link.LastIndex(), 0u);
  EXPECT_FALSE(t.done());
  Reply(&t, 0x12345678, 1);
  EXPECT_TRUE(t.done());
  EXPECT_EQ(t.exitCode(), 1);
  EXPECT_NE(t.outcome().find("block 0"), std::string::npos) << t.outcome();
  EXPECT_NE(t.outcome().find("giving up"), std::string::npos) << t.outcome();
  EXPECT_FALSE(t.updaterReportedError());
  EXPECT_EQ(notices.size(), 2u);
}

TEST_F(TransferTest, ReplyOfWrongLengthCountsAsWrong) {
  Transfer t = Make();
  t.LinkUp(0);
  uint8_t five[5] = {};
  t.OnReply(five, 5, 1);
  EXPECT_EQ(link.sent.size(), 2u);
  EXPECT_EQ(link.LastIndex(), 0u);
}

TEST_F(TransferTest, TimeoutResendsAfterTheDeadlineOnly) {
  TransferOptions options;
  options.replyTimeoutMs = 100;
  Transfer t = Make(options);
  t.LinkUp(1000);
  t.Tick(1099);
  EXPECT_EQ(link.sent.size(), 1u);
  t.Tick(1100);
  EXPECT_EQ(link.sent.size(), 2u);
  // The answer to the first send arrives late: it acknowledges block 0, and the answer to the
  // resend, arriving while block 1 is out, is recognised as stale rather than wrong.
  Reply(&t, BlockCrc(image, 0), 1150);
  EXPECT_EQ(link.LastIndex(), 1u);
  Reply(&t, BlockCrc(image, 0), 1160);
  EXPECT_EQ(link.sent.size(), 3u);
  EXPECT_EQ(t.state(), Transfer::State::kAwaitingReply);
}

TEST_F(TransferTest, LastChunkWithoutStatusIsResentAfterTheFinalTimeout) {
  TransferOptions options;
  options.firstBlock = 2;
  options.statusTimeoutMs = 500;
  options.retries = 1;
  Transfer t = Make(options);
  t.LinkUp(0);
  EXPECT_EQ(link.LastIndex(), 2u);
  t.Tick(499);
  EXPECT_EQ(link.sent.size(), 1u);
  t.Tick(500);
  EXPECT_EQ(link.sent.size(), 2u);
  EXPECT_TRUE(link.LastFlagged());
  t.Tick(1000);
  EXPECT_TRUE(t.done());
  EXPECT_EQ(t.exitCode(), 1);
  EXPECT_NE(t.outcome().find("no status"), std::string::npos) << t.outcome();
}

TEST_F(TransferTest, LinkDropResumesAtFirstUnacknowledgedBlock) {
  TransferOptions options;
  options.retries = 0;
  Transfer t = Make(options);
  t.LinkUp(0);
  Reply(&t, BlockCrc(image, 0), 1);
  t.LinkDown();
  link.up = false;
  t.Tick(100000);  // no timeout while the link is down
  Reply(&t, BlockCrc(image, 1), 2);
  EXPECT_FALSE(t.done());
  EXPECT_EQ(t.state(), Transfer::State::kWaitingForLink);
  link.up = true;
  t.LinkUp(100001);
  EXPECT_EQ(link.LastIndex(), 1u);
  EXPECT_EQ(link.sent.size(), 3u);
  Reply(&t, BlockCrc(image, 1), 100002);  // the try count started afresh: accepted
  EXPECT_EQ(link.LastIndex(), 2u);
}

TEST_F(TransferTest, StatusTexts) {
  {
    Transfer t = Make();
    t.OnStatus("Error: left over from an earlier run", 0);  // before our first chunk
    t.LinkUp(0);
    t.OnStatus("Success", 1);  // not after our last chunk
    t.OnStatus("Busy", 1);
    EXPECT_FALSE(t.done());
    t.OnStatus("Error: Couldn't reflash block! Possible reason: firmware file is invalid.", 2);
    EXPECT_TRUE(t.done());
    EXPECT_EQ(t.exitCode(), 1);
    EXPECT_NE(t.outcome().find("Couldn't reflash block!"), std::string::npos) << t.outcome();
    EXPECT_EQ(t.outcome().find("Error: "), std::string::npos) << t.outcome();
    EXPECT_TRUE(t.updaterReportedError());
  }
  {
    Transfer t = Make();
    t.LinkUp(0);
    Reply(&t, BlockCrc(image, 0), 1);
    Reply(&t, BlockCrc(image, 1), 1);
    t.OnStatus("Error: Bad firmware crc!", 2);
    EXPECT_EQ(t.exitCode(), 1);
    EXPECT_NE(t.outcome().find("Bad firmware crc!"), std::string::npos);
  }
}

TEST(ProgressTest, PlainLinesAtEveryTenPercentFromWhereTheRunStarts) {
  struct Case {
    uint32_t first;
    const char* firstLine;
    int lines;
  } cases[] = {{0, "fwsend:  10 % (23/227 blocks", 10}, {150, "fwsend:  70 % (159/227 blocks", 4}};
  for (const Case& c : cases) {
    char buffer[4096] = {};
    FILE* out = fmemopen(buffer, sizeof buffer - 1, "w");
    Progress progress(out, Progress::Style::kLines, 227, c.first, 0);
    for (uint32_t acked = c.first; acked <= 227; ++acked) progress.Update(acked, 1000);
    progress.Finish(227, 1000);
    std::fclose(out);
    std::string text(buffer);
    EXPECT_EQ(text.rfind(c.firstLine, 0), 0u) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), c.lines) << text;
    EXPECT_NE(text.find("100 % (227/227 blocks"), std::string::npos) << text;
  }
}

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

}  // namespace
}  // namespace fwsend
