#pragma once

// The wait until the device reports that the system is up: another program (sysready on the
// simulated device) writes the readiness marker into the IPC shared-memory segment
// "SystemAvailability". Segment name and marker are the shared constants of
// wire/readiness.h.
#include "wire/readiness.h"

// Polls the segment every 200 ms until it holds exactly the marker, logging
// "[I] waiting for system ready" once every 21 failed attempts. Returns true once ready,
// false when CancelSystemReadyWait() ended the wait. Blocks the calling thread.
bool WaitForSystemReady();

// Ends a running WaitForSystemReady() within one attempt. Async-signal-safe.
void CancelSystemReadyWait();
