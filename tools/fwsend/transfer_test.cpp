#include "transfer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "checksums/crc32.h"
#include "image.h"
#include "wire/chunk.h"

namespace fwsend {
namespace {

uint32_t IndexOf(const std::vector<uint8_t>& chunk) { return wire::ChunkBlockIndex(chunk.data()); }

// Records every chunk the transfer publishes; can refuse sends like a dropped link.
class FakeLink : public ChunkLink {
 public:
  bool SendChunk(const std::vector<uint8_t>& payload) override {
    if (!up) return false;
    sent.push_back(payload);
    return true;
  }
  uint32_t LastIndex() const { return IndexOf(sent.back()); }
  bool LastFlagged() const { return wire::IsLastChunk(sent.back().data()); }
  std::vector<uint32_t> Indices() const {
    std::vector<uint32_t> out;
    for (const auto& chunk : sent) out.push_back(IndexOf(chunk));
    return out;
  }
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

void Reply(Transfer* t, uint32_t crc, double now) {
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

class DelayingLink : public ChunkLink {
 public:
  explicit DelayingLink(double delayMs) : delayMs_(delayMs) {}
  bool SendChunk(const std::vector<uint8_t>& payload) override {
    indices.push_back(IndexOf(payload));
    if (wire::IsLastChunk(payload.data())) {
      repliesBeforeLast = delivered;
      lastSent = true;
      return true;
    }
    pending_.push_back({now + delayMs_, crc32(0, payload.data() + kChunkHeaderSize, kBlockSize)});
    maxUnanswered = std::max(maxUnanswered, pending_.size());
    return true;
  }
  // Delivers the replies that are due at `now`.
  void Deliver(Transfer* t) {
    while (!pending_.empty() && pending_.front().dueMs <= now) {
      uint32_t crc = pending_.front().crc;
      pending_.pop_front();
      ++delivered;
      Reply(t, crc, now);
    }
  }
  double now = 0;
  std::vector<uint32_t> indices;
  size_t maxUnanswered = 0;
  size_t delivered = 0;
  size_t repliesBeforeLast = 0;
  bool lastSent = false;

 private:
  struct Pending {
    double dueMs;
    uint32_t crc;
  };
  double delayMs_;
  std::deque<Pending> pending_;
};

TEST(WindowTest, KeepsTheWindowFullAndHoldsTheLastChunkBack) {
  const uint32_t kBlocks = 8;
  Image image = MakeImage(kBlocks);
  std::vector<uint32_t> inOrder(kBlocks);
  for (uint32_t b = 0; b < kBlocks; ++b) inOrder[b] = b;
  for (int window : {1, 2, 3}) {
    SCOPED_TRACE("window " + std::to_string(window));
    DelayingLink link(10);
    TransferOptions options;
    options.window = window;
    Transfer t(image, &link, options, nullptr);
    t.LinkUp(0);
    while (!t.done() && link.now < 1000) {
      link.now += 0.5;
      link.Deliver(&t);
      if (link.lastSent) t.OnStatus("Success", link.now);
      t.Tick(link.now);
    }
    EXPECT_EQ(t.exitCode(), 0) << t.outcome();
    EXPECT_EQ(link.indices, inOrder);
    EXPECT_EQ(link.maxUnanswered, static_cast<size_t>(window));
    EXPECT_EQ(link.repliesBeforeLast, kBlocks - 1);
    EXPECT_EQ(t.resends(), 0);
    EXPECT_EQ(t.replyLatenciesMs().size(), kBlocks - 1);
    EXPECT_EQ(t.chunkIntervalsMs().size(), kBlocks - 1);
  }
}

TEST_F(TransferTest, LastChunkWaitsForTheReplyBeforeItEvenWithRoomInTheWindow) {
  TransferOptions options;
  options.window = 4;
  Transfer t = Make(options);
  t.LinkUp(0);
  EXPECT_EQ(link.Indices(), (std::vector<uint32_t>{0, 1}));
  Reply(&t, BlockCrc(image, 0), 1);
  EXPECT_EQ(link.sent.size(), 2u);
  Reply(&t, BlockCrc(image, 1), 2);
  EXPECT_EQ(link.LastIndex(), 2u);
  EXPECT_TRUE(link.LastFlagged());
  EXPECT_EQ(t.state(), Transfer::State::kAwaitingStatus);
  t.OnStatus("Success", 20);
  EXPECT_EQ(t.exitCode(), 0);
  EXPECT_EQ(t.ackedBlocks(), 3u);
}

TEST(WindowTest, WrongReplyInTheMiddleResendsFromItAndSkipsTheOlderAnswers) {
  Image image = MakeImage(6);
  FakeLink link;
  std::vector<std::string> notices;
  TransferOptions options;
  options.window = 3;
  Transfer t(image, &link, options, [&](const std::string& s) { notices.push_back(s); });
  t.LinkUp(0);
  Reply(&t, BlockCrc(image, 0), 1);
  EXPECT_EQ(link.Indices(), (std::vector<uint32_t>{0, 1, 2, 3}));
  Reply(&t, 0xDEADBEEF, 2);  // block 1 answered wrongly
  EXPECT_EQ(link.Indices(), (std::vector<uint32_t>{0, 1, 2, 3, 1, 2, 3}));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("block 1: wrong reply DEADBEEF"), std::string::npos) << notices[0];
  // The answers to the first sends of blocks 2 and 3 are still on their way: not wrong replies.
  Reply(&t, BlockCrc(image, 2), 3);
  Reply(&t, BlockCrc(image, 3), 3);
  EXPECT_EQ(link.sent.size(), 7u);
  EXPECT_EQ(t.ackedBlocks(), 1u);
  for (uint32_t b = 1; b <= 4; ++b) Reply(&t, BlockCrc(image, b), 4);
  EXPECT_EQ(link.Indices(), (std::vector<uint32_t>{0, 1, 2, 3, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(link.LastFlagged());
  EXPECT_EQ(t.resends(), 1);
  EXPECT_EQ(notices.size(), 1u);
}

TEST_F(TransferTest, WrongReplyResendsUntilRetriesRunOut) {
  TransferOptions options;
  options.retries = 2;
  options.window = 1;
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
  EXPECT_NE(t.outcome().find("gave up after 3 tries"), std::string::npos) << t.outcome();
  EXPECT_NE(t.outcome().find("another fwsend"), std::string::npos) << t.outcome();
  EXPECT_FALSE(t.updaterReportedError());
  // The partition may now mix two images: no carrying on from a block.
  EXPECT_TRUE(t.interfered());
  EXPECT_FALSE(t.resumable());
  EXPECT_EQ(notices.size(), 2u);
}

TEST_F(TransferTest, ReplyOfWrongLengthCountsAsWrong) {
  TransferOptions options;
  options.window = 1;
  Transfer t = Make(options);
  t.LinkUp(0);
  uint8_t five[5] = {};
  t.OnReply(five, 5, 1);
  EXPECT_EQ(link.Indices(), (std::vector<uint32_t>{0, 0}));
}

// After a timeout each block of the window has two sends outstanding: whichever answer comes
// first acknowledges it, and the other is skipped if it comes too.
TEST_F(TransferTest, TimeoutResendsTheWindowAfterTheDeadlineOnly) {
  TransferOptions options;
  options.replyTimeoutMs = 100;
  options.window = 2;
  struct Case {
    const char* name;
    bool firstSendsAnswered;  // false: lost, e.g. sent before the Updater had subscribed
  } cases[] = {{"slow Updater", true}, {"lost chunks", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image image4 = MakeImage(4);
    FakeLink link4;
    Transfer t(image4, &link4, options, nullptr);
    t.LinkUp(1000);
    EXPECT_EQ(link4.Indices(), (std::vector<uint32_t>{0, 1}));
    t.Tick(1099);
    EXPECT_EQ(link4.sent.size(), 2u);
    t.Tick(1100);
    EXPECT_EQ(link4.Indices(), (std::vector<uint32_t>{0, 1, 0, 1}));
    std::vector<uint32_t> replies = {0, 1};  // to the resends
    if (c.firstSendsAnswered) replies.insert(replies.begin(), {0, 1});
    for (uint32_t b : replies) Reply(&t, BlockCrc(image4, b), 1150);
    Reply(&t, BlockCrc(image4, 2), 1160);
    EXPECT_EQ(t.ackedBlocks(), 3u);
    EXPECT_EQ(link4.LastIndex(), 3u);
    EXPECT_EQ(t.state(), Transfer::State::kAwaitingStatus);
    EXPECT_EQ(t.resends(), 1);
  }
}

// A run that carries on at a block sends block 0 first: the Updater checks the partition
// against the header it holds, which must be this image's.
TEST_F(TransferTest, CarryingOnSendsBlockZeroFirstAndResendsTheLastAfterTheFinalTimeout) {
  TransferOptions options;
  options.firstBlock = 2;
  options.statusTimeoutMs = 500;
  options.retries = 1;
  Transfer t = Make(options);
  t.LinkUp(0);
  EXPECT_EQ(link.Indices(), (std::vector<uint32_t>{0}));  // the last waits for 0's reply
  EXPECT_EQ(t.ackedBlocks(), 2u);
  Reply(&t, BlockCrc(image, 0), 1);
  EXPECT_EQ(link.Indices(), (std::vector<uint32_t>{0, 2}));
  EXPECT_TRUE(link.LastFlagged());
  t.Tick(500);
  EXPECT_EQ(link.sent.size(), 2u);
  t.Tick(501);
  EXPECT_EQ(link.sent.size(), 3u);
  EXPECT_TRUE(link.LastFlagged());
  t.Tick(1100);
  EXPECT_TRUE(t.done());
  EXPECT_EQ(t.exitCode(), 1);
  EXPECT_NE(t.outcome().find("no status"), std::string::npos) << t.outcome();
}

// After --from-block, the count of blocks acknowledged never drops below where the run
// started (the progress and the carry-on command read it), and the run counts only its own.
TEST(FromBlockTest, AcknowledgedBlocksCountFromWhereTheRunStarted) {
  Image image = MakeImage(8);
  FakeLink link;
  TransferOptions options;
  options.firstBlock = 5;
  options.window = 1;
  Transfer t(image, &link, options, nullptr);
  t.LinkUp(0);
  EXPECT_EQ(t.ackedBlocks(), 5u);
  EXPECT_EQ(t.acknowledgedInRun(), 0u);
  Reply(&t, BlockCrc(image, 0), 1);
  EXPECT_EQ(t.ackedBlocks(), 5u);
  EXPECT_EQ(t.nextBlock(), 5u);
  Reply(&t, BlockCrc(image, 5), 2);
  EXPECT_EQ(t.ackedBlocks(), 6u);
  Reply(&t, BlockCrc(image, 6), 3);
  EXPECT_EQ(link.Indices(), (std::vector<uint32_t>{0, 5, 6, 7}));
  t.OnStatus("Success", 4);
  EXPECT_EQ(t.ackedBlocks(), 8u);
  EXPECT_EQ(t.acknowledgedInRun(), 4u);  // blocks 0, 5, 6 and 7
}

// A plan's order: only its blocks go out, the last of them as the last chunk, and the blocks
// kept between count as done.
TEST(OrderTest, SendsThePlannedBlocksAndFlagsTheLastOfThem) {
  Image image = MakeImage(12);
  FakeLink link;
  TransferOptions options;
  options.order = {0, 4, 9};
  options.firstBlock = 7;  // a plan sends its own blocks
  Transfer t(image, &link, options, nullptr);
  EXPECT_EQ(t.blocksToSend(), 3u);
  t.LinkUp(0);
  Reply(&t, BlockCrc(image, 0), 1);
  EXPECT_EQ(t.ackedBlocks(), 4u);
  Reply(&t, BlockCrc(image, 4), 2);
  EXPECT_EQ(t.nextBlock(), 9u);
  EXPECT_EQ(link.Indices(), (std::vector<uint32_t>{0, 4, 9}));
  EXPECT_TRUE(link.LastFlagged());
  t.OnStatus("Success", 3);
  EXPECT_EQ(t.exitCode(), 0);
  EXPECT_EQ(t.ackedBlocks(), 12u);
  EXPECT_EQ(t.acknowledgedInRun(), 3u);
}

TEST_F(TransferTest, LinkDropResumesAtFirstUnacknowledgedBlock) {
  TransferOptions options;
  options.retries = 1;
  Transfer t = Make(options);
  t.LinkUp(0);
  Reply(&t, BlockCrc(image, 0), 1);
  EXPECT_EQ(link.Indices(), (std::vector<uint32_t>{0, 1}));
  t.LinkDown(50);
  link.up = false;
  t.Tick(100000);  // no timeout while the link is down
  Reply(&t, BlockCrc(image, 1), 2);
  EXPECT_FALSE(t.done());
  EXPECT_EQ(t.state(), Transfer::State::kWaitingForLink);
  link.up = true;
  t.LinkUp(100001);
  EXPECT_EQ(link.Indices(), (std::vector<uint32_t>{0, 1, 1}));
  Reply(&t, BlockCrc(image, 1), 100002);
  EXPECT_EQ(link.LastIndex(), 2u);
}

// A broker that drops the connection after every chunk: each lost send is a try, so the run
// gives up after --retries + 1 of them instead of reconnecting for ever.
TEST_F(TransferTest, SendsLostWithTheConnectionCountAsTries) {
  TransferOptions options;
  options.retries = 2;
  Transfer t = Make(options);
  int connections = 0;
  while (!t.done() && connections < 100) {
    ++connections;
    t.LinkUp(connections);
    t.LinkDown(connections);
  }
  EXPECT_EQ(connections, 3);  // each with a send of block 0
  EXPECT_EQ(t.exitCode(), 1);
  EXPECT_NE(t.outcome().find("block 0: the broker connection was lost after each of its 3"),
            std::string::npos)
      << t.outcome();
  EXPECT_NE(t.outcome().find("message_size_limit"), std::string::npos) << t.outcome();
  EXPECT_TRUE(t.resumable());
}

// With a window of 2, block 1 is already on its way when block 0 is acknowledged: that send is
// its first try, so --retries 1 allows exactly one resend of it.
TEST(WindowTest, ABlockInFlightWhenItsPredecessorIsAcknowledgedHasHadATry) {
  Image image = MakeImage(4);
  FakeLink link;
  TransferOptions options;
  options.retries = 1;
  Transfer t(image, &link, options, nullptr);
  auto sendsOf1 = [&] {
    const std::vector<uint32_t> sent = link.Indices();
    return std::count(sent.begin(), sent.end(), 1u);
  };
  t.LinkUp(0);
  Reply(&t, BlockCrc(image, 0), 1);
  EXPECT_EQ(link.Indices(), (std::vector<uint32_t>{0, 1, 2}));
  Reply(&t, 0xBAD, 2);  // block 1, first try
  EXPECT_FALSE(t.done());
  EXPECT_EQ(sendsOf1(), 2);
  Reply(&t, 0xBAD, 3);  // block 2's first answer: still owed, but not this one
  Reply(&t, 0xBAD, 4);  // block 1, second try
  EXPECT_TRUE(t.done());
  EXPECT_NE(t.outcome().find("block 1: wrong reply"), std::string::npos) << t.outcome();
  EXPECT_NE(t.outcome().find("gave up after 2 tries"), std::string::npos) << t.outcome();
  EXPECT_EQ(sendsOf1(), 2);
}

// The second answer to a block sent twice is skipped only until the next block is answered by
// its only send: a reply equal to the old CRC after that is wrong.
TEST(WindowTest, ALateDuplicateDoesNotOutliveTheBlockAnsweredAfterIt) {
  Image image = MakeImage(4);
  FakeLink link;
  TransferOptions options;
  options.window = 1;
  options.replyTimeoutMs = 100;
  std::vector<std::string> notices;
  Transfer t(image, &link, options, [&](const std::string& s) { notices.push_back(s); });
  t.LinkUp(0);
  t.Tick(100);                       // block 0 sent again
  Reply(&t, BlockCrc(image, 0), 1);  // answer to one of its sends: the other may come
  EXPECT_EQ(link.Indices(), (std::vector<uint32_t>{0, 0, 1}));
  Reply(&t, BlockCrc(image, 1), 2);  // block 1's only send: block 0's second answer was lost
  EXPECT_EQ(link.LastIndex(), 2u);
  Reply(&t, BlockCrc(image, 0), 3);  // now an old CRC is a wrong reply for block 2
  EXPECT_EQ(link.Indices(), (std::vector<uint32_t>{0, 0, 1, 2, 2}));
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_NE(notices[1].find("block 2: wrong reply"), std::string::npos) << notices[1];
}

// One foreign reply costs one resend: the answers still owed to the chunks sent before it are
// recognised when they come, and nothing else is resent.
TEST(WindowTest, OneStrayReplyCostsOneResendOnly) {
  const uint32_t kBlocks = 12;
  Image image = MakeImage(kBlocks);
  DelayingLink link(10);
  Transfer t(image, &link, TransferOptions{}, nullptr);
  t.LinkUp(0);
  bool strayed = false;
  while (!t.done() && link.now < 2000) {
    link.now += 0.5;
    if (!strayed && link.now >= 25) {
      Reply(&t, 0x5757A7A7, link.now);  // another program on the response topic
      strayed = true;
    }
    link.Deliver(&t);
    if (link.lastSent) t.OnStatus("Success", link.now);
    t.Tick(link.now);
  }
  EXPECT_EQ(t.exitCode(), 0) << t.outcome();
  EXPECT_EQ(t.resends(), 1);
}

// An error status ends the run at once, names the block it refers to in the Updater's order of
// handling, and says what to do.
TEST(StatusTest, ErrorsNameTheirBlockAndWhatToDo) {
  Image image = MakeImage(4);
  const std::string kReflash = "Couldn't reflash block! Possible reason: firmware file is invalid.";
  struct Case {
    const char* name;
    int replies;  // matching replies before the status, in order from block 0
    std::string status;
    const char* named;   // expected in the outcome
    const char* advice;  // expected in the outcome
  } cases[] = {
      // Before any answer, the write of block 0 failed.
      {"write error first", 0, "Error: " + kReflash, "could not write block 0 into", "fallback="},
      // Block 0 was answered and block 1 is out: the error of block 1's write may overtake
      // block 1's answer, so either may have failed, but not block 2.
      {"write error", 1, "Error: " + kReflash, "could not write block 0 or block 1 into",
       "fallback="},
      {"write error later", 2, "Error: " + kReflash, "write block 1 or block 2 into", "fallback="},
      // After the last chunk (never answered) the write error is about it or the one before.
      {"write error at the end", 3, "Error: " + kReflash, "write block 2 or block 3", "[E]"},
      // A chunk refused on arrival is the oldest one without an answer.
      {"refused header", 0, "Error: Block is invalid!", "header in block 0", "fwimage build"},
      {"refused chunk", 1, "Error: Bad chunk size!", "received block 1 with", "size_limit"},
      {"checksum", 3, "Error: Bad firmware crc!", "CRC-64 does not match", "whole image again"},
      {"partition size", 3, "Error: Bad firmware crc!", "CRC-64 does not match",
       "exactly 14876672 bytes"},
      {"downgrade", 0, "Error: Firmware version is older than the current one!",
       "refused the image in block 0", "allow-downgrade"},
      {"finalize", 3, "Error: Couldn't finalize update!", "update counter", "header="},
      {"unknown", 1, "Error: Something new", "\"Something new\" at block 0", "log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLink link;
    Transfer t(image, &link, TransferOptions{}, nullptr);
    t.LinkUp(0);
    for (int b = 0; b < c.replies; ++b) Reply(&t, BlockCrc(image, b), 1);
    size_t sent = link.sent.size();
    t.OnStatus(c.status, 2);
    EXPECT_TRUE(t.done());
    EXPECT_EQ(t.exitCode(), 1);
    EXPECT_TRUE(t.updaterReportedError());
    EXPECT_NE(t.outcome().find(c.named), std::string::npos) << t.outcome();
    EXPECT_NE(t.outcome().find(c.advice), std::string::npos) << t.outcome();
    Reply(&t, BlockCrc(image, c.replies), 3);
    EXPECT_EQ(link.sent.size(), sent) << "sent after the error";
  }
}

TEST_F(TransferTest, StatusesThatAreNotOurs) {
  Transfer t = Make();
  t.OnStatus("Error: left over from an earlier run", 0);  // before our first chunk
  t.LinkUp(0);
  t.OnStatus("Success", 1);  // not after our last chunk
  t.OnStatus("Busy", 1);
  EXPECT_FALSE(t.done());
  EXPECT_EQ(t.state(), Transfer::State::kAwaitingReply);
}

}  // namespace
}  // namespace fwsend
