// Drives the real UpdaterSubscriber, MqttConnection and partition writer through sequences of
// events decoded from the input, on a current header and a fallback held in memory
// (fwtest::MemoryDevices, behind the writer's one device table), and checks the update's
// promises after every event:
//   1. a fallback marked newer than the current header (plain or wrap-around comparison)
//      verifies: CRC-64, and with a firmware key its signature and the version rule
//      (fwtest::CheckFallbackPromise);
//   2. every "Success" left exactly that: the fallback stamped with the current counter + 1,
//      and verifying;
//   3. no retained chunk ever changes the fallback or gets an answer;
//   4. the Updater publishes only replies and known status texts, never retained;
//   5. it never writes to the current header's device, nor into a fallback whose path is too
//      long for finalisation to look up again.
// Promise 1 is the Updater's from its first write after a change made from outside (the
// devices as they start, a header rewritten, the downgrade setting switched): until then the
// fallback is as others left it.
//
// The broker is modelled as the device's is configured: retained messages are not available,
// so a client that publishes one is disconnected and its message dropped. The worker thread is
// made to fail to start, so each chunk is written on the delivering thread and every event
// ends with its effects complete.
//
// Input: byte 0 is the device (bit 0: a firmware key; bits 1-2: the command line, 2 = the
// fallback is another name of the header's device, 3 = a fallback path of 130 characters;
// bits 3-4: the fallback at the start, erased / the previous firmware (older, signed,
// counter 6) / a verified newer image stamped 8 / junk; bits 5-6: the current counter, 7 / 0 /
// 0xFFFFFFFF / 0x7FFFFFFF; bit 7: a downgrade allowed). Then events, one byte each (its low
// four bits mod 11 the kind) followed by the kind's parameter bytes:
//   0-2 a chunk (image, index high, index low; op bit 4: last, bit 5: a bad length)
//   3   every block of an image in order, the last flagged (image)
//   4   a run of blocks (image, first, count; op bit 4: the run's last flagged)
//   5   a chunk published with the retain flag (as 0-2)
//   6   the broker connection lost and made again (a resubscription)
//   7   the Updater restarted
//   8   the current header rewritten (mode, 4 bytes of a counter)
//   9   a power cut (mode: 0 every write since the last flush lost, 1 all kept, else a subset),
//       then a restart
//   10  the downgrade setting switched
// Images: 0 new signed (1.05.0), 1 older signed (1.03.0), 2 unsigned, 3 corrupt (CRC-64
// broken), 4 signed with another key, 5 the next 16 input bytes tiled over the block.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "firmware/block_zero.h"
#include "firmware/fallback_promise.h"
#include "firmware/firmware_header.h"
#include "firmware/header_block.h"
#include "firmware/memory_devices.h"
#include "firmware/test_hooks.h"
#include "frame/log.h"
#include "mqtt/fake_mqtt_client.h"
#include "mqtt/mqtt_connection.h"
#include "signing/image_signature.h"
#include "update/test_hooks.h"
#include "update/updater_subscriber.h"
#include "wire/chunk.h"
#include "wire/status.h"

namespace {

using fwtest::Bytes;
using fwtest::MemoryDevices;

const char kHeader[] = "mem/header";
const char kFallback[] = "mem/fallback";
const char kHeaderAlias[] = "mem/header-again";
constexpr size_t kMaxEvents = 48;
constexpr size_t kImageCount = 5;

struct Fixture {
  signing::Key key, other;
  Bytes images[kImageCount];
  std::string cmdlines[4];
  std::string longPath;
  std::string allowPath;
  uint64_t events = 0, inputs = 0;
};
Fixture* g = nullptr;

[[noreturn]] void Violation(const std::string& what) {
  fprintf(stderr, "update_sequence_fuzz: %s\n", what.c_str());
  abort();
}

void IgnoreLog(int, const char*) {}
int NoThread(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }
const UpdateThreadOps kNoThreads = {NoThread};

Bytes HeaderBlock(uint32_t major, uint32_t minor, uint32_t counter) {
  return fwtest::HeaderBlock(major, minor, 0, counter);
}

Bytes Image(uint32_t major, uint32_t minor, uint32_t seed, const signing::Key* key) {
  Bytes image(kFallbackPartitionSize);
  uint64_t state = seed;
  for (size_t at = 0; at < image.size(); at += sizeof state) {
    state = state * 6364136223846793005u + 1442695040888963407u;  // a fast fill will do
    memcpy(&image[at], &state, sizeof state);
  }
  Bytes h = HeaderBlock(major, minor, 0);
  memcpy(image.data(), h.data(), sizeof(FirmwareHeaderData));
  if (key != nullptr && !signing::SignImage(image.data(), image.size(), *key)) Violation("sign");
  FirmwareHeaderData header;
  memcpy(&header, image.data(), sizeof header);
  header.setCrc64(wire::PartitionCrc64(image.data(), image.size()));
  memcpy(image.data(), &header, sizeof header);
  return image;
}

std::string MemoryFileWith(const std::string& text) {
  int fd = memfd_create("cmdline", 0);
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    Violation("cmdline file");
  }
  return "/proc/self/fd/" + std::to_string(fd);
}

