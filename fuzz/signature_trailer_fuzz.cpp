// Feeds hostile signature trailers to the readers of a signed image: wire::ReadSignatureTrailer
// and the partition hasher's copy of the trailer and CheckSignature (common/signing), over a
// whole partition fed in pieces of any size. Checks that both readers copy exactly the
// trailer's bytes, that an image is accepted (kValid) only with exactly the trailer that
// SignImage writes for it, which a second SignImage then leaves as it is, that the trailer the
// writer made is accepted, and that a partition short of one byte never is.
//
// Input: byte 0 picks the trailer region (the last 4096 bytes of the partition): bits 0-1 the
// region that SignImage wrote with the device's key, with another key, an unsigned one (0xFF),
// or the rest of the input itself; bit 2 feeds the partition short of its last byte. Bytes
// 1-2 (little-endian) + 1 are the size of the pieces that the last block is fed in. The rest,
// unless it is the region itself: (offset low, offset high, value) triples written into the
// region.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "signing/image_signature.h"
#include "wire/firmware_image.h"
#include "wire/signature_trailer.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Fixed keys, so that a finding replays with the same signatures.
constexpr char kDeviceKeyPem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIOOPbSgNt/SMbNGi+iIgqZEZDX3v4dL2+2xoLGg3T1Gl\n"
    "-----END PRIVATE KEY-----\n";
constexpr char kOtherKeyPem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIO+yR88YQrkGeU7A5pSihhJPzw93dQYnFIjKoGn4UNh6\n"
    "-----END PRIVATE KEY-----\n";

constexpr size_t kRegion = wire::kSignatureTrailerSize;
constexpr size_t kRegionAt = wire::kSignatureTrailerOffset;
constexpr size_t kLastBlockAt = wire::kSignedPartitionSize - wire::kBlockSize;

struct TFixture {
  signing::Key device, other;
  Bytes partition;  // its trailer region is rewritten for each input
  Bytes signedRegion, otherRegion, unsignedRegion;
};
TFixture* g_fixture = nullptr;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "signature_trailer_fuzz: %s\n", what);
  std::abort();
}

