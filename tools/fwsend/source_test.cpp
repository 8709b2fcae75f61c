#include "source.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "signing/image_signature.h"
#include "test_image.h"
#include "transfer.h"
#include "wire/chunk.h"

namespace fwsend {
namespace {

using wire::kFallbackPartitionSize;

// Feeds `bytes` into `image` in pieces of `piece` bytes as room allows, releasing every
// complete block once it is taken (as a transfer that is never behind), and records the most
// bytes the image ever held.
struct Feeder {
  StreamImage* image;
  size_t maxHeldBlocks = 0;
  bool Feed(const std::vector<uint8_t>& bytes, size_t piece, bool end = true) {
    size_t at = 0;
    uint32_t next = 0;  // next block the "transfer" takes
    while (at < bytes.size()) {
      const size_t room = image->room();
      if (room == 0) {
        // The transfer acknowledges the oldest block it holds.
        while (image->Block(next) == nullptr && next < image->blocks()) ++next;
        image->Release(++next, false);
        continue;
      }
      const size_t n = std::min({piece, room, bytes.size() - at});
      if (!image->Accept(bytes.data() + at, n)) return false;
      at += n;
      size_t held = 0;
      for (uint32_t b = 0; b < image->blocks(); ++b) held += image->Block(b) != nullptr;
      maxHeldBlocks = std::max(maxHeldBlocks, held);
    }
    return end ? image->End() : true;
  }
};

TEST(StreamImageTest, ClearsTheLastBlockOnlyForASoundWholeImage) {
  const std::vector<uint8_t> good = BuildImage();
  struct Case {
    const char* name;
    size_t offset;  // a byte to change, or 0
    long extra;     // bytes added (> 0) or cut (< 0) at the end
    const char* failure;
  } cases[] = {
      {"good", 0, 0, nullptr},
      {"counter changed", wire::kUpdateCounterOffset, 0, nullptr},
      {"payload changed", 2000001, 0, "CRC-64 does not match"},
      {"last block changed", kFallbackPartitionSize - 10, 0, "CRC-64 does not match"},
      {"short by a byte", 0, -1, "1 short of the partition"},
      {"short by blocks", 0, -3 * long{kBlockSize}, "short of the partition"},
      {"long", 0, 1, "runs past the partition"},
      {"bad magic", 5, 0, "not a firmware header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = good;
    if (c.offset != 0) bytes[c.offset] ^= 0x5A;
    if (c.extra > 0) bytes.push_back(0);
    if (c.extra < 0) bytes.resize(bytes.size() + c.extra);
    StreamOptions options;
    options.name = "standard input";
    StreamImage image(options);
    Feeder feeder{&image};
    const bool ok = feeder.Feed(bytes, 16384);
    EXPECT_EQ(ok, c.failure == nullptr) << image.failure();
    EXPECT_EQ(image.LastBlockCleared(), c.failure == nullptr);
    EXPECT_EQ(image.refused(), c.failure != nullptr);
    if (c.failure != nullptr) {
      EXPECT_NE(image.failure().find(c.failure), std::string::npos) << image.failure();
      EXPECT_EQ(image.failure().rfind("standard input: ", 0), 0u) << image.failure();
      EXPECT_EQ(image.Block(image.blocks() - 1), nullptr) << "a refused stream offers its end";
    } else {
      EXPECT_NE(image.summary().find("version 1.05.0, 227 blocks"), std::string::npos);
    }
    // At most window + 1 = 3 blocks are ever held.
    EXPECT_LE(feeder.maxHeldBlocks, 3u);
  }
}

// A reader's failure (a read error, a dropped download) is not a refusal of the image, even
// when a refusal would come later; the first reason stays.
TEST(StreamImageTest, AReadersFailureIsNoRefusal) {
  StreamImage image(StreamOptions{});
  image.Fail("cannot read standard input: Input/output error", true);
  EXPECT_FALSE(image.End());
  EXPECT_FALSE(image.refused());
  EXPECT_TRUE(image.failureResumable());
  EXPECT_EQ(image.failure(), "cannot read standard input: Input/output error");
}

TEST(StreamImageTest, RefusesABadHeaderBeforeBlockZeroCanBeSent) {
  std::vector<uint8_t> bytes = BuildImage();
  bytes[26] = 0;  // length1 out of range
  bytes[27] = 0;
  bytes[25] = 0;
  bytes[24] = 1;
  StreamImage image(StreamOptions{});
  EXPECT_FALSE(image.Accept(bytes.data(), kBlockSize));
  EXPECT_EQ(image.Block(0), nullptr);
  EXPECT_NE(image.failure().find("length1"), std::string::npos) << image.failure();
  EXPECT_NE(image.failure().find("nothing was sent"), std::string::npos) << image.failure();
}

TEST(StreamImageTest, ChecksTheSignatureWithTheKeyGiven) {
  signing::Key key, other;
  ASSERT_TRUE(key.Generate());
  ASSERT_TRUE(other.Generate());
  const std::vector<uint8_t> signedImage = BuildImage(&key);
  struct Case {
    const char* name;
    const signing::Key* checkWith;
    std::vector<uint8_t> bytes;
    bool ok;
  } cases[] = {
      {"right key", &key, signedImage, true},
      {"other key", &other, signedImage, false},
      {"unsigned", &key, BuildImage(), false},
      {"no key", nullptr, BuildImage(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamOptions options;
    options.key = c.checkWith;
    StreamImage image(options);
    Feeder feeder{&image};
    EXPECT_EQ(feeder.Feed(c.bytes, 65536), c.ok) << image.failure();
    EXPECT_EQ(image.LastBlockCleared(), c.ok);
    if (!c.ok) {
      EXPECT_NE(image.failure().find("signature"), std::string::npos);
    }
  }
}

// --from-block N keeps block 0 and the blocks from N on; a reader that cannot seek delivers
// the bytes between, which only the checksums see, so the whole image is still checked.
TEST(StreamImageTest, FromBlockKeepsBlockZeroAndChecksTheWholeStream) {
  const std::vector<uint8_t> good = BuildImage();
  StreamOptions options;
  options.firstBlock = 200;
  StreamImage image(options);
  ASSERT_TRUE(image.Accept(good.data(), kBlockSize));
  ASSERT_NE(image.Block(0), nullptr);
  // Between block 0 and block 200 there is room for the skipped bytes, which are not kept.
  EXPECT_EQ(image.room(), 199u * kBlockSize);
  ASSERT_TRUE(image.Accept(good.data() + kBlockSize, 199u * kBlockSize));
  EXPECT_EQ(image.Block(100), nullptr);
  Feeder rest{&image};
  std::vector<uint8_t> tail(good.begin() + 200 * size_t{kBlockSize}, good.end());
  // Feeder's own block counting starts at 0: it releases block 0 first, as a transfer that
  // has it acknowledged would.
  EXPECT_TRUE(rest.Feed(tail, 65536)) << image.failure();
  EXPECT_TRUE(image.checkedWhole());
  EXPECT_TRUE(image.LastBlockCleared());
}

TEST(StreamImageTest, SkippingLeavesTheWholeImageCheckToTheUpdater) {
  std::vector<uint8_t> bytes = BuildImage();
  bytes[3000000] ^= 1;  // in a skipped block: this side cannot see it
  StreamOptions options;
  options.firstBlock = 220;
  StreamImage image(options);
  ASSERT_TRUE(image.Accept(bytes.data(), kBlockSize));
  image.SkipToResume();
  EXPECT_EQ(image.offset(), 220u * kBlockSize);
  ASSERT_TRUE(image.Accept(bytes.data() + image.offset(), kFallbackPartitionSize - image.offset()));
  EXPECT_TRUE(image.End()) << image.failure();
  EXPECT_FALSE(image.checkedWhole());
  EXPECT_NE(image.summary().find("Updater alone checks"), std::string::npos) << image.summary();
}

// Link that records the blocks sent and answers nothing by itself.
class RecordingLink : public ChunkLink {
 public:
  bool SendChunk(const std::vector<uint8_t>& payload) override {
    sent.push_back(wire::ChunkBlockIndex(payload.data()));
    last = wire::IsLastChunk(payload.data());
    crcs.push_back(BlockCrc(payload.data() + wire::kChunkHeaderSize));
    return true;
  }
  std::vector<uint32_t> sent;
  std::vector<uint32_t> crcs;
  bool last = false;
};

void ReplyCrc(Transfer* t, uint32_t crc) {
  uint8_t bytes[4] = {uint8_t(crc), uint8_t(crc >> 8), uint8_t(crc >> 16), uint8_t(crc >> 24)};
  t->OnReply(bytes, 4, 1);
}

// A stream whose end is corrupt is sent up to, but never including, its last chunk; the run
// ends with the reason, and cannot be carried on from a block.
TEST(StreamTransferTest, ACorruptStreamNeverGetsItsLastChunk) {
  for (bool corrupt : {false, true}) {
    SCOPED_TRACE(corrupt ? "corrupt" : "sound");
    std::vector<uint8_t> bytes = BuildImage();
    if (corrupt) bytes[kFallbackPartitionSize - 100] ^= 1;
    StreamImage image(StreamOptions{});
    RecordingLink link;
    Transfer t(&image, &link, TransferOptions{}, nullptr);
    t.LinkUp(0);
    EXPECT_TRUE(link.sent.empty());
    size_t at = 0;
    size_t answered = 0;
    while (!t.done() && at <= bytes.size()) {
      const size_t n = std::min(image.room(), bytes.size() - at);
      if (at == bytes.size()) {
        image.End();
        ++at;
      } else if (n > 0) {
        image.Accept(bytes.data() + at, n);
        at += n;
      }
      t.Tick(1);
      while (answered < link.crcs.size() && !link.last) ReplyCrc(&t, link.crcs[answered++]);
      if (link.last) t.OnStatus("Success", 2);
    }
    ASSERT_TRUE(t.done());
    EXPECT_EQ(t.exitCode(), corrupt ? 1 : 0) << t.outcome();
    EXPECT_EQ(link.last, !corrupt);
    EXPECT_EQ(link.sent.size(), corrupt ? 226u : 227u);
    if (corrupt) {
      EXPECT_NE(t.outcome().find("CRC-64 does not match"), std::string::npos) << t.outcome();
      EXPECT_FALSE(t.resumable());
    }
  }
}

}  // namespace
}  // namespace fwsend
