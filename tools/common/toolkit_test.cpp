#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"
#include "toolkit/io.h"

namespace {

TEST(WriteAll, WritesEverythingThroughAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Larger than a pipe's buffer, so that the writer waits for the reader in between.
  std::vector<unsigned char> data(1 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 31 + 7);
  std::vector<unsigned char> received;
  std::thread reader([&] {
    unsigned char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
      received.insert(received.end(), buffer, buffer + n);
  });
  EXPECT_TRUE(toolkit::WriteAll(fds[1], data.data(), data.size()));
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(received, data);
}

TEST(WriteAll, FailsWithErrnoOnAnUnwritableDescriptor) {
  fwtest::TempDir dir;
  const std::string path = dir.file("read-only");
  fwtest::WriteText(path, "x");
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  errno = 0;
  EXPECT_FALSE(toolkit::WriteAll(fd, "abc", 3));
  EXPECT_EQ(errno, EBADF);
  close(fd);
  EXPECT_TRUE(toolkit::WriteAll(-1, "", 0)) << "nothing to write is no failure";
}

TEST(LittleEndian, LoadsAndStoresAtAnyOffset) {
  const unsigned char bytes[] = {0xFF, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
  EXPECT_EQ(toolkit::LoadLe24(bytes + 1), 0x030201u);
  EXPECT_EQ(toolkit::LoadLe32(bytes + 1), 0x04030201u);
  EXPECT_EQ(toolkit::LoadLe64(bytes + 1), 0x8807060504030201ull);
  unsigned char out[9] = {};
  toolkit::StoreLe(out + 1, 0x8807060504030201ull, 8);
  EXPECT_EQ(toolkit::LoadLe64(out + 1), 0x8807060504030201ull);
  EXPECT_EQ(out[0], 0);
  toolkit::StoreLe(out, 0xAABBCC, 3);
  EXPECT_EQ(toolkit::LoadLe32(out), 0x03AABBCCu) << "only three bytes are stored";
}

}  // namespace
