#pragma once

// The wait until the device reports that the system is up: another program writes the
// readiness marker into the IPC shared-memory segment "SystemAvailability".

// Name of the readiness segment.
constexpr const char kSystemReadySegment[] = "SystemAvailability";
// The readiness marker, 32 uppercase hexadecimal digits, stored with a zero byte after it.
constexpr const char kSystemReadyMarker[] = "7E3F0A91C4B25D68E1F09A3C5B7D2E46";

// Polls the segment every 200 ms until it holds exactly the marker, logging
// "[I] waiting for system ready" once every 21 failed attempts. Returns true once ready,
// false when CancelSystemReadyWait() ended the wait. Blocks the calling thread.
bool WaitForSystemReady();

// Ends a running WaitForSystemReady() within one attempt. Async-signal-safe.
void CancelSystemReadyWait();
