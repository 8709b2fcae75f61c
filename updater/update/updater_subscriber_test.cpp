#include "update/updater_subscriber.h"

#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "checksums/crc32.h"
#include "firmware/block_zero.h"
#include "firmware/firmware_test_util.h"
#include "firmware/test_hooks.h"
#include "frame/log.h"
#include "frame/log_capture.h"
#include "mqtt/fake_mqtt_client.h"
#include "mqtt/mqtt_connection.h"
#include "signing/image_signature.h"
#include "update/test_hooks.h"

namespace {

using fwtest::Bytes;

constexpr uint32_t kChunk = 65544;

Bytes Chunk(uint32_t index, const Bytes& data, bool last = false,
            uint32_t dataLength = kBlockSize) {
  Bytes chunk(8);
  chunk[0] = last ? 0x02 : 0x00;
  for (int i = 0; i < 3; ++i) chunk[1 + i] = static_cast<unsigned char>(index >> (8 * i));
  for (int i = 0; i < 4; ++i) chunk[4 + i] = static_cast<unsigned char>(dataLength >> (8 * i));
  chunk.insert(chunk.end(), data.begin(), data.end());
  return chunk;
}

// Publications from index `from` on.
std::vector<fake_mqtt::Publication> PublishedSince(size_t from) {
  auto all = fake_mqtt::Publications();
  return std::vector<fake_mqtt::Publication>(all.begin() + std::min(from, all.size()), all.end());
}

std::vector<fake_mqtt::Publication> Statuses(size_t from = 0) {
  std::vector<fake_mqtt::Publication> out;
  for (const auto& p : PublishedSince(from))
    if (p.topic == kUpdateStatusTopic) out.push_back(p);
  return out;
}

std::vector<std::string> Replies(size_t from = 0) {
  std::vector<std::string> out;
  for (const auto& p : PublishedSince(from))
    if (p.topic == kChunkResponseTopic) out.push_back(p.data);
  return out;
}

std::string ReplyFor(const Bytes& data) {
  uint32_t crc = crc32(0, data.data(), kBlockSize);
  return std::string{char(crc), char(crc >> 8), char(crc >> 16), char(crc >> 24)};
}

// Makes every partition write wait until it is released, to hold a worker mid-block.
struct WriteGate {
  static std::mutex lock;
  static std::condition_variable changed;
  static bool open;
  static int waiting;
  static ssize_t Write(int fd, const void* data, size_t length) {
    std::unique_lock<std::mutex> guard(lock);
    ++waiting;
    changed.notify_all();
    changed.wait(guard, [] { return open; });
    --waiting;
    return ::write(fd, data, length);
  }
  static void Close() {
    std::lock_guard<std::mutex> guard(lock);
    open = false;
  }
  static void Open() {
    std::lock_guard<std::mutex> guard(lock);
    open = true;
    changed.notify_all();
  }
  static void AwaitWriter() {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [] { return waiting > 0; });
  }
};
std::mutex WriteGate::lock;
std::condition_variable WriteGate::changed;
bool WriteGate::open = true;
int WriteGate::waiting = 0;

int FailThreadStart(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }

class UpdaterSubscriberTest : public ::testing::Test {
 protected:
  UpdaterSubscriberTest() : cmdline(dir) {
    fake_mqtt::Reset();
    header = fwtest::HeaderBlock(1, 4, 0, 7);
    fwtest::WriteFile(dir.file("header"), header);
    fwtest::WriteFile(dir.file("fallback"), Bytes(kFallbackPartitionSize, 0xFF));
    SetCmdline(true, true);
    connection.Connect("Updater");
  }
  ~UpdaterSubscriberTest() override {
    SetUpdateThreadOps(nullptr);
    SetDeviceFileOps(nullptr);
    WriteGate::Open();
  }

  void SetCmdline(bool withHeader, bool withFallback) {
    std::string text = "console=ttyS0 ";
    if (withHeader) text += "header=" + dir.file("header") + " ";
    if (withFallback) text += "fallback=" + dir.file("fallback") + " ";
    cmdline.set(text + "quiet\n");
  }

  void Deliver(const Bytes& payload, const char* topic = kChunkPutTopic) {
    ASSERT_TRUE(fake_mqtt::FireMessage(topic, payload.data(), static_cast<int>(payload.size())));
  }

