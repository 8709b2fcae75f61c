#pragma once

// What the keepsake tool does with the two copy files of one record, on top of libKeepsake's
// classes: examining them without creating or changing anything, storing with a report of
// which copy failed and why, and removing both.

#include <string>
#include <vector>

#include "keepsake/StorageService.h"

namespace keepsake_tool {

// The copy folders: /storage0 and /storage1.
extern const char* const kFolders[2];

// One copy file as found, never created or changed.
struct CopyState {
  std::string path;
  bool present = false;       // something exists at the path
  std::string type = "none";  // "file", "symlink", "fifo", "directory", "device", "socket"
  long long fileSize = 0;     // of a file, in bytes
  bool opened = false;        // a regular file that could be opened (read-only)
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
std::string WhyNotUsable(const std::string& path);

// Removes both copy files of `name` while holding their locks, then syncs both folders.
// removed[i] tells whether copy i was there and is gone; errors[i] what went wrong with it.
// True when neither copy is left.
bool RemoveBoth(const char* name, bool removed[2], std::string errors[2]);

// Every name present in /storage0 or /storage1, sorted, without "." and "..".
std::vector<std::string> NamesInFolders(std::string* error);

}  // namespace keepsake_tool
