#pragma once

#include "keepsake/export.h"

// A byte store addressed by a current position, like a file descriptor: the medium behind
// one copy of a record. Implementations are used by one thread at a time and never throw.
class KEEPSAKE_EXPORT Storage {
 public:
  // Destroys the concrete store (the record store deletes storages through this type).
  virtual ~Storage();

  // Writes `size` bytes of `data` at the current position. True only when exactly `size`
  // bytes were written (0 bytes on an open store is true); the position advances by what was
  // written.
  virtual bool Write(unsigned char* data, int size) = 0;

  // Reads up to `size` bytes into `buffer` at the current position. Returns the count (fewer
  // near the end, 0 at the end), or -1 when the store is not open or the read fails. The
  // position advances by the count.
  virtual int Read(unsigned char* buffer, int size) = 0;

  // True when the position was set; a position past the end is allowed.
  virtual bool SetCurrentPosition(int position) = 0;

  // The current position, or -1 when the store is not open.
  virtual int GetCurrentPosition() = 0;

  // True when the store's length was set to `length` (cut or extended); the position does
  // not move. False for a negative length.
  virtual bool Truncate(int length) = 0;

  // The store's length in bytes, or -1 when it is not open or cannot be had.
  virtual int GetTotalSize() = 0;

  // Forces what was written to the medium. True when that succeeded; false when it failed,
  // which the record store treats as a failed write of this copy. This default does nothing
  // and returns true, for stores that have nothing to force.
  virtual bool Flush();
};

// A Storage on a regular file opened by path. Owns its descriptor and closes it when
// destroyed. Not thread-safe; two objects on one path share only the file.
class KEEPSAKE_EXPORT FileStorage : public Storage {
 public:
  // Opens `path`: read-write, created with mode 0600 when missing (readOnly false), or
  // read-only and never created (readOnly true). On failure logs
  // "[E] FileStorage: Cannot open file '<path>'" at LOG_ERR; the object stays valid and every
  // operation then fails. On success the position is 0.
  FileStorage(const char* path, bool readOnly);

  // Closes the file when it is open.
  ~FileStorage() override;

  FileStorage(const FileStorage&) = delete;  // owns its descriptor
  FileStorage& operator=(const FileStorage&) = delete;

  // One write(); a short or failed write reports perror("FileStorage::Write") and is false.
  // A negative size is false without a system call.
  bool Write(unsigned char* data, int size) override;
  // One read(); a failure reports perror("FileStorage::Read") and returns -1. A negative size
  // is -1 without a system call.
  int Read(unsigned char* buffer, int size) override;
  bool SetCurrentPosition(int position) override;
  int GetCurrentPosition() override;
  bool Truncate(int length) override;
  int GetTotalSize() override;
  // fdatasync() of the file and, when this object created the file, fsync() of its folder.
  // A failure reports perror("FileStorage::Flush") and is false; false when not open.
  bool Flush() override;

 private:
  int baseOffset;  // the file offset that position 0 stands for; always 0
  int fd;          // the open descriptor; negative when the file is not open
  int folderFd;    // the folder of a file this object created, until a Flush synced it; else -1
};
