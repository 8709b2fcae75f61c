#include "update/updater_subscriber.h"

#include <syslog.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "checksums/crc32.h"
#include "firmware/firmware_header.h"
#include "firmware/partition_writer.h"
#include "frame/log.h"
#include "mqtt/mqtt_connection.h"
#include "update/subscriber_test_hooks.h"
#include "update/version_guard.h"
#include "wire/byte_order.h"
#include "wire/chunk.h"

namespace {

using wire::ChunkBlockIndex;
using wire::kChunkHeaderSize;
using wire::kChunkSize;

// The worker's stack, set explicitly so that it does not depend on the process's stack limit.
// The writer keeps its 64 KiB blocks on the heap; this leaves ample room for the rest.
constexpr size_t kWorkerStackSize = 512 * 1024;

WorkerThreadStart g_threadStart = nullptr;

void* WorkerBody(void* subscriber) {
  UpdaterSubscriber::ChunkWorker(static_cast<UpdaterSubscriber*>(subscriber));
  return nullptr;
}

int StartWorker(pthread_t* thread, void* subscriber) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return -1;
  pthread_attr_setstacksize(&attributes, kWorkerStackSize);
  int rc = g_threadStart != nullptr ? g_threadStart(thread, &attributes, WorkerBody, subscriber)
                                    : pthread_create(thread, &attributes, WorkerBody, subscriber);
  pthread_attr_destroy(&attributes);
  return rc;
}

}  // namespace

void setWorkerThreadStartForTesting(WorkerThreadStart start) { g_threadStart = start; }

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
  // No delivery may start a worker once we wait for the last one.
  connection->RemoveSubscriber(this);
  if (worker != pthread_t()) {
    pthread_join(worker, nullptr);
    worker = pthread_t();
  }
  delete writer;
  delete[] chunkCopy;
}

bool UpdaterSubscriber::OnMessage(const char* topic, const void* payload, int length) {
  if (!TopicEquals(topic, kChunkPutTopic, -1)) return true;
  const unsigned char* chunk = static_cast<const unsigned char*>(payload);
  // The length first, so that a short payload is never read beyond its end.
  if (length != static_cast<int>(kChunkSize) || wire::ChunkDataLength(chunk) != kBlockSize) {
    ReportError("Bad chunk size!");
    return false;
  }
  const uint32_t blockIndex = ChunkBlockIndex(chunk);
  if (uint64_t{blockIndex} * kBlockSize + kBlockSize > kFallbackPartitionSize) {
    ReportError("Out of range!");
    return false;
  }
  const unsigned char* data = chunk + kChunkHeaderSize;
  if (blockIndex == 0) {
    FirmwareHeaderData header;
    memcpy(&header, data, sizeof header);
    if (!isValidFirmwareHeader(header)) {
      ReportError("Block is invalid!");
      return false;
    }
    // A device with a firmware key never goes back to an older version unless told.
    if (firmwareKey != nullptr && !IsImageVersionAcceptable(header)) {
      ReportError("Firmware version is older than the current one!");
      return false;
    }
  }
  if (writer == nullptr) writer = new Updater();
  // The reply's CRC-32 is computed from the payload before waiting for the previous block, so
  // that this work overlaps with its write.
  const uint32_t crc = crc32(0, data, kBlockSize);
  if (worker != pthread_t()) {
    pthread_join(worker, nullptr);
    worker = pthread_t();
  }
  chunkCopy = new unsigned char[length];
  memcpy(chunkCopy, chunk, length);
  if (StartWorker(&worker, this) != 0) {
    // No thread: write the block here rather than acknowledge a block that is never written.
    worker = pthread_t();
    ChunkWorker(this);
  }
  if (wire::IsLastChunk(chunk)) return true;

  unsigned char reply[wire::kChunkReplySize];
  wire::StoreLe(reply, crc, sizeof reply);
  connection->PublishRaw(kChunkResponseTopic, 0, reply, sizeof reply, 0);
  return true;
}

void UpdaterSubscriber::OnConnect() {}

void UpdaterSubscriber::ReportError(const char* text) {
  LogLine(LOG_ERR, "[E] %s", text);
  char status[256];
  snprintf(status, sizeof status, "Error: %s", text);
  connection->Publish(kUpdateStatusTopic, status, 0);
}

void UpdaterSubscriber::ChunkWorker(UpdaterSubscriber* subscriber) {
  unsigned char* chunk = subscriber->chunkCopy;
  Updater* writer = subscriber->writer;
  if (!writer->reflashBlock64k(chunk + kChunkHeaderSize, ChunkBlockIndex(chunk))) {
    subscriber->ReportError("Couldn't reflash block! Possible reason: firmware file is invalid.");
  } else if (wire::IsLastChunk(chunk)) {
    switch (writer->finalizeUpdate(subscriber->firmwareKey)) {
      case Updater::FinalizeResult::kOk:
        subscriber->connection->Publish(kUpdateStatusTopic, "Success", 0);
        break;
      case Updater::FinalizeResult::kNotFinalized:
        subscriber->ReportError("Couldn't finalize update!");
        break;
      case Updater::FinalizeResult::kBadCrc:
        subscriber->ReportError("Bad firmware crc!");
        break;
      case Updater::FinalizeResult::kBadSignature:
        subscriber->ReportError("Bad firmware signature!");
        break;
    }
  }
  delete[] subscriber->chunkCopy;
  subscriber->chunkCopy = nullptr;
}
