// The power is cut at every write and every flush of an update, and the fallback that each cut
// leaves behind must keep the promise a boot loader relies on: marked newer only if it holds a
// verified image (fwtest::CheckFallbackPromise). Each cut is judged three ways: every write
// since the last flush lost, all of them kept, and a random half of them kept. The devices are
// in memory (fwtest::MemoryDevices), so a whole sweep takes seconds; sim/vm repeats the same on
// a real kernel and disk.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "firmware/fallback_promise.h"
#include "firmware/firmware_test_util.h"
#include "firmware/memory_devices.h"
#include "firmware/partition_writer.h"
#include "signing/image_signature.h"

namespace {

using fwtest::Bytes;
using fwtest::MemoryDevices;

const char kHeader[] = "mem/header";
const char kFallback[] = "mem/fallback";
constexpr uint32_t kCurrentCounter = 7;

// A signed image of the whole partition with the given version, carrying `counter`.
Bytes SignedImage(const signing::Key& key, uint32_t major, uint32_t minor, uint32_t seed,
                  uint32_t counter) {
  Bytes image(kFallbackPartitionSize);
  std::mt19937 gen(seed);
  for (auto& b : image) b = static_cast<unsigned char>(gen());
  Bytes h = fwtest::HeaderBlock(major, minor, 0, counter);
  memcpy(image.data(), h.data(), sizeof(FirmwareHeaderData));
  EXPECT_TRUE(signing::SignImage(image.data(), image.size(), key));
  fwtest::StampCrc(image);
  return image;
}

uint32_t CounterIn(const Bytes& head) {
  uint32_t counter;
  memcpy(&counter, head.data() + kUpdateCounterOffset, sizeof counter);
  return counter;
}

class CrashSweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(key.Generate());
    cmdline.set(std::string("console=ttyS0 header=") + kHeader + " fallback=" + kFallback +
                " quiet\n");
    current = fwtest::HeaderBlock(1, 4, 0, kCurrentCounter);
    memcpy(&currentHeader, current.data(), sizeof currentHeader);
  }

  // Runs the update (`blocks` of `image`, then finalisation) on a fallback that starts as
  // `initial`, judging a cut before every write and flush and after the last one. Returns the
  // number of cuts judged; every broken promise is a test failure naming the operation.
  uint64_t Sweep(const Bytes& initial, const Bytes& image, const std::vector<uint32_t>& blocks,
                 Updater::FinalizeResult expected) {
    MemoryDevices devices;
    devices.Add(kHeader, current);
    devices.Add(kFallback, initial);
    const Bytes initialHead(initial.begin(), initial.begin() + sizeof(FirmwareHeaderData));
    const bool initialKeeps =
        fwtest::CheckFallbackPromise(
            CounterIn(initialHead), [&] { return initial; }, currentHeader, &key, false) == "";
    std::mt19937 gen(1234);
    uint64_t cuts = 0;
    auto judge = [&](const char* when) {
      // The random half is drawn once per cut: every look at that cut sees the same writes.
      const uint32_t draw = static_cast<uint32_t>(gen());
      const MemoryDevices::Keep keeps[] = {
          [](size_t) { return false; }, [](size_t) { return true; },
          [draw](size_t i) { return (draw >> (i % 32) & 1) != 0; }};
      for (const auto& keep : keeps) {
        const Bytes head = devices.AfterCut(kFallback, keep, 0, sizeof(FirmwareHeaderData));
        ++cuts;
        // A fallback that broke the promise before the update (an erased one, marked newer by
        // its 0xFF counter) is the device's own state as long as it is unchanged.
        if (!initialKeeps && head == initialHead && devices.AfterCut(kFallback, keep) == initial) {
          continue;
        }
        const std::string broken = fwtest::CheckFallbackPromise(
            CounterIn(head), [&] { return devices.AfterCut(kFallback, keep); }, currentHeader, &key,
            false);
        ASSERT_EQ(broken, "") << "power cut " << when << " operation " << devices.operations();
      }
    };
    devices.SetOpHook([&](MemoryDevices::Op op, const std::string& device) {
      if (device == kFallback)
        judge(op == MemoryDevices::Op::kWrite ? "before write" : "before flush");
    });
    {
      fwtest::LogCapture quiet;
      Updater writer;
      for (uint32_t index : blocks) {
        EXPECT_EQ(writer.reflashBlock64k(image.data() + index * kBlockSize, index), 1);
      }
      EXPECT_EQ(writer.finalizeUpdate(&key), expected);
    }
    devices.SetOpHook(nullptr);
    judge("after the last");
    return cuts;
  }

  fwtest::TempDir dir;
  fwtest::FakeCmdline cmdline{dir};
  signing::Key key;
  Bytes current;
  FirmwareHeaderData currentHeader;
};

TEST_F(CrashSweepTest, EveryCutOfAnUpdateKeepsTheFallbackPromise) {
  std::vector<uint32_t> all;
  for (uint32_t i = 0; i < kFallbackBlockCount; ++i) all.push_back(i);
  // It brings a counter of its own that would pass as the stamp: never written as it is.
  const Bytes image = SignedImage(key, 1, 5, 1, kCurrentCounter + 1);
  // The firmware before the current one, as the boot loader's swap leaves it.
  const Bytes previous = SignedImage(key, 1, 3, 2, kCurrentCounter - 1);
  // A verified image stamped by an earlier update: marked newer, and rightly so.
  const Bytes stamped = SignedImage(key, 1, 5, 3, kCurrentCounter + 1);
  struct Case {
    const char* name;
    const Bytes& initial;
    const Bytes& image;
    std::vector<uint32_t> blocks;
    Updater::FinalizeResult result;
  } cases[] = {
      {"into an erased fallback", Bytes(kFallbackPartitionSize, 0xFF), image, all,
       Updater::FinalizeResult::kOk},
      {"into a fallback marked newer", stamped, image, all, Updater::FinalizeResult::kOk},
      // A chunk after "Success", or a sender that resumes: not block 0 first.
      {"a stray block into a fallback marked newer",
       stamped,
       image,
       {5},
       Updater::FinalizeResult::kBadCrc},
      {"a downgrade's last chunk alone",
       previous,
       previous,
       {kFallbackBlockCount - 1},
       Updater::FinalizeResult::kOlderVersion},
  };
  uint64_t total = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t cuts = Sweep(c.initial, c.image, c.blocks, c.result);
    printf("crash sweep, %s: %llu cuts judged\n", c.name, static_cast<unsigned long long>(cuts));
    total += cuts;
  }
  RecordProperty("cuts", static_cast<int>(total));
}

}  // namespace
