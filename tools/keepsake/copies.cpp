#include "copies.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include "keepsake/Storage.h"
#include "keepsake/record_paths.h"

namespace keepsake_tool {

namespace {

std::string rootFolder;  // "" for the device's own folders

}  // namespace

void SetRoot(const std::string& root) {
  rootFolder = root;
  while (!rootFolder.empty() && rootFolder.back() == '/') rootFolder.pop_back();
}

std::string Folder(int copy) { return rootFolder + keepsake::kCopyFolders[copy]; }

std::string CopyPath(int copy, const char* name) { return Folder(copy) + "/" + name; }

bool SameFile(const std::string& first, const std::string& second) {
  struct stat a, b;
  return lstat(first.c_str(), &a) == 0 && lstat(second.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

namespace {

const char* TypeOf(mode_t mode) {
  if (S_ISREG(mode)) return "file";
  if (S_ISLNK(mode)) return "symlink";
  if (S_ISFIFO(mode)) return "fifo";
  if (S_ISDIR(mode)) return "directory";
  if (S_ISSOCK(mode)) return "socket";
  return "device";
}

std::string Article(const std::string& type) {
  if (type == "symlink") return "a symbolic link";
  if (type == "fifo") return "a FIFO";
  if (type == "directory") return "a folder";
  if (type == "socket") return "a socket";
  return "a device";
}

// Opens a copy read-only through the library (shared lock, no links, no blocking) when a
// regular file is there; null otherwise, so that nothing is created and no open of a missing
// file is logged.
std::unique_ptr<FileStorage> OpenForReading(CopyState* copy) {
  struct stat status;
  if (lstat(copy->path.c_str(), &status) != 0) return nullptr;
  copy->present = true;
  copy->type = TypeOf(status.st_mode);
  if (!S_ISREG(status.st_mode)) return nullptr;
  copy->fileSize = static_cast<long long>(status.st_size);
  std::unique_ptr<FileStorage> storage(new FileStorage(copy->path.c_str(), true));
  copy->opened = storage->GetTotalSize() >= 0;
  if (!copy->opened) return nullptr;
  copy->fileSize = storage->GetTotalSize();  // as it stands under the lock
  return storage;
}

// A Storage that passes every operation to a FileStorage and notes what failed and why.
class ReportingStorage : public Storage {
 public:
  ReportingStorage(const std::string& path, const std::string& other, CopyOutcome* outcome)
      : file_(path.c_str(), false), outcome_(outcome) {
    outcome_->opened = file_.GetTotalSize() >= 0;
    if (!outcome_->opened) outcome_->error = WhyNotUsable(path, other);
  }
  bool Write(unsigned char* data, int size) override {
    outcome_->changed = outcome_->changed || outcome_->opened;
    return Noted(file_.Write(data, size), "write");
  }
  int Read(unsigned char* buffer, int size) override {
    int count = file_.Read(buffer, size);
    Noted(count >= 0, "read");
    return count;
  }
  bool SetCurrentPosition(int position) override { return file_.SetCurrentPosition(position); }
  int GetCurrentPosition() override { return file_.GetCurrentPosition(); }
  bool Truncate(int length) override {
    outcome_->changed = outcome_->changed || outcome_->opened;
    return Noted(file_.Truncate(length), "truncate");
  }
  int GetTotalSize() override { return file_.GetTotalSize(); }
  bool Flush() override {
    bool ok = Noted(file_.Flush(), "flush to the medium");
    if (ok && outcome_->changed && outcome_->error.empty()) outcome_->written = true;
    return ok;
  }

 private:
  bool Noted(bool ok, const char* what) {
    if (!ok && outcome_->opened && outcome_->error.empty()) {
      outcome_->error = std::string(what) + " failed: " + std::strerror(errno);
    }
    return ok;
  }

  FileStorage file_;
  CopyOutcome* outcome_;
};

// The factory of a record store whose copies report into outcomes[0] and outcomes[1].
StorageFactory ReportingFactory(const char* name, CopyOutcome outcomes[2]) {
  std::string paths[2] = {CopyPath(0, name), CopyPath(1, name)};
  return [outcomes, paths](void* path) -> Storage* {
    // The library names only its own two copies.
    int copy = keepsake::CopyOfPath(static_cast<const char*>(path)) == 1;
    return new ReportingStorage(paths[copy], paths[1 - copy], &outcomes[copy]);
  };
}

}  // namespace

void ExamineBoth(const char* name, bool withData, CopyState copies[2]) {
  std::unique_ptr<FileStorage> storages[2];
  for (int i = 0; i < 2; ++i) {  // the first copy's lock first, as the library takes them
    copies[i] = CopyState();
    copies[i].path = CopyPath(i, name);
  }
  // Both paths leading to one file (one folder at both, or one folder a link to the other)
  // hold one copy, not two: the second is not examined, and says so.
  copies[1].sameFile = SameFile(copies[0].path, copies[1].path);
  for (int i = 0; i < 2; ++i) {
    if (i == 1 && copies[1].sameFile) {
      copies[1].present = true;
      copies[1].type = "file";
      continue;
    }
    storages[i] = OpenForReading(&copies[i]);
  }
  StorageService rules(0, StorageFactory(), name);  // the library's checks; opens nothing
  for (int i = 0; i < 2; ++i) {
    FileStorage* storage = storages[i].get();
    if (storage == nullptr) continue;
    CopyState& copy = copies[i];
    copy.headerSound = rules.LoadHeader(storage, &copy.header, true);
    if (!copy.headerSound) continue;
    TStorageHeader header;
    storage->SetCurrentPosition(0);
    copy.dataSound = rules.LoadHeader(storage, &header, false);
    if (copy.dataSound && withData) {
      copy.data.resize(static_cast<size_t>(copy.DataSize()));
      storage->SetCurrentPosition(16);
      int length = copy.DataSize();
      if (length > 0 && storage->Read(copy.data.data(), length) != length) {
        copy.dataSound = false;
        copy.data.clear();
      }
    }
  }
}

int CopyToRead(const CopyState copies[2], unsigned int version, bool anyVersion) {
  for (int i = 0; i < 2; ++i) {
    if (copies[i].dataSound && (anyVersion || copies[i].header.version == version)) return i;
  }
  return -1;
}

bool StoreReporting(const char* name, unsigned int version, std::vector<unsigned char> data,
                    CopyOutcome outcomes[2]) {
  for (int i = 0; i < 2; ++i) outcomes[i] = CopyOutcome();
  StorageService service(version, ReportingFactory(name, outcomes), name);
  unsigned char none = 0;
  return service.Store(data.empty() ? &none : data.data(), static_cast<int>(data.size()));
}

bool RepairFrom(const char* name, unsigned int version, int dataSize, CopyOutcome outcomes[2]) {
  for (int i = 0; i < 2; ++i) outcomes[i] = CopyOutcome();
  StorageService service(version, ReportingFactory(name, outcomes), name);
  std::vector<unsigned char> buffer(static_cast<size_t>(std::max(dataSize, 1)));
  return service.Load(buffer.data(), dataSize);
}

std::string WhyNotUsable(const std::string& path, const std::string& other) {
  struct stat status;
  if (!other.empty() && SameFile(path, other)) {
    return "is the same file as " + other +
           " (both copy paths lead to one file; a record needs two); left alone";
  }
  if (lstat(path.c_str(), &status) == 0) {
    if (!S_ISREG(status.st_mode)) {
      return "is " + Article(TypeOf(status.st_mode)) + ", not a copy file; left alone";
    }
    if (status.st_nlink > 1) return "has a second hard link; left alone";
    int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::string("cannot be opened for writing: ") + std::strerror(errno);
    close(fd);
    return "cannot be opened";
  }
  if (errno != ENOENT) return std::string("cannot be examined: ") + std::strerror(errno);
  std::string folder = path.substr(0, path.rfind('/'));
  if (stat(folder.c_str(), &status) != 0) {
    return "cannot be created: " + folder + ": " + std::strerror(errno);
  }
  if (access(folder.c_str(), W_OK) != 0) {
    return "cannot be created: " + folder + ": " + std::strerror(errno);
  }
  return "cannot be created";
}

namespace {

// Opens and locks copy `path` for removal: read-write without creating it, never through a
// link or blocking, only a regular file with one name, exclusively locked (waiting for any
// store, load or removal of the record). Returns the descriptor; -1 with *gone set when
// nothing is there (also when another process removed it while this one waited), or -1 with
// *error set.
int LockForRemoval(const std::string& path, const std::string& other, bool* gone,
                   std::string* error) {
  *gone = false;
  if (!other.empty() && SameFile(path, other)) {  // the other copy's file: removed with it
    *gone = true;
    return -1;
  }
  int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      *gone = true;
    } else {
      struct stat status;
      bool special = lstat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode);
      *error = special ? WhyNotUsable(path, "")
                       : std::string("cannot be removed: ") + std::strerror(errno);
    }
    return -1;
  }
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink > 1) {
    close(fd);
    *error = WhyNotUsable(path, "");
    return -1;
  }
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  while (fcntl(fd, F_OFD_SETLKW, &lock) != 0 && errno == EINTR) {
  }
  if (fstat(fd, &status) != 0 || status.st_nlink == 0) {  // removed while this one waited
    close(fd);
    *gone = true;
    return -1;
  }
  return fd;
}

}  // namespace

