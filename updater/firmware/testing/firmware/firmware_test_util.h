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
#include "firmware/test_hooks.h"
#include "frame/log.h"
#include "testing/log_capture.h"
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

// A header block: magic, both lengths 65,536, the given version and counter, rest 0xFF.
inline Bytes headerBlock(uint32_t major, uint32_t minor, uint32_t patch, uint32_t counter) {
  Bytes block(kBlockSize, 0xFF);
  FirmwareHeaderData h = {};
  h.magic = kFirmwareMagic;
  h.versionMajor = major;
  h.versionMinor = minor;
  h.versionPatch = patch;
  h.length1 = h.length2 = kBlockSize;
  h.updateCounter = counter;
  memcpy(block.data(), &h, sizeof h);
  return block;
}

// The partition CRC-64 of `image`: bytes 32..47 count as 0xFF.
inline uint64_t partitionCrc(Bytes image) {
  memset(image.data() + kCrcExcludedOffset, 0xFF, kCrcExcludedSize);
  return crc64Final(crc64Update(image.data(), static_cast<unsigned int>(image.size()), 0));
}

// Stores the partition CRC-64 of `image` in its header.
inline void stampCrc(Bytes& image) {
  FirmwareHeaderData h;
  memcpy(&h, image.data(), sizeof h);
  h.setCrc64(partitionCrc(image));
  memcpy(image.data(), &h, sizeof h);
}

}  // namespace fwtest
