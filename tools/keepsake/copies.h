#pragma once

// What the keepsake tool does with the two copy files of one record, on top of libKeepsake's
// classes: examining them without creating or changing anything, storing with a report of
// which copy failed and why, and removing both.

#include <string>
#include <vector>

#include "keepsake/StorageService.h"

namespace keepsake_tool {

// Where the copy folders are looked for: "" (the device's /storage0 and /storage1) or a folder
// that holds storage0/ and storage1/, such as a device's storage copied to a workstation.
// Trailing slashes are dropped. Main thread, before any other call.
void SetRoot(const std::string& root);

// The folder of copy 0 or 1 under the root: "/storage0", or "ROOT/storage1".
std::string Folder(int copy);

// The path of copy 0 or 1 of `name` under the root.
std::string CopyPath(int copy, const char* name);

// One copy file as found, never created or changed.
struct CopyState {
  std::string path;
  bool present = false;       // something exists at the path
  std::string type = "none";  // "file", "symlink", "fifo", "directory", "device", "socket"
  long long fileSize = 0;     // of a file, in bytes
  bool opened = false;        // a regular file that could be opened (read-only)
  bool sameFile = false;      // the second copy's path leads to the first copy's file
  bool headerSound = false;   // the header alone checks out
  bool dataSound = false;     // header and data check out
  TStorageHeader header = {0, 0, 0, 0};  // size and version as read (when headerSound)
  std::vector<unsigned char> data;       // the record, when dataSound and asked for

  int DataSize() const { return static_cast<int>(header.size) - 16; }
};

// Both copies of `name`, examined under the library's shared locks (the first copy's taken
// first), so that no store of the record runs in between. withData keeps the data of sound
// copies. Never creates a file; writes nothing.
void ExamineBoth(const char* name, bool withData, CopyState copies[2]);

// Which copy a load of `version` reads (the first sound copy of that version, else the
// second): 0 or 1, or -1 when neither is. anyVersion: the first sound copy, whatever its
// version.
int CopyToRead(const CopyState copies[2], unsigned int version, bool anyVersion);

// What happened to one copy during a store.
struct CopyOutcome {
  bool opened = false;   // the copy file could be opened for writing
  bool changed = false;  // a write or truncate reached it
  bool written = false;  // written completely and flushed
  std::string error;     // the first failure: what failed and why
};

// Stores `data` as record `name` of `version` through libKeepsake's record store, and tells
// for each copy what happened. Returns the store's result.
bool StoreReporting(const char* name, unsigned int version, std::vector<unsigned char> data,
                    CopyOutcome outcomes[2]);

// Why `path` cannot be used as a copy file, for a message ("is a symbolic link", ...).
// `other` (may be empty) is the other copy's path: a path that leads to its file is named so.
std::string WhyNotUsable(const std::string& path, const std::string& other);

// Whether two paths lead to one file (the same device and inode, links at the last component
// not followed). False when either cannot be examined.
bool SameFile(const std::string& first, const std::string& second);

// Removes both copy files of `name` while holding their exclusive locks (the first copy's
// first, as the library takes them), then syncs both folders. A copy that another process
// removed first (another rm) counts as not there, not as a failure, and so does a second copy
// path that leads to the first copy's file. removed[i] tells whether
// copy i was there and this call removed it; errors[i] what went wrong with it. True when no
// error occurred.
bool RemoveBoth(const char* name, bool removed[2], std::string errors[2]);

// Rewrites the damaged copy of `name` from the sound one, through the library's load of
// `version` under its locks: the copy that load takes (the first sound copy of that version,
// else the second) is rewritten over the other when that one is damaged, missing, of another
// version or differs. outcomes[i] tells what happened to copy i. True when the load found a
// copy to read; the caller examines the copies again to see that both are sound and equal.
bool RepairFrom(const char* name, unsigned int version, int dataSize, CopyOutcome outcomes[2]);

// Every name present in the two copy folders into `names`, sorted, without "." and "..".
// False when a folder cannot be read: `names` then holds those of the other folder, and
// `error` says which folders failed and why ("cannot read FOLDER: REASON", joined by "; ").
bool NamesInFolders(std::vector<std::string>* names, std::string* error);

}  // namespace keepsake_tool
