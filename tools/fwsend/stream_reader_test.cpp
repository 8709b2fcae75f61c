#include "stream_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "source.h"
#include "test_image.h"
#include "testing/temp_dir.h"

namespace fwsend {
namespace {

// Blocks the image holds now.
size_t HeldBlocks(StreamImage* image) {
  size_t held = 0;
  for (uint32_t b = 0; b < image->blocks(); ++b) held += image->Block(b) != nullptr;
  return held;
}

// The reader takes exactly what the window leaves room for: it reads window + 1 blocks ahead,
// no fewer, and never a byte beyond, also when the bytes so far end in the middle of a read
// (here: 1000 bytes that came before), and as much again once blocks are released.
TEST(FdReaderTest, ReadsAheadExactlyAsFarAsTheWindowAllows) {
  const std::vector<uint8_t> bytes = BuildImage();
  fwtest::TempDir dir;
  const std::string path = dir.file("image");
  fwtest::WriteFile(path, fwtest::Bytes(bytes.begin(), bytes.end()));
  constexpr size_t kBefore = 1000;
  for (int window : {1, 2, 4}) {
    SCOPED_TRACE("window " + std::to_string(window));
    const size_t ahead = (static_cast<size_t>(window) + 1) * kBlockSize;
    StreamOptions options;
    options.window = window;
    StreamImage image(options);
    ASSERT_TRUE(image.Accept(bytes.data(), kBefore));
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, kBefore, SEEK_SET), static_cast<off_t>(kBefore));
    FdReader reader(fd, "the test file", &image, 1e9);
    reader.Pump(0);
    EXPECT_EQ(image.offset(), ahead);
    EXPECT_EQ(image.room(), 0u);
    EXPECT_EQ(HeldBlocks(&image), static_cast<size_t>(window) + 1);
    // Two blocks acknowledged: room for two more, and the reader takes just those.
    image.Release(2, false);
    reader.Pump(1);
    EXPECT_EQ(image.offset(), ahead + 2 * kBlockSize);
    EXPECT_TRUE(image.failure().empty()) << image.failure();
    close(fd);
  }
}

}  // namespace
}  // namespace fwsend
