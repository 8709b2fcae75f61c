#include "signing/image_signature.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace signing {

namespace {

// A key file is small: a PEM Ed25519 key is under 200 bytes.
constexpr size_t kMaxKeyFileSize = 64 * 1024;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Never asks for a passphrase: an encrypted private key fails to load.
int NoPassphrase(char*, int, int, void*) { return -1; }

// Reads the whole (small) file at `path` into `out`, wiped by the caller.
KeyFileStatus ReadKeyFile(const char* path, std::vector<char>* out, std::string* error) {
  auto fail = [&](KeyFileStatus status, const std::string& why) {
    if (error != nullptr) *error = std::string("key file '") + path + "': " + why;
    return status;
  };
  // Non-blocking, so that a FIFO at the path cannot hang the caller; only a regular file is
  // read (a device or a FIFO could feed anything, or never end).
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int saved = errno;
    return fail(saved == ENOENT ? KeyFileStatus::kMissing : KeyFileStatus::kUnreadable,
                strerror(saved));
  }
  struct stat st = {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const bool folder = S_ISDIR(st.st_mode);
    close(fd);
    return fail(KeyFileStatus::kUnreadable, folder ? strerror(EISDIR) : "not a regular file");
  }
  out->reserve(kMaxKeyFileSize + 1);
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int saved = errno;
      close(fd);
      OPENSSL_cleanse(buffer, sizeof buffer);
      return fail(KeyFileStatus::kUnreadable, strerror(saved));
    }
    if (n == 0) break;
    if (out->size() + static_cast<size_t>(n) > kMaxKeyFileSize) {
      close(fd);
      OPENSSL_cleanse(buffer, sizeof buffer);
      return fail(KeyFileStatus::kUnreadable, "larger than 64 KiB, not a key");
    }
    out->insert(out->end(), buffer, buffer + n);
  }
  close(fd);
  OPENSSL_cleanse(buffer, sizeof buffer);
  return KeyFileStatus::kLoaded;
}

void Wipe(std::vector<char>* bytes) {
  if (!bytes->empty()) OPENSSL_cleanse(bytes->data(), bytes->size());
}

bool Sha256(const unsigned char* data, size_t size, Digest* out) {
  unsigned int length = 0;
  return EVP_Digest(data, size, out->data(), &length, EVP_sha256(), nullptr) == 1 &&
         length == out->size();
}

// Writes `text` to a new file beside `path` and links it into place, so that the file appears
// whole or not at all. With `replace` false an existing `path` is never touched (EEXIST).
bool WriteNewFile(const char* path, const std::string& text, mode_t mode, bool replace,
                  std::string* error) {
  std::string temp = std::string(path) + ".tmp.XXXXXX";
  int fd = mkstemp(&temp[0]);
  auto fail = [&](const std::string& what, int saved) {
    if (error != nullptr) *error = what + " '" + path + "': " + strerror(saved);
    return false;
  };
  if (fd < 0) return fail("cannot create a file beside", errno);
  size_t done = 0;
  bool ok = fchmod(fd, mode) == 0;
  while (ok && done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
    } else {
      done += static_cast<size_t>(n);
    }
  }
  ok = ok && fsync(fd) == 0;
  int saved = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok) {
    // link() refuses an existing name, rename() replaces it.
    if (replace ? rename(temp.c_str(), path) == 0 : link(temp.c_str(), path) == 0) {
      if (!replace) unlink(temp.c_str());
      return true;
    }
    saved = errno;
  }
  unlink(temp.c_str());
  return fail("cannot write", saved);
}

}  // namespace

std::string KeyIdText(const KeyId& id) { return wire::SignatureKeyIdText(id.data()); }

Key::~Key() { EVP_PKEY_free(key_); }

Key::Key(Key&& other) noexcept : key_(other.key_), private_(other.private_), id_(other.id_) {
  other.key_ = nullptr;
  other.private_ = false;
  other.id_ = {};
}

