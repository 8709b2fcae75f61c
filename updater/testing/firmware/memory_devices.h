#pragma once

// Devices held in memory behind the firmware code's device table (DeviceFileOps), for tests
// and fuzz targets that cut the power: every device keeps the bytes that survive a cut
// (durable) apart from the writes since its last flush (pending), which a cut loses, all or
// in part. A reader sees the pending writes, as it would see the page cache.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fwtest {

using Bytes = std::vector<unsigned char>;

class MemoryDevices {
 public:
  // What the firmware code just asked of a device.
  enum class Op { kWrite, kFlush };
  // Runs before each write and each flush, with the device's name (its first path).
  using OpHook = std::function<void(Op op, const std::string& device)>;

  // Installs these devices as the firmware code's table (SetDeviceFileOps); the destructor
  // puts the real one back. One instance at a time; one thread.
  MemoryDevices();
  ~MemoryDevices();
  MemoryDevices(const MemoryDevices&) = delete;
  MemoryDevices& operator=(const MemoryDevices&) = delete;

  // Adds the device `path` holding `content`, all durable; replaces one of that name.
  void Add(const std::string& path, Bytes content);
  // Makes `alias` one more name of the device `path` (as a link or a second node would).
  void Alias(const std::string& alias, const std::string& path);

  // Says whether the pending write `index` (0 = the oldest) of a device survives a cut.
  using Keep = std::function<bool(size_t index)>;

  // The device's bytes as a reader sees them now.
  Bytes View(const std::string& path) const;
  // `size` bytes at `offset` of the device as a power cut now would leave them: durable, plus
  // the pending writes that `keep` chooses (none without it). Past the end: fewer bytes.
  Bytes AfterCut(const std::string& path, const Keep& keep, uint64_t offset = 0,
                 size_t size = SIZE_MAX) const;
  // `size` bytes at `offset` of the view, without copying the whole device.
  Bytes ViewRange(const std::string& path, uint64_t offset, size_t size) const;

  // Writes durably, from outside the firmware code (a header provisioned, say).
  void WriteDurable(const std::string& path, uint64_t offset, const Bytes& data);
  // Cuts the power: every device keeps its durable bytes and the pending writes that `keep`
  // chooses; open descriptors are forgotten (the process is gone).
  void PowerCut(const Keep& keep = nullptr);

  // Counts every write and flush so far, and runs `hook` before each (null: none).
  uint64_t operations() const { return operations_; }
  void SetOpHook(OpHook hook) { hook_ = std::move(hook); }
  // While set, every open fails with EIO (a dead medium), reads included.
  void SetDead(bool dead) { dead_ = dead; }
  // Bumped by every change of any device's view: lets a caller skip a check it already made.
  uint64_t generation() const { return generation_; }

 private:
  struct Write {
    uint64_t offset;
    Bytes data;
  };
  struct Device {
    std::string name;
    Bytes durable;
    std::vector<Write> pending;
    int id;
  };
  struct Open {
    Device* device;
    off_t position;
  };
  Device* find(const std::string& path) const;
  // The bytes at [offset, offset + size) of `device`, with the pending writes that `keep`
  // chooses laid over its durable bytes.
  static Bytes Range(const Device& device, const Keep& keep, uint64_t offset, size_t size);
  static void apply(const Write& write, Bytes* bytes);

  // The table's entries, on the one installed instance.
  static MemoryDevices* current_;
  static int open(const char* path, int flags);
  static off_t seek(int fd, off_t offset, int whence);
  static ssize_t write(int fd, const void* data, size_t length);
  static int flush(int fd);
  static int close(int fd);
  static void sync();
  static ssize_t pread(int fd, void* buffer, size_t length, off_t offset);
  static int stat(const char* path, struct stat* out);
  static int dropCache(int fd, off_t offset, off_t length);

  std::vector<std::unique_ptr<Device>> devices_;
  std::map<std::string, Device*> names_;
  std::map<int, Open> open_;
  int nextFd_ = 1000;
  uint64_t operations_ = 0;
  uint64_t generation_ = 0;
  bool dead_ = false;
  OpHook hook_;
};

}  // namespace fwtest