  Bytes Block(uint32_t index) const {
    Bytes partition = fwtest::ReadFile(dir.file("fallback"));
    return Bytes(partition.begin() + size_t{index} * kBlockSize,
                 partition.begin() + size_t{index + 1} * kBlockSize);
  }

  // `block` with `counter` in its updateCounter word.
  static Bytes WithCounter(Bytes block, uint32_t counter) {
    memcpy(block.data() + kUpdateCounterOffset, &counter, sizeof counter);
    return block;
  }

  // Waits up to 10 s until `text` has been logged.
  bool AwaitLogged(const std::string& text) const {
    for (int i = 0; i < 1000; ++i) {
      if (Logged(text)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  bool Logged(const std::string& text) const {
    for (const auto& line : fwtest::LogCapture::Lines())
      if (line.second == text) return true;
    return false;
  }

  // An image of the header block (counter 5, CRC-64 of the whole partition stored) and one
  // data block at index 1; the rest of the partition stays 0xFF.
  Bytes ImageBlock0(Bytes* block1, bool correctCrc) {
    *block1 = Bytes(kBlockSize, 0x5A);
    Bytes image(kFallbackPartitionSize, 0xFF);
    Bytes head = fwtest::HeaderBlock(2, 0, 1, 5);
    std::copy(head.begin(), head.end(), image.begin());
    std::copy(block1->begin(), block1->end(), image.begin() + kBlockSize);
    fwtest::StampCrc(image);
    if (!correctCrc) image[0] ^= 1;  // byte 0 is covered by the CRC-64 but not checked
    return Bytes(image.begin(), image.begin() + kBlockSize);
  }

  fwtest::TempDir dir;
  fwtest::FakeCmdline cmdline;
  fwtest::LogCapture log;
  Bytes header;
  MqttConnection connection;
};

TEST_F(UpdaterSubscriberTest, RejectedChunksGetOnlyTheirErrorStatus) {
  Bytes valid = fwtest::HeaderBlock(1, 0, 0, 0);
  Bytes badLength2 = valid;
  badLength2[28] = 0xFF;  // length2 = 65,535
  badLength2[29] = 0xFF;
  badLength2[30] = 0x00;
  Bytes badMagic = valid;
  badMagic[4] ^= 1;
  struct Case {
    Bytes payload;
    const char* reason;
  } cases[] = {
      // A well-formed chunk one byte short or long: only the payload's length refuses it.
      {[] {
         Bytes c = Chunk(1, Bytes(kBlockSize, 0));
         c.pop_back();
         return c;
       }(),
       "Bad chunk size!"},
      {[] {
         Bytes c = Chunk(1, Bytes(kBlockSize, 0));
         c.push_back(0);
         return c;
       }(),
       "Bad chunk size!"},
      {Bytes(7, 0), "Bad chunk size!"},
      {Bytes(), "Bad chunk size!"},
      {Chunk(1, Bytes(kBlockSize, 0), false, kBlockSize + 1), "Bad chunk size!"},
      {Chunk(227, Bytes(kBlockSize, 0)), "Out of range!"},
      {Chunk(65536, Bytes(kBlockSize, 0)), "Out of range!"},
      {Chunk(0xFFFFFF, Bytes(kBlockSize, 0), true), "Out of range!"},
      {Chunk(0, badLength2), "Block is invalid!"},
      {Chunk(0, badMagic), "Block is invalid!"},
      {Chunk(0, badMagic, true), "Block is invalid!"},  // also as the last chunk
  };
  UpdaterSubscriber subscriber(&connection);
  for (const Case& c : cases) {
    size_t mark = fake_mqtt::Publications().size();
    fwtest::LogCapture::Clear();
    EXPECT_FALSE(subscriber.OnMessage(kChunkPutTopic, c.payload.data(), int(c.payload.size())));
    auto statuses = Statuses(mark);
    ASSERT_EQ(statuses.size(), 1u) << c.reason;
    EXPECT_EQ(statuses[0].data, std::string("Error: ") + c.reason);
    EXPECT_EQ(statuses[0].qos, 1);
    EXPECT_EQ(statuses[0].retain, 0);
    EXPECT_TRUE(Replies(mark).empty()) << c.reason;
    auto lines = fwtest::LogCapture::Lines();
    ASSERT_EQ(lines.size(), 1u) << c.reason;  // no writer was created
    EXPECT_EQ(lines[0].first, LOG_ERR);
    EXPECT_EQ(lines[0].second, std::string("[E] ") + c.reason);
  }
  EXPECT_EQ(Block(0), Bytes(kBlockSize, 0xFF));
}

TEST_F(UpdaterSubscriberTest, AcceptedChunksAreRepliedAndWritten) {
  Bytes zeros(kBlockSize, 0);
  Bytes edge = fwtest::HeaderBlock(1, 0, 0, 0);
  for (int i = 24; i < 32; ++i) edge[i] = 0;  // both lengths 0x8000000
  edge[27] = edge[31] = 0x08;
  {
    UpdaterSubscriber subscriber(&connection);
    Deliver(Chunk(1, zeros));
    Deliver(Chunk(0, edge));
    Deliver(Chunk(226, Bytes(kBlockSize, 0x33)));
  }
  auto replies = Replies();
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0], std::string("\xEB\x8E\x97\xD7", 4));
  EXPECT_EQ(replies[1], ReplyFor(edge));
  for (const auto& p : fake_mqtt::Publications()) {
    if (p.topic != kChunkResponseTopic) continue;
    EXPECT_TRUE(p.raw);
    EXPECT_EQ(p.qos, 0);
    EXPECT_EQ(p.retain, 0);
  }
  EXPECT_TRUE(Statuses().empty());
  EXPECT_EQ(Block(1), zeros);
  EXPECT_EQ(Block(0), WithCounter(edge, 6));  // the current header's 7 less one, unverified
  EXPECT_EQ(Block(226), Bytes(kBlockSize, 0x33));
  EXPECT_TRUE(Logged("[I] Updater:burn offset:14811136, size:65536"));
}

TEST_F(UpdaterSubscriberTest, OtherTopicsAreIgnored) {
  UpdaterSubscriber subscriber(&connection);
  Bytes chunk = Chunk(1, Bytes(kBlockSize, 0));
  for (const char* topic : {kChunkResponseTopic, kUpdateStatusTopic}) {
    EXPECT_TRUE(subscriber.OnMessage(topic, chunk.data(), int(chunk.size())));
    Deliver(chunk, topic);
    Deliver(Bytes(3, 'x'), topic);
  }
  EXPECT_TRUE(fake_mqtt::Publications().empty());
  EXPECT_TRUE(fwtest::LogCapture::Lines().empty());
  EXPECT_EQ(Block(1), Bytes(kBlockSize, 0xFF));
}

TEST_F(UpdaterSubscriberTest, LastChunkEndsInOneStatusAndNoReply) {
  struct Case {
    bool correctCrc;
    bool headerOnCmdline;
    unsigned char lastFlags;  // the flags byte of the last chunk
    const char* status;
    uint32_t counter;  // in the fallback's block 0 afterwards
  } cases[] = {
      {true, true, 0x02, "Success", 8},
      // Only bit 1 marks the last chunk; the other bits are ignored.
      {true, true, 0xFF, "Success", 8},
      // Never stamped: a partition that does not verify is never marked newer.
      {false, true, 0x02, "Error: Bad firmware crc!", 6},
      // Every block reads the current counter again: without one, not even the last is written.
      {true, false, 0x02,
       "Error: Couldn't reflash block! Possible reason: firmware file is invalid.", 6},
  };
  for (const Case& c : cases) {
    size_t mark = fake_mqtt::Publications().size();
    fwtest::WriteFile(dir.file("fallback"), Bytes(kFallbackPartitionSize, 0xFF));
    SetCmdline(true, true);
    Bytes block1;
    Bytes block0 = ImageBlock0(&block1, c.correctCrc);
    {
      UpdaterSubscriber subscriber(&connection);
      fwtest::LogCapture::Clear();
      Deliver(Chunk(0, block0));
      // Block 0 takes its counter from the current header: gone only once it is written.
      ASSERT_TRUE(AwaitLogged("[I] Updater:burn offset:0, size:65536"));
      if (!c.headerOnCmdline) SetCmdline(false, true);
      Bytes last = Chunk(1, block1, true);
      last[0] = c.lastFlags;
      Deliver(last);
    }
    EXPECT_EQ(Replies(mark).size(), 1u) << c.status;  // block 0 only
    auto statuses = Statuses(mark);
    ASSERT_EQ(statuses.size(), 1u) << c.status;
    EXPECT_EQ(statuses[0].data, c.status);
    // A status is news of one update: QoS 1 and not retained, so no later subscriber takes an
    // old outcome for the current one.
    EXPECT_FALSE(statuses[0].raw) << c.status;
    EXPECT_EQ(statuses[0].qos, 1) << c.status;
    EXPECT_EQ(statuses[0].retain, 0) << c.status;
    Bytes written = Block(0);
    uint32_t counter;
    memcpy(&counter, written.data() + kUpdateCounterOffset, 4);
    EXPECT_EQ(counter, c.counter) << c.status;
    const bool success = std::string(c.status) == "Success";
    EXPECT_EQ(Logged("[I] Update is ok!"), success) << c.status;
    EXPECT_EQ(Logged("[I] Updater:current SW version: 1.04.0 --> new SW version: 2.00.1"), success);
  }
}

TEST_F(UpdaterSubscriberTest, WithoutFallbackTheChunkIsRepliedThenReportedUnwritten) {
  SetCmdline(true, false);
  {
    UpdaterSubscriber subscriber(&connection);
    Deliver(Chunk(0, header));
  }
  // The reply and the worker's status come from two threads, in either order.
  EXPECT_EQ(Replies(), std::vector<std::string>{ReplyFor(header)});
  auto statuses = Statuses();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].data,
            "Error: Couldn't reflash block! Possible reason: firmware file is invalid.");
  EXPECT_TRUE(Logged("[E] Can't find burn partition in cmdline!"));
}