Key& Key::operator=(Key&& other) noexcept {
  if (this != &other) {
    EVP_PKEY_free(key_);
    key_ = other.key_;
    private_ = other.private_;
    id_ = other.id_;
    other.key_ = nullptr;
    other.private_ = false;
    other.id_ = {};
  }
  return *this;
}

bool Key::Adopt(EVP_PKEY* key, bool isPrivate) {
  unsigned char raw[32];
  size_t length = sizeof raw;
  Digest hash;
  if (key == nullptr || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519 ||
      EVP_PKEY_get_raw_public_key(key, raw, &length) != 1 || length != sizeof raw ||
      !Sha256(raw, sizeof raw, &hash)) {
    EVP_PKEY_free(key);
    return false;
  }
  EVP_PKEY_free(key_);
  key_ = key;
  private_ = isPrivate;
  std::memcpy(id_.data(), hash.data(), id_.size());
  return true;
}

namespace {

// The public key of the first "PUBLIC KEY" block in `bio`, only if its DER is exactly the
// key's own encoding: OpenSSL's reader alone takes more (trailing bytes, a bit string with
// unused bits, whose masked bits then change the key), and a key file says one key one way.
EVP_PKEY* ReadCanonicalPublicKey(BIO* bio) {
  unsigned char* der = nullptr;
  long length = 0;
  char* name = nullptr;
  if (PEM_bytes_read_bio(&der, &length, &name, PEM_STRING_PUBLIC, bio, NoPassphrase, nullptr) !=
      1) {
    return nullptr;
  }
  const unsigned char* at = der;
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &at, length);
  unsigned char* again = nullptr;
  const int againLength = key != nullptr ? i2d_PUBKEY(key, &again) : -1;
  const bool canonical = at == der + length && againLength == length &&
                         std::memcmp(again, der, static_cast<size_t>(length)) == 0;
  OPENSSL_free(again);
  OPENSSL_free(der);
  OPENSSL_free(name);
  if (!canonical) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return key;
}

}  // namespace

KeyFileStatus Key::LoadPublic(const char* path, std::string* error) {
  std::vector<char> text;
  KeyFileStatus status = ReadKeyFile(path, &text, error);
  if (status != KeyFileStatus::kLoaded) return status;
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  EVP_PKEY* key = bio ? ReadCanonicalPublicKey(bio.get()) : nullptr;
  Wipe(&text);
  if (!Adopt(key, false)) {
    if (error != nullptr)
      *error = std::string("key file '") + path + "': not a PEM Ed25519 public key";
    return KeyFileStatus::kMalformed;
  }
  return KeyFileStatus::kLoaded;
}

KeyFileStatus Key::LoadPrivate(const char* path, std::string* error) {
  std::vector<char> text;
  KeyFileStatus status = ReadKeyFile(path, &text, error);
  if (status != KeyFileStatus::kLoaded) {
    Wipe(&text);
    return status;
  }
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  EVP_PKEY* key =
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr;
  Wipe(&text);
  if (!Adopt(key, true)) {
    if (error != nullptr)
      *error = std::string("key file '") + path + "': not an unencrypted PEM Ed25519 private key";
    return KeyFileStatus::kMalformed;
  }
  return KeyFileStatus::kLoaded;
}

bool Key::Generate() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY* key = nullptr;
  bool ok = ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &key) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok && Adopt(key, true);
}

