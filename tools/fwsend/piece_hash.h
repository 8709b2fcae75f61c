#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "image/block_index.h"

// The device side of an adaptive update: reading the fallback partition and the current
// firmware's device in 64 KiB units, the hashes of their 4 KiB pieces (as wire/block_index.h
// defines them), and where a piece with a given hash lies. Memory: one block buffer and 16
// bytes per piece; never a whole device. Not thread-safe; one thread per object.
namespace fwsend {

// The hashes of a device's pieces, piece 0 first: as many as the device holds whole pieces,
// at most wire::kIndexPieceCount.
using PieceHashes = std::vector<image::PieceHash>;

// A device (or an image file) opened for reading at any offset.
class DeviceFile {
 public:
  DeviceFile() = default;
  ~DeviceFile();
  DeviceFile(const DeviceFile&) = delete;
  DeviceFile& operator=(const DeviceFile&) = delete;

  // Opens `path` read-only and learns its size (a block device's too). `name` says what it is
  // in messages ("the fallback partition"). False with `error` naming both.
  bool Open(const std::string& path, const std::string& name, std::string* error);
  bool isOpen() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  // Its size when opened, at most wire::kFallbackPartitionSize (later bytes are no image's).
  uint64_t size() const { return size_; }
  // Whole 4 KiB pieces and whole 64 KiB blocks in size().
  uint32_t pieceCount() const { return static_cast<uint32_t>(size_ / wire::kIndexPieceSize); }
  uint32_t blockCount() const { return static_cast<uint32_t>(size_ / wire::kBlockSize); }
  // Reads exactly `size` bytes at `offset` with pread. False with `error` on a read error or
  // the end of the device.
  bool ReadAt(uint64_t offset, unsigned char* out, size_t size, std::string* error);

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
  std::string path_, name_;
};

// Reads block `block` of `device` into `buffer` (wire::kBlockSize bytes) and hashes its pieces
// into `hashes` (resized to the device's pieceCount() if smaller). False with `error`.
bool HashBlock(DeviceFile* device, uint32_t block, unsigned char* buffer,
               image::PieceHasher* hasher, PieceHashes* hashes, std::string* error);

// Hashes every whole block of `device` into `hashes`, one 64 KiB buffer at a time.
bool HashDevice(DeviceFile* device, PieceHashes* hashes, std::string* error);

// The devices a piece can be taken from.
enum class Device : uint8_t { kFallback, kCurrent };

// Where a piece lies: a device and a piece number on it (its byte offset / 4096).
struct TPieceAt {
  Device device;
  uint32_t piece;
};

// A piece's hash and where it lies.
struct TPieceEntry {
  image::PieceHash hash;
  TPieceAt at;
};

// Finds the pieces of one or more devices by hash. Piece 0 of a device is never offered: its
// hash takes the header bytes 32..47 as 0xFF, so its stored bytes are not what the hash says.
class PieceLookup {
 public:
  // Adds the pieces of `hashes` as lying on `device`.
  void Add(Device device, const PieceHashes& hashes);
  // Sorts what was added; call once, before Find.
  void Seal();
  // The pieces with `hash`, in order of device then piece: [first, second).
  std::pair<const TPieceEntry*, const TPieceEntry*> Find(const image::PieceHash& hash) const;

 private:
  std::vector<TPieceEntry> entries_;
};

}  // namespace fwsend