// Loads the PEM private key `pem` (through a memory file: the reader takes a path).
signing::Key LoadKey(const char* pem) {
  const int fd = memfd_create("key", MFD_CLOEXEC);
  if (fd < 0 || write(fd, pem, std::strlen(pem)) != static_cast<ssize_t>(std::strlen(pem))) {
    Die("cannot write the key to a memory file");
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  signing::Key key;
  std::string error;
  if (key.LoadPrivate(path.c_str(), &error) != signing::KeyFileStatus::kLoaded) Die(error.c_str());
  close(fd);
  return key;
}

// Signs the fixture's partition (its region 0xFF first) with `key`; returns the region.
Bytes SignedRegion(TFixture* f, const signing::Key& key) {
  std::memset(f->partition.data() + kRegionAt, 0xFF, kRegion);
  if (!signing::SignImage(f->partition.data(), f->partition.size(), key)) Die("cannot sign");
  return Bytes(f->partition.begin() + kRegionAt, f->partition.end());
}

void Check(bool ok, const char* what) {
  if (!ok) Die(what);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static TFixture fixture;
  fixture.device = LoadKey(kDeviceKeyPem);
  fixture.other = LoadKey(kOtherKeyPem);
  // A partition with a header and a payload of changing bytes; the payload never reaches the
  // trailer region.
  fixture.partition.assign(wire::kSignedPartitionSize, 0xFF);
  for (size_t i = 0; i < 4 * wire::kBlockSize; ++i) {
    fixture.partition[i] = static_cast<unsigned char>(i * 7 + (i >> 9));
  }
  wire::FirmwareHeaderData h = {};
  h.magic = wire::kFirmwareMagic;
  h.versionMajor = 1;
  h.length1 = h.length2 = 4 * wire::kBlockSize;
  std::memcpy(fixture.partition.data(), &h, sizeof h);
  fixture.otherRegion = SignedRegion(&fixture, fixture.other);
  fixture.signedRegion = SignedRegion(&fixture, fixture.device);
  fixture.unsignedRegion.assign(kRegion, 0xFF);
  g_fixture = &fixture;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  TFixture& f = *g_fixture;
  const unsigned base = data[0] & 3;
  const bool short1 = (data[0] & 4) != 0;
  const size_t piece = 1 + (data[1] | static_cast<size_t>(data[2]) << 8);
  data += 3;
  size -= 3;

  // The region, in a heap block of exactly its size, so that an over-read shows.
  std::unique_ptr<unsigned char[]> region(new unsigned char[kRegion]);
  const Bytes* from = base == 0 ? &f.signedRegion : base == 1 ? &f.otherRegion : &f.unsignedRegion;
  std::memcpy(region.get(), from->data(), kRegion);
  if (base == 3) {
    std::memcpy(region.get(), data, size < kRegion ? size : kRegion);
  } else {
    for (size_t i = 0; i + 3 <= size; i += 3) {
      region[(data[i] | static_cast<size_t>(data[i + 1]) << 8) % kRegion] = data[i + 2];
    }
  }
  std::memcpy(f.partition.data() + kRegionAt, region.get(), kRegion);

  // The wire reader copies the record and recognises the magic, and nothing else.
  wire::TSignatureTrailer wireTrailer;
  const bool magic = wire::ReadSignatureTrailer(region.get(), &wireTrailer);
  Check(std::memcmp(&wireTrailer, region.get(), sizeof wireTrailer) == 0,
        "ReadSignatureTrailer copied other bytes than the record's");
  Check(magic == (std::memcmp(region.get(), wire::kSignatureMagic, 8) == 0),
        "ReadSignatureTrailer misread the magic");

  // The hasher: the partition up to its last block in large pieces, then in `piece`s.
  signing::PartitionHasher hasher;
  const size_t end = f.partition.size() - (short1 ? 1 : 0);
  for (size_t at = 0; at < end;) {
    const size_t n = at < kLastBlockAt ? std::min<size_t>(1 << 20, kLastBlockAt - at)
                                       : std::min(piece, end - at);
    Check(hasher.Update(f.partition.data() + at, n), "the hasher failed");
    at += n;
  }
  wire::TSignatureTrailer fed;
  Check(hasher.Trailer(&fed) == magic, "the hasher misread the magic");
  Check(std::memcmp(&fed, &wireTrailer, sizeof fed) == 0, "the hasher kept other trailer bytes");

  wire::TSignatureTrailer checked;
  const signing::SignatureCheck result = signing::CheckSignature(&hasher, f.device, &checked);
  Check(std::memcmp(&checked, &wireTrailer, sizeof checked) == 0,
        "CheckSignature reported other trailer bytes");
  const bool genuine = std::memcmp(region.get(), f.signedRegion.data(), kRegion) == 0;
  if (short1) {
    Check(result == signing::SignatureCheck::kTruncated, "a short partition was not refused");
    return 0;
  }
  if (!magic) Check(result == signing::SignatureCheck::kUnsigned, "no magic, yet not unsigned");
  Check((result == signing::SignatureCheck::kValid) == genuine,
        genuine ? "the trailer SignImage wrote was refused"
                : "a trailer other than the one SignImage writes was accepted");
  if (std::memcmp(region.get(), f.otherRegion.data(), kRegion) == 0) {
    Check(result == signing::SignatureCheck::kOtherKey, "another key's trailer was not named so");
  }
  if (genuine) {
    // Round trip: the writer, given the accepted image, writes the same trailer again.
    Check(signing::SignImage(f.partition.data(), f.partition.size(), f.device), "cannot re-sign");
    Check(std::memcmp(f.partition.data() + kRegionAt, region.get(), kRegion) == 0,
          "SignImage over an accepted image wrote another trailer");
  }
  return 0;
}