void PrintCounts() {
  fprintf(stderr, "update_sequence_fuzz: %llu events in %llu inputs\n",
          static_cast<unsigned long long>(g->events), static_cast<unsigned long long>(g->inputs));
}

void SetUp() {
  g = new Fixture();
  SetLogSink(IgnoreLog);
  SetUpdateThreadOps(&kNoThreads);
  if (!g->key.Generate() || !g->other.Generate()) Violation("keys");
  g->images[0] = Image(1, 5, 1, &g->key);
  g->images[1] = Image(1, 3, 2, &g->key);
  g->images[2] = Image(1, 5, 3, nullptr);
  g->images[3] = g->images[0];
  g->images[3][100 * kBlockSize + 7] ^= 0x5A;
  g->images[4] = Image(1, 5, 4, &g->other);
  g->longPath = "mem/";
  g->longPath += std::string(130 - g->longPath.size(), 'p');
  const std::string base = "console=ttyS0 header=" + std::string(kHeader) + " fallback=";
  g->cmdlines[0] = g->cmdlines[1] = MemoryFileWith(base + kFallback + " quiet\n");
  g->cmdlines[2] = MemoryFileWith(base + kHeaderAlias + " quiet\n");
  g->cmdlines[3] = MemoryFileWith(base + g->longPath + " quiet\n");
  char folder[] = "/tmp/update-sequence-XXXXXX";
  if (mkdtemp(folder) == nullptr) Violation("temporary folder");
  g->allowPath = std::string(folder) + "/allow-downgrade";
  setenv(kAllowDowngradeEnv, g->allowPath.c_str(), 1);
  atexit(PrintCounts);
}

// Reads the input's bytes, zeros past its end.
struct Reader {
  const uint8_t* data;
  size_t size, at = 0;
  bool more() const { return at < size; }
  uint8_t next() { return at < size ? data[at++] : 0; }
};

uint32_t CounterIn(const Bytes& head) {
  uint32_t counter;
  memcpy(&counter, head.data() + kUpdateCounterOffset, sizeof counter);
  return counter;
}

// One run of the device: its devices, broker link and Updater, and what it has promised.
class Device {
 public:
  explicit Device(uint8_t config) : useKey_((config & 1) != 0) {
    static const uint32_t kCounters[] = {7, 0, 0xFFFFFFFF, 0x7FFFFFFF};
    devices_.Add(kHeader, HeaderBlock(1, 4, kCounters[(config >> 5) & 3]));
    Bytes fallback;
    switch ((config >> 3) & 3) {
      case 0:
        fallback.assign(kFallbackPartitionSize, 0xFF);
        break;
      case 1:
        fallback = g->images[1];
        SetCounter(&fallback, 6);
        break;
      case 2:
        fallback = g->images[0];
        SetCounter(&fallback, kCounters[(config >> 5) & 3] + 1);
        break;
      default:
        fallback = g->images[3];
        SetCounter(&fallback, 6);
        break;
    }
    devices_.Add(kFallback, std::move(fallback));
    devices_.Alias(kHeaderAlias, kHeader);
    devices_.Alias(g->longPath, kFallback);
    const bool longPath = ((config >> 1) & 3) == 3;
    devices_.SetOpHook([this, longPath](MemoryDevices::Op, const std::string& device) {
      if (device == kHeader) Violation("the Updater wrote to the current header's device");
      if (longPath) Violation("a fallback that finalisation cannot look up was written");
      outsideChange_ = false;
    });
    SetCmdlinePath(g->cmdlines[(config >> 1) & 3].c_str());
    SetAllowed((config & 0x80) != 0);
    fake_mqtt::Reset();
    connection_ = std::make_unique<MqttConnection>();
    Start();
    connection_->Connect("Updater");
    fake_mqtt::FireConnected();
  }
  ~Device() {
    subscriber_.reset();
    connection_.reset();
    SetCmdlinePath(nullptr);
    ::unlink(g->allowPath.c_str());
  }

