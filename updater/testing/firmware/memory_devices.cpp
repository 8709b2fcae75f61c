/*
 * Simulates block devices whose unflushed writes can be lost. The static table functions reach the
 * installed instance through current_ and turn a descriptor into a device and a position. A write
 * only queues a pending record; a flush applies the queue to the durable bytes, while a power cut
 * applies a chosen part and drops the rest. Reads go through Range, which lays the pending writes
 * over the durable bytes each time. A device has to be added before it can be opened.
 */
#include "firmware/memory_devices.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "firmware/test_hooks.h"

namespace fwtest {

MemoryDevices* MemoryDevices::current_ = nullptr;

namespace {

// Lives at file scope because only its address is handed over, so it must outlast the constructor.
DeviceFileOps g_table;

}  // namespace

MemoryDevices::MemoryDevices() {
  current_ = this;
  g_table = {open, seek, write, flush, close, sync, pread, stat, dropCache};
  SetDeviceFileOps(&g_table);
}

MemoryDevices::~MemoryDevices() {
  // The table is taken out first, so that no entry is reached through it once current_ is null.
  SetDeviceFileOps(nullptr);
  current_ = nullptr;
}

void MemoryDevices::Add(const std::string& path, Bytes content) {
  auto device = std::make_unique<Device>();
  device->name = path;
  device->durable = std::move(content);
  // Replaced devices stay in devices_, so ids start at 1 and do not repeat, and aliases or
  // descriptors that still point to a replaced device remain valid.
  device->id = static_cast<int>(devices_.size()) + 1;
  names_[path] = device.get();
  devices_.push_back(std::move(device));
  ++generation_;
}

void MemoryDevices::Alias(const std::string& alias, const std::string& path) {
  // Binds to the device, not to the name: a later Add of the same path leaves the alias on the old
  // device.
  names_[alias] = find(path);
}

MemoryDevices::Device* MemoryDevices::find(const std::string& path) const {
  auto it = names_.find(path);
  return it == names_.end() ? nullptr : it->second;
}

void MemoryDevices::apply(const Write& write, Bytes* bytes) {
  // The write must fit inside the bytes, as nothing is resized here; write() clips its data to
  // ensure that.
  std::copy(write.data.begin(), write.data.end(), bytes->begin() + write.offset);
}

Bytes MemoryDevices::Range(const Device& device, const Keep& keep, uint64_t offset, size_t size) {
  // The inner minimum keeps the sum from wrapping. With a 64-bit size_t, offset 512 plus SIZE_MAX
  // would otherwise come to 511 and give an empty result.
  const uint64_t end = std::min<uint64_t>(offset + std::min<uint64_t>(size, UINT64_MAX - offset),
                                          device.durable.size());
  if (offset >= end) return {};
  Bytes out(device.durable.begin() + offset, device.durable.begin() + end);
  for (size_t i = 0; i < device.pending.size(); ++i) {
    // A null keep takes every pending write. They are laid down oldest first, so the newest wins
    // where they overlap.
    if (keep && !keep(i)) continue;
    const Write& w = device.pending[i];
    // For the range 100 to 200 and a 100-byte write at 150, from is 150 and to is 200, so
    // out[50..99] takes the write's first 50 bytes. A write outside the range gives from >= to and
    // copies nothing.
    const uint64_t from = std::max(offset, w.offset);
    const uint64_t to = std::min<uint64_t>(end, w.offset + w.data.size());
    for (uint64_t at = from; at < to; ++at) out[at - offset] = w.data[at - w.offset];
  }
  return out;
}

Bytes MemoryDevices::View(const std::string& path) const {
  return Range(*find(path), nullptr, 0, SIZE_MAX);
}

Bytes MemoryDevices::AfterCut(const std::string& path, const Keep& keep, uint64_t offset,
                              size_t size) const {
  // Range reads a null keep as "all", but here it has to mean "none", so it is replaced.
  const Keep none = [](size_t) { return false; };
  return Range(*find(path), keep ? keep : none, offset, size);
}

Bytes MemoryDevices::ViewRange(const std::string& path, uint64_t offset, size_t size) const {
  return Range(*find(path), nullptr, offset, size);
}

void MemoryDevices::WriteDurable(const std::string& path, uint64_t offset, const Bytes& data) {
  Device* device = find(path);
  apply(Write{offset, data}, &device->durable);
  // A write from outside reaches the medium; what the page cache held of the same bytes is
  // overwritten too, as a reader would see it.
  for (Write& w : device->pending) {
    // Without this, a later flush would put the old bytes back. Ten bytes written at 0 over a
    // pending write at 8 change that write's first two bytes.
    const uint64_t from = std::max(offset, w.offset);
    const uint64_t to = std::min<uint64_t>(offset + data.size(), w.offset + w.data.size());
    for (uint64_t at = from; at < to; ++at) w.data[at - w.offset] = data[at - offset];
  }
  ++generation_;
}

void MemoryDevices::PowerCut(const Keep& keep) {
  for (auto& device : devices_) {
    for (size_t i = 0; i < device->pending.size(); ++i) {
      // The index starts at 0 again for each device, so one keep is asked about the same indexes
      // on several devices.
      if (keep && keep(i)) apply(device->pending[i], &device->durable);
    }
    device->pending.clear();
  }
  // nextFd_ is not reset, so a descriptor from before the cut fails with EBADF instead of reaching
  // a newly opened device.
  open_.clear();
  ++generation_;
}

int MemoryDevices::open(const char* path, int /*flags*/) {
  Device* device = current_->find(path);
  if (current_->dead_) {
    errno = EIO;
    return -1;
  }
  if (device == nullptr) {
    errno = ENOENT;
    return -1;
  }
  const int fd = current_->nextFd_++;
  current_->open_[fd] = Open{device, 0};
  return fd;
}

off_t MemoryDevices::seek(int fd, off_t offset, int whence) {
  auto it = current_->open_.find(fd);
  if (it == current_->open_.end()) {
    errno = EBADF;
    return -1;
  }
  const off_t size = static_cast<off_t>(it->second.device->durable.size());
  const off_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? it->second.position : size;
  if (base + offset < 0) {
    errno = EINVAL;
    return -1;
  }
  it->second.position = base + offset;
  return it->second.position;
}

ssize_t MemoryDevices::write(int fd, const void* data, size_t length) {
  auto it = current_->open_.find(fd);
  if (it == current_->open_.end()) {
    errno = EBADF;
    return -1;
  }
  Device* device = it->second.device;
  // Runs before the write is queued, so AfterCut called from the hook does not include it. The
  // hook must leave this descriptor open, because `it` is used again below.
  if (current_->hook_) current_->hook_(Op::kWrite, device->name);
  ++current_->operations_;
  // A device does not grow: a write stops at its end.
  const uint64_t size = device->durable.size();
  const uint64_t at = static_cast<uint64_t>(it->second.position);
  if (at >= size) {
    errno = ENOSPC;
    return -1;
  }
  // Ten bytes written 4 before the end queue 4 and return 4; only a write that starts at or past
  // the end fails.
  const size_t n = static_cast<size_t>(std::min<uint64_t>(length, size - at));
  const auto* bytes = static_cast<const unsigned char*>(data);
  device->pending.push_back(Write{at, Bytes(bytes, bytes + n)});
  it->second.position += static_cast<off_t>(n);
  ++current_->generation_;
  return static_cast<ssize_t>(n);
}

int MemoryDevices::flush(int fd) {
  auto it = current_->open_.find(fd);
  if (it == current_->open_.end()) {
    errno = EBADF;
    return -1;
  }
  Device* device = it->second.device;
  if (current_->hook_) current_->hook_(Op::kFlush, device->name);
  ++current_->operations_;
  for (const Write& w : device->pending) apply(w, &device->durable);
  // generation_ stays as it is, since readers already saw these bytes while they were pending.
  device->pending.clear();
  return 0;
}

int MemoryDevices::close(int fd) {
  if (current_->open_.erase(fd) == 0) {
    errno = EBADF;
    return -1;
  }
  return 0;
}

// sync() writes the page cache out but asks a bare device for no cache flush: nothing becomes
// durable by it, as on the device (only fdatasync is trusted).
void MemoryDevices::sync() {}

ssize_t MemoryDevices::pread(int fd, void* buffer, size_t length, off_t offset) {
  auto it = current_->open_.find(fd);
  if (it == current_->open_.end()) {
    errno = EBADF;
    return -1;
  }
  const Bytes bytes =
      current_->ViewRange(it->second.device->name, static_cast<uint64_t>(offset), length);
  // At or past the end the result is 0, as at end of file, and the copy is skipped. The
  // descriptor's position does not move.
  if (!bytes.empty()) memcpy(buffer, bytes.data(), bytes.size());
  return static_cast<ssize_t>(bytes.size());
}

int MemoryDevices::stat(const char* path, struct stat* out) {
  const Device* device = current_->find(path);
  if (device == nullptr) {
    errno = ENOENT;
    return -1;
  }
  memset(out, 0, sizeof *out);
  out->st_mode = S_IFBLK | 0600;
  out->st_rdev = static_cast<dev_t>(device->id);
  out->st_ino = static_cast<ino_t>(device->id);
  return 0;
}

// There is no separate cache to drop, as reads are rebuilt from the device each time.
int MemoryDevices::dropCache(int, off_t, off_t) { return 0; }

}  // namespace fwtest
