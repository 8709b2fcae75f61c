#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "wire/signature_trailer.h"

// Ed25519 signatures of firmware images (format of wire/signature_trailer.h), on OpenSSL's
// EVP interface. Shared by the Updater, which verifies, and by fwimage, which makes keys,
// signs and verifies. Nothing here logs; a key's secret bytes are never copied out of OpenSSL.
//
// Threads: objects are not shared between threads while they change; a loaded key may be
// used to verify from several threads at once.

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace signing {

using Digest = std::array<unsigned char, 32>;
using KeyId = std::array<unsigned char, wire::kSignatureKeyIdSize>;
using Signature = std::array<unsigned char, wire::kSignatureSize>;

// The key id as 16 lowercase hex digits.
std::string KeyIdText(const KeyId& id);

// The outcome of reading a key file.
enum class KeyFileStatus {
  kLoaded,
  kMissing,     // the file does not exist (ENOENT)
  kUnreadable,  // it exists but cannot be opened or read, is not a regular file (a FIFO,
                // a device: never waited for), or is over 64 KiB
  kMalformed,   // it is not a PEM Ed25519 key of the expected kind
};

// An Ed25519 key: a public key, or a private key (which can also verify). Move-only; owns
// its EVP_PKEY.
class Key {
 public:
  Key() = default;
  ~Key();
  Key(Key&& other) noexcept;
  Key& operator=(Key&& other) noexcept;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  // Reads a PEM public key ("BEGIN PUBLIC KEY") from `path`: the first such block, whose DER
  // must be the key's exact encoding (kMalformed otherwise). On any status but kLoaded the
  // key stays empty and `error` (if not null) says why, naming the path.
  KeyFileStatus LoadPublic(const char* path, std::string* error);

  // Reads an unencrypted PEM private key ("BEGIN PRIVATE KEY") from `path`, as LoadPublic.
  // An encrypted key is kMalformed (no passphrase is ever asked for).
  KeyFileStatus LoadPrivate(const char* path, std::string* error);

  // Makes a fresh key pair from the system's random source. False if OpenSSL fails.
  bool Generate();

  // Writes the private key as PEM to a new file `path` with mode 0600 (never replacing an
  // existing one) and the public key as PEM to `publicPath` (mode 0644 before the umask,
  // replacing it). Each file appears whole or not at all. False with `error` on failure; a
  // private key written before the public key failed is removed again.
  bool WriteKeyPair(const char* path, const char* publicPath, std::string* error) const;

  bool empty() const { return key_ == nullptr; }
  bool isPrivate() const { return private_; }
  // First 8 bytes of the SHA-256 of the 32-byte raw public key; all zero for an empty key.
  KeyId id() const { return id_; }

  // Signs the 32-byte `digest`. False for an empty or public key, or if OpenSSL fails.
  bool Sign(const Digest& digest, Signature* out) const;
  // True only if `signature` is this key's valid signature of `digest`.
  bool Verify(const Digest& digest, const Signature& signature) const;

 private:
  bool Adopt(EVP_PKEY* key, bool isPrivate);

  EVP_PKEY* key_ = nullptr;
  bool private_ = false;
  KeyId id_ = {};
};

// The SHA-256 of a partition as the signature covers it: the bytes fed in order from offset 0,
// with the excluded ranges of wire/signature_trailer.h taken as 0xFF, up to
// wire::kSignedPartitionSize bytes (later bytes are ignored). It also keeps a copy of the
// trailer region as it passes. Move-only.
class PartitionHasher {
 public:
  PartitionHasher();
  ~PartitionHasher();
  PartitionHasher(const PartitionHasher&) = delete;
  PartitionHasher& operator=(const PartitionHasher&) = delete;

  // Feeds the next `size` bytes. False if OpenSSL failed (now or earlier).
  bool Update(const unsigned char* data, size_t size);
  // Bytes of the partition fed so far (at most wire::kSignedPartitionSize).
  uint64_t size() const { return offset_; }
  // True once the whole partition has been fed.
  bool complete() const { return offset_ == wire::kSignedPartitionSize; }
  // The digest; false unless complete() and OpenSSL succeeded. Call once.
  bool Final(Digest* out);
  // The trailer as fed (0xFF where nothing was fed yet); true if it carries the magic.
  bool Trailer(wire::TSignatureTrailer* out) const;

 private:
  bool Feed(const unsigned char* data, size_t size);

  EVP_MD_CTX* ctx_;
  bool ok_;
  uint64_t offset_ = 0;
  unsigned char trailer_[sizeof(wire::TSignatureTrailer)];
};

// Why an image's signature was refused, or kValid.
enum class SignatureCheck {
  kValid,
  kUnsigned,       // no trailer magic
  kUnknownFormat,  // a trailer of another format version
  kOtherKey,       // signed, but by another key id
  kBadSignature,   // the signature does not verify: the image changed, or a forged trailer
  kTruncated,      // fewer than wire::kSignedPartitionSize bytes
  kReadError,      // the partition could not be read, or OpenSSL failed
};

// A short English reason for the log and for tools ("the image is not signed", ...).
const char* SignatureCheckText(SignatureCheck check);

// Checks a partition that `hasher` has read completely (or as far as it goes) against `key`.
// Fills `trailer` (if not null) with the trailer found. Consumes the hasher's digest.
SignatureCheck CheckSignature(PartitionHasher* hasher, const Key& key,
                              wire::TSignatureTrailer* trailer);

// Reads the first wire::kSignedPartitionSize bytes of the file or device at `path` and checks
// its signature against `key`. Any thread.
SignatureCheck CheckSignatureOfFile(const char* path, const Key& key,
                                    wire::TSignatureTrailer* trailer);

// Signs the partition image `image` of `size` bytes (at least wire::kSignedPartitionSize) in
// place: writes the trailer (magic, format, `key`'s id, signature) at its offset. The caller
// stores the image's CRC-64 afterwards, since the trailer is covered by it. False for a short
// image, a key that cannot sign, or an OpenSSL failure; the image is unchanged then.
bool SignImage(unsigned char* image, size_t size, const Key& key);

}  // namespace signing
