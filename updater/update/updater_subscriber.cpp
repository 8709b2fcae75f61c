#include "update/updater_subscriber.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "checksums/crc32.h"
#include "firmware/block_zero.h"
#include "firmware/partition_writer.h"
#include "frame/log.h"
#include "mqtt/mqtt_connection.h"
#include "update/test_hooks.h"
#include "wire/byte_order.h"
#include "wire/chunk.h"
#include "wire/status.h"

namespace {

using wire::ChunkBlockIndex;
using wire::kChunkHeaderSize;
using wire::kChunkSize;

// The worker's stack, set explicitly so that it does not depend on the process's stack limit.
// The writer keeps its 64 KiB blocks on the heap; this leaves ample room for the rest.
constexpr size_t kWorkerStackSize = 512 * 1024;

const UpdateThreadOps kRealThreadOps = {pthread_create};
const UpdateThreadOps* g_threadOps = &kRealThreadOps;

}  // namespace

const UpdateThreadOps& RealUpdateThreadOps() { return kRealThreadOps; }

void SetUpdateThreadOps(const UpdateThreadOps* ops) {
  g_threadOps = ops != nullptr ? ops : &kRealThreadOps;
}

UpdaterSubscriber::UpdaterSubscriber(MqttConnection* connection, const signing::Key* firmwareKey)
    : writer(nullptr),
      connection(connection),
      chunkCopy(nullptr),
      worker(),
      firmwareKey(firmwareKey) {
  topics.insert(kChunkPutTopic);
  topics.insert(kChunkResponseTopic);
  topics.insert(kUpdateStatusTopic);
  connection->AddSubscriber(this);
}

UpdaterSubscriber::~UpdaterSubscriber() {
  // No delivery may hand over a chunk once the worker is told to stop.
  connection->RemoveSubscriber(this);
  if (workerRunning) {
    {
      std::lock_guard<std::mutex> guard(handOff);
      stopping = true;
    }
    handOffChanged.notify_all();
    pthread_join(worker, nullptr);  // after the block in progress, if any
    workerRunning = false;
  }
  delete writer;
  delete[] chunkCopy;
}

bool UpdaterSubscriber::EnsureWorker() {
  if (workerRunning) return true;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setstacksize(&attributes, kWorkerStackSize);
  int rc = g_threadOps->startThread(&worker, &attributes, WorkerMain, this);
  pthread_attr_destroy(&attributes);
  workerRunning = rc == 0;
  return workerRunning;
}

void* UpdaterSubscriber::WorkerMain(void* argument) {
  auto* subscriber = static_cast<UpdaterSubscriber*>(argument);
  std::unique_lock<std::mutex> lock(subscriber->handOff);
  for (;;) {
    subscriber->handOffChanged.wait(
        lock, [subscriber] { return subscriber->chunkPending || subscriber->stopping; });
    if (!subscriber->chunkPending) return nullptr;  // stopping, nothing left to write
    lock.unlock();
    subscriber->WriteChunk();
    lock.lock();
    subscriber->chunkPending = false;
    subscriber->handOffChanged.notify_all();
  }
}

bool UpdaterSubscriber::OnMessage(const char* topic, const void* payload, int length) {
  if (!TopicEquals(topic, kChunkPutTopic, -1)) return true;
  const unsigned char* chunk = static_cast<const unsigned char*>(payload);
  // The length first, so that a short payload is never read beyond its end.
  if (length != static_cast<int>(kChunkSize) || wire::ChunkDataLength(chunk) != kBlockSize) {
    ReportError(wire::kReasonBadChunkSize);
    return false;
  }
  const uint32_t blockIndex = ChunkBlockIndex(chunk);
  if (!wire::IsBlockInPartition(blockIndex)) {
    ReportError(wire::kReasonOutOfRange);
    return false;
  }
  const unsigned char* data = chunk + kChunkHeaderSize;
  if (blockIndex == 0) {
    switch (JudgeIncomingBlockZero(data, firmwareKey)) {
      case IncomingBlockZero::kAccepted:
        break;
      case IncomingBlockZero::kInvalid:
        ReportError(wire::kReasonBlockInvalid);
        return false;
      case IncomingBlockZero::kOlderVersion:
        ReportError(wire::kReasonOlderVersion);
        return false;
    }
  }
  if (writer == nullptr) {
    writer = new Updater();
    chunkCopy = new unsigned char[kChunkSize];
  }
  // The reply's CRC-32 is computed from the payload before waiting for the previous block, so
  // that this work overlaps with its write.
  const uint32_t crc = crc32(0, data, kBlockSize);
  {
    std::unique_lock<std::mutex> lock(handOff);
    handOffChanged.wait(lock, [this] { return !chunkPending; });
  }
  // The worker is idle: the slot is ours until chunkPending is set again.
  memcpy(chunkCopy, chunk, kChunkSize);
  if (EnsureWorker()) {
    {
      std::lock_guard<std::mutex> guard(handOff);
      chunkPending = true;
    }
    handOffChanged.notify_all();
  } else {
    // No thread: write the block here rather than acknowledge a block that is never written.
    WriteChunk();
  }
  if (wire::IsLastChunk(chunk)) return true;

  unsigned char reply[wire::kChunkReplySize];
  wire::StoreLe(reply, crc, sizeof reply);
  connection->PublishRaw(kChunkResponseTopic, 0, reply, sizeof reply, 0);
  return true;
}

void UpdaterSubscriber::OnConnect() {}

void UpdaterSubscriber::ReportError(const char* text) {
  Log(LogLevel::kError, "%s", text);
  char status[256];
  snprintf(status, sizeof status, "%s%s", wire::kStatusErrorPrefix, text);
  connection->Publish(kUpdateStatusTopic, status, 0);
}

void UpdaterSubscriber::WriteChunk() {
  const unsigned char* chunk = chunkCopy;
  if (!writer->reflashBlock64k(chunk + kChunkHeaderSize, ChunkBlockIndex(chunk))) {
    ReportError(wire::kReasonReflashFailed);
    return;
  }
  if (!wire::IsLastChunk(chunk)) return;
  switch (writer->finalizeUpdate(firmwareKey)) {
    case Updater::FinalizeResult::kOk:
      connection->Publish(kUpdateStatusTopic, wire::kStatusSuccess, 0);
      break;
    case Updater::FinalizeResult::kNotFinalized:
      ReportError(wire::kReasonFinalizeFailed);
      break;
    case Updater::FinalizeResult::kBadCrc:
      ReportError(wire::kReasonBadCrc);
      break;
    case Updater::FinalizeResult::kBadSignature:
      ReportError(wire::kReasonBadSignature);
      break;
    case Updater::FinalizeResult::kOlderVersion:
      ReportError(wire::kReasonOlderVersion);
      break;
  }
}
