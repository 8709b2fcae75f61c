#include "frame/run_flag.h"

#include <atomic>

#include "frame/system_ready.h"

namespace {
std::atomic<bool> running{true};
static_assert(std::atomic<bool>::is_always_lock_free,
              "the run flag is written by a signal handler");
}  // namespace

bool ShouldRun() { return running.load(); }

void OnStopSignal(int) {
  CancelSystemReadyWait();
  running.store(false);
}
