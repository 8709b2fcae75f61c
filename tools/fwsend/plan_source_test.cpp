#include "plan_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "plan_test_image.h"
#include "testing/temp_dir.h"

namespace fwsend {
namespace {

constexpr uint32_t kPieces = wire::kIndexPiecesPerBlock;

// Drives a PlannedSource as the transfer does (window 2): asks for the plan's blocks in order,
// writes each into the fallback as the Updater would, releases what is acknowledged.
struct PlannedRun {
  bool cleared = false;
  std::string failure, summary;
  uint32_t delivered = 0;
  uint32_t planned = 0;

  void Run(const image::TBlockIndex& index, const TestBytes& image, const std::string& path,
           const signing::Key* key) {
    DeviceFile fallback;
    std::string error;
    ASSERT_TRUE(fallback.Open(path, "the fallback partition", &error)) << error;
    PieceHashes hashes;
    ASSERT_TRUE(HashDevice(&fallback, &hashes, &error)) << error;
    const TPlan plan = PlanFromIndex(index, hashes, nullptr);
    planned = plan.blocksSent();
    auto fromImage = [&](uint64_t offset, unsigned char* out, size_t size, std::string*) {
      memcpy(out, image.data() + offset, size);
      return true;
    };
    BlockAssembler assembler(&index, &fallback, nullptr, fromImage, fromImage);
    PlannedSource source(plan, &assembler, &fallback, key, 2);
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    for (const TBlockPlan& b : plan.blocks) {
      const uint8_t* data = source.Block(b.block);
      if (data == nullptr) break;
      // The last chunk goes out only once the source cleared it.
      if (b.last && !source.LastBlockCleared()) break;
      ASSERT_EQ(pwrite(fd, data, wire::kBlockSize, off_t{b.block} * wire::kBlockSize),
                ssize_t{wire::kBlockSize});
      ++delivered;
      source.Release(b.block + 1, true);
    }
    close(fd);
    cleared = source.LastBlockCleared();
    failure = source.failure();
    summary = source.summary();
  }
};

class PlannedSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(key_.Generate());
    ASSERT_TRUE(other_.Generate());
    payload_ = RandomBytes(6000000, 1);
    fwtest::WriteFile(fallback_, ImageWithPayload(payload_, 4, &key_));
    TestBytes changed = payload_;
    for (uint32_t block : {5u, 9u}) changed[block * wire::kBlockSize + 100] ^= 1;
    image_ = ImageWithPayload(changed, 5, &key_);
  }
  fwtest::TempDir dir_;
  const std::string fallback_ = dir_.file("fallback");
  signing::Key key_, other_;
  TestBytes payload_, image_;
};

TEST_F(PlannedSourceTest, ProvesTheWholeImageBeforeTheLastBlock) {
  PlannedRun run;
  run.Run(IndexOfImage(image_), image_, fallback_, &key_);
  EXPECT_TRUE(run.cleared) << run.failure;
  EXPECT_EQ(run.delivered, 4u);  // blocks 0, 5, 9 and the trailer's block 226
  EXPECT_NE(run.summary.find("4 sent, 223 kept"), std::string::npos) << run.summary;
  EXPECT_NE(run.summary.find("signature verified"), std::string::npos) << run.summary;
  EXPECT_TRUE(fwtest::ReadFile(fallback_) == image_);
}

// An index that does not describe the image, or a signature by another key, is found out
// before the last block: it is never delivered.
TEST_F(PlannedSourceTest, RefusesAnAssembledImageThatFailsItsChecks) {
  image::TBlockIndex forged = IndexOfImage(image_);
  // Claims that the changed piece of block 9 is unchanged: the old one is taken from the
  // fallback.
  const TestBytes old = fwtest::ReadFile(fallback_);
  image::PieceHasher hasher;
  const uint32_t piece = 9 * kPieces;
  ASSERT_TRUE(hasher.Hash(old.data() + uint64_t{piece} * 4096, uint64_t{piece} * 4096,
                          &forged.hashes[piece]));
  struct Case {
    const char* name;
    const image::TBlockIndex index;
    const signing::Key* key;
    const char* failure;
  } cases[] = {
      {"a forged index", forged, &key_, "has the CRC-64"},
      {"another key", IndexOfImage(image_), &other_, "signature does not verify"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fwtest::WriteFile(fallback_, old);
    PlannedRun run;
    run.Run(c.index, image_, fallback_, c.key);
    EXPECT_FALSE(run.cleared);
    EXPECT_NE(run.failure.find(c.failure), std::string::npos) << run.failure;
    EXPECT_EQ(run.delivered + 1, run.planned) << "the last block went out";
  }
}

}  // namespace
}  // namespace fwsend
