// Runs inside the simulated device (private /dev/shm): sim/tests/ipc_sysready.test.sh.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "ipc_shared_mem.h"
#include "wire/readiness.h"

namespace {

// A segment of `size` bytes starting with `content`, removed at the end of the scope.
class Segment {
 public:
  Segment(const std::string& suffix, const std::string& content, size_t size)
      : name_("fwkit-test-" + std::to_string(getpid()) + "-" + suffix) {
    int fd = shm_open(("/" + name_).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    EXPECT_GE(fd, 0) << name_;
    if (fd < 0) return;
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
  }
  ~Segment() { shm_unlink(("/" + name_).c_str()); }
  const char* name() const { return name_.c_str(); }

 private:
  std::string name_;
};

TEST(IpcSharedMem, MissingSegment) {
  std::string name = "fwkit-test-" + std::to_string(getpid()) + "-missing";
  EXPECT_EQ(GetSharedMemAllocSize(name.c_str()), -1);
  EXPECT_EQ(OpenIpcSharedMem(name.c_str(), 33), nullptr);
}

TEST(IpcSharedMem, BadNames) {
  for (const char* name : {"", "a/b", "/SystemAvailability"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(GetSharedMemAllocSize(name), -1);
    EXPECT_EQ(OpenIpcSharedMem(name, 33), nullptr);
  }
  EXPECT_EQ(GetSharedMemAllocSize(nullptr), -1);
  EXPECT_EQ(OpenIpcSharedMem(nullptr, 33), nullptr);
}

TEST(IpcSharedMem, MapsTheMarkerReadOnly) {
  Segment segment("marker", std::string(wire::kSystemReadyMarker, SYSTEM_AVAILABILITY_SIZE), 33);
  EXPECT_EQ(GetSharedMemAllocSize(segment.name()), 33);
  IpcSharedMemHandle handle = OpenIpcSharedMem(segment.name(), 33);
  ASSERT_NE(handle, nullptr);
  const void* address = nullptr;
  uint32_t size = 33;
  ASSERT_EQ(RetreiveIpcSharedMemAddress(handle, &address, &size), 1);
  EXPECT_EQ(size, 33u);
  EXPECT_STREQ(static_cast<const char*>(address), wire::kSystemReadyMarker);
  // The mapping is read-only: writing to it must fail.
  EXPECT_NE(mprotect(const_cast<void*>(address), 33, PROT_READ | PROT_WRITE), 0);
  EXPECT_EQ(CloseIpcSharedMem(&handle), 1);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(CloseIpcSharedMem(&handle), 0);
}

TEST(IpcSharedMem, MapsNoMoreThanAskedOrPresent) {
  struct Case {
    const char* suffix;
    size_t segment_size;
    int asked;
    uint32_t mapped;
  } cases[] = {
      {"larger", 4096, 33, 33},
      {"smaller", 32, 33, 32},
      {"exact", 33, 33, 33},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix);
    Segment segment(c.suffix, "x", c.segment_size);
    EXPECT_EQ(GetSharedMemAllocSize(segment.name()), static_cast<int>(c.segment_size));
    IpcSharedMemHandle handle = OpenIpcSharedMem(segment.name(), c.asked);
    ASSERT_NE(handle, nullptr);
    const void* address = nullptr;
    uint32_t size = 12345;
    ASSERT_EQ(RetreiveIpcSharedMemAddress(handle, &address, &size), 1);
    EXPECT_EQ(size, c.mapped);
    EXPECT_EQ(static_cast<const char*>(address)[0], 'x');
    CloseIpcSharedMem(&handle);
  }
}

TEST(IpcSharedMem, EmptySegmentHasSizeZeroAndCannotBeMapped) {
  Segment segment("empty", "", 0);
  EXPECT_EQ(GetSharedMemAllocSize(segment.name()), 0);
  EXPECT_EQ(OpenIpcSharedMem(segment.name(), 33), nullptr);
}

TEST(IpcSharedMem, NullArguments) {
  Segment segment("null", "x", 33);
  const void* address = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(RetreiveIpcSharedMemAddress(nullptr, &address, &size), 0);
  IpcSharedMemHandle handle = OpenIpcSharedMem(segment.name(), 33);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(RetreiveIpcSharedMemAddress(handle, nullptr, &size), 0);
  EXPECT_EQ(RetreiveIpcSharedMemAddress(handle, &address, nullptr), 0);
  EXPECT_EQ(OpenIpcSharedMem(segment.name(), 0), nullptr);
  EXPECT_EQ(CloseIpcSharedMem(nullptr), 0);
  CloseIpcSharedMem(&handle);
}

}  // namespace
