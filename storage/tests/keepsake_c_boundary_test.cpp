// The C interface of libKeepsake when allocations fail: no C++ exception leaves any of the five
// functions, each fails as a refused call does, and no copy file is left locked or changed.
// Links the shared library, whose allocations reach this program's operator new. It touches
// the fixed copy folders, so it runs only inside the simulated device
// (sim/tests/keepsake_c_api.test.sh), never on a host.
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "keepsake/keepsake.h"

namespace {

std::atomic<bool> failAllocations{false};
int failures = 0;

#define CHECK(cond)                                                                 \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      ++failures;                                                                   \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
    }                                                                               \
  } while (0)

int Remember(void* context, unsigned char*, int length) {
  *static_cast<int*>(context) = length;
  return 1;
}

}  // namespace

void* operator new(std::size_t size) {
  if (failAllocations) throw std::bad_alloc();
  void* p = std::malloc(size > 0 ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

int main() {
  struct stat status;
  if (stat("/storage0", &status) != 0 || stat("/storage1", &status) != 0) {
    std::fprintf(stderr, "keepsake_c_boundary_test: needs the simulated device's copy folders\n");
    return 2;
  }
  unsigned char data[3] = {'a', 'b', 'c'};
  CHECK(StoreToFileStorage(1, "guarded", data, 3) == 1);

  failAllocations = true;
  unsigned char buffer[8] = {};
  int seen = -1;
  TKeepsakeInfo info = {9, 9, 9};
  CHECK(StoreToFileStorage(1, "guarded", data, 2) == 0);
  CHECK(ReadFromFileStorage(1, "guarded", buffer, sizeof buffer) == 0);
  CHECK(LoadFromFileStorage(&seen, 1, "guarded", Remember) == 0 && seen == -1);
  GetFileStorageInfo("guarded", &info);
  CHECK(info.source == 0 && info.dataSize == 0 && info.version == 0);
  ClearFileStorage("guarded");
  failAllocations = false;

  // Nothing was left locked or changed: the record loads as it was stored.
  CHECK(LoadFromFileStorage(&seen, 1, "guarded", Remember) == 1 && seen == 3);
  CHECK(ReadFromFileStorage(1, "guarded", buffer, sizeof buffer) == 1 && buffer[2] == 'c');
  std::printf("keepsake C boundary: %s\n", failures == 0 ? "passed" : "failed");
  return failures == 0 ? 0 : 1;
}