TEST_F(UpdaterSubscriberTest, WithoutAWorkerThreadTheBlockIsWrittenBeforeTheReply) {
  static const UpdateThreadOps noThread = {FailThreadStart};
  SetUpdateThreadOps(&noThread);
  Bytes block1;
  Bytes block0 = ImageBlock0(&block1, true);
  UpdaterSubscriber subscriber(&connection);
  Deliver(Chunk(0, block0));
  // Written synchronously: visible as soon as the reply has gone out.
  ASSERT_EQ(Replies().size(), 1u);
  EXPECT_EQ(Block(0), WithCounter(block0, 6));
  Deliver(Chunk(1, block1, true));
  auto statuses = Statuses();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].data, "Success");
  EXPECT_EQ(Replies().size(), 1u);

  // A failing write still reports its error, then the reply follows.
  size_t mark = fake_mqtt::Publications().size();
  Deliver(Chunk(226, Bytes(kBlockSize, 1)));
  static const DeviceFileOps failing = [] {
    DeviceFileOps ops = RealDeviceFileOps();
    ops.open = [](const char*, int) {
      errno = EROFS;
      return -1;
    };
    return ops;
  }();
  SetDeviceFileOps(&failing);
  Deliver(Chunk(5, Bytes(kBlockSize, 1)));
  auto publications = PublishedSince(mark);
  ASSERT_EQ(publications.size(), 3u);
  EXPECT_EQ(publications[1].data,
            "Error: Couldn't reflash block! Possible reason: firmware file is invalid.");
  EXPECT_EQ(publications[2].topic, kChunkResponseTopic);
}

