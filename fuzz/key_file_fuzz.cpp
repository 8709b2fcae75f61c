// Feeds arbitrary bytes as the device's firmware key file (/etc/updater/firmware.pub) to
// signing::Key::LoadPublic, through a memory file. Checks what a load promises: kLoaded exactly
// when the key is set, a public key then, the same key on a second load, and an error that
// names the file otherwise; and that a key is accepted only from a well-formed file: one with
// the "PUBLIC KEY" armour lines whose base64 holds the 32-byte Ed25519 key whose SHA-256
// starts with the key id.
#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "signing/image_signature.h"

namespace {

using Bytes = std::vector<unsigned char>;

int g_fd = -1;
std::string g_path;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "key_file_fuzz: %s\n", what);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) Die(what);
}

// The base64 characters of `text` in order, every other character left out, and each line
// read up to its first NUL (as OpenSSL reads a line, as a C string).
std::string Base64Stream(const std::string& text) {
  std::string out;
  bool cut = false;
  for (char c : text) {
    if (c == '\n') cut = false;
    if (c == '\0') cut = true;
    if (!cut && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')) out += c;
  }
  return out;
}

// The `n` bytes that the base64 characters from `at` on encode (4 characters give 3 bytes).
Bytes Decode(const std::string& stream, size_t at, size_t n) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  Bytes out;
  uint32_t bits = 0;
  int count = 0;
  for (size_t i = at; i < stream.size() && out.size() < n; ++i) {
    bits = bits << 6 | static_cast<uint32_t>(kAlphabet.find(stream[i]));
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<unsigned char>(bits >> count));
    }
  }
  return out;
}

// True if `text` has a "PUBLIC KEY" armour line, and the raw 32-byte Ed25519 key whose
// SHA-256 starts with `id` is written in it in base64: in an Ed25519 public key's DER the key
// starts on a 4-character boundary of the base64 (at byte 12), so it is the 32 bytes that some
// 43 consecutive base64 characters of the file encode.
bool WellFormed(const std::string& text, const signing::KeyId& id) {
  if (text.find("-----BEGIN PUBLIC KEY") == std::string::npos ||
      text.find("-----END PUBLIC KEY") == std::string::npos) {
    return false;
  }
  const std::string stream = Base64Stream(text);
  for (size_t at = 0; at + 43 <= stream.size(); ++at) {
    const Bytes raw = Decode(stream, at, 32);
    unsigned char hash[32];
    unsigned int length = 0;
    if (raw.size() == 32 &&
        EVP_Digest(raw.data(), raw.size(), hash, &length, EVP_sha256(), nullptr) == 1 &&
        std::memcmp(hash, id.data(), id.size()) == 0) {
      return true;
    }
  }
  return false;
}

// Writes the input as the whole content of the memory file.
void SetFile(const uint8_t* data, size_t size) {
  Check(ftruncate(g_fd, 0) == 0, "cannot truncate the memory file");
  size_t done = 0;
  while (done < size) {
    ssize_t n = pwrite(g_fd, data + done, size - done, static_cast<off_t>(done));
    Check(n > 0, "cannot write the memory file");
    done += static_cast<size_t>(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_fd = memfd_create("firmware.pub", MFD_CLOEXEC);
  Check(g_fd >= 0, "cannot make a memory file");
  g_path = "/proc/self/fd/" + std::to_string(g_fd);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetFile(data, size);
  signing::Key key;
  std::string error;
  const signing::KeyFileStatus status = key.LoadPublic(g_path.c_str(), &error);
  Check((status == signing::KeyFileStatus::kLoaded) == !key.empty(),
        "the status and the key disagree");
  if (status != signing::KeyFileStatus::kLoaded) {
    Check(error.find(g_path) != std::string::npos, "the error does not name the file");
    Check(status == signing::KeyFileStatus::kMalformed ||
              (status == signing::KeyFileStatus::kUnreadable && size > 64 * 1024),
          "a readable file of a key's size was not judged on its content");
    return 0;
  }
  Check(error.empty(), "a loaded key came with an error");
  Check(!key.isPrivate(), "a public key file gave a private key");
  const std::string text(reinterpret_cast<const char*>(data), size);
  Check(WellFormed(text, key.id()), "a key was accepted from a file that does not hold it");
  signing::Key again;
  Check(again.LoadPublic(g_path.c_str(), nullptr) == signing::KeyFileStatus::kLoaded &&
            again.id() == key.id(),
        "a second load gave another key");
  return 0;
}
