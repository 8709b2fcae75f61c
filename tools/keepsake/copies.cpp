#include "copies.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include "keepsake/Storage.h"

namespace keepsake_tool {

const char* const kFolders[2] = {"/storage0", "/storage1"};

namespace {

std::string CopyPath(int copy, const char* name) {
  return std::string(kFolders[copy]) + "/" + name;
}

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
  ReportingStorage(const std::string& path, CopyOutcome* outcome)
      : file_(path.c_str(), false), outcome_(outcome) {
    outcome_->opened = file_.GetTotalSize() >= 0;
    if (!outcome_->opened) outcome_->error = WhyNotUsable(path);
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

}  // namespace

void ExamineBoth(const char* name, bool withData, CopyState copies[2]) {
  std::unique_ptr<FileStorage> storages[2];
  for (int i = 0; i < 2; ++i) {  // the first copy's lock first, as the library takes them
    copies[i] = CopyState();
    copies[i].path = CopyPath(i, name);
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
  StorageService service(
      version,
      [outcomes](void* path) -> Storage* {
        const char* copyPath = static_cast<const char*>(path);
        int copy = std::strncmp(copyPath, kFolders[1], std::strlen(kFolders[1])) == 0 ? 1 : 0;
        return new ReportingStorage(copyPath, &outcomes[copy]);
      },
      name);
  unsigned char none = 0;
  return service.Store(data.empty() ? &none : data.data(), static_cast<int>(data.size()));
}

std::string WhyNotUsable(const std::string& path) {
  struct stat status;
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

bool RemoveBoth(const char* name, bool removed[2], std::string errors[2]) {
  CopyState copies[2];
  std::unique_ptr<FileStorage> locks[2];
  for (int i = 0; i < 2; ++i) {  // both locks first, the first copy's first
    removed[i] = false;
    errors[i].clear();
    copies[i].path = CopyPath(i, name);
    locks[i] = OpenForReading(&copies[i]);
    if (copies[i].present && locks[i] == nullptr) errors[i] = WhyNotUsable(copies[i].path);
  }
  for (int i = 0; i < 2; ++i) {
    if (locks[i] == nullptr) continue;
    if (unlink(copies[i].path.c_str()) != 0) {
      errors[i] = std::string("cannot be removed: ") + std::strerror(errno);
      continue;
    }
    removed[i] = true;
    int folder = open(kFolders[i], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0 || fsync(folder) != 0) {
      errors[i] =
          std::string("removed, but its folder could not be synced: ") + std::strerror(errno);
    }
    if (folder >= 0) close(folder);
  }
  return errors[0].empty() && errors[1].empty();
}

std::vector<std::string> NamesInFolders(std::string* error) {
  std::set<std::string> names;
  error->clear();
  for (const char* folder : kFolders) {
    DIR* dir = opendir(folder);
    if (dir == nullptr) {
      *error += std::string(error->empty() ? "" : "; ") + "cannot read " + folder + ": " +
                std::strerror(errno);
      continue;
    }
    while (const dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    closedir(dir);
  }
  return std::vector<std::string>(names.begin(), names.end());
}

}  // namespace keepsake_tool
