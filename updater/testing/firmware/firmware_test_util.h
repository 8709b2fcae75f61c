#pragma once

// Helpers for the firmware tests: a command-line file that the reader uses
// instead of /proc/cmdline, and header blocks; folders, file I/O and
// the log capture come from testing/.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "checksums/crc64.h"
#include "firmware/firmware_header.h"
#include "firmware/header_block.h"
#include "firmware/test_hooks.h"
#include "frame/log.h"
#include "frame/log_capture.h"
#include "testing/temp_dir.h"

namespace fwtest {

// Makes the command-line reader use a file of the given text for the life of the object.
class FakeCmdline {
 public:
  explicit FakeCmdline(const TempDir& dir) : path_(dir.file("cmdline")) {
    SetCmdlinePath(path_.c_str());
  }
  ~FakeCmdline() { SetCmdlinePath(nullptr); }
  void set(const std::string& text) const { WriteText(path_, text); }
  void remove() const { ::unlink(path_.c_str()); }

 private:
  std::string path_;
};

// The partition CRC-64 of `image`: bytes 32..47 count as 0xFF.
inline uint64_t PartitionCrc(Bytes image) {
  memset(image.data() + kCrcExcludedOffset, 0xFF, kCrcExcludedSize);
  return crc64Final(crc64Update(image.data(), static_cast<unsigned int>(image.size()), 0));
}

// Stores the partition CRC-64 of `image` in its header.
inline void StampCrc(Bytes& image) {
  FirmwareHeaderData h;
  memcpy(&h, image.data(), sizeof h);
  h.setCrc64(PartitionCrc(image));
  memcpy(image.data(), &h, sizeof h);
}

}  // namespace fwtest
