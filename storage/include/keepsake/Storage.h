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
// destroyed. Not thread-safe: one object is used by one thread at a time.
//
// Only a regular file with one name is used: the path's last component is never followed
// when it is a symbolic link (the folders above it may be links), and a FIFO, device, folder
// or a file with a second hard link counts as a file that cannot be opened. The open never
// blocks on such a file.
//
// While it exists, the object holds a lock on the whole file: exclusive when opened for
// writing, shared when read-only. So two objects on one file, in any threads or processes,
// wait for each other, and a thread that holds one must not open a second one on the same
// file (it would wait for itself): such a second object, on the same device and inode as one
// that this thread holds (one folder bound at both copy paths, or a copy folder that links to
// the other), is refused at once, logged as "[E] FileStorage: Cannot open file '<path>': it is
// the file of the other copy ...", with errno EDEADLK. The record store opens the first copy
// before the second, always, so its operations on one name run one at a time and never wait
// for each other in a cycle.
class KEEPSAKE_EXPORT FileStorage : public Storage {
 public:
  // Opens `path`: read-write, created with mode 0600 when missing (readOnly false), or
  // read-only and never created (readOnly true), then waits for the file's lock. On failure
  // (also for a link or a file that is not regular, see above) logs
  // "[E] FileStorage: Cannot open file '<path>'" at LOG_ERR; the object stays valid and every
  // operation then fails. On success the position is 0.
  FileStorage(const char* path, bool readOnly);

  // Closes the file (releasing its lock) when it is open.
  ~FileStorage() override;

  FileStorage(const FileStorage&) = delete;  // owns its descriptor
  FileStorage& operator=(const FileStorage&) = delete;

  // Writes all `size` bytes (a write that stops short is continued); a failure reports
  // perror("FileStorage::Write") with the cause of the write that failed, leaves that cause
  // in errno, and is false.
  // A negative size is false without a system call. The first change of a file that was empty
  // when opened syncs its folder first (see Flush).
  bool Write(unsigned char* data, int size) override;
  // One read(); a failure reports perror("FileStorage::Read") and returns -1. A negative size
  // is -1 without a system call.
  int Read(unsigned char* buffer, int size) override;
  bool SetCurrentPosition(int position) override;
  int GetCurrentPosition() override;
  // Like Write, syncs the folder of a file that was empty when opened before changing it.
  bool Truncate(int length) override;
  int GetTotalSize() override;
  // fdatasync() of the file, after an fsync() of its folder when the file was empty when
  // opened (created by this or by any earlier operation) and the folder was not synced yet,
  // so that the file's entry is on the medium too. A failure reports
  // perror("FileStorage::Flush") and is false; false when not open.
  bool Flush() override;

 private:
  // fsync() of folderFd when it is open, then closes it. False when the fsync failed.
  KEEPSAKE_HIDDEN bool SyncFolderEntry();

  int baseOffset;  // the file offset that position 0 stands for; always 0
  int fd;          // the open descriptor; negative when the file is not open
  int folderFd;    // the folder of a file that was empty when opened, until synced; else -1
};
