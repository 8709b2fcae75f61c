/* The readiness segment: a program of the device writes the marker into it once the system is
 * up, and the Updater waits for it. C-compatible. */
#ifndef SYSTEM_AVAILABILITY_H
#define SYSTEM_AVAILABILITY_H

/* Name of the IPC shared-memory segment (the POSIX object "/SystemAvailability"). */
#define SYSTEM_AVAILABILITY_SEGMENT "SystemAvailability"

/* The readiness marker: 32 uppercase hexadecimal digits. */
#define SYSTEM_READY_MARKER "7E3F0A91C4B25D68E1F09A3C5B7D2E46"

/* Size of the segment: the marker and its terminating zero. */
#define SYSTEM_AVAILABILITY_SIZE 33

#ifdef __cplusplus
constexpr const char kSystemAvailabilitySegment[] = SYSTEM_AVAILABILITY_SEGMENT;
constexpr const char kSystemReadyMarker[] = SYSTEM_READY_MARKER;
static_assert(sizeof(kSystemReadyMarker) == SYSTEM_AVAILABILITY_SIZE, "marker and zero");
#endif

#endif