  void Run(Reader* in) {
    const uint8_t op = in->next();
    published_ = fake_mqtt::Publications().size();
    const uint64_t before = devices_.generation();
    bool retained = false;
    const int kind = (op & 0x0F) % 11;
    switch (kind) {
      case 0:
      case 1:
      case 2:
        Chunk(in, op);
        break;
      case 3: {
        const Bytes& image = PickImage(in);
        for (uint32_t i = 0; i < kFallbackBlockCount; ++i) {
          Deliver(image, i, i + 1 == kFallbackBlockCount, false);
        }
        break;
      }
      case 4: {
        const Bytes& image = PickImage(in);
        const uint32_t first = in->next() % kFallbackBlockCount;
        const uint32_t count = 1 + in->next() % 32;
        for (uint32_t i = first; i < first + count && i < kFallbackBlockCount; ++i) {
          const bool last =
              (op & 0x10) != 0 && (i + 1 == first + count || i + 1 == kFallbackBlockCount);
          Deliver(image, i, last, false);
        }
        break;
      }
      case 5:
        retained = true;
        PublishRetained(in);
        break;
      case 6:
        fake_mqtt::FireConnectionLost();
        fake_mqtt::FireConnected();
        break;
      case 7:
        Restart();
        break;
      case 8:
        RewriteHeader(in);
        break;
      case 9:
        PowerCut(in->next());
        break;
      case 10:
        SetAllowed(!allowed_);
        break;
    }
    if (kind > 4) ++g->events;  // chunks count in Deliver
    CheckPublications(retained);
    if (retained && devices_.generation() != before)
      Violation("a retained chunk changed the fallback");
    CheckPromise();
  }

 private:
  static void SetCounter(Bytes* image, uint32_t counter) {
    memcpy(image->data() + kUpdateCounterOffset, &counter, sizeof counter);
  }

  void Start() {
    subscriber_ =
        std::make_unique<UpdaterSubscriber>(connection_.get(), useKey_ ? &g->key : nullptr);
  }
  void Restart() {
    subscriber_.reset();
    fake_mqtt::FireConnectionLost();
    Start();
    fake_mqtt::FireConnected();
  }

  const Bytes& PickImage(Reader* in) {
    const uint8_t which = in->next() % 6;
    if (which < kImageCount) return g->images[which];
    random_.assign(kFallbackPartitionSize, 0);
    uint8_t seed[16];
    for (auto& b : seed) b = in->next();
    for (size_t i = 0; i < random_.size(); ++i) random_[i] = seed[i % sizeof seed];
    return random_;
  }

  // The chunk of block `index` of `image`, as a sender publishes it.
  static Bytes ChunkOf(const Bytes& image, uint32_t index, bool last, bool badLength) {
    Bytes chunk(wire::kChunkSize);
    chunk[0] = last ? 0x02 : 0x00;
    chunk[1] = static_cast<unsigned char>(index);
    chunk[2] = static_cast<unsigned char>(index >> 8);
    chunk[3] = static_cast<unsigned char>(index >> 16);
    const uint32_t length = kBlockSize;
    memcpy(&chunk[4], &length, sizeof length);
    const uint32_t from = index < kFallbackBlockCount ? index : 0;
    memcpy(&chunk[wire::kChunkHeaderSize], image.data() + uint64_t{from} * kBlockSize, kBlockSize);
    if (badLength) chunk.pop_back();
    return chunk;
  }

  void Deliver(const Bytes& image, uint32_t index, bool last, bool badLength) {
    const Bytes chunk = ChunkOf(image, index, last, badLength);
    const size_t before = fake_mqtt::Publications().size();
    fake_mqtt::FireMessage(kChunkPutTopic, chunk.data(), static_cast<int>(chunk.size()));
    ++g->events;  // every chunk of a run is an event of its own, checked as one
    NoteSuccess(before);
    CheckPromise();
  }

  void Chunk(Reader* in, uint8_t op) {
    const Bytes& image = PickImage(in);
    const uint32_t index = (uint32_t{in->next()} << 8 | in->next()) % (kFallbackBlockCount + 5);
    Deliver(image, index, (op & 0x10) != 0, (op & 0x20) != 0);
  }

  // The broker refuses a retained publication: the publisher is disconnected, nothing is
  // stored and nothing delivered, now or at a later subscription.
  void PublishRetained(Reader* in) {
    // The chunk's parameters are read as for a chunk (and no image is built for it).
    if (in->next() % 6 == kImageCount) {
      for (int i = 0; i < 16; ++i) in->next();
    }
    in->next();
    in->next();
  }

  void RewriteHeader(Reader* in) {
    Bytes head = devices_.View(kHeader);
    FirmwareHeaderData h;
    memcpy(&h, head.data(), sizeof h);
    uint32_t value = 0;
    const uint8_t mode = in->next() % 8;
    for (int i = 0; i < 4; ++i) value = value << 8 | in->next();
    switch (mode) {
      case 0:
        h.updateCounter += 1;
        break;
      case 1:
        h.updateCounter -= 4;
        break;
      case 2:
        h.updateCounter = 0xFFFFFFFF;
        break;
      case 3:
        h.updateCounter = value;
        break;
      case 4:
        h.versionMajor += 1;
        break;
      case 5:
        h.versionMinor -= 1;
        break;
      case 6:
        head.assign(kBlockSize, 0xFF);
        break;
      default:
        head = HeaderBlock(1, 4, 7);
        break;
    }
    if (mode < 6) memcpy(head.data(), &h, sizeof h);
    devices_.WriteDurable(kHeader, 0, head);
    outsideChange_ = true;
  }

