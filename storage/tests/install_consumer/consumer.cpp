// The installed classes and checksum: a StorageService over an in-memory Storage of this
// program's own, and crc32's check value.
#include <checksums/crc32.h>
#include <keepsake/Storage.h>
#include <keepsake/StorageService.h>
#include <keepsake/record_paths.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// The bytes live in a vector owned by the caller, so they outlast each storage object and main can
// compare them once the service is gone.
class MemoryStorage : public Storage {
 public:
  explicit MemoryStorage(std::vector<unsigned char>* bytes) : bytes_(bytes) {}
  bool Write(unsigned char* data, int size) override {
    // Writing grows the vector but never shrinks it; a shorter record leaves the old tail in place
    // until Truncate cuts it.
    if (bytes_->size() < position_ + size) bytes_->resize(position_ + size);
    std::memcpy(bytes_->data() + position_, data, size);
    position_ += size;
    return true;
  }
  int Read(unsigned char* buffer, int size) override {
    // A position at or past the end yields 0; subtracting there without the test would wrap round
    // to a huge unsigned count.
    size_t count = position_ < bytes_->size() ? bytes_->size() - position_ : 0;
    if (count > static_cast<size_t>(size)) count = size;
    std::memcpy(buffer, bytes_->data() + position_, count);
    position_ += count;
    return static_cast<int>(count);
  }
  bool SetCurrentPosition(int position) override {
    position_ = position;
    return true;
  }
  int GetCurrentPosition() override { return static_cast<int>(position_); }
  bool Truncate(int length) override {
    bytes_->resize(length);
    return true;
  }
  int GetTotalSize() override { return static_cast<int>(bytes_->size()); }

 private:
  std::vector<unsigned char>* bytes_;
  size_t position_ = 0;
};

}  // namespace

int main() {
  std::vector<unsigned char> copies[2];
  StorageFactory factory = [&copies](void* path) -> Storage* {
    // The comparison serves as the index: "/storage1/rec" gives 1 and picks copies[1], any other
    // path gives 0.
    return new MemoryStorage(&copies[keepsake::CopyOfPath(static_cast<char*>(path)) == 1]);
  };
  unsigned char abc[3] = {'a', 'b', 'c'};
  const unsigned char expected[19] = {0x13, 0,    0, 0, 0xF6, 0x12, 0xAC, 0x88, 0x38, 0xD1,
                                      0xF9, 0x23, 1, 0, 0,    0,    'a',  'b',  'c'};
  // From here on each step runs only if the ones before it passed, because && stops at the first
  // false.
  bool ok = StorageService(1, factory, "rec").Store(abc, 3);
  ok = ok && copies[0].size() == 19 && std::memcmp(copies[0].data(), expected, 19) == 0;
  ok = ok && copies[1] == copies[0];
  unsigned char buffer[3] = {};
  // A second service over the same vectors proves the record is read back from the stored bytes,
  // not from state kept in the first service.
  ok = ok && StorageService(1, factory, "rec").Load(buffer, 3) && std::memcmp(buffer, abc, 3) == 0;
  const unsigned char digits[] = "123456789";
  // The length is 9, not sizeof digits, which would also count the terminating zero.
  ok = ok && crc32(0, digits, 9) == 0xCBF43926u;
  std::printf("consumer_cpp: %s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
