// Feeds arbitrary messages to UpdaterSubscriber::OnMessage and checks what comes out against
// the protocol: a message on another topic gets nothing; a rejected chunk exactly one of the
// three rejection statuses and no reply; an accepted chunk its CRC-32 reply (none for the
// last chunk), a written block or a write error, and for the last chunk exactly one final
// status.
//
// Input: byte 0 chooses the topic (bits 0-1: put, put, response, status), a raw payload
// (bit 2: the rest of the input as it is) or a chunk built from the rest (8 header bytes, the
// data tiled from what follows, the length off by bits 5-7 minus 4 unless those are 0), and
// the command line (bit 3: no "fallback=", bit 4: no "header="). The fallback partition is a
// memory file of the partition's size, sealed so that it cannot grow or shrink.
// After every input, a fallback whose counter is newer than the current header's verifies.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "checksums/crc32.h"
#include "firmware/firmware_header.h"
#include "firmware/test_hooks.h"
#include "frame/log.h"
#include "mqtt/fake_mqtt_client.h"
#include "mqtt/mqtt_connection.h"
#include "update/updater_subscriber.h"

namespace {

constexpr size_t kChunk = 8 + kBlockSize;
// The partition's own size: the Updater writes into no fallback of another.
constexpr uint32_t kPartitionBlocks = kFallbackBlockCount;
constexpr uint32_t kCurrentCounter = 7;  // the current header's updateCounter

int g_fallback = -1;
std::string g_cmdlines[4];  // index: bit 0 no fallback, bit 1 no header
MqttConnection* g_connection = nullptr;

[[noreturn]] void Violation(const char* what) {
  fprintf(stderr, "chunk_fuzz: %s\n", what);
  abort();
}

int MemoryFile(const char* name, unsigned flags) {
  int fd = memfd_create(name, flags);
  if (fd < 0) Violation("memfd_create");
  return fd;
}

std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

void IgnoreLog(int, const char*) {}
void NoSync() {}

void SetUp() {
  SetLogSink(IgnoreLog);
  static DeviceFileOps ops = RealDeviceFileOps();
  ops.sync = NoSync;  // a system-wide flush per block would dominate every run
  SetDeviceFileOps(&ops);

  int header = MemoryFile("header", 0);
  std::vector<unsigned char> block(kBlockSize, 0xFF);
  FirmwareHeaderData h = {};
  h.magic = kFirmwareMagic;
  h.versionMajor = 1;
  h.length1 = h.length2 = kBlockSize;
  h.updateCounter = kCurrentCounter;
  memcpy(block.data(), &h, sizeof h);
  if (pwrite(header, block.data(), block.size(), 0) != static_cast<ssize_t>(block.size())) {
    Violation("header file");
  }
  g_fallback = MemoryFile("fallback", MFD_ALLOW_SEALING);
  if (ftruncate(g_fallback, kPartitionBlocks * kBlockSize) != 0 ||
      fcntl(g_fallback, F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK) != 0) {
    Violation("fallback file");
  }
  for (int variant = 0; variant < 4; ++variant) {
    std::string text = "console=ttyS0 ";
    if (!(variant & 2)) text += "header=" + FdPath(header) + " ";
    if (!(variant & 1)) text += "fallback=" + FdPath(g_fallback) + " ";
    int fd = MemoryFile("cmdline", 0);
    text += "quiet\n";
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      Violation("cmdline");
    g_cmdlines[variant] = FdPath(fd);
  }
  fake_mqtt::Reset();
  g_connection = new MqttConnection();  // lives for the whole run
}

uint32_t Le(const unsigned char* p, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint32_t{p[i]} << (8 * i);
  return v;
}

// The boot loader's view: a fallback marked newer than the current header must verify.
void CheckNotMarkedNewerUnlessVerified() {
  std::vector<unsigned char> partition(kPartitionBlocks * kBlockSize);
  if (pread(g_fallback, partition.data(), partition.size(), 0) !=
      static_cast<ssize_t>(partition.size())) {
    Violation("partition read");
  }
  FirmwareHeaderData h;
  memcpy(&h, partition.data(), sizeof h);
  if (wire::IsCounterNewer(h.updateCounter, kCurrentCounter) &&
      wire::PartitionCrc64(partition.data(), partition.size()) != h.crc64()) {
    Violation("the fallback is marked newer but does not verify");
  }
}

bool IsOneOf(const std::string& text, std::initializer_list<const char*> options) {
  for (const char* option : options) {
    if (text == option) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (g_connection == nullptr) SetUp();
  if (size == 0) return 0;
  const uint8_t mode = input[0];
  const uint8_t* rest = input + 1;
  const size_t restSize = size - 1;

  static const char* const kTopics[] = {kChunkPutTopic, kChunkPutTopic, kChunkResponseTopic,
                                        kUpdateStatusTopic};
  const char* topic = kTopics[mode & 3];
  const bool noFallback = (mode & 8) != 0;
  const bool noHeader = (mode & 16) != 0;
  SetCmdlinePath(g_cmdlines[(mode >> 3) & 3].c_str());

  std::vector<unsigned char> payload;
  if (mode & 4) {
    payload.assign(rest, rest + restSize);
  } else {
    payload.assign(kChunk, 0);
    memcpy(payload.data(), rest, restSize < 8 ? restSize : 8);
    if (restSize > 8) {
      // Tile the data seed over the block by doubling copies.
      unsigned char* data = payload.data() + 8;
      size_t filled = restSize - 8 < kBlockSize ? restSize - 8 : kBlockSize;
      memcpy(data, rest + 8, filled);
      while (filled < kBlockSize) {
        size_t n = filled < kBlockSize - filled ? filled : kBlockSize - filled;
        memcpy(data + filled, data, n);
        filled += n;
      }
    }
    int delta = (mode >> 5) & 7;
    if (delta != 0) payload.resize(kChunk + delta - 4);
  }

  fake_mqtt::Reset();
  bool result;
  {
    UpdaterSubscriber subscriber(g_connection);
    result = subscriber.OnMessage(topic, payload.data(), static_cast<int>(payload.size()));
  }  // joins the worker: every status is out
  std::vector<fake_mqtt::Publication> published = fake_mqtt::Publications();
  std::vector<std::string> statuses, replies;
  for (const auto& p : published) {
    if (p.topic == kUpdateStatusTopic && !p.raw && p.qos == 1 && p.retain == 0) {
      statuses.push_back(p.data);
    } else if (p.topic == kChunkResponseTopic && p.raw && p.qos == 0 && p.retain == 0) {
      replies.push_back(p.data);
    } else {
      Violation("publication on an unexpected topic or with unexpected options");
    }
  }

  CheckNotMarkedNewerUnlessVerified();
  if (topic != kChunkPutTopic) {
    if (!result || !published.empty()) Violation("a message on another topic was handled");
    return 0;
  }
  if (!result) {
    if (statuses.size() != 1 || !replies.empty() ||
        !IsOneOf(statuses[0],
                 {"Error: Bad chunk size!", "Error: Out of range!", "Error: Block is invalid!"})) {
      Violation("a rejected chunk got other than one rejection status");
    }
    return 0;
  }
  // Accepted: a well-formed chunk of a block inside the partition.
  if (payload.size() != kChunk || Le(&payload[4], 4) != kBlockSize) Violation("bad size accepted");
  const uint32_t index = Le(&payload[1], 3);
  if (index >= kFallbackBlockCount) Violation("out-of-range block accepted");
  const bool last = (payload[0] & 0x02) != 0;
  if (last) {
    if (!replies.empty()) Violation("the last chunk was answered");
  } else {
    uint32_t crc = crc32(0, &payload[8], kBlockSize);
    std::string expected{char(crc), char(crc >> 8), char(crc >> 16), char(crc >> 24)};
    if (replies.size() != 1 || replies[0] != expected) Violation("wrong or missing reply");
  }
  const char* const kWriteError =
      "Error: Couldn't reflash block! Possible reason: firmware file is invalid.";
  // Without the current header's counter no block is written: it decides what block 0 carries.
  const bool fits = !noFallback && !noHeader && index < kPartitionBlocks;
  if (!fits) {
    if (statuses.size() != 1 || statuses[0] != kWriteError)
      Violation("unwritable block not reported");
    return 0;
  }
  if (last) {
    if (statuses.size() != 1 ||
        !IsOneOf(statuses[0],
                 {"Success", "Error: Couldn't finalize update!", "Error: Bad firmware crc!"})) {
      Violation("the last chunk did not end in one final status");
    }
  } else if (!statuses.empty()) {
    Violation("a written block reported an error");
  }
  // The block is in the partition. Block 0 carries the counter below the current header's,
  // or the stamped one after "Success", never the one it was sent with.
  std::vector<unsigned char> stored(kBlockSize);
  if (pread(g_fallback, stored.data(), kBlockSize, off_t{index} * kBlockSize) !=
      off_t{kBlockSize}) {
    Violation("partition read");
  }
  if (index == 0) {
    const uint32_t expected = last && statuses[0] == "Success"
                                  ? wire::StampedCounter(kCurrentCounter)
                                  : wire::UnverifiedCounter(kCurrentCounter);
    if (Le(&stored[kUpdateCounterOffset], 4) != expected) Violation("block 0's counter");
    memcpy(&stored[kUpdateCounterOffset], &payload[8 + kUpdateCounterOffset], 4);
  }
  if (memcmp(stored.data(), &payload[8], kBlockSize) != 0) Violation("block not written as sent");
  return 0;
}
