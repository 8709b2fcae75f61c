// receive_floor [--all-topics]: the receiving half of a firmware update and nothing else. Logs
// in to the local broker with the Updater's account, subscribes the chunk topic (with
// --all-topics also the reply and the status topic, as the Updater's topic set does, so that
// its own replies come back to it), answers every chunk but the last with the CRC-32 of its
// data and the last one with "Success", and writes nothing. It runs until SIGTERM or SIGINT.
// bench/run-vm-update.sh measures its CPU time during an update beside the plain writer's: together
// they are the floor of the Updater's own work.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "checksums/crc32.h"
#include "mqtt_client.h"
#include "wire/accounts.h"
#include "wire/byte_order.h"
#include "wire/chunk.h"
#include "wire/status.h"
#include "wire/topics.h"

namespace {

MqttClientRecord g_client = {};
bool g_allTopics = false;

void OnMessage(MqttClientRecord* record, const MqttMessageRecord* message) {
  const auto* chunk = static_cast<const unsigned char*>(message->payload);
  if (std::strcmp(message->topic, wire::kChunkPutTopic) != 0) return;
  if (message->length != static_cast<int>(wire::kChunkSize)) return;
  if (wire::IsLastChunk(chunk)) {
    MqttPublish(record, 1, 0, wire::kUpdateStatusTopic, wire::kStatusSuccess);
    return;
  }
  unsigned char reply[wire::kChunkReplySize];
  wire::StoreLe(reply, crc32(0, chunk + wire::kChunkHeaderSize, wire::kBlockSize), sizeof reply);
  MqttPublishRaw(record, 0, 0, wire::kChunkResponseTopic, reply, sizeof reply);
}

void OnConnected(MqttClientRecord* record, int) {
  const char* topics[] = {wire::kChunkPutTopic, wire::kChunkResponseTopic,
                          wire::kUpdateStatusTopic};
  MqttSubscribe(record, 0, g_allTopics ? 3 : 1, topics);
  std::printf("receive_floor: connected\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  g_allTopics = argc == 2 && std::strcmp(argv[1], "--all-topics") == 0;
  char user[64], password[64];
  if (!BuildMqttLocalAccountCredentials("Updater", wire::kLocalAccountSuffix, user, password)) {
    std::fprintf(stderr, "receive_floor: no local-account key\n");
    return 1;
  }
  // Blocked before the client's thread starts, so that only sigwait below takes them.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  if (!InitMqttClient(&g_client, "localhost", 1883, "Updater", user, password, nullptr, nullptr,
                      OnConnected, nullptr, nullptr, nullptr, OnMessage)) {
    std::fprintf(stderr, "receive_floor: no client\n");
    return 1;
  }
  memset(password, 0, sizeof password);
  int signal = 0;
  sigwait(&stops, &signal);
  CloseMqttClient(&g_client);
  return 0;
}
