#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "keepsake/Storage.h"

namespace {

// perror() that leaves errno as it was, so that the caller still sees the cause.
void Report(const char* label) {
  int saved = errno;
  perror(label);
  errno = saved;
}

// How often an open is retried when the file was removed while this object waited for its
// lock (another process removing the record holds the lock while it unlinks both copies).
constexpr int kOpenAttempts = 8;

// Opens the folder that holds `path`, for syncing the entry of a file in it. Returns -1 when
// it cannot be opened. The folder itself may be a symbolic link.
int OpenFolderOf(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
  char folder[PATH_MAX];
  if (length >= sizeof folder) return -1;
  std::memcpy(folder, path, length);
  folder[length] = '\0';
  return open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Takes the lock of the whole file that serialises operations on one record: exclusive for a
// file open for writing, shared for a read-only one. Open-file-description locks, so that two
// threads of one process exclude each other as two processes do. Waits as long as another
// holder keeps it. A file system without such locks is used unlocked (reported once per open).
void LockWholeFile(int fd, bool readOnly) {
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = readOnly ? F_RDLCK : F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end, however far the file grows
  while (fcntl(fd, F_OFD_SETLKW, &lock) != 0) {
    if (errno == EINTR) continue;
    Report("FileStorage::Lock");
    return;
  }
}

// The files that this thread holds open through FileStorage objects, by device and inode. A
// second object on one of them (one folder bound at both copy paths, or one copy folder a link
// to the other) is refused at once: it would wait for the lock this thread holds, forever.
// Other threads' files are not here: a thread waits for another thread's lock as for another
// process's. Fixed room, no allocation; beyond it files are simply not remembered. An entry
// whose descriptor no longer names that file (an object destroyed by another thread) is
// dropped when found.
struct HeldFile {
  int fd;
  dev_t device;
  ino_t inode;
};
constexpr int kHeldRoom = 8;
thread_local HeldFile heldFiles[kHeldRoom];
thread_local int heldCount = 0;

bool HeldByThisThread(const struct stat& status) {
  for (int i = 0; i < heldCount;) {
    const HeldFile& held = heldFiles[i];
    struct stat now;
    if (fstat(held.fd, &now) != 0 || now.st_dev != held.device || now.st_ino != held.inode) {
      heldFiles[i] = heldFiles[--heldCount];  // stale
      continue;
    }
    if (held.device == status.st_dev && held.inode == status.st_ino) return true;
    ++i;
  }
  return false;
}

void NoteHeld(int fd, const struct stat& status) {
  if (heldCount < kHeldRoom) heldFiles[heldCount++] = HeldFile{fd, status.st_dev, status.st_ino};
}

void ForgetHeld(int fd) {
  for (int i = 0; i < heldCount; ++i) {
    if (heldFiles[i].fd == fd) {
      heldFiles[i] = heldFiles[--heldCount];
      return;
    }
  }
}

// Opens a copy file: never through a symbolic link at its last component, without blocking
// (a FIFO at the path would wait for a writer forever), and only when it is a regular file
// with this one name (a second hard link would make two copies one file), and not when this
// thread holds the same file open already (*sameFile then tells so). Locked as above.
// Returns the descriptor, or -1 with nothing left open. *empty tells whether the file held no
// bytes once locked: it was just created, here or by an operation that never wrote into it,
// so its folder entry may not be on the medium yet.
int OpenCopy(const char* path, bool readOnly, bool* empty, bool* sameFile) {
  const int flags =
      (readOnly ? O_RDONLY : O_RDWR | O_CREAT) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
    int fd = open(path, flags, 0600);
    if (fd < 0) return -1;
    struct stat status;
    if (fstat(fd, &status) == 0 && HeldByThisThread(status)) {
      close(fd);
      *sameFile = true;
      errno = EDEADLK;
      return -1;
    }
    // Checked once the lock is held, so that the status is the one the operation works on.
    // Whatever else was opened is closed again at once, which also releases its lock (two
    // names of one file are refused one after the other, never both held).
    LockWholeFile(fd, readOnly);
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink > 1) {
      close(fd);
      return -1;
    }
    if (status.st_nlink == 0) {  // removed while waiting for the lock: open the new one
      close(fd);
      continue;
    }
    *empty = status.st_size == 0;
    NoteHeld(fd, status);
    return fd;
  }
  return -1;
}

}  // namespace

