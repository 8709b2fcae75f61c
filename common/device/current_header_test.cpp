#include "device/current_header.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "device/test_hooks.h"
#include "testing/temp_dir.h"

namespace {

using fwtest::Bytes;

// A header block with a recognisable record: bytes 0..47 count up from 1.
Bytes HeaderDevice(size_t size) {
  Bytes device(size, 0xEE);
  for (size_t i = 0; i < size && i < sizeof(wire::FirmwareHeaderData); ++i) {
    device[i] = static_cast<unsigned char>(i + 1);
  }
  return device;
}

class CurrentHeaderTest : public ::testing::Test {
 protected:
  CurrentHeaderTest() { device::SetCmdlinePath(cmdline.c_str()); }
  ~CurrentHeaderTest() override { device::SetCmdlinePath(nullptr); }

  fwtest::TempDir dir;
  std::string cmdline = dir.file("cmdline");
  std::string header = dir.file("header");
};

// The device must hold what is asked for: the record alone, or a whole block.
TEST_F(CurrentHeaderTest, TheDeviceMustHoldWhatIsAskedFor) {
  const size_t kRecord = sizeof(wire::FirmwareHeaderData);
  struct Case {
    size_t deviceSize, least;
    device::HeaderRead result;
  } cases[] = {
      {0, kRecord, device::HeaderRead::kShort},
      {kRecord - 1, kRecord, device::HeaderRead::kShort},
      {kRecord, kRecord, device::HeaderRead::kOk},
      {kRecord, 0, device::HeaderRead::kOk},  // less than a record still asks for one
      {kRecord, wire::kBlockSize, device::HeaderRead::kShort},
      {wire::kBlockSize - 1, wire::kBlockSize, device::HeaderRead::kShort},
      {wire::kBlockSize, wire::kBlockSize, device::HeaderRead::kOk},
      {wire::kBlockSize, 2 * wire::kBlockSize, device::HeaderRead::kOk},  // at most a block
  };
  fwtest::WriteText(cmdline, "console=ttyS0 header=" + header + " quiet\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.deviceSize) + " bytes, at least " + std::to_string(c.least));
    const Bytes content = HeaderDevice(c.deviceSize);
    fwtest::WriteFile(header, content);
    const device::TCurrentHeader read = device::ReadCurrentHeader(c.least);
    EXPECT_EQ(read.result, c.result);
    if (c.result == device::HeaderRead::kOk) {
      EXPECT_EQ(memcmp(&read.header, content.data(), sizeof read.header), 0);
    } else {
      EXPECT_EQ(read.got, c.deviceSize);
    }
  }
}

TEST_F(CurrentHeaderTest, AMissingKeyOrDeviceIsNamed) {
  fwtest::WriteFile(header, HeaderDevice(wire::kBlockSize));
  // Room for 127 characters, no more.
  const std::string fits = dir.path() + "/" + std::string(126 - dir.path().size(), 'h');
  const std::string tooLong = fits + "h";
  fwtest::WriteFile(fits, HeaderDevice(wire::kBlockSize));
  struct Case {
    std::string cmdline;
    device::HeaderRead result;
    int error;
  } cases[] = {
      {"console=ttyS0 quiet\n", device::HeaderRead::kNoKey, 0},
      {"header=" + tooLong + " quiet\n", device::HeaderRead::kNoKey, 0},
      {"header=" + fits + " quiet\n", device::HeaderRead::kOk, 0},
      {"header=" + dir.file("absent") + " quiet\n", device::HeaderRead::kUnreadable, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmdline);
    fwtest::WriteText(cmdline, c.cmdline);
    const device::TCurrentHeader read = device::ReadCurrentHeader(wire::kBlockSize);
    EXPECT_EQ(read.result, c.result);
    EXPECT_EQ(read.error, c.error);
  }
}

// A FIFO at the header's path (no writer) is refused at once instead of blocking the caller.
TEST_F(CurrentHeaderTest, AFifoIsNotWaitedOn) {
  ASSERT_EQ(mkfifo(header.c_str(), 0644), 0);
  const device::TCurrentHeader read = device::ReadHeaderAt(header.c_str(), wire::kBlockSize);
  EXPECT_EQ(read.result, device::HeaderRead::kUnreadable);
  EXPECT_EQ(read.error, ESPIPE);
}

// The caller's reader is the one used, with the path and the size asked for.
TEST_F(CurrentHeaderTest, TheCallersReaderIsUsed) {
  static std::string seenPath;
  static size_t seenSize;
  const auto failing = [](const char* path, unsigned char*, size_t size, int* error) -> ssize_t {
    seenPath = path;
    seenSize = size;
    *error = EIO;
    return -1;
  };
  const device::TCurrentHeader read = device::ReadHeaderAt("/dev/x", wire::kBlockSize, failing);
  EXPECT_EQ(read.result, device::HeaderRead::kUnreadable);
  EXPECT_EQ(read.error, EIO);
  EXPECT_EQ(seenPath, "/dev/x");
  EXPECT_EQ(seenSize, wire::kBlockSize);
}

}  // namespace
