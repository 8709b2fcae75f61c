#pragma once

#include <pthread.h>

#include <type_traits>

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
// index, 32-bit data length 65,536, then the block) is checked, copied and handed to a worker
// thread that writes it into the fallback partition with an Updater; every chunk but the last
// is answered with the CRC-32 of its data. The last chunk makes the worker verify the
// partition, then stamp it as the newer firmware (Updater::finalizeUpdate), and publish
// "Success" or "Error: <reason>" on the status topic. With a firmware key, the image's
// signature must verify too, after its CRC-64 and before the stamp: otherwise the update ends
// in "Error: Bad firmware signature!".
//
// Threads: construction and destruction on the main thread; OnMessage on the MQTT library's
// thread; at most one worker thread at a time, joined before the next chunk is copied or the
// subscriber goes away.
class UpdaterSubscriber : public MqttSubscriber {
 public:
  // Inserts the three topics and, as its last step, registers with `connection` (not owned;
  // must outlive the subscriber). `firmwareKey` (not owned; must outlive the subscriber) is the
  // key that every image must be signed with; null accepts images on their CRC-64 alone.
  explicit UpdaterSubscriber(MqttConnection* connection, const signing::Key* firmwareKey = nullptr);

  // Unregisters from the connection first (which waits for a delivery in progress, so no new
  // worker can start), then waits for the worker, then deletes the writer and any chunk copy.
  ~UpdaterSubscriber() override;

  // Handles a message on one of the topics. Returns true for a topic other than the put topic
  // (ignored) and for an accepted chunk; false for a rejected chunk, which is answered only
  // with "Error: Bad chunk size!", "Error: Out of range!" or "Error: Block is invalid!", or,
  // with a firmware key, a block 0 older than the current firmware (IsImageVersionAcceptable)
  // with "Error: Firmware version is older than the current one!", before anything is written.
  // Waits for the previous worker before the new chunk is copied. If no worker thread can be
  // started, the block is written on the calling thread instead, with the same status texts,
  // before the reply. MQTT library thread.
  bool OnMessage(const char* topic, const void* payload, int length) override;

  // Does nothing: the protocol keeps no state across connections.
  void OnConnect() override;

  // Logs "[E] <text>" at LOG_ERR and publishes "Error: <text>" on the status topic. Any thread.
  void ReportError(const char* text);

  // Writes the chunk in `chunkCopy` with the writer; for the last chunk finalises and verifies
  // the partition and publishes the outcome. Frees `chunkCopy` and sets it to null. Runs as the
  // body of the worker thread (or on the callback thread when no thread could be started).
  static void ChunkWorker(UpdaterSubscriber* subscriber);

 private:
  Updater* writer;                  // owned; created with the first accepted chunk
  MqttConnection* connection;       // not owned
  unsigned char* chunkCopy;         // owned copy of the chunk being written; null when none
  pthread_t worker;                 // the running or finished worker; 0 when none
  const signing::Key* firmwareKey;  // not owned; null: images are not signature-checked

  static_assert(std::is_integral<pthread_t>::value || std::is_pointer<pthread_t>::value,
                "a zero thread handle marks 'no worker'");
};
