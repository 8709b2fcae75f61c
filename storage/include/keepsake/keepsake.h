/* libKeepsake: small records kept in two copies, /storage0/<name> and /storage1/<name>.
 *
 * A record is a block of at most KEEPSAKE_MAX_DATA_SIZE bytes stored under a file name with a
 * version number chosen by the caller. Storing writes and flushes the first copy, then the
 * second; loading takes a sound copy of the caller's version and rewrites the other copy from
 * it when that one is damaged or of another version.
 *
 * A name is one file name: 1 to 249 characters, no '/', not "." or "..". Any other name is
 * refused: the call fails (result 0, or source 0) and no file is opened or created.
 * Every call opens a missing copy file and creates it empty; the folders /storage0 and
 * /storage1 are never created.
 *
 * Threads: the functions keep no state and may be called from any thread. Calls on the same
 * name, from threads or processes, run one at a time: each call locks the copy files it opens
 * (open-file-description locks, the first copy before the second) until it returns.
 * Copy files are opened only when they are regular files: a symbolic link, FIFO, device or
 * folder at a copy path, or a file with a second hard link, counts as a copy that cannot be
 * opened (the folders themselves may be links). So does the second copy when both copy paths
 * lead to one file (the same device and inode: one folder bound at both paths, or /storage1 a
 * link to /storage0): the call returns at once and a store then fails.
 * Errors are written to the system log ("[E] FileStorage: Cannot open file ...") and to
 * standard error (perror); the library never opens the log itself.
 * No C++ exception leaves a call: a failed allocation (or anything else thrown inside) makes
 * it fail like a refused one (result 0, source 0). An exception thrown by the caller's own
 * load callback is the caller's and passes through LoadFromFileStorage.
 * A NULL pointer where bytes are read or written (buffer, data with a size above 0, info, the
 * callback) is refused: the call fails and no file is opened or created.
 *
 * Compiles as C99 and as C++.
 */
#ifndef KEEPSAKE_KEEPSAKE_H
#define KEEPSAKE_KEEPSAKE_H

#include "keepsake/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Largest record: a copy file is at most 0x400000 bytes, 16 of them the header. */
#define KEEPSAKE_MAX_DATA_SIZE 4194288

/* Longest accepted record name, in characters (without the terminating zero). */
#define KEEPSAKE_MAX_NAME_LENGTH 249

/* What GetFileStorageInfo found: three consecutive 32-bit fields (12 bytes). */
typedef struct TKeepsakeInfo {
  int source;           /* 1: first copy, 2: second copy, 0: neither copy has a sound header */
  int dataSize;         /* data length in bytes of that copy; 0 when source is 0 */
  unsigned int version; /* version in that copy's header; 0 when source is 0 */
} TKeepsakeInfo;

#ifndef __cplusplus
typedef char keepsake_info_is_12_bytes[(sizeof(TKeepsakeInfo) == 12) ? 1 : -1];
#endif

/* Receives a loaded record inside LoadFromFileStorage.
 *   context: the pointer the caller gave LoadFromFileStorage, unchanged.
 *   data:    the record's bytes; owned by the library and freed when the callback returns, so
 *            it must not be kept. Never NULL, also for an empty record.
 *   length:  the number of bytes at data (0 for an empty record).
 * Its result becomes the result of LoadFromFileStorage. It runs on the calling thread, with
 * both copy files already closed. */
typedef int (*KeepsakeLoadCallback)(void* context, unsigned char* data, int length);

/* Loads the record `name` of `version` and hands it to `callback`.
 * Returns:
 *   0 when callback is NULL (nothing is opened), when the name is refused, when no copy has a
 *     sound header, or when no copy is sound and of `version` (the callback is not called);
 *   otherwise the callback's result (so a callback that returns 0 looks like a failed load).
 * The callback always gets exactly the bytes and length of the copy that was read. A damaged,
 * stale or differing other copy is rewritten from it (and flushed) before the callback runs. */
KEEPSAKE_EXPORT int LoadFromFileStorage(void* context, unsigned int version, const char* name,
                                        KeepsakeLoadCallback callback);

/* Reads the record `name` of `version` into `buffer`, which holds `bufferSize` bytes.
 * Returns:
 *   1 when the record was read: its first n bytes hold the record, the rest is untouched (the
 *     length n is not returned; ask GetFileStorageInfo first, or pass a buffer large enough);
 *   0 when buffer is NULL and bufferSize above 0 (nothing is opened), when the name is
 *     refused, when no copy is sound and of `version`, when the record is longer than
 *     bufferSize (the buffer is then untouched), or when the read failed (the buffer may then
 *     be partly written).
 * A damaged, stale or differing copy is rewritten from the one read, whatever the result. */
KEEPSAKE_EXPORT int ReadFromFileStorage(unsigned int version, const char* name,
                                        unsigned char* buffer, int bufferSize);

/* Stores `size` bytes at `data` as the record `name` of `version` in both copies.
 * Returns:
 *   1 when both copies were written and flushed to the medium;
 *   0 when the name is refused, data is NULL with size above 0, or size is negative or above
 *     KEEPSAKE_MAX_DATA_SIZE (nothing is opened or written), or when a copy could not be
 *     opened, written or flushed, or its data read back otherwise than `data` (that copy is
 *     then left with a header that is never sound, so no load takes it). When the first copy
 *     failed, the second is untouched and still holds the previous record.
 * The first copy is written first, unless it holds the only whole record and the second can
 * be opened (an earlier store stopped within the second copy): then the second goes first,
 * and when it fails the first is untouched. */
KEEPSAKE_EXPORT int StoreToFileStorage(unsigned int version, const char* name, unsigned char* data,
                                       int size);

/* Fills *info (a NULL info is refused: nothing is opened) from the first copy whose header
 * is sound; data and version
 * are not checked, so a copy that a load refuses may be reported. source is 0 (and the other
 * fields 0) when neither header is sound or the name is refused. */
KEEPSAKE_EXPORT void GetFileStorageInfo(const char* name, TKeepsakeInfo* info);

/* Stores an empty record of version 0 in both copies (the files stay). Reports nothing: when
 * the first copy cannot be written, the second keeps its previous record. */
KEEPSAKE_EXPORT void ClearFileStorage(const char* name);

#ifdef __cplusplus
}
#endif

#endif /* KEEPSAKE_KEEPSAKE_H */