bool Key::WriteKeyPair(const char* path, const char* publicPath, std::string* error) const {
  if (key_ == nullptr || !private_) {
    if (error != nullptr) *error = "no private key to write";
    return false;
  }
  auto pem = [&](bool secret, std::string* out) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) return false;
    int ok = secret
                 ? PEM_write_bio_PrivateKey(bio.get(), key_, nullptr, nullptr, 0, nullptr, nullptr)
                 : PEM_write_bio_PUBKEY(bio.get(), key_);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    if (ok != 1 || length <= 0) return false;
    out->assign(data, static_cast<size_t>(length));
    OPENSSL_cleanse(data, static_cast<size_t>(length));
    return true;
  };
  std::string secret, open;
  secret.reserve(4096);  // one buffer, wiped below
  bool ok = pem(true, &secret) && pem(false, &open);
  if (!ok) {
    if (error != nullptr) *error = "cannot encode the key as PEM";
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    ok = WriteNewFile(path, secret, 0600, false, error);
    if (ok && !WriteNewFile(publicPath, open, 0644 & ~mask, true, error)) {
      unlink(path);
      ok = false;
    }
  }
  if (!secret.empty()) OPENSSL_cleanse(&secret[0], secret.size());
  return ok;
}

bool Key::Sign(const Digest& digest, Signature* out) const {
  if (key_ == nullptr || !private_) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  size_t length = out->size();
  return ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_) == 1 &&
         EVP_DigestSign(ctx.get(), out->data(), &length, digest.data(), digest.size()) == 1 &&
         length == out->size();
}

bool Key::Verify(const Digest& digest, const Signature& signature) const {
  if (key_ == nullptr) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key_) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), digest.data(),
                          digest.size()) == 1;
}

PartitionHasher::PartitionHasher() : ctx_(EVP_MD_CTX_new()), ok_(false) {
  ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1;
  std::memset(trailer_, 0xFF, sizeof trailer_);
}

PartitionHasher::~PartitionHasher() { EVP_MD_CTX_free(ctx_); }

bool PartitionHasher::Feed(const unsigned char* data, size_t size) {
  if (size > 0 && ok_) ok_ = EVP_DigestUpdate(ctx_, data, size) == 1;
  return ok_;
}

