#pragma once

#include <unistd.h>

// For tests only: what the readiness wait calls, replaceable to count its attempts and pauses
// without a segment and without sleeping. Set them while no wait runs.
struct ReadyWaitOps {
  // Same contracts as the platform's GetSharedMemAllocSize and usleep.
  int (*segmentSize)(const char* name);
  int (*sleepUs)(useconds_t us);
};

// The real calls.
const ReadyWaitOps& RealReadyWaitOps();

// Makes WaitForSystemReady use `ops` (not copied; must outlive its use); null restores the real
// calls.
void SetReadyWaitOps(const ReadyWaitOps* ops);
