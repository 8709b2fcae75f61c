#pragma once

#include <pthread.h>

#include <condition_variable>
#include <mutex>

#include "mqtt/mqtt_subscriber.h"
#include "wire/topics.h"

class MqttConnection;
class Updater;
namespace signing {
class Key;
}

// The topics of the update protocol (wire/topics.h). The same static texts serve for the
// topic set, for recognising chunks and for publishing.
using wire::kChunkPutTopic;       // "updater/camera/chunk/put": chunk payloads in
using wire::kChunkResponseTopic;  // "updater/camera/chunk/response": 4-byte CRC-32 out
using wire::kUpdateStatusTopic;   // "updater/camera/status": "Success" / "Error: ..."

// The receiving end of a firmware update. Each chunk on the put topic (flags, 24-bit block
// index, 32-bit data length 65,536, then the block) is checked, copied and handed to the
// worker thread, which writes it into the fallback partition with an Updater; every chunk but
// the last is answered with the CRC-32 of its data as soon as it is handed over, before its
// block is written, so that the sender's next chunk travels while this one is written. The
// last chunk makes the worker verify the partition, then stamp it as the newer firmware
// (Updater::finalizeUpdate), and publish "Success" or "Error: <reason>" on the status topic.
// With a firmware key, the image's signature must verify too, after its CRC-64 and before the
// stamp: otherwise the update ends in "Error: Bad firmware signature!"; and the image that the
// check read must not be older than the current firmware (unless allowed), whatever block 0
// came: otherwise "Error: Firmware version is older than the current one!".
//
// Threads: construction and destruction on the main thread; OnMessage on the MQTT library's
// thread; one worker thread, started with the first accepted chunk and living as long as the
// subscriber. The two meet at a single chunk slot: OnMessage waits until the worker has
// finished the previous block before it fills the slot, so at most one block is being written
// and blocks are written in the order they arrive.
class UpdaterSubscriber : public MqttSubscriber {
 public:
  // Inserts the three topics and, as its last step, registers with `connection` (not owned;
  // must outlive the subscriber). `firmwareKey` (not owned; must outlive the subscriber) is the
  // key that every image must be signed with; null accepts images on their CRC-64 alone.
  explicit UpdaterSubscriber(MqttConnection* connection, const signing::Key* firmwareKey = nullptr);

  // Unregisters from the connection first (which waits for a delivery in progress, so no new
  // chunk can arrive), then lets the worker finish the block in progress and joins it, then
  // deletes the writer and the chunk slot.
  ~UpdaterSubscriber() override;

  // Handles a message on one of the topics. Returns true for a topic other than the put topic
  // (ignored) and for an accepted chunk; false for a rejected chunk, which is answered only
  // with "Error: Bad chunk size!", "Error: Out of range!" or "Error: Block is invalid!", or,
  // with a firmware key, a block 0 older than the current firmware (JudgeIncomingBlockZero)
  // with "Error: Firmware version is older than the current one!", before anything is written.
  // Waits until the worker has finished the previous block before the new chunk is copied. If
  // no worker thread can be started, the block is written on the calling thread instead, with
  // the same status texts, before the reply. MQTT library thread.
  bool OnMessage(const char* topic, const void* payload, int length) override;

  // Does nothing: the protocol keeps no state across connections.
  void OnConnect() override;

  // Logs "[E] <text>" at LOG_ERR and publishes "Error: <text>" on the status topic. Any thread.
  void ReportError(const char* text);

 private:
  // Writes the chunk in the slot with the writer; for the last chunk finalises the update and
  // publishes the outcome. On the worker thread, or on the callback thread without one.
  void WriteChunk();
  // The worker thread's loop: one chunk from the slot at a time, until the subscriber stops.
  static void* WorkerMain(void* subscriber);
  // Starts the worker thread if it is not running; false if it cannot be started.
  bool EnsureWorker();

  Updater* writer;                  // owned; created with the first accepted chunk
  MqttConnection* connection;       // not owned
  unsigned char* chunkCopy;         // owned chunk slot (one chunk), allocated with the writer
  pthread_t worker;                 // valid while workerRunning
  const signing::Key* firmwareKey;  // not owned; null: images are not signature-checked

  // The hand-off. chunkPending: the slot holds a chunk the worker has not finished; while it
  // is set only the worker touches the slot and the writer.
  std::mutex handOff;
  std::condition_variable handOffChanged;
  bool chunkPending = false;
  bool stopping = false;
  bool workerRunning = false;
};
