#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "keepsake/Storage.h"

namespace {

// Opens the folder that holds `path`, for syncing the entry of a newly created file.
// Returns -1 when it cannot be opened.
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

}  // namespace

FileStorage::FileStorage(const char* path, bool readOnly) : baseOffset(0), fd(-1), folderFd(-1) {
  if (readOnly) {
    fd = open(path, O_RDONLY, 0600);
  } else {
    // Exclusive first, so that a file created here is known and its folder gets synced.
    fd = open(path, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      folderFd = OpenFolderOf(path);
    } else {
      fd = open(path, O_RDWR | O_CREAT, 0600);
    }
  }
  if (fd < 0) {
    syslog(LOG_ERR, "[E] FileStorage: Cannot open file '%s'", path);
    return;
  }
  SetCurrentPosition(0);
}

FileStorage::~FileStorage() {
  if (folderFd >= 0) close(folderFd);
  if (fd >= 0) close(fd);
}

bool FileStorage::Write(unsigned char* data, int size) {
  if (fd < 0 || size < 0) return false;
  ssize_t written = write(fd, data, static_cast<size_t>(size));
  if (written == size) return true;
  perror("FileStorage::Write");
  return false;
}

int FileStorage::Read(unsigned char* buffer, int size) {
  // A negative size would reach read() as a huge count and overrun the buffer.
  if (fd < 0 || size < 0) return -1;
  ssize_t count = read(fd, buffer, static_cast<size_t>(size));
  if (count < 0) perror("FileStorage::Read");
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
  if (fdatasync(fd) != 0) {
    perror("FileStorage::Flush");
    return false;
  }
  if (folderFd >= 0) {
    if (fsync(folderFd) != 0) {
      perror("FileStorage::Flush");
      return false;
    }
    close(folderFd);
    folderFd = -1;
  }
  return true;
}
