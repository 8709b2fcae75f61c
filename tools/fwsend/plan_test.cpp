#include "plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fwsend {
namespace {

constexpr uint32_t kPieces = wire::kIndexPiecesPerBlock;
constexpr uint32_t kPiece = wire::kIndexPieceSize;
constexpr uint32_t kBlocks = wire::kFallbackBlockCount;

// The planner only compares hashes, so a piece's content is named by a number.
image::PieceHash Content(uint32_t id) {
  image::PieceHash hash = {};
  for (int i = 0; i < 4; ++i) hash[i] = static_cast<unsigned char>(id >> (8 * i));
  hash[15] = 0xA5;
  return hash;
}

// A partition whose piece i holds content i (all distinct).
PieceHashes Distinct(uint32_t base = 0) {
  PieceHashes hashes(wire::kIndexPieceCount);
  for (uint32_t i = 0; i < hashes.size(); ++i) hashes[i] = Content(base + i);
  return hashes;
}

image::TBlockIndex IndexOf(const PieceHashes& hashes) {
  image::TBlockIndex index;
  index.hashes = hashes;
  index.headerBlock.assign(wire::kBlockSize, 0);
  return index;
}

// The blocks of a plan, in the order sent, as text: "0 5 9".
std::string Order(const TPlan& plan) {
  std::string text;
  for (const TBlockPlan& b : plan.blocks)
    text += (text.empty() ? "" : " ") + std::to_string(b.block);
  return text;
}

const TPieceSource& SourceOf(const TPlan& plan, uint32_t piece) {
  for (const TBlockPlan& b : plan.blocks) {
    if (b.block == piece / kPieces) return b.pieces[piece % kPieces];
  }
  static const TPieceSource none = {TPieceSource::kIndex, ~uint64_t{0}};
  ADD_FAILURE() << "block " << piece / kPieces << " is not sent";
  return none;
}

// Only the last block sent carries the last-chunk flag.
void ExpectLastFlagOnLast(const TPlan& plan) {
  ASSERT_FALSE(plan.blocks.empty());
  for (size_t i = 0; i < plan.blocks.size(); ++i) {
    EXPECT_EQ(plan.blocks[i].last, i + 1 == plan.blocks.size()) << "block " << plan.blocks[i].block;
  }
}

TEST(PlanFromIndex, TheSameImageSendsBlockZeroAloneFromTheIndex) {
  const PieceHashes image = Distinct();
  const TPlan plan = PlanFromIndex(IndexOf(image), image, nullptr);
  EXPECT_EQ(Order(plan), "0");
  ExpectLastFlagOnLast(plan);
  EXPECT_EQ(plan.blocksSkipped, kBlocks - 1);
  EXPECT_EQ(plan.bytesToFetch, 0u);
  EXPECT_TRUE(plan.ranges.empty());
  for (uint32_t p = 0; p < kPieces; ++p) {
    EXPECT_EQ(SourceOf(plan, p).kind, TPieceSource::kIndex);
    EXPECT_EQ(SourceOf(plan, p).offset, uint64_t{p} * kPiece);
  }
}

// Changed pieces with new content: their blocks are sent, the rest of each block comes from
// the fallback in place, and adjacent fetched pieces form one range, across blocks too.
TEST(PlanFromIndex, SendsOnlyChangedBlocksAndFetchesOnlyNewPieces) {
  const PieceHashes fallback = Distinct();
  PieceHashes image = fallback;
  const uint32_t changed[] = {5 * kPieces + 3, 9 * kPieces + 15, 10 * kPieces, 10 * kPieces + 1};
  for (uint32_t piece : changed) image[piece] = Content(100000 + piece);
  const TPlan plan = PlanFromIndex(IndexOf(image), fallback, nullptr);
  EXPECT_EQ(Order(plan), "0 5 9 10");
  ExpectLastFlagOnLast(plan);
  EXPECT_EQ(plan.blocksSkipped, kBlocks - 4);
  ASSERT_EQ(plan.ranges.size(), 2u);
  EXPECT_EQ(plan.ranges[0].first, uint64_t{changed[0]} * kPiece);
  EXPECT_EQ(plan.ranges[0].length, kPiece);
  EXPECT_EQ(plan.ranges[1].first, uint64_t{changed[1]} * kPiece);
  EXPECT_EQ(plan.ranges[1].length, 3u * kPiece);
  EXPECT_EQ(plan.bytesToFetch, 4u * kPiece);
  EXPECT_EQ(plan.piecesFromDevice, 3 * kPieces - 4);
  const TPieceSource& kept = SourceOf(plan, 5 * kPieces + 4);
  EXPECT_EQ(kept.kind, TPieceSource::kFallback);
  EXPECT_EQ(kept.offset, uint64_t{5 * kPieces + 4} * kPiece);
}

// A piece found elsewhere is taken from there, but from a block already sent only as what
// this update wrote there.
TEST(PlanFromIndex, TakesMovedPiecesFromWhereTheyStillAre) {
  const PieceHashes fallback = Distinct();
  struct Case {
    const char* name;
    uint32_t piece;       // of the new image, in block 20
    uint32_t contentOf;   // the old piece whose content it gets
    bool blockSentFirst;  // the old piece's block is changed too, and sent before
    TPieceSource::Kind kind;
    uint32_t from;  // piece read
  } cases[] = {
      {"from a later block", 20 * kPieces + 2, 50 * kPieces + 7, false, TPieceSource::kFallback,
       50 * kPieces + 7},
      {"from an earlier skipped block", 20 * kPieces + 2, 3 * kPieces + 7, false,
       TPieceSource::kFallback, 3 * kPieces + 7},
      {"from the same block", 20 * kPieces + 2, 20 * kPieces + 9, false, TPieceSource::kFallback,
       20 * kPieces + 9},
      {"from an earlier block already rewritten", 20 * kPieces + 2, 3 * kPieces + 7, true,
       TPieceSource::kImage, 20 * kPieces + 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PieceHashes image = fallback;
    image[c.piece] = fallback[c.contentOf];
    if (c.blockSentFirst) image[c.contentOf] = Content(900000);
    const TPlan plan = PlanFromIndex(IndexOf(image), fallback, nullptr);
    const TPieceSource& s = SourceOf(plan, c.piece);
    EXPECT_EQ(s.kind, c.kind);
    EXPECT_EQ(s.offset, uint64_t{c.from} * kPiece);
  }
}

// What a block sent earlier now holds is a source for a later block: repeated content (such
// as padding) that the old image did not have.
TEST(PlanFromIndex, TakesWhatTheUpdateWroteEarlier) {
  const PieceHashes fallback = Distinct();
  PieceHashes image = fallback;
  for (uint32_t b : {7u, 8u}) image[b * kPieces + 4] = Content(777777);
  const TPlan plan = PlanFromIndex(IndexOf(image), fallback, nullptr);
  EXPECT_EQ(SourceOf(plan, 7 * kPieces + 4).kind, TPieceSource::kImage);
  const TPieceSource& again = SourceOf(plan, 8 * kPieces + 4);
  EXPECT_EQ(again.kind, TPieceSource::kFallback);
  EXPECT_EQ(again.offset, uint64_t{7 * kPieces + 4} * kPiece);
  EXPECT_EQ(plan.bytesToFetch, kPiece);
}

// The current firmware's device serves what the fallback lacks; piece 0 of either device is
// never a source (its hash counts the header's excluded bytes as 0xFF).
TEST(PlanFromIndex, TheCurrentDeviceFillsInButNeverFromPieceZero) {
  const PieceHashes fallback = Distinct();
  const PieceHashes current = Distinct(50000);
  PieceHashes image = fallback;
  image[30 * kPieces + 1] = current[100];
  image[31 * kPieces + 1] = current[0];
  image[32 * kPieces + 1] = fallback[0];
  const image::TBlockIndex index = IndexOf(image);
  const TPlan with = PlanFromIndex(index, fallback, &current);
  EXPECT_EQ(SourceOf(with, 30 * kPieces + 1).kind, TPieceSource::kCurrent);
  EXPECT_EQ(SourceOf(with, 30 * kPieces + 1).offset, 100u * kPiece);
  EXPECT_EQ(SourceOf(with, 31 * kPieces + 1).kind, TPieceSource::kImage);
  EXPECT_EQ(SourceOf(with, 32 * kPieces + 1).kind, TPieceSource::kImage);
  EXPECT_EQ(with.bytesToFetch, 2u * kPiece);
  const TPlan without = PlanFromIndex(index, fallback, nullptr);
  EXPECT_EQ(SourceOf(without, 30 * kPieces + 1).kind, TPieceSource::kImage);
  EXPECT_EQ(without.bytesToFetch, 3u * kPiece);
}

TEST(PlanFromIndex, AnUnrelatedImageOrAShortFallbackIsFetched) {
  const PieceHashes image = Distinct(20000);
  const TPlan unrelated = PlanFromIndex(IndexOf(image), Distinct(), nullptr);
  EXPECT_EQ(unrelated.blocksSent(), kBlocks);
  ExpectLastFlagOnLast(unrelated);
  ASSERT_EQ(unrelated.ranges.size(), 1u);
  EXPECT_EQ(unrelated.ranges[0].first, wire::kBlockSize);
  EXPECT_EQ(unrelated.bytesToFetch, uint64_t{kBlocks - 1} * wire::kBlockSize);
  EXPECT_EQ(unrelated.piecesFromDevice, 0u);

  // A fallback that holds only the first 100 blocks of the same image.
  PieceHashes shortFallback = image;
  shortFallback.resize(100 * kPieces);
  const TPlan partial = PlanFromIndex(IndexOf(image), shortFallback, nullptr);
  EXPECT_EQ(partial.blocksSkipped, 99u);
  EXPECT_EQ(partial.blocksSent(), 1 + kBlocks - 100);
  EXPECT_EQ(partial.bytesToFetch, uint64_t{kBlocks - 100} * wire::kBlockSize);
}

TEST(PlanFromComparison, SendsBlockZeroAndTheBlocksThatDiffer) {
  std::vector<bool> differs(kBlocks, false);
  differs[3] = differs[4] = differs[200] = true;
  const TPlan plan = PlanFromComparison(differs);
  EXPECT_EQ(Order(plan), "0 3 4 200");
  ExpectLastFlagOnLast(plan);
  EXPECT_EQ(plan.blocksSkipped, kBlocks - 4);
  ASSERT_EQ(plan.ranges.size(), 3u);
  EXPECT_EQ(plan.ranges[1].first, 3u * wire::kBlockSize);
  EXPECT_EQ(plan.ranges[1].length, 2u * wire::kBlockSize);
  EXPECT_EQ(SourceOf(plan, 3 * kPieces + 5).kind, TPieceSource::kImage);
  EXPECT_EQ(SourceOf(plan, 3 * kPieces + 5).offset, uint64_t{3 * kPieces + 5} * kPiece);

  const TPlan same = PlanFromComparison(std::vector<bool>(kBlocks, false));
  EXPECT_EQ(Order(same), "0");
  EXPECT_TRUE(same.blocks[0].last);
  const TPlan all = PlanEverything();
  EXPECT_EQ(all.blocksSent(), kBlocks);
  EXPECT_EQ(all.bytesToFetch, uint64_t{wire::kFallbackPartitionSize});
}

}  // namespace
}  // namespace fwsend