TEST_F(UpdaterSubscriberTest, NextChunkWaitsForThePreviousWriteButARejectDoesNot) {
  static const DeviceFileOps gated = [] {
    DeviceFileOps ops = RealDeviceFileOps();
    ops.write = WriteGate::Write;
    return ops;
  }();
  SetDeviceFileOps(&gated);
  WriteGate::Close();
  UpdaterSubscriber subscriber(&connection);
  Deliver(Chunk(1, Bytes(kBlockSize, 1)));
  WriteGate::AwaitWriter();
  Deliver(Bytes(10, 0));  // rejected at once, the worker keeps writing
  EXPECT_EQ(Statuses().size(), 1u);
  std::thread second([&] { Deliver(Chunk(2, Bytes(kBlockSize, 2))); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Replies().size(), 1u);  // block 2 waits for block 1's write
  WriteGate::Open();
  second.join();
  EXPECT_EQ(Replies().size(), 2u);
  EXPECT_EQ(Block(1), Bytes(kBlockSize, 1));
}

// Destroys the subscriber while block 1 is being written, with block 2 delivered either just
// before the destruction starts (its delivery then waits for block 1) or just after (while the
// destructor waits for the worker). Either way every acknowledged block is written by a worker
// that the destructor waited for, and nothing reaches the subscriber after it is gone.
TEST_F(UpdaterSubscriberTest, DestructionWhileChunksArriveLeavesNoAcknowledgedBlockUnwritten) {
  static const DeviceFileOps gated = [] {
    DeviceFileOps ops = RealDeviceFileOps();
    ops.write = WriteGate::Write;
    return ops;
  }();
  SetDeviceFileOps(&gated);
  for (bool deliverFirst : {true, false}) {
    SCOPED_TRACE(deliverFirst ? "delivery, then destruction" : "destruction, then delivery");
    size_t mark = fake_mqtt::Publications().size();
    fwtest::WriteFile(dir.file("fallback"), Bytes(kFallbackPartitionSize, 0xFF));
    WriteGate::Close();
    auto* subscriber = new UpdaterSubscriber(&connection);
    Deliver(Chunk(1, Bytes(kBlockSize, 1)));
    WriteGate::AwaitWriter();
    std::thread first, second;
    auto deliver = [&] { Deliver(Chunk(2, Bytes(kBlockSize, 2))); };
    auto destroy = [&] { delete subscriber; };
    first = std::thread(deliverFirst ? std::function<void()>(deliver) : destroy);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    second = std::thread(deliverFirst ? std::function<void()>(destroy) : deliver);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    WriteGate::Open();
    first.join();
    second.join();
    Deliver(Chunk(3, Bytes(kBlockSize, 3)));
    auto replies = Replies(mark);
    ASSERT_GE(replies.size(), 1u);
    ASSERT_LE(replies.size(), 2u);
    EXPECT_EQ(Block(1), Bytes(kBlockSize, 1));
    EXPECT_EQ(Block(2), replies.size() == 2 ? Bytes(kBlockSize, 2) : Bytes(kBlockSize, 0xFF));
    EXPECT_EQ(Block(3), Bytes(kBlockSize, 0xFF));
  }
}

// Every way an image can fail its signature ends in the signature error, after the CRC-64 has
// matched, never stamped, with block 0 not marked newer; a device without a key takes
// signed and unsigned images alike.
TEST_F(UpdaterSubscriberTest, WithAKeyOnlyImagesSignedWithItSucceed) {
  signing::Key key, other;
  ASSERT_TRUE(key.Generate());
  ASSERT_TRUE(other.Generate());
  // Version 2.00.1, counter 3, a payload in every block up to the trailer.
  Bytes unsignedImage(kFallbackPartitionSize, 0xFF);
  Bytes head = fwtest::HeaderBlock(2, 0, 1, 3);
  std::copy(head.begin(), head.begin() + 48, unsignedImage.begin());
  for (size_t i = 48; i < wire::kSignatureTrailerOffset; i += 997) unsignedImage[i] = uint8_t(i);
  auto signedBy = [&](const signing::Key& k) {
    Bytes image = unsignedImage;
    EXPECT_TRUE(signing::SignImage(image.data(), image.size(), k));
    return image;
  };
  auto restamped = [](Bytes image) {
    fwtest::StampCrc(image);
    return image;
  };
  const Bytes good = restamped(signedBy(key));
  Bytes flipped = good, cut = good, crcBroken = good;
  flipped[7000000] ^= 0x10;  // then a matching CRC-64, as anyone can compute it
  memset(cut.data() + wire::kSignatureFieldOffset + 40, 0xFF, 24);

  struct Case {
    const char* what;
    Bytes image;
    const signing::Key* key;
    const char* status;
    const char* reason;  // the "[E] Firmware signature: " line, if any
  } cases[] = {
      {"signed with the key", good, &key, "Success", nullptr},
      {"a flipped payload byte", restamped(flipped), &key, "Error: Bad firmware signature!",
       "the signature does not match the image"},
      {"another key", restamped(signedBy(other)), &key, "Error: Bad firmware signature!",
       "the image is signed by another key"},
      {"a cut trailer", restamped(cut), &key, "Error: Bad firmware signature!",
       "the signature does not match the image"},
      {"unsigned", restamped(unsignedImage), &key, "Error: Bad firmware signature!",
       "the image is not signed"},
      {"a bad CRC-64 first", (crcBroken[0] ^= 1, crcBroken), &key, "Error: Bad firmware crc!",
       nullptr},
      {"no key, unsigned", restamped(unsignedImage), nullptr, "Success", nullptr},
      {"no key, signed", good, nullptr, "Success", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t mark = fake_mqtt::Publications().size();
    fwtest::LogCapture::Clear();
    // The blocks between the first and the last as an earlier part of the update left them.
    fwtest::WriteFile(dir.file("fallback"), c.image);
    {
      UpdaterSubscriber subscriber(&connection, c.key);
      Deliver(Chunk(0, Bytes(c.image.begin(), c.image.begin() + kBlockSize)));
      Deliver(Chunk(226, Bytes(c.image.end() - kBlockSize, c.image.end()), true));
    }
    auto statuses = Statuses(mark);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].data, c.status);
    uint32_t counter;
    memcpy(&counter, Block(0).data() + kUpdateCounterOffset, 4);
    const bool success = std::string(c.status) == "Success";
    EXPECT_EQ(counter, success ? 8u : 6u) << "the fallback must not look newer unless it verifies";
    EXPECT_EQ(Logged("[I] Update is ok!"), success);
    if (std::string(c.status) == "Error: Bad firmware signature!") {
      EXPECT_TRUE(Logged("[E] Bad firmware signature!"));
    }
    bool reasonLogged = false;
    for (const auto& line : fwtest::LogCapture::Lines()) {
      if (line.second.rfind("[E] Firmware signature: ", 0) == 0) {
        EXPECT_EQ(line.first, LOG_ERR);
        EXPECT_NE(c.reason, nullptr) << line.second;
        if (c.reason != nullptr) {
          EXPECT_NE(line.second.find(c.reason), std::string::npos);
        }
        reasonLogged = true;
      }
    }
    EXPECT_EQ(reasonLogged, c.reason != nullptr);
  }
}

}  // namespace

