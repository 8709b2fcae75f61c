#pragma once

// An in-memory disk behind a page cache, for power-loss tests of the record store.
//
// Every file has the bytes that reached the medium ("durable") and the writes and truncates
// that so far only reached the cache ("pending"). Storages opened on the disk read the cached
// view (the durable bytes with every pending operation applied in order). Flush moves a file's
// pending operations onto the medium. What a power cut leaves of the pending operations is
// decided by crash_outcomes.h.
//
// Folder entries: a file that Open creates exists in the cache only; until its folder is
// synced a power cut may take the whole file away, whatever was written and flushed into it.
// A storage syncs the folder of its file the way FileStorage does (EntryRule::kEmptyAtOpen):
// when the file was empty when opened, before the first Write or Truncate and at Flush. A
// folder sync makes the entries of every file in that folder durable. Single-threaded, like
// the record store.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "keepsake/Storage.h"

namespace powerloss {

using Bytes = std::vector<unsigned char>;

// A write or truncate that is in the cache but not on the medium.
struct PendingOp {
  enum class Kind { kWrite, kTruncate };
  Kind kind;
  int64_t offset;                     // write: file offset of the first byte; truncate: length
  std::shared_ptr<const Bytes> data;  // write: the bytes written; truncate: null
};

// One file at one instant.
struct FileState {
  std::shared_ptr<const Bytes> durable;  // never null
  std::vector<PendingOp> pending;        // oldest first
  bool entryDurable = true;              // false: a power cut may remove the file
};

// When a storage syncs the folder entry of its file.
enum class EntryRule {
  kEmptyAtOpen,        // the file was empty when opened (as FileStorage does)
  kCreatedByThisOpen,  // only when this very open created the file
  kNever,              // never: folder syncs are left out
};

// Every file of a disk by path, at one instant.
using DiskState = std::map<std::string, FileState>;

// File contents by path: what a disk holds on its medium.
using Images = std::map<std::string, Bytes>;

class SimDisk {
 public:
  // flushPersists false gives a medium that acknowledges every flush and persists nothing, so
  // every operation stays pending until the power cut.
  explicit SimDisk(bool flushPersists = true);
  // From now on flushes of `path` are acknowledged and persist nothing, as if the code forgot
  // them (a flush of another file still persists only that file).
  void IgnoreFlushesOf(const std::string& path) { ignoredFlushes_.insert(path); }
  // From now on every Write to `path` fails without changing anything (a full disk, a
  // read-only folder).
  void FailWritesOf(const std::string& path) { failedWrites_.insert(path); }
  // How storages opened from now on decide to sync their file's folder entry.
  void SetEntryRule(EntryRule rule) { entryRule_ = rule; }
  SimDisk(const SimDisk&) = delete;
  SimDisk& operator=(const SimDisk&) = delete;

  // Puts `content` on the medium as file `path`, with nothing pending and a durable entry.
  void SetDurable(const std::string& path, Bytes content);
  // Puts every file of `images` on the medium, as SetDurable does.
  void SetDurable(const Images& images);

  // The bytes of `path` on the medium, or an empty buffer when the file does not exist.
  const Bytes& Durable(const std::string& path) const;
  // The bytes of `path` as reads see them (medium plus cache).
  const Bytes& Cached(const std::string& path) const;
  // The durable bytes of every file.
  Images DurableImages() const;
  // The bytes of every file as reads see them: the medium after an orderly shutdown.
  Images CachedImages() const;

  // Every file as it stands now; cheap (contents are shared, not copied).
  DiskState State() const;

  // Called after every Storage operation on this disk has taken effect (or failed); nullptr
  // removes it. The operation counter counts the same operations.
  void SetObserver(std::function<void()> observer);
  int OperationCount() const { return operations_; }

  // A Storage on file `path` of this disk, created empty when missing, at position 0. Owned
  // by the caller; must not outlive the disk.
  Storage* Open(const char* path);

  // A factory for the record store: the argument is the copy's path (a char*).
  std::function<Storage*(void*)> Factory();

 private:
  friend class SimStorage;
  struct File {
    std::shared_ptr<const Bytes> durable = std::make_shared<const Bytes>();
    std::vector<PendingOp> pending;
    Bytes cached;
    bool entryDurable = false;
  };

  File& FileAt(const std::string& path);
  // Makes the entries of every file in the folder of `path` durable.
  void SyncFolderOf(const std::string& path);
  void AfterOperation();

  bool flushPersists_;
  std::set<std::string> ignoredFlushes_;
  std::set<std::string> failedWrites_;
  EntryRule entryRule_ = EntryRule::kEmptyAtOpen;
  std::map<std::string, File> files_;
  std::function<void()> observer_;
  int operations_ = 0;
};

}  // namespace powerloss
