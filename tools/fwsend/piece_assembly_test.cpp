#include "piece_assembly.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "plan_test_image.h"
#include "testing/temp_dir.h"

namespace fwsend {
namespace {

using Bytes = std::vector<unsigned char>;
constexpr uint32_t kPiece = wire::kIndexPieceSize;
constexpr uint32_t kSize = wire::kFallbackPartitionSize;
constexpr size_t kPayload = 6000000;

// Runs an update as fwsend does, on real files: hashes the fallback (and the current device
// when given), plans from the index of `image`, then assembles each block in the plan's order
// and writes it into the fallback before the next, as the Updater does. Planned pieces are
// read from `image` and must come in the order of the plan's ranges.
struct Update {
  TPlan plan;
  TAssemblyCounts counts;
  size_t blocksSent = 0;

  void Run(const Bytes& image, const std::string& fallbackPath, const std::string& currentPath,
           const std::function<void()>& afterHashing = nullptr) {
    const image::TBlockIndex index = IndexOfImage(image);
    DeviceFile fallback, current;
    std::string error;
    ASSERT_TRUE(fallback.Open(fallbackPath, "the fallback partition", &error)) << error;
    PieceHashes fallbackHashes, currentHashes;
    ASSERT_TRUE(HashDevice(&fallback, &fallbackHashes, &error)) << error;
    const bool withCurrent = !currentPath.empty();
    if (withCurrent) {
      ASSERT_TRUE(current.Open(currentPath, "the current firmware", &error)) << error;
      ASSERT_TRUE(HashDevice(&current, &currentHashes, &error)) << error;
    }
    plan = PlanFromIndex(index, fallbackHashes, withCurrent ? &currentHashes : nullptr);
    if (afterHashing) afterHashing();
    size_t range = 0;
    uint64_t inRange = 0;
    auto planned = [&](uint64_t offset, unsigned char* out, size_t size, std::string*) {
      EXPECT_LT(range, plan.ranges.size());
      if (range >= plan.ranges.size()) return false;
      EXPECT_EQ(offset, plan.ranges[range].first + inRange) << "out of the plan's order";
      memcpy(out, image.data() + offset, size);
      inRange += size;
      if (inRange == plan.ranges[range].length) ++range, inRange = 0;
      return true;
    };
    auto extra = [&](uint64_t offset, unsigned char* out, size_t size, std::string*) {
      memcpy(out, image.data() + offset, size);
      return true;
    };
    BlockAssembler assembler(&index, &fallback, withCurrent ? &current : nullptr, planned, extra);
    Bytes block(wire::kBlockSize);
    const int fd = open(fallbackPath.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    for (const TBlockPlan& b : plan.blocks) {
      ASSERT_TRUE(assembler.Assemble(b, block.data(), &error)) << error;
      ASSERT_EQ(pwrite(fd, block.data(), block.size(), off_t{b.block} * wire::kBlockSize),
                ssize_t{wire::kBlockSize});
      ++blocksSent;
    }
    close(fd);
    EXPECT_EQ(range, plan.ranges.size()) << "planned pieces left unread";
    counts = assembler.counts();
  }
};

class PieceAssemblyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    payload_ = RandomBytes(kPayload, 1);
    old_ = ImageWithPayload(payload_, 4);
    fwtest::WriteFile(fallback_, old_);
  }
  fwtest::TempDir dir_;
  const std::string fallback_ = dir_.file("fallback");
  Bytes payload_, old_;
};

// Whatever the new image, the fallback ends holding it, nothing taken from the device was
// wrong, and the counts are the plan's. The bytes fetched stay within the targets.
TEST_F(PieceAssemblyTest, EveryPlanRebuildsTheNewImage) {
  struct Case {
    const char* name;
    std::function<Bytes(const Bytes&)> change;  // of the old payload
    bool wholeCurrent;                          // the current device holds the old image too
    uint64_t maxFetched;
    uint32_t maxBlocks;
  } cases[] = {
      {"the same image", [](const Bytes& p) { return p; }, false, 0, 1},
      {"1 % of the pieces changed",
       [](const Bytes& p) {
         Bytes changed = p;
         std::mt19937 random(7);
         for (int i = 0; i < int(wire::kIndexPieceCount / 100); ++i) {
           changed[random() % changed.size()] ^= 0x11;
         }
         return changed;
       },
       false, kSize * 3 / 100 - wire::kBlockIndexSize, 40},
      {"the payload shifted by a piece, the current device whole",
       [](const Bytes& p) {
         Bytes shifted(kPiece + p.size(), 0x42);
         std::copy(p.begin(), p.end(), shifted.begin() + kPiece);
         return shifted;
       },
       true, 2 * kPiece, wire::kFallbackBlockCount},
      {"an unrelated image", [](const Bytes& p) { return RandomBytes(p.size(), 2); }, false,
       uint64_t{kSize} - wire::kBlockSize, wire::kFallbackBlockCount},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fwtest::WriteFile(fallback_, old_);
    const std::string current = dir_.file("current");
    fwtest::WriteFile(current, c.wholeCurrent ? old_ : Bytes(old_.begin(), old_.begin() + 65536));
    const Bytes image = ImageWithPayload(c.change(payload_), 5);
    Update update;
    update.Run(image, fallback_, current);
    EXPECT_TRUE(fwtest::ReadFile(fallback_) == image) << "the fallback does not hold the image";
    EXPECT_EQ(update.counts.bytesRefetched, 0u);
    EXPECT_EQ(update.counts.bytesFetched, update.plan.bytesToFetch);
    EXPECT_EQ(update.counts.bytesFromDevice, uint64_t{update.plan.piecesFromDevice} * kPiece);
    EXPECT_LE(update.plan.bytesToFetch, c.maxFetched);
    EXPECT_LE(update.plan.blocksSent(), c.maxBlocks);
  }
}

// A device piece that no longer matches the index when it is read is fetched instead.
TEST_F(PieceAssemblyTest, APieceThatChangedOnTheDeviceIsFetchedInstead) {
  Bytes payload = payload_;
  payload[20 * wire::kBlockSize] ^= 1;  // block 20 is sent; its other pieces come from the fallback
  const Bytes image = ImageWithPayload(payload, 5);
  Update update;
  update.Run(image, fallback_, "", [&] {
    const int fd = open(fallback_.c_str(), O_WRONLY);
    const unsigned char spoiled = 0x99;
    EXPECT_EQ(pwrite(fd, &spoiled, 1, 20 * wire::kBlockSize + 5 * kPiece), 1);
    close(fd);
  });
  EXPECT_TRUE(fwtest::ReadFile(fallback_) == image);
  EXPECT_EQ(update.counts.bytesRefetched, kPiece);
}

TEST(DeviceFile, NamesWhatCannotBeRead) {
  fwtest::TempDir dir;
  fwtest::WriteFile(dir.file("header"), Bytes(wire::kBlockSize + 100, 0x11));
  struct Case {
    std::string path;
    const char* error;
  } cases[] = {
      {dir.file("missing"), "cannot open the fallback partition '"},
      {dir.path(), "is not a file or a block device"},
      {"/dev/null", "is not a file or a block device"},
  };
  for (const Case& c : cases) {
    DeviceFile device;
    std::string error;
    EXPECT_FALSE(device.Open(c.path, "the fallback partition", &error)) << c.path;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_NE(error.find(c.path), std::string::npos) << error;
  }
  // A header-only device: one block of pieces; reading past its end says where.
  DeviceFile header;
  std::string error;
  ASSERT_TRUE(header.Open(dir.file("header"), "the current firmware", &error)) << error;
  EXPECT_EQ(header.blockCount(), 1u);
  PieceHashes hashes;
  ASSERT_TRUE(HashDevice(&header, &hashes, &error)) << error;
  EXPECT_EQ(hashes.size(), wire::kIndexPiecesPerBlock);
  unsigned char piece[kPiece];
  EXPECT_FALSE(header.ReadAt(wire::kBlockSize, piece, kPiece, &error));
  EXPECT_NE(error.find("at byte 65636: it ends there"), std::string::npos) << error;
}

}  // namespace
}  // namespace fwsend
