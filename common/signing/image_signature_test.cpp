#include "signing/image_signature.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace {

using fwtest::Bytes;
using fwtest::TempDir;
using signing::Key;
using signing::KeyFileStatus;
using signing::SignatureCheck;

constexpr size_t kSize = wire::kSignedPartitionSize;

// A partition image with distinct bytes everywhere but the trailer region, which is 0xFF as
// fwimage builds it.
Bytes SampleImage() {
  Bytes image(kSize, 0xFF);
  for (size_t i = 0; i < wire::kSignatureTrailerOffset; ++i)
    image[i] = static_cast<unsigned char>(i * 2654435761u >> 13);
  return image;
}

Key NewKey() {
  Key key;
  EXPECT_TRUE(key.Generate());
  return key;
}

SignatureCheck Check(const Bytes& image, const Key& key, size_t piece = 65536) {
  signing::PartitionHasher hasher;
  for (size_t at = 0; at < image.size(); at += piece)
    EXPECT_TRUE(hasher.Update(image.data() + at, std::min(piece, image.size() - at)));
  return signing::CheckSignature(&hasher, key, nullptr);
}

class SignedImageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = new Key(NewKey());
    other_ = new Key(NewKey());
    signed_ = new Bytes(SampleImage());
    ASSERT_TRUE(signing::SignImage(signed_->data(), signed_->size(), *key_));
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
    delete signed_;
  }
  static Key* key_;
  static Key* other_;
  static Bytes* signed_;
};
Key* SignedImageTest::key_;
Key* SignedImageTest::other_;
Bytes* SignedImageTest::signed_;

TEST_F(SignedImageTest, TrailerNamesTheKeyAndVerifies) {
  wire::TSignatureTrailer trailer;
  ASSERT_TRUE(
      wire::ReadSignatureTrailer(signed_->data() + wire::kSignatureTrailerOffset, &trailer));
  EXPECT_EQ(trailer.formatVersion, wire::kSignatureFormatVersion);
  EXPECT_EQ(0, memcmp(trailer.keyId, key_->id().data(), wire::kSignatureKeyIdSize));
  EXPECT_EQ(Check(*signed_, *key_), SignatureCheck::kValid);
  // Only the trailer record changed; the rest of the trailer region stays 0xFF.
  Bytes unsigned_image = SampleImage();
  for (size_t i = 0; i < kSize; ++i) {
    if (i >= wire::kSignatureTrailerOffset &&
        i < wire::kSignatureTrailerOffset + sizeof(wire::TSignatureTrailer))
      continue;
    ASSERT_EQ((*signed_)[i], unsigned_image[i]) << "at " << i;
  }
}

TEST_F(SignedImageTest, TheDigestDoesNotDependOnHowThePartitionIsRead) {
  // Pieces that split the excluded ranges in every way, including single bytes.
  for (size_t piece : {size_t{1} << 20, size_t{4096}, size_t{4099}, size_t{7}}) {
    EXPECT_EQ(Check(*signed_, *key_, piece), SignatureCheck::kValid) << "piece " << piece;
  }
  signing::PartitionHasher bytewise;
  for (size_t i = 0; i < 70000; ++i) bytewise.Update(signed_->data() + i, 1);
  bytewise.Update(signed_->data() + 70000, kSize - 70000 - 100);
  for (size_t i = kSize - 100; i < kSize; ++i) bytewise.Update(signed_->data() + i, 1);
  EXPECT_EQ(signing::CheckSignature(&bytewise, *key_, nullptr), SignatureCheck::kValid);

  // The digest is plain SHA-256 of the image with both excluded ranges set to 0xFF.
  Bytes masked = *signed_;
  memset(masked.data() + 32, 0xFF, 16);
  memset(masked.data() + wire::kSignatureFieldOffset, 0xFF, wire::kSignatureSize);
  signing::Digest expected, got;
  unsigned int length = 0;
  ASSERT_EQ(
      EVP_Digest(masked.data(), masked.size(), expected.data(), &length, EVP_sha256(), nullptr), 1);
  signing::PartitionHasher hasher;
  hasher.Update(signed_->data(), kSize);
  ASSERT_TRUE(hasher.Final(&got));
  EXPECT_EQ(got, expected);
}

TEST_F(SignedImageTest, AnyChangeOutsideTheCounterWordsBreaksTheSignature) {
  struct Case {
    const char* what;
    size_t offset;
    SignatureCheck expected;
  };
  const size_t t = wire::kSignatureTrailerOffset;
  const Case cases[] = {
      {"first byte", 0, SignatureCheck::kBadSignature},
      {"header magic", 4, SignatureCheck::kBadSignature},
      {"byte 31, before the excluded words", 31, SignatureCheck::kBadSignature},
      {"byte 48, after them", 48, SignatureCheck::kBadSignature},
      {"payload", 5000000, SignatureCheck::kBadSignature},
      {"last byte before the trailer", t - 1, SignatureCheck::kBadSignature},
      {"trailer magic", t, SignatureCheck::kUnsigned},
      {"format version", t + 8, SignatureCheck::kUnknownFormat},
      {"reserved word", t + 12, SignatureCheck::kBadSignature},
      {"key id", t + 16, SignatureCheck::kOtherKey},
      {"signature", wire::kSignatureFieldOffset + 10, SignatureCheck::kBadSignature},
      {"trailer region after the record", t + 200, SignatureCheck::kBadSignature},
      {"last byte of the partition", kSize - 1, SignatureCheck::kBadSignature},
      // The CRC-64, the update counter and the reserved word after it may change.
      {"crc64", 32, SignatureCheck::kValid},
      {"update counter", 40, SignatureCheck::kValid},
      {"word 44", 47, SignatureCheck::kValid},
  };
  for (const Case& c : cases) {
    Bytes image = *signed_;
    image[c.offset] ^= 0x01;
    EXPECT_EQ(Check(image, *key_), c.expected) << c.what;
  }
}