FileStorage::FileStorage(const char* path, bool readOnly) : baseOffset(0), fd(-1), folderFd(-1) {
  bool empty = false;
  bool sameFile = false;
  fd = OpenCopy(path, readOnly, &empty, &sameFile);
  if (fd < 0) {
    int saved = errno;
    if (sameFile) {
      syslog(LOG_ERR,
             "[E] FileStorage: Cannot open file '%s': it is the file of the other copy (both "
             "copy paths lead to one file)",
             path);
    } else {
      syslog(LOG_ERR, "[E] FileStorage: Cannot open file '%s'", path);
    }
    errno = saved;
    return;
  }
  // An empty file may have been created by an operation that never synced its folder (a load,
  // an info, a store that was stopped): its entry is synced before the first byte goes in.
  if (empty && !readOnly) folderFd = OpenFolderOf(path);
  // A descriptor fresh from open() stands at offset 0, which is position 0 (baseOffset is 0).
}

FileStorage::~FileStorage() {
  if (folderFd >= 0) close(folderFd);
  if (fd >= 0) {
    ForgetHeld(fd);
    close(fd);
  }
}

bool FileStorage::SyncFolderEntry() {
  if (folderFd < 0) return true;
  if (fsync(folderFd) != 0) {
    Report("FileStorage::Flush");
    return false;
  }
  close(folderFd);
  folderFd = -1;
  return true;
}

bool FileStorage::Write(unsigned char* data, int size) {
  if (fd < 0 || size < 0) return false;
  // The file's folder entry reaches the medium before its first byte does, so that a file
  // with content always has an entry that survives a power cut.
  if (!SyncFolderEntry()) return false;
  // A short write is continued: the call that writes nothing tells the real cause (a full
  // disk), which perror then reports.
  size_t done = 0;
  const size_t total = static_cast<size_t>(size);
  while (done < total) {
    ssize_t written = write(fd, data + done, total - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = EIO;
      Report("FileStorage::Write");
      return false;
    }
    done += static_cast<size_t>(written);
  }
  return true;
}

int FileStorage::Read(unsigned char* buffer, int size) {
  // A negative size would reach read() as a huge count and overrun the buffer.
  if (fd < 0 || size < 0) return -1;
  ssize_t count = read(fd, buffer, static_cast<size_t>(size));
  if (count < 0) Report("FileStorage::Read");
  return static_cast<int>(count);
}

bool FileStorage::SetCurrentPosition(int position) {
  if (fd < 0) return false;
  return lseek(fd, static_cast<off_t>(position) + baseOffset, SEEK_SET) >= 0;
}

int FileStorage::GetCurrentPosition() {
  if (fd < 0) return -1;
  off_t offset = lseek(fd, 0, SEEK_CUR);
  if (offset < 0) return -1;
  return static_cast<int>(offset - baseOffset);
}

bool FileStorage::Truncate(int length) {
  if (fd < 0 || length < 0) return false;
  if (!SyncFolderEntry()) return false;  // extending an empty file gives it content
  return ftruncate(fd, length) == 0;
}

int FileStorage::GetTotalSize() {
  if (fd < 0) return -1;
  struct stat status;
  if (fstat(fd, &status) != 0) return -1;
  return static_cast<int>(status.st_size);
}

bool FileStorage::Flush() {
  if (fd < 0) return false;
  if (!SyncFolderEntry()) return false;
  if (fdatasync(fd) != 0) {
    Report("FileStorage::Flush");
    return false;
  }
  return true;
}
