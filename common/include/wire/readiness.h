/* The readiness segment: a program of the device writes the marker into it once the system is
 * up, and the Updater waits for it. C-compatible: the macros are for C and for string literals
 * built from them. */
#ifndef WIRE_READINESS_H
#define WIRE_READINESS_H

/* Name of the IPC shared-memory segment (the POSIX object "/SystemAvailability"). */
#define SYSTEM_AVAILABILITY_SEGMENT "SystemAvailability"

/* The readiness marker: 32 uppercase hexadecimal digits. */
#define SYSTEM_READY_MARKER "7E3F0A91C4B25D68E1F09A3C5B7D2E46"

/* Size of the segment: the marker and its terminating zero. */
#define SYSTEM_AVAILABILITY_SIZE 33

#ifdef __cplusplus
namespace wire {
constexpr const char kSystemAvailabilitySegment[] = SYSTEM_AVAILABILITY_SEGMENT;
constexpr const char kSystemReadyMarker[] = SYSTEM_READY_MARKER;
constexpr int kSystemAvailabilitySize = SYSTEM_AVAILABILITY_SIZE;
static_assert(sizeof(kSystemReadyMarker) == SYSTEM_AVAILABILITY_SIZE, "marker and zero");
}  // namespace wire
#endif

#endif