TEST_F(SignedImageTest, OtherKeysUnsignedAndCutTrailersAreRefused) {
  EXPECT_EQ(Check(*signed_, *other_), SignatureCheck::kOtherKey);
  EXPECT_EQ(Check(SampleImage(), *key_), SignatureCheck::kUnsigned);

  // Another key's signature under this key's id: a forged trailer.
  Bytes forged = SampleImage();
  ASSERT_TRUE(signing::SignImage(forged.data(), forged.size(), *other_));
  memcpy(forged.data() + wire::kSignatureTrailerOffset + 16, key_->id().data(),
         wire::kSignatureKeyIdSize);
  EXPECT_EQ(Check(forged, *key_), SignatureCheck::kBadSignature);

  // The second half of the signature erased, as when the trailer was cut off.
  Bytes cut = *signed_;
  memset(cut.data() + wire::kSignatureFieldOffset + 32, 0xFF, 32);
  EXPECT_EQ(Check(cut, *key_), SignatureCheck::kBadSignature);

  // A public key verifies but cannot sign.
  TempDir dir;
  ASSERT_TRUE(key_->WriteKeyPair(dir.file("k").c_str(), dir.file("k.pub").c_str(), nullptr));
  Key pub;
  ASSERT_EQ(pub.LoadPublic(dir.file("k.pub").c_str(), nullptr), KeyFileStatus::kLoaded);
  EXPECT_EQ(Check(*signed_, pub), SignatureCheck::kValid);
  Bytes image = SampleImage();
  EXPECT_FALSE(signing::SignImage(image.data(), image.size(), pub));
  EXPECT_EQ(image, SampleImage());
}

TEST_F(SignedImageTest, FilesAreReadUpToThePartitionSize) {
  TempDir dir;
  const std::string path = dir.file("image");
  fwtest::WriteFile(path, *signed_);
  wire::TSignatureTrailer trailer;
  EXPECT_EQ(signing::CheckSignatureOfFile(path.c_str(), *key_, &trailer), SignatureCheck::kValid);
  EXPECT_EQ(trailer.formatVersion, wire::kSignatureFormatVersion);

  // A device longer than the partition: the rest is not part of the signed partition.
  Bytes longer = *signed_;
  longer.resize(kSize + 5000, 0x42);
  fwtest::WriteFile(path, longer);
  EXPECT_EQ(signing::CheckSignatureOfFile(path.c_str(), *key_, nullptr), SignatureCheck::kValid);

  for (size_t size : {kSize - 1, size_t{wire::kSignatureTrailerOffset + 50}, size_t{1000}}) {
    fwtest::WriteFile(path, Bytes(signed_->begin(), signed_->begin() + size));
    EXPECT_EQ(signing::CheckSignatureOfFile(path.c_str(), *key_, nullptr),
              SignatureCheck::kTruncated)
        << size << " bytes";
  }
  EXPECT_EQ(signing::CheckSignatureOfFile(dir.file("none").c_str(), *key_, nullptr),
            SignatureCheck::kReadError);
  EXPECT_EQ(signing::CheckSignatureOfFile(dir.path().c_str(), *key_, nullptr),
            SignatureCheck::kReadError);
}