namespace {

// With a key, a block 0 older than the current header (1.04.0) is refused before anything is
// written, unless the downgrade is allowed; without a key any version goes on as before.
TEST_F(UpdaterSubscriberTest, WithAKeyAnOlderImageIsRefusedAtBlockZero) {
  signing::Key key;
  ASSERT_TRUE(key.Generate());
  setenv(kAllowDowngradeEnv, dir.file("allow").c_str(), 1);
  struct Case {
    const char* what;
    Bytes block;
    const signing::Key* key;
    bool allow;
    bool accepted;
  } cases[] = {
      {"older", fwtest::HeaderBlock(1, 3, 9, 1), &key, false, false},
      {"older by major", fwtest::HeaderBlock(0, 99, 99, 1), &key, false, false},
      {"the same", fwtest::HeaderBlock(1, 4, 0, 1), &key, false, true},
      {"newer", fwtest::HeaderBlock(1, 4, 1, 1), &key, false, true},
      {"older, allowed", fwtest::HeaderBlock(1, 3, 9, 1), &key, true, true},
      {"older, no key", fwtest::HeaderBlock(1, 3, 9, 1), nullptr, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fwtest::WriteFile(dir.file("fallback"), Bytes(kFallbackPartitionSize, 0xFF));
    if (c.allow) {
      dir.write("allow", "");
    } else {
      unlink(dir.file("allow").c_str());
    }
    size_t mark = fake_mqtt::Publications().size();
    {
      UpdaterSubscriber subscriber(&connection, c.key);
      Deliver(Chunk(0, c.block));
    }
    auto statuses = Statuses(mark);
    if (c.accepted) {
      EXPECT_TRUE(statuses.empty());
      EXPECT_EQ(Replies(mark), std::vector<std::string>{ReplyFor(c.block)});
      EXPECT_NE(Block(0), Bytes(kBlockSize, 0xFF));
    } else {
      ASSERT_EQ(statuses.size(), 1u);
      EXPECT_EQ(statuses[0].data, "Error: Firmware version is older than the current one!");
      EXPECT_TRUE(Replies(mark).empty());
      EXPECT_EQ(fwtest::ReadFile(dir.file("fallback")), Bytes(kFallbackPartitionSize, 0xFF));
    }
  }
  unsetenv(kAllowDowngradeEnv);
}

}  // namespace