bool RemoveBoth(const char* name, bool removed[2], std::string errors[2]) {
  std::string paths[2] = {CopyPath(0, name), CopyPath(1, name)};
  int fds[2] = {-1, -1};
  for (int i = 0; i < 2; ++i) {  // both locks first, the first copy's first
    removed[i] = false;
    errors[i].clear();
    bool gone = false;
    fds[i] = LockForRemoval(paths[i], i == 1 ? paths[0] : "", &gone, &errors[i]);
  }
  for (int i = 0; i < 2; ++i) {
    if (fds[i] < 0) continue;
    if (unlink(paths[i].c_str()) != 0) {
      if (errno != ENOENT) errors[i] = std::string("cannot be removed: ") + std::strerror(errno);
      continue;
    }
    removed[i] = true;
    std::string folder = Folder(i);
    int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0 || fsync(folderFd) != 0) {
      errors[i] =
          std::string("removed, but its folder could not be synced: ") + std::strerror(errno);
    }
    if (folderFd >= 0) close(folderFd);
  }
  for (int fd : fds) {
    if (fd >= 0) close(fd);  // the locks are held until both copies are gone
  }
  return errors[0].empty() && errors[1].empty();
}

bool NamesInFolders(std::vector<std::string>* found, std::string* error) {
  std::set<std::string> names;
  std::string problems;
  for (int copy = 0; copy < 2; ++copy) {
    std::string folder = Folder(copy);
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
      problems += std::string(problems.empty() ? "" : "; ") + "cannot read " + folder + ": " +
                  std::strerror(errno);
      continue;
    }
    while (const dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    closedir(dir);
  }
  found->assign(names.begin(), names.end());
  if (problems.empty()) return true;
  *error = problems;
  return false;
}

}  // namespace keepsake_tool