TEST(KeyFileTest, KeyPairIsWrittenWithAPrivateModeAndLoadsBack) {
  TempDir dir;
  const std::string secret = dir.file("signing.key"), pub = dir.file("signing.key.pub");
  Key key = NewKey();
  std::string error;
  ASSERT_TRUE(key.WriteKeyPair(secret.c_str(), pub.c_str(), &error)) << error;
  struct stat st;
  ASSERT_EQ(stat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const Bytes pem = fwtest::ReadFile(secret);
  EXPECT_EQ(std::string(pem.begin(), pem.begin() + 27), "-----BEGIN PRIVATE KEY-----");

  Key loaded, loadedPublic;
  ASSERT_EQ(loaded.LoadPrivate(secret.c_str(), &error), KeyFileStatus::kLoaded) << error;
  ASSERT_EQ(loadedPublic.LoadPublic(pub.c_str(), &error), KeyFileStatus::kLoaded) << error;
  EXPECT_TRUE(loaded.isPrivate());
  EXPECT_FALSE(loadedPublic.isPrivate());
  EXPECT_EQ(loaded.id(), key.id());
  EXPECT_EQ(loadedPublic.id(), key.id());
  EXPECT_NE(NewKey().id(), key.id());

  // An existing private key is never replaced, and no temporary file is left.
  Key second = NewKey();
  EXPECT_FALSE(second.WriteKeyPair(secret.c_str(), dir.file("other.pub").c_str(), &error));
  EXPECT_NE(error.find("File exists"), std::string::npos) << error;
  ASSERT_EQ(loaded.LoadPrivate(secret.c_str(), nullptr), KeyFileStatus::kLoaded);
  EXPECT_EQ(loaded.id(), key.id());
  EXPECT_FALSE(fwtest::FileExists(dir.file("other.pub")));
  size_t files = 0;
  for (auto& entry : std::filesystem::directory_iterator(dir.path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 2u);
}

// An unencrypted P-256 key and an encrypted Ed25519 key, as PEM texts.
std::string Pem(EVP_PKEY* key, bool isPrivate, const EVP_CIPHER* cipher = nullptr) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (isPrivate) {
    static char pass[] = "secret";
    PEM_write_bio_PKCS8PrivateKey(bio, key, cipher, cipher ? pass : nullptr, cipher ? 6 : 0,
                                  nullptr, nullptr);
  } else {
    PEM_write_bio_PUBKEY(bio, key);
  }
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(length));
  BIO_free(bio);
  return text;
}

TEST(KeyFileTest, BadKeyFilesSayWhy) {
  TempDir dir;
  Key ed = NewKey();
  ASSERT_TRUE(ed.WriteKeyPair(dir.file("ed").c_str(), dir.file("ed.pub").c_str(), nullptr));
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  ASSERT_NE(ec, nullptr);
  EVP_PKEY* edRaw = nullptr;
  {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &edRaw);
    EVP_PKEY_CTX_free(ctx);
  }
  dir.write("ec.pub", Pem(ec, false));
  dir.write("ec", Pem(ec, true));
  dir.write("encrypted", Pem(edRaw, true, EVP_aes_128_cbc()));
  EVP_PKEY_free(ec);
  EVP_PKEY_free(edRaw);
  dir.write("garbage", "-----BEGIN PUBLIC KEY-----\nnot base64\n-----END PUBLIC KEY-----\n");
  dir.write("empty", "");
  // An Ed25519 key's DER with a byte after it, and with 3 unused bits in its bit string (which
  // a lenient reader masks off the key).
  dir.write("trailing.pub",
            "-----BEGIN PUBLIC KEY-----\n"
            "MCowBQYDK2VwAyEAS5WPxlXQLq3BKoOoKbRI5P78HUGB0AMrHGXVL5HB2kEA\n"
            "-----END PUBLIC KEY-----\n");
  dir.write("unused-bits.pub",
            "-----BEGIN PUBLIC KEY-----\n"
            "MCowBQYDK2VwAyEDS5WPxlXQLq3BKoOoKbRI5P78HUGB0AMrHGXVL5HB2kE=\n"
            "-----END PUBLIC KEY-----\n");
  dir.write("canonical.pub",
            "-----BEGIN PUBLIC KEY-----\n"
            "MCowBQYDK2VwAyEAS5WPxlXQLq3BKoOoKbRI5P78HUGB0AMrHGXVL5HB2kE=\n"
            "-----END PUBLIC KEY-----\n");
  fwtest::WriteFile(dir.file("huge"), Bytes(100000, 'A'));

  struct Case {
    const char* file;
    bool asPrivate;
    KeyFileStatus expected;
  };
  const Case cases[] = {
      {"ed.pub", false, KeyFileStatus::kLoaded},
      {"ed", true, KeyFileStatus::kLoaded},
      {"ed", false, KeyFileStatus::kMalformed},  // a private key where a public one belongs
      {"ed.pub", true, KeyFileStatus::kMalformed},
      {"ec.pub", false, KeyFileStatus::kMalformed},
      {"ec", true, KeyFileStatus::kMalformed},
      {"encrypted", true, KeyFileStatus::kMalformed},  // and no passphrase prompt
      {"garbage", false, KeyFileStatus::kMalformed},
      {"canonical.pub", false, KeyFileStatus::kLoaded},
      {"trailing.pub", false, KeyFileStatus::kMalformed},
      {"unused-bits.pub", false, KeyFileStatus::kMalformed},
      {"empty", false, KeyFileStatus::kMalformed},
      {"huge", false, KeyFileStatus::kUnreadable},
      {"missing", false, KeyFileStatus::kMissing},
      {".", false, KeyFileStatus::kUnreadable},  // a folder
  };
  for (const Case& c : cases) {
    Key key;
    std::string error;
    const std::string path = dir.file(c.file);
    EXPECT_EQ(
        c.asPrivate ? key.LoadPrivate(path.c_str(), &error) : key.LoadPublic(path.c_str(), &error),
        c.expected)
        << c.file;
    EXPECT_EQ(key.empty(), c.expected != KeyFileStatus::kLoaded) << c.file;
    if (c.expected != KeyFileStatus::kLoaded) {
      EXPECT_NE(error.find(path), std::string::npos) << c.file << ": " << error;
    }
  }
}

}  // namespace
