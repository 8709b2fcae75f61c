// Local accounts: user = client name + suffix; password = lowercase hex of the first 24 bytes of
// HMAC-SHA256(key, user), where the key is the whole content of the key file.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mqtt_client.h"
#include "mqtt_local_account.h"

namespace {

constexpr size_t kFieldSize = MQTT_LOCAL_ACCOUNT_FIELD_SIZE;
constexpr size_t kPasswordBytes = 24;  // 48 hex digits
constexpr size_t kMaxKeyBytes = 1 << 20;

// Reads the whole file into `key`. False when it cannot be opened or read, or is too large.
bool ReadKeyFile(const char* path, std::vector<unsigned char>* key) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  unsigned char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (key->size() + static_cast<size_t>(n) > kMaxKeyBytes) {
      ok = false;
      break;
    }
    key->insert(key->end(), buffer, buffer + n);
  }
  OPENSSL_cleanse(buffer, sizeof buffer);
  close(fd);
  return ok;
}

void Wipe(std::vector<unsigned char>* bytes) {
  if (!bytes->empty()) OPENSSL_cleanse(bytes->data(), bytes->size());
}

}  // namespace

extern "C" int BuildMqttLocalAccountCredentialsWithKeyFile(const char* keyFile,
                                                           const char* clientName,
                                                           const char* suffix, char* userName,
                                                           char* password) {
  if (userName == nullptr || password == nullptr) return 0;
  std::memset(userName, 0, kFieldSize);
  std::memset(password, 0, kFieldSize);
  if (keyFile == nullptr || clientName == nullptr || suffix == nullptr) return 0;

  size_t name_length = std::strlen(clientName);
  size_t suffix_length = std::strlen(suffix);
  if (name_length + suffix_length + 1 > kFieldSize) return 0;
  char user[kFieldSize] = {};
  std::memcpy(user, clientName, name_length);
  std::memcpy(user + name_length, suffix, suffix_length);

  std::vector<unsigned char> key;
  key.reserve(4096);  // keeps the key in one buffer, wiped below
  if (!ReadKeyFile(keyFile, &key) || key.empty()) {
    Wipe(&key);
    return 0;
  }

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  const unsigned char* result = HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                                     reinterpret_cast<const unsigned char*>(user),
                                     name_length + suffix_length, digest, &digest_length);
  Wipe(&key);
  if (result == nullptr || digest_length < kPasswordBytes) {
    OPENSSL_cleanse(digest, sizeof digest);
    return 0;
  }

  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < kPasswordBytes; ++i) {
    password[2 * i] = kHex[digest[i] >> 4];
    password[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
  OPENSSL_cleanse(digest, sizeof digest);
  std::memcpy(userName, user, name_length + suffix_length + 1);
  return 1;
}

extern "C" int BuildMqttLocalAccountCredentials(const char* clientName, const char* suffix,
                                                char* userName, char* password) {
  const char* keyFile = std::getenv("MQTT_LOCAL_ACCOUNT_KEY_FILE");
  if (keyFile == nullptr || keyFile[0] == '\0') keyFile = MQTT_LOCAL_ACCOUNT_KEY_PATH;
  return BuildMqttLocalAccountCredentialsWithKeyFile(keyFile, clientName, suffix, userName,
                                                     password);
}