  void PowerCut(uint8_t mode) {
    subscriber_.reset();
    uint32_t bits = mode * 2654435761u;
    devices_.PowerCut(
        [mode, bits](size_t i) { return mode == 1 || (mode > 1 && (bits >> (i % 32) & 1) != 0); });
    Restart();
  }

  void SetAllowed(bool allowed) {
    allowed_ = allowed;
    if (allowed) {
      int fd = ::open(g->allowPath.c_str(), O_CREAT | O_WRONLY, 0600);
      if (fd >= 0) ::close(fd);
    } else {
      ::unlink(g->allowPath.c_str());
    }
    outsideChange_ = true;
  }

  FirmwareHeaderData Current() const {
    FirmwareHeaderData h;
    const Bytes head = devices_.ViewRange(kHeader, 0, sizeof h);
    memcpy(&h, head.data(), sizeof h);
    return h;
  }

  std::string Judge() const {
    const Bytes head = devices_.ViewRange(kFallback, 0, sizeof(FirmwareHeaderData));
    return fwtest::CheckFallbackPromise(
        CounterIn(head), [this] { return devices_.View(kFallback); }, Current(),
        useKey_ ? &g->key : nullptr, allowed_);
  }

  // Promise 2, at the moment of the "Success" (the chunk that brought it has just ended).
  void NoteSuccess(size_t before) {
    const auto publications = fake_mqtt::Publications();
    for (size_t i = before; i < publications.size(); ++i) {
      if (publications[i].topic != kUpdateStatusTopic ||
          publications[i].data != wire::kStatusSuccess)
        continue;
      const FirmwareHeaderData current = Current();
      const uint32_t stamped =
          CounterIn(devices_.ViewRange(kFallback, 0, sizeof(FirmwareHeaderData)));
      if (stamped != wire::StampedCounter(current.updateCounter)) {
        Violation("\"Success\" left counter " + std::to_string(stamped) + ", current " +
                  std::to_string(current.updateCounter));
      }
      const std::string broken = Judge();
      if (!broken.empty()) Violation("after \"Success\": " + broken);
      if (!wire::IsCounterNewer(stamped, current.updateCounter))
        Violation("\"Success\" left a fallback that is not newer");
    }
  }

  // Promise 4; with `retained`, nothing at all.
  void CheckPublications(bool retained) {
    const auto publications = fake_mqtt::Publications();
    if (retained && publications.size() != published_) Violation("a retained chunk was answered");
    for (size_t i = published_; i < publications.size(); ++i) {
      const fake_mqtt::Publication& p = publications[i];
      if (p.retain != 0) Violation("the Updater published a retained message");
      if (p.topic == kChunkResponseTopic && p.raw && p.data.size() == wire::kChunkReplySize)
        continue;
      if (p.topic != kUpdateStatusTopic || p.raw) Violation("publication on " + p.topic);
      static const char* const kReasons[] = {
          wire::kReasonBadChunkSize, wire::kReasonOutOfRange,    wire::kReasonBlockInvalid,
          wire::kReasonOlderVersion, wire::kReasonReflashFailed, wire::kReasonFinalizeFailed,
          wire::kReasonBadCrc,       wire::kReasonBadSignature};
      bool known = p.data == wire::kStatusSuccess;
      for (const char* reason : kReasons) {
        known = known || p.data == std::string(wire::kStatusErrorPrefix) + reason;
      }
      if (!known) Violation("unknown status \"" + p.data + "\"");
    }
  }

  // Promise 1, skipped while the fallback is as others left it, and not judged twice on the
  // same devices.
  void CheckPromise() {
    if (outsideChange_) return;
    if (judged_ && judgedAt_ == devices_.generation()) return;
    const std::string broken = Judge();
    if (!broken.empty()) Violation(broken);
    judged_ = true;
    judgedAt_ = devices_.generation();
  }

  MemoryDevices devices_;
  const bool useKey_;
  bool allowed_ = false;
  bool outsideChange_ = true;
  bool judged_ = false;
  uint64_t judgedAt_ = 0;
  size_t published_ = 0;
  Bytes random_;
  std::unique_ptr<MqttConnection> connection_;
  std::unique_ptr<UpdaterSubscriber> subscriber_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (g == nullptr) SetUp();
  if (size == 0) return 0;
  ++g->inputs;
  Reader in{input, size};
  Device device(in.next());
  for (size_t n = 0; n < kMaxEvents && in.more(); ++n) device.Run(&in);
  return 0;
}
