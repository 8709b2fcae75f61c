/* The device's IPC shared-memory library: named segments that one program writes and others
 * map read-only. A segment named N is the POSIX shared-memory object "/N" (/dev/shm/N).
 * C linkage; usable from C and C++. */
#ifndef IPC_SHARED_MEM_H
#define IPC_SHARED_MEM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct IpcSharedMem* IpcSharedMemHandle;

/* Returns the allocated size of segment `name` in bytes, or -1 when it does not exist or cannot
 * be examined. */
int GetSharedMemAllocSize(const char* name);

/* Maps the first `size` bytes of segment `name` read-only (never more than the segment holds).
 * Returns a handle owned by the caller, to be released with CloseIpcSharedMem; 0 when the
 * segment is missing or empty, `size` is not positive, or the mapping fails. */
IpcSharedMemHandle OpenIpcSharedMem(const char* name, int size);

/* Gives the start of the mapped contents in *address and the mapped size in *size (on entry
 * *size holds the size the caller expects; it is replaced). Returns 1 on success, 0 for a null
 * handle or output pointer. */
int RetreiveIpcSharedMemAddress(IpcSharedMemHandle handle, const void** address, uint32_t* size);

/* Unmaps and frees the handle and sets *handle to 0. Returns 1 when a handle was closed, 0 when
 * *handle was already 0. */
int CloseIpcSharedMem(IpcSharedMemHandle* handle);

#ifdef __cplusplus
}
#endif

#endif
