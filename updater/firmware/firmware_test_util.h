#pragma once

// Helpers for the firmware tests: a temporary folder, whole-file I/O, a captured log and a
// command-line file that the reader uses instead of /proc/cmdline.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <ftw.h>
#include <unistd.h>

#include "checksums/crc64.h"
#include "firmware/firmware_header.h"
#include "frame/log.h"
#include "firmware/test_hooks.h"

namespace fwtest {

using Bytes = std::vector<unsigned char>;

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/fwtest.XXXXXX";
    const char* made = mkdtemp(pattern);
    path_ = made != nullptr ? made : "";
  }
  ~TempDir() {
    if (!path_.empty()) {
      nftw(path_.c_str(), [](const char* p, const struct stat*, int, FTW*) { return remove(p); },
           16, FTW_DEPTH | FTW_PHYS);
    }
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline void writeFile(const std::string& path, const Bytes& data) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) abort();
  if (!data.empty() && fwrite(data.data(), 1, data.size(), f) != data.size()) abort();
  fclose(f);
}

inline void writeText(const std::string& path, const std::string& text) {
  writeFile(path, Bytes(text.begin(), text.end()));
}

inline Bytes readFile(const std::string& path) {
  Bytes data;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return data;
  unsigned char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
  fclose(f);
  return data;
}

// Collects LogLine() lines for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    lines().clear();
    SetLogSink(&LogCapture::sink);
  }
  ~LogCapture() { SetLogSink(nullptr); }
  static std::vector<std::pair<int, std::string>>& lines() {
    static std::vector<std::pair<int, std::string>> captured;
    return captured;
  }
  // The texts alone, in order.
  static std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const auto& line : lines()) out.push_back(line.second);
    return out;
  }

 private:
  static void sink(int priority, const char* line) { lines().emplace_back(priority, line); }
};

// Makes the command-line reader use a file of the given text for the life of the object.
class FakeCmdline {
 public:
  explicit FakeCmdline(const TempDir& dir) : path_(dir.file("cmdline")) {
    setCmdlinePathForTesting(path_.c_str());
  }
  ~FakeCmdline() { setCmdlinePathForTesting(nullptr); }
  void set(const std::string& text) const { writeText(path_, text); }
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
