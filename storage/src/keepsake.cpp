// The C interface of libKeepsake: each call builds one StorageService on its own stack with a
// factory that opens the copy files read-write (creating missing ones).
#include "keepsake/keepsake.h"

#include <memory>

#include "checksums/crc32.h"
#include "keepsake/Storage.h"
#include "keepsake/StorageService.h"

namespace {

// Makes the FileStorage of one copy; the argument is the copy's path.
const auto MakeFileStorage = [](void* path) -> Storage* {
  return new FileStorage(static_cast<const char*>(path), false);
};

// The library exports CalcCrc32 for other programs of the device; nothing here calls it, so
// this reference keeps its object in the link.
__attribute__((used)) unsigned int (*const kExportedCalcCrc32)(unsigned int, const unsigned int*,
                                                               unsigned int) = CalcCrc32;

// No C++ exception leaves a C function: an allocation that fails (a record's buffer, a copy's
// storage) or anything else thrown inside makes the call fail as a refused one does. The
// objects of the call are destroyed on the way out, so its copy files are closed.
template <typename Call>
int Guarded(Call call) {
  try {
    return call();
  } catch (...) {
    return 0;
  }
}

}  // namespace

extern "C" {

int LoadFromFileStorage(void* context, unsigned int version, const char* name,
                        KeepsakeLoadCallback callback) {
  if (callback == nullptr) return 0;
  // The buffer is sized once the copy to read is known, so the callback gets exactly that
  // copy's bytes and length, also when GetInfo saw a different copy. The callback runs outside
  // the guard: what it throws is the caller's own.
  std::unique_ptr<unsigned char[]> buffer;
  int length = 0;
  bool loaded = Guarded([&]() -> int {
    StorageService service(version, MakeFileStorage, name);
    TKeepsakeInfo info = {0, 0, 0};
    service.GetInfo(&info);
    if (info.source == 0) return 0;
    return service.LoadInto(
        [&buffer](int dataLength, unsigned char** target, int* capacity) {
          buffer.reset(new unsigned char[dataLength > 0 ? dataLength : 1]);
          *target = buffer.get();
          *capacity = dataLength;
          return true;
        },
        &length);
  });
  if (!loaded) return 0;
  return callback(context, buffer.get(), length);
}

int ReadFromFileStorage(unsigned int version, const char* name, unsigned char* buffer,
                        int bufferSize) {
  if (buffer == nullptr && bufferSize > 0) return 0;
  return Guarded([&] {
    StorageService service(version, MakeFileStorage, name);
    return service.Load(buffer, bufferSize) ? 1 : 0;
  });
}

int StoreToFileStorage(unsigned int version, const char* name, unsigned char* data, int size) {
  if (data == nullptr && size > 0) return 0;
  return Guarded([&] {
    StorageService service(version, MakeFileStorage, name);
    return service.Store(data, size) ? 1 : 0;
  });
}

void GetFileStorageInfo(const char* name, TKeepsakeInfo* info) {
  if (info == nullptr) return;
  TKeepsakeInfo found = {0, 0, 0};
  int done = Guarded([&] {
    StorageService service(0, MakeFileStorage, name);
    service.GetInfo(&found);
    return 1;
  });
  if (done == 0) found = TKeepsakeInfo{0, 0, 0};  // a half-filled result is not handed out
  *info = found;
}

void ClearFileStorage(const char* name) {
  Guarded([&] {
    StorageService service(0, MakeFileStorage, name);
    return service.Store(nullptr, 0) ? 1 : 0;
  });
}

}  // extern "C"
