#pragma once

#include <functional>

#include "keepsake/Storage.h"
#include "keepsake/export.h"
#include "keepsake/keepsake.h"

// The 16-byte header at the start of every copy file, written byte for byte (all fields
// little-endian on the device).
struct TStorageHeader {
  unsigned int size;       // length of the whole copy: 16 + the data length
  unsigned int headerCrc;  // crc32(0xFFFFFFFF, header with both CRC fields 0, 16)
  unsigned int dataCrc;    // crc32(headerCrc, data, size - 16)
  unsigned int version;    // version of the service that wrote the copy
};
static_assert(sizeof(TStorageHeader) == 16, "TStorageHeader is the 16-byte copy header");
static_assert(sizeof(TKeepsakeInfo) == 12, "TKeepsakeInfo is three 32-bit fields");

// Makes the Storage of one copy. The argument is what a StorageCreator was given (for the
// record store: the copy's path as a const char*). The returned object is owned by the caller
// and deleted through Storage*. Must return a store that stands at position 0.
using StorageFactory = std::function<Storage*(void*)>;

// Holds the Storage of one copy, made on first use. Not thread-safe.
class KEEPSAKE_EXPORT StorageCreator {
 public:
  // Keeps copies of `factory` and `argument` (not owned). Opens nothing.
  StorageCreator(std::function<Storage*(void*)> factory, void* argument);

  // Deletes the storage when one was made (a FileStorage closes its file).
  ~StorageCreator();

  StorageCreator(const StorageCreator&) = delete;
  StorageCreator& operator=(const StorageCreator&) = delete;

  // The storage, made by calling the factory with the argument the first time. Stays owned
  // by this creator. An empty factory throws std::bad_function_call.
  Storage* GetInstance();

 private:
  Storage* instance;
  std::function<Storage*(void*)> factory;
  void* argument;
};

// One record kept in two copies: /storage0/<name> and /storage1/<name>. Keeps no files open
// between calls; each operation opens the copies through the factory, always the first copy
// before the second, and closes them before it returns. With FileStorage (which locks each
// file while it is open) operations on one name therefore run one at a time, across threads
// and processes; with another Storage the caller serialises them. Nothing is caught:
// allocation failures and std::bad_function_call pass to the caller.
class KEEPSAKE_EXPORT StorageService {
 public:
  // Keeps `version` and a copy of `factory`, and forms the two copy paths from `name`.
  // A name that is NULL, empty, longer than KEEPSAKE_MAX_NAME_LENGTH, contains '/', or is
  // "." or ".." is refused: every operation then fails without calling the factory.
  // Opens nothing.
  StorageService(unsigned int version, std::function<Storage*(void*)> factory, const char* name);
  ~StorageService();

  StorageService(const StorageService&) = delete;
  StorageService& operator=(const StorageService&) = delete;

  // Writes `size` bytes of `data` as the record of this service's version: the first copy
  // completely (and flushed), then the second. True when both were written, read back as
  // given and flushed; a copy that reads back otherwise is a failed write (see StoreCore).
  // Both copies are compared first, and checked when they differ: when the first holds the
  // only whole record and the second can be opened, the second copy is written first, so that
  // a store cut short never leaves neither copy whole (the first copy is then untouched when
  // the second fails).
  // False at once, opening nothing, for a refused name or a size outside
  // 0..KEEPSAKE_MAX_DATA_SIZE. When the first copy fails, the second is not touched.
  bool Store(unsigned char* data, int size);

  // Reads the record into `buffer` (`bufferSize` bytes) from the first copy that is sound and
  // of this version, else from the second. The other copy is rewritten (and flushed) from it
  // when it is not current, or when both are current but differ in size or data CRC (what a
  // store leaves that stopped after the first copy); a failed rewrite is not reported. False when
  // no copy is current, when the record is longer than bufferSize (nothing read, nothing rewritten)
  // or when the read fails. Only the record's bytes are written to the buffer.
  bool Load(unsigned char* buffer, int bufferSize);

  // Fills all three fields of *info from the first copy whose header is sound (the second
  // copy is opened only when the first's header is not); data and version are not checked.
  // All zero when neither header is sound or the name is refused.
  void GetInfo(TKeepsakeInfo* info);

  // Building blocks of the operations above.

  // Reads `size` bytes at the storage's current position and continues *crc over them with
  // crc32. False (crc unchanged) when fewer bytes could be read. Allocates `size` bytes.
  bool CalcCrc(Storage* storage, int size, unsigned int* crc);

  // Writes one copy: data at position 16, cut behind it, the data CRC taken from what reads
  // back, then the header at 0, then Flush. False when any step fails, and when the data reads
  // back otherwise than given: the copy then gets a header that is never sound (size 0).
  bool StoreCore(Storage* storage, unsigned char* data, int size);

  // Reads the header at the current position into *header and checks the size range and the
  // header CRC, and unless `headerOnly` also the data CRC over the bytes behind it. On return
  // *header holds size and version as read and 0 in both CRC fields. The version is not
  // checked.
  bool LoadHeader(Storage* storage, TStorageHeader* header, bool headerOnly);

  // Reads the data behind a header checked by LoadHeader into `buffer` (false, reading
  // nothing, when it is longer than bufferSize) and, when `repair` is not NULL, rewrites that
  // copy from it with StoreCore (result ignored).
  bool LoadData(Storage* storage, TStorageHeader* header, Storage* repair, unsigned char* buffer,
                int bufferSize);

  // Where a load puts the record: called with the chosen copy's data length; sets *buffer and
  // *capacity (its size in bytes) and returns true, or returns false to fail the load.
  using BufferFor = std::function<bool(int length, unsigned char** buffer, int* capacity)>;

  // Load with the buffer chosen once the copy to read is known; *length receives the data
  // length of the copy read (untouched on failure). Used by LoadFromFileStorage; internal to
  // the library (not exported from libKeepsake.so, available to code that links the core).
  KEEPSAKE_HIDDEN bool LoadInto(const BufferFor& bufferFor, int* length);

 private:
  KEEPSAKE_HIDDEN bool NameAccepted() const;

  unsigned int version;
  std::function<Storage*(void*)> factory;
  char firstPath[260];
  char secondPath[260];
};
