#pragma once

#include <cstring>

#include "keepsake/keepsake.h"

// The rule for record names and where a record's two copies live, written once for the
// library, its tools and any factory that must tell the copies apart. Header-only; no state,
// any thread.
namespace keepsake {

// The folders of copy 0 and copy 1 on the device; copy i of record NAME is
// kCopyFolders[i] + "/" + NAME.
static_assert(KEEPSAKE_MAX_NAME_LENGTH == 249, "the text of RecordNameProblem names the limit");

constexpr const char* kCopyFolders[2] = {"/storage0", "/storage1"};

// Why `name` cannot name a record, as the end of a sentence ("is empty", "contains '/'", ...),
// or null when it can: a record name is one file name of 1..KEEPSAKE_MAX_NAME_LENGTH
// characters, without '/', and neither "." nor "..". A null `name` "is missing".
inline const char* RecordNameProblem(const char* name) {
  if (name == nullptr) return "is missing";
  const size_t length = std::strlen(name);
  if (length == 0) return "is empty";
  if (length > KEEPSAKE_MAX_NAME_LENGTH) return "is longer than 249 characters";
  if (std::strchr(name, '/') != nullptr) return "contains '/'";
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return "is not a file name";
  return nullptr;
}

// Which copy a path that the library hands its factory names: 0 for a path in
// kCopyFolders[0], 1 for one in kCopyFolders[1], -1 for any other path.
inline int CopyOfPath(const char* path) {
  for (int copy = 0; copy < 2; ++copy) {
    const size_t length = std::strlen(kCopyFolders[copy]);
    if (std::strncmp(path, kCopyFolders[copy], length) == 0 && path[length] == '/') return copy;
  }
  return -1;
}

}  // namespace keepsake
