// Feeds arbitrary bytes as the two copy files of one record (in-memory storages behind the
// factory) to StorageService::GetInfo and Load, and checks what a load promises: the data
// fits the buffer, both copies are current afterwards, and a second load gives the same data.
//
// Input: byte 0 picks the service's version (bits 0-1) and whether the header CRCs of the
// first and second copy are made to match (bits 2 and 3), so that mutations reach the data
// checks; bytes 1-2 (little-endian) say where the rest is split into the two copy files.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "copy_header.h"
#include "keepsake/Storage.h"
#include "keepsake/StorageService.h"
#include "keepsake/record_paths.h"

namespace {

using Bytes = std::vector<unsigned char>;

class MemoryStorage : public Storage {
 public:
  explicit MemoryStorage(Bytes* bytes) : bytes_(bytes) {}
  bool Write(unsigned char* data, int size) override {
    if (size < 0) return false;
    if (bytes_->size() < position_ + size) bytes_->resize(position_ + size);
    if (size > 0) std::memcpy(bytes_->data() + position_, data, size);
    position_ += size;
    return true;
  }
  int Read(unsigned char* buffer, int size) override {
    if (size < 0) return -1;
    size_t count = position_ < bytes_->size() ? bytes_->size() - position_ : 0;
    if (count > static_cast<size_t>(size)) count = size;
    if (count > 0) std::memcpy(buffer, bytes_->data() + position_, count);
    position_ += count;
    return static_cast<int>(count);
  }
  bool SetCurrentPosition(int position) override {
    if (position < 0) return false;
    position_ = position;
    return true;
  }
  int GetCurrentPosition() override { return static_cast<int>(position_); }
  bool Truncate(int length) override {
    if (length < 0) return false;
    bytes_->resize(length);
    return true;
  }
  int GetTotalSize() override { return static_cast<int>(bytes_->size()); }

 private:
  Bytes* bytes_;
  size_t position_ = 0;
};

// Makes the header CRC of a copy match its header, and the data CRC match the data behind it
// when the file holds all of it (else the data CRC is that of no data).
void Seal(Bytes* copy) {
  if (copy->size() < sizeof(TStorageHeader)) return;
  TStorageHeader header;
  std::memcpy(&header, copy->data(), sizeof header);
  size_t dataLength = header.size - sizeof header;
  bool whole = header.size >= sizeof header && dataLength <= copy->size() - sizeof header;
  header = keepsake::SealedHeader(header.size, header.version, copy->data() + sizeof header,
                                  whole ? static_cast<unsigned int>(dataLength) : 0u);
  std::memcpy(copy->data(), &header, sizeof header);
}

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < 3) return 0;
  unsigned int version = input[0] & 3u;
  size_t split = input[1] | (static_cast<size_t>(input[2]) << 8);
  const uint8_t* rest = input + 3;
  size_t restSize = size - 3;
  if (split > restSize) split = restSize;
  Bytes copies[2] = {Bytes(rest, rest + split), Bytes(rest + split, rest + restSize)};
  if (input[0] & 4u) Seal(&copies[0]);
  if (input[0] & 8u) Seal(&copies[1]);

  StorageFactory factory = [&copies](void* path) -> Storage* {
    return new MemoryStorage(&copies[keepsake::CopyOfPath(static_cast<const char*>(path)) == 1]);
  };
  StorageService service(version, factory, "record");

  TKeepsakeInfo info = {-1, -1, 0};
  service.GetInfo(&info);
  Require(info.source >= 0 && info.source <= 2);
  Require(info.dataSize >= 0 && info.dataSize <= KEEPSAKE_MAX_DATA_SIZE);
  if (info.source == 0) Require(info.dataSize == 0 && info.version == 0);

  // Load into a buffer sized by what the load chose, as LoadFromFileStorage does.
  Bytes loaded;
  int length = -1;
  bool ok = service.LoadInto(
      [&loaded](int dataLength, unsigned char** buffer, int* capacity) {
        Require(dataLength >= 0 && dataLength <= KEEPSAKE_MAX_DATA_SIZE);
        loaded.resize(dataLength + 1);
        *buffer = loaded.data();
        *capacity = dataLength;
        return true;
      },
      &length);
  if (!ok) {
    // Nothing is current: the plain load fails as well, and nothing was rewritten.
    Require(length == -1);
    unsigned char byte;
    Require(!service.Load(&byte, 1));
    return 0;
  }
  Require(info.source != 0);
  loaded.resize(length);

  // Both copies are current now (any damaged or stale one was rewritten).
  for (int i = 0; i < 2; ++i) {
    MemoryStorage storage(&copies[i]);
    TStorageHeader header;
    Require(service.LoadHeader(&storage, &header, false));
    Require(header.version == version);
  }
  Bytes again(loaded.size() + 1, 0xA5);
  Require(service.Load(again.data(), static_cast<int>(loaded.size())));
  Require(std::memcmp(again.data(), loaded.data(), loaded.size()) == 0);
  Require(again[loaded.size()] == 0xA5);
  return 0;
}
