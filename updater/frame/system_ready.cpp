#include "frame/system_ready.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "frame/log.h"
#include "frame/test_hooks.h"
#include "ipc_shared_mem.h"

namespace {

constexpr int kOpenSize = wire::kSystemAvailabilitySize;
constexpr int kMinimumSize = 32;  // the segment must be larger than this
constexpr int kAttemptsPerMessage = 21;
constexpr useconds_t kPollUs = 200000;

const ReadyWaitOps kRealOps = {GetSharedMemAllocSize, usleep};
const ReadyWaitOps* g_ops = &kRealOps;

std::atomic<bool> waiting{false};
static_assert(std::atomic<bool>::is_always_lock_free, "cleared by a signal handler");

// One look at the segment: true when it holds exactly the marker.
bool SegmentHoldsMarker() {
  const int allocated = g_ops->segmentSize(wire::kSystemAvailabilitySegment);
  if (allocated <= kMinimumSize) return false;
  IpcSharedMemHandle handle = OpenIpcSharedMem(wire::kSystemAvailabilitySegment, kOpenSize);
  if (handle == 0) return false;
  const void* address = nullptr;
  uint32_t size = static_cast<uint32_t>(allocated);
  bool ready = false;
  if (RetreiveIpcSharedMemAddress(handle, &address, &size) != 0 &&
      size > static_cast<uint32_t>(kMinimumSize)) {
    ready = std::strcmp(wire::kSystemReadyMarker, static_cast<const char*>(address)) == 0;
  }
  CloseIpcSharedMem(&handle);
  return ready;
}

}  // namespace

const ReadyWaitOps& RealReadyWaitOps() { return kRealOps; }

void SetReadyWaitOps(const ReadyWaitOps* ops) { g_ops = ops != nullptr ? ops : &kRealOps; }

bool WaitForSystemReady() {
  waiting.store(true);
  int countdown = kAttemptsPerMessage;
  while (waiting.load()) {
    if (SegmentHoldsMarker()) return waiting.load();
    g_ops->sleepUs(kPollUs);
    if (--countdown == 0) {
      Log(LogLevel::kInfo, "waiting for system ready");
      countdown = kAttemptsPerMessage;
    }
  }
  return false;
}

void CancelSystemReadyWait() { waiting.store(false); }
