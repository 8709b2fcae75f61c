/*
 * Storages opened here change a file's cached bytes at once and queue each write or truncate as
 * pending, so a snapshot can show both what reads see and what the medium holds. A persisting
 * flush turns the cached bytes into the durable ones and empties the queue. Open storages keep
 * only a position and a one-time folder sync; file contents live in the disk's map, so two
 * storages on one path see each other's changes. Each storage operation ends by counting itself
 * and calling the observer, which therefore finds the state already updated.
 */
#include "sim_disk.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace powerloss {

// A Storage on one file of a SimDisk; it keeps only its position.
class SimStorage : public Storage {
 public:
  SimStorage(SimDisk& disk, std::string path) : disk_(disk), path_(std::move(path)) {
    // Looked up before FileAt, which inserts a missing path; afterwards the file would always seem
    // to have existed.
    bool created = disk_.files_.count(path_) == 0;
    bool empty = disk_.FileAt(path_).cached.empty();
    switch (disk_.entryRule_) {
      case EntryRule::kEmptyAtOpen:
        syncEntry_ = empty;
        break;
      case EntryRule::kCreatedByThisOpen:
        syncEntry_ = created;
        break;
      case EntryRule::kNever:
        syncEntry_ = false;
        break;
    }
  }

  bool Write(unsigned char* data, int size) override {
    // Runs before the failure check, so even a refused write syncs the folder entry and uses up
    // the one-time sync.
    SyncEntry();
    bool ok = size >= 0 && (size == 0 || data != nullptr) && disk_.failedWrites_.count(path_) == 0;
    if (ok) {
      SimDisk::File& file = disk_.FileAt(path_);
      // One immutable buffer is shared by the queue and its snapshots, so the caller may reuse its
      // data right after the call.
      auto bytes = std::make_shared<const Bytes>(data, data + size);
      file.pending.push_back({PendingOp::Kind::kWrite, position_, bytes});
      size_t end = static_cast<size_t>(position_) + static_cast<size_t>(size);
      // A write past the end fills the gap with zeros: 2 bytes at position 6 of a 3-byte file give
      // 8 bytes, with bytes 3 to 5 zero.
      if (file.cached.size() < end) file.cached.resize(end, 0);
      std::copy(bytes->begin(), bytes->end(), file.cached.begin() + position_);
      position_ += size;
    }
    disk_.AfterOperation();
    return ok;
  }

  int Read(unsigned char* buffer, int size) override {
    int count = -1;
    if (size >= 0) {
      const Bytes& cached = disk_.FileAt(path_).cached;
      // The position may lie past the end, after a seek or a truncate; the clamp to 0 then makes
      // the read return 0 rather than a negative count.
      int64_t available = std::max<int64_t>(0, static_cast<int64_t>(cached.size()) - position_);
      count = static_cast<int>(std::min<int64_t>(size, available));
      if (count > 0) std::memcpy(buffer, cached.data() + position_, static_cast<size_t>(count));
      position_ += count;
    }
    disk_.AfterOperation();
    return count;
  }

  bool SetCurrentPosition(int position) override {
    bool ok = position >= 0;
    if (ok) position_ = position;
    disk_.AfterOperation();
    return ok;
  }

  int GetCurrentPosition() override {
    disk_.AfterOperation();
    return static_cast<int>(position_);
  }

  bool Truncate(int length) override {
    SyncEntry();
    bool ok = length >= 0;
    if (ok) {
      SimDisk::File& file = disk_.FileAt(path_);
      file.pending.push_back({PendingOp::Kind::kTruncate, length, nullptr});
      file.cached.resize(static_cast<size_t>(length), 0);
    }
    disk_.AfterOperation();
    return ok;
  }

  int GetTotalSize() override {
    int size = static_cast<int>(disk_.FileAt(path_).cached.size());
    disk_.AfterOperation();
    return size;
  }

  bool Flush() override {
    SyncEntry();
    if (disk_.flushPersists_ && disk_.ignoredFlushes_.count(path_) == 0) {
      SimDisk::File& file = disk_.FileAt(path_);
      if (!file.pending.empty()) {
        // A new buffer replaces the old one instead of changing it, so states taken earlier keep
        // the bytes they saw.
        file.durable = std::make_shared<const Bytes>(file.cached);
        file.pending.clear();
      }
    }
    disk_.AfterOperation();
    return true;
  }

 private:
  void SyncEntry() {
    if (!syncEntry_) return;
    // Cleared even when the disk persists nothing, so the sync is attempted once per storage.
    syncEntry_ = false;
    if (disk_.flushPersists_) disk_.SyncFolderOf(path_);
  }

  SimDisk& disk_;
  std::string path_;
  int64_t position_ = 0;
  bool syncEntry_ = false;
};

SimDisk::SimDisk(bool flushPersists) : flushPersists_(flushPersists) {}

void SimDisk::SetDurable(const std::string& path, Bytes content) {
  File& file = FileAt(path);
  file.cached = content;
  file.durable = std::make_shared<const Bytes>(std::move(content));
  file.pending.clear();
  file.entryDurable = true;
}

void SimDisk::SetDurable(const Images& images) {
  for (const auto& [path, content] : images) SetDurable(path, content);
}

const Bytes& SimDisk::Durable(const std::string& path) const {
  static const Bytes kEmpty;
  auto it = files_.find(path);
  return it == files_.end() ? kEmpty : *it->second.durable;
}

const Bytes& SimDisk::Cached(const std::string& path) const {
  static const Bytes kEmpty;
  auto it = files_.find(path);
  return it == files_.end() ? kEmpty : it->second.cached;
}

Images SimDisk::DurableImages() const {
  Images images;
  for (const auto& [path, file] : files_) images[path] = *file.durable;
  return images;
}

Images SimDisk::CachedImages() const {
  Images images;
  for (const auto& [path, file] : files_) images[path] = file.cached;
  return images;
}

DiskState SimDisk::State() const {
  DiskState state;
  for (const auto& [path, file] : files_) {
    state[path] = FileState{file.durable, file.pending, file.entryDurable};
  }
  return state;
}

void SimDisk::SetObserver(std::function<void()> observer) { observer_ = std::move(observer); }

Storage* SimDisk::Open(const char* path) { return new SimStorage(*this, path); }

std::function<Storage*(void*)> SimDisk::Factory() {
  return [this](void* path) { return Open(static_cast<const char*>(path)); };
}

SimDisk::File& SimDisk::FileAt(const std::string& path) { return files_[path]; }

void SimDisk::SyncFolderOf(const std::string& path) {
  // Without a slash, rfind gives npos and adding 1 wraps to 0, so the folder is the empty prefix
  // and matches other paths without a slash.
  std::string folder = path.substr(0, path.rfind('/') + 1);
  for (auto& [other, file] : files_) {
    // For folder "d/" this accepts "d/a" but not "d/e/f", whose second slash puts it in a
    // subfolder.
    if (other.size() > folder.size() && other.compare(0, folder.size(), folder) == 0 &&
        other.find('/', folder.size()) == std::string::npos) {
      file.entryDurable = true;
    }
  }
}

void SimDisk::AfterOperation() {
  // Counted first, so an observer that reads OperationCount sees the number of the operation just
  // finished.
  ++operations_;
  if (observer_) observer_();
}

}  // namespace powerloss
