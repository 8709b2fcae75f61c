// fwupdate-lastchunk: the sender of the update campaign's cycles that send a last chunk alone
// (scripts/powercut updates; runs on the device, through sim/guest/powercut-update).
//
//   fwupdate-lastchunk IMAGE
//
// Publishes the last block of the full-partition image IMAGE (block 226) as one chunk with the
// last flag on the chunk topic, logged in as the image-sender module with its local account,
// and nothing before it: the fallback is meant to hold the rest of the image already. Then
// waits for the Updater's status (at most 120 s) and prints it as fwsend does:
// "fwupdate-lastchunk: Success", or 'fwupdate-lastchunk: the Updater reported "REASON"'.
// Exit status: 0 Success, 1 an error status, 2 usage, I/O or broker error, 3 no status in time.
#include <fcntl.h>
#include <mosquitto.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "modules/mqtt_module_table.h"
#include "mqtt_client.h"
#include "wire/accounts.h"
#include "wire/chunk.h"
#include "wire/status.h"
#include "wire/topics.h"

namespace {

constexpr int kStatusTimeoutSeconds = 120;
constexpr uint32_t kLastBlock = wire::kFallbackBlockCount - 1;

int Fail(const std::string& why) {
  std::fprintf(stderr, "fwupdate-lastchunk: %s\n", why.c_str());
  return 2;
}

// The chunk of the image's last block, read from `path`; false with `error`.
bool ReadLastChunk(const char* path, std::vector<unsigned char>* chunk, std::string* error) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = std::string(path) + ": " + std::strerror(errno);
    return false;
  }
  chunk->assign(wire::kChunkSize, 0);
  wire::StoreChunkHeader(chunk->data(), kLastBlock, true);
  const off_t offset = static_cast<off_t>(kLastBlock) * wire::kBlockSize;
  size_t got = 0;
  while (got < wire::kBlockSize) {
    ssize_t n = pread(fd, chunk->data() + wire::kChunkHeaderSize + got, wire::kBlockSize - got,
                      offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got < wire::kBlockSize) {
    *error = std::string(path) + ": not a full-partition image (no whole block " +
             std::to_string(kLastBlock) + ")";
    return false;
  }
  return true;
}

// The client's progress, shared with its callbacks.
struct TSession {
  std::vector<unsigned char> chunk;
  int subscriptionMid = -1;
  bool published = false;
  std::string status;  // the Updater's status after the chunk went out
  std::string fatal;
};

void OnConnect(mosquitto* mosq, void* obj, int rc) {
  auto* s = static_cast<TSession*>(obj);
  if (rc != 0) {
    s->fatal = std::string("the broker refused the account: ") + mosquitto_connack_string(rc);
    return;
  }
  if (mosquitto_subscribe(mosq, &s->subscriptionMid, wire::kUpdateStatusTopic, 1) !=
      MOSQ_ERR_SUCCESS) {
    s->fatal = "cannot subscribe to the status topic";
  }
}

// Subscribed: only now is a status sure to reach us, so only now the chunk goes out.
void OnSubscribe(mosquitto* mosq, void* obj, int mid, int, const int*) {
  auto* s = static_cast<TSession*>(obj);
  if (mid != s->subscriptionMid || s->published) return;
  if (mosquitto_publish(mosq, nullptr, wire::kChunkPutTopic, static_cast<int>(s->chunk.size()),
                        s->chunk.data(), 0, false) != MOSQ_ERR_SUCCESS) {
    s->fatal = "cannot publish the chunk";
    return;
  }
  s->published = true;
}

void OnMessage(mosquitto*, void* obj, const mosquitto_message* message) {
  auto* s = static_cast<TSession*>(obj);
  if (!s->published || std::strcmp(message->topic, wire::kUpdateStatusTopic) != 0) return;
  // The Updater publishes the text with its terminating zero.
  std::string text(static_cast<const char*>(message->payload),
                   static_cast<size_t>(message->payloadlen));
  text = text.c_str();
  if (text == wire::kStatusSuccess ||
      text.compare(0, sizeof wire::kStatusErrorPrefix - 1, wire::kStatusErrorPrefix) == 0) {
    s->status = text;
  }
}

// Runs the session on `mosq` until a status came, or a failure; returns the exit status.
int Run(mosquitto* mosq, TSession* session) {
  mosquitto_connect_callback_set(mosq, OnConnect);
  mosquitto_subscribe_callback_set(mosq, OnSubscribe);
  mosquitto_message_callback_set(mosq, OnMessage);
  int rc = mosquitto_connect(mosq, "localhost", 1883, 10);
  if (rc != MOSQ_ERR_SUCCESS) return Fail(std::string("cannot connect: ") + mosquitto_strerror(rc));
  const time_t deadline = time(nullptr) + kStatusTimeoutSeconds;
  while (session->status.empty() && session->fatal.empty() && time(nullptr) < deadline) {
    rc = mosquitto_loop(mosq, 200, 1);
    if (rc != MOSQ_ERR_SUCCESS)
      session->fatal = std::string("lost the broker: ") + mosquitto_strerror(rc);
  }
  if (!session->fatal.empty()) return Fail(session->fatal);
  if (session->status.empty()) {
    std::fprintf(stderr, "fwupdate-lastchunk: no status from the Updater within %d s\n",
                 kStatusTimeoutSeconds);
    return 3;
  }
  if (session->status == wire::kStatusSuccess) {
    std::printf("fwupdate-lastchunk: Success\n");
    return 0;
  }
  std::printf("fwupdate-lastchunk: the Updater reported \"%s\"\n",
              session->status.c_str() + sizeof wire::kStatusErrorPrefix - 1);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: fwupdate-lastchunk IMAGE\n");
    return 2;
  }
  TSession session;
  std::string error;
  if (!ReadLastChunk(argv[1], &session.chunk, &error)) return Fail(error);
  char user[64], password[64];
  if (!BuildMqttLocalAccountCredentials(kFirmwareSenderModule->name, wire::kLocalAccountSuffix,
                                        user, password)) {
    return Fail("no local account of the image sender (is the key file there?)");
  }
  mosquitto_lib_init();
  mosquitto* mosq = mosquitto_new(nullptr, true, &session);
  int status = 2;
  if (mosq == nullptr) {
    status = Fail("cannot create an MQTT client");
  } else if (mosquitto_username_pw_set(mosq, user, password) != MOSQ_ERR_SUCCESS) {
    status = Fail("cannot set the MQTT account");
  } else {
    status = Run(mosq, &session);
  }
  std::memset(password, 0, sizeof password);
  if (mosq != nullptr) mosquitto_destroy(mosq);
  mosquitto_lib_cleanup();
  std::fflush(stdout);
  return status;
}