bool PartitionHasher::Update(const unsigned char* data, size_t size) {
  static const unsigned char kOnes[64] = {
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  struct Range {
    uint64_t begin, end;
  };
  // In partition order.
  static const Range kExcluded[] = {
      {wire::kDigestExcludedHeaderOffset,
       wire::kDigestExcludedHeaderOffset + wire::kDigestExcludedHeaderSize},
      {wire::kSignatureFieldOffset, wire::kSignatureFieldOffset + wire::kSignatureSize}};
  static_assert(wire::kDigestExcludedHeaderSize <= sizeof kOnes, "ones cover the range");
  static_assert(wire::kSignatureSize <= sizeof kOnes, "ones cover the range");

  const uint64_t left = wire::kSignedPartitionSize - offset_;
  if (size > left) size = static_cast<size_t>(left);
  const uint64_t begin = offset_, end = offset_ + size;

  // Keep the bytes of the trailer record that lie in this piece.
  const uint64_t tBegin = wire::kSignatureTrailerOffset;
  const uint64_t tEnd = tBegin + sizeof trailer_;
  if (begin < tEnd && end > tBegin) {
    const uint64_t from = begin > tBegin ? begin : tBegin;
    const uint64_t to = end < tEnd ? end : tEnd;
    std::memcpy(trailer_ + (from - tBegin), data + (from - begin), to - from);
  }

  uint64_t at = begin;
  for (const Range& r : kExcluded) {
    if (r.end <= at || r.begin >= end) continue;
    const uint64_t maskFrom = r.begin > at ? r.begin : at;
    const uint64_t maskTo = r.end < end ? r.end : end;
    Feed(data + (at - begin), maskFrom - at);
    Feed(kOnes, maskTo - maskFrom);
    at = maskTo;
  }
  Feed(data + (at - begin), end - at);
  offset_ = end;
  return ok_;
}

bool PartitionHasher::Final(Digest* out) {
  unsigned int length = 0;
  if (!ok_ || !complete()) return false;
  ok_ = EVP_DigestFinal_ex(ctx_, out->data(), &length) == 1 && length == out->size();
  bool result = ok_;
  ok_ = false;  // the digest is consumed
  return result;
}

bool PartitionHasher::Trailer(wire::TSignatureTrailer* out) const {
  return wire::ReadSignatureTrailer(trailer_, out);
}

const char* SignatureCheckText(SignatureCheck check) {
  switch (check) {
    case SignatureCheck::kValid:
      return "the signature is valid";
    case SignatureCheck::kUnsigned:
      return "the image is not signed";
    case SignatureCheck::kUnknownFormat:
      return "the signature trailer has an unknown format version";
    case SignatureCheck::kOtherKey:
      return "the image is signed by another key";
    case SignatureCheck::kBadSignature:
      return "the signature does not match the image";
    case SignatureCheck::kTruncated:
      return "the image is shorter than the partition";
    case SignatureCheck::kReadError:
      return "the image could not be read";
  }
  return "unknown";
}

SignatureCheck CheckSignature(PartitionHasher* hasher, const Key& key,
                              wire::TSignatureTrailer* trailer) {
  wire::TSignatureTrailer found;
  const bool signedImage = hasher->Trailer(&found);
  if (trailer != nullptr) *trailer = found;
  if (!hasher->complete()) return SignatureCheck::kTruncated;
  if (!signedImage) return SignatureCheck::kUnsigned;
  if (found.formatVersion != wire::kSignatureFormatVersion) return SignatureCheck::kUnknownFormat;
  if (std::memcmp(found.keyId, key.id().data(), wire::kSignatureKeyIdSize) != 0)
    return SignatureCheck::kOtherKey;
  Digest digest;
  if (!hasher->Final(&digest)) return SignatureCheck::kReadError;
  Signature signature;
  std::memcpy(signature.data(), found.signature, signature.size());
  return key.Verify(digest, signature) ? SignatureCheck::kValid : SignatureCheck::kBadSignature;
}

SignatureCheck CheckSignatureOfFile(const char* path, const Key& key,
                                    wire::TSignatureTrailer* trailer) {
  FILE* file = fopen(path, "rb");
  if (file == nullptr) return SignatureCheck::kReadError;
  PartitionHasher hasher;
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[65536]);
  bool failed = false;
  while (!hasher.complete()) {
    size_t got = fread(buffer.get(), 1, 65536, file);
    if (got == 0) {
      failed = ferror(file) != 0;
      break;
    }
    if (!hasher.Update(buffer.get(), got)) {
      failed = true;
      break;
    }
  }
  fclose(file);
  if (failed) return SignatureCheck::kReadError;
  return CheckSignature(&hasher, key, trailer);
}

bool SignImage(unsigned char* image, size_t size, const Key& key) {
  if (size < wire::kSignedPartitionSize || key.empty() || !key.isPrivate()) return false;
  wire::TSignatureTrailer trailer;
  std::memcpy(trailer.magic, wire::kSignatureMagic, sizeof trailer.magic);
  trailer.formatVersion = wire::kSignatureFormatVersion;
  trailer.reserved = 0;
  const KeyId id = key.id();
  std::memcpy(trailer.keyId, id.data(), id.size());
  std::memset(trailer.signature, 0xFF, sizeof trailer.signature);

  // The digest of the image with the new trailer; the signature field counts as 0xFF anyway.
  PartitionHasher hasher;
  const size_t t = wire::kSignatureTrailerOffset;
  Digest digest;
  Signature signature;
  bool ok =
      hasher.Update(image, t) &&
      hasher.Update(reinterpret_cast<const unsigned char*>(&trailer), sizeof trailer) &&
      hasher.Update(image + t + sizeof trailer, wire::kSignedPartitionSize - t - sizeof trailer) &&
      hasher.Final(&digest) && key.Sign(digest, &signature);
  if (!ok) return false;
  std::memcpy(trailer.signature, signature.data(), signature.size());
  std::memcpy(image + t, &trailer, sizeof trailer);
  return true;
}

}  // namespace signing
