#include "piece_hash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace fwsend {

DeviceFile::~DeviceFile() {
  if (fd_ >= 0) close(fd_);
}

bool DeviceFile::Open(const std::string& path, const std::string& name, std::string* error) {
  if (fd_ >= 0) close(fd_);
  path_ = path;
  name_ = name;
  size_ = 0;
  fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd_ < 0) {
    *error = "cannot open " + name + " '" + path + "': " + strerror(errno);
    return false;
  }
  struct stat st;
  const bool examined = fstat(fd_, &st) == 0;
  const bool wrongKind = examined && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode);
  const off_t end = !examined || wrongKind ? -1
                    : S_ISREG(st.st_mode)  ? st.st_size
                                           : lseek(fd_, 0, SEEK_END);
  if (end < 0) {
    *error = name + " '" + path + "' " +
             (wrongKind ? std::string("is not a file or a block device")
                        : std::string("cannot be examined: ") + strerror(errno));
    close(fd_);
    fd_ = -1;
    return false;
  }
  size_ = std::min<uint64_t>(static_cast<uint64_t>(end), wire::kFallbackPartitionSize);
  return true;
}

bool DeviceFile::ReadAt(uint64_t offset, unsigned char* out, size_t size, std::string* error) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pread(fd_, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = "cannot read " + name_ + " '" + path_ + "' at byte " +
               std::to_string(offset + done) + ": " + (n < 0 ? strerror(errno) : "it ends there");
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool HashBlock(DeviceFile* device, uint32_t block, unsigned char* buffer,
               image::PieceHasher* hasher, PieceHashes* hashes, std::string* error) {
  const uint64_t offset = uint64_t{block} * wire::kBlockSize;
  if (!device->ReadAt(offset, buffer, wire::kBlockSize, error)) return false;
  if (hashes->size() < device->pieceCount()) hashes->resize(device->pieceCount());
  for (uint32_t p = 0; p < wire::kIndexPiecesPerBlock; ++p) {
    const uint64_t at = offset + uint64_t{p} * wire::kIndexPieceSize;
    if (!hasher->Hash(buffer + p * wire::kIndexPieceSize, at,
                      &(*hashes)[at / wire::kIndexPieceSize])) {
      *error = "SHA-256 failed (OpenSSL)";
      return false;
    }
  }
  return true;
}

bool HashDevice(DeviceFile* device, PieceHashes* hashes, std::string* error) {
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[wire::kBlockSize]);
  image::PieceHasher hasher;
  hashes->resize(uint64_t{device->blockCount()} * wire::kIndexPiecesPerBlock);
  for (uint32_t block = 0; block < device->blockCount(); ++block) {
    if (!HashBlock(device, block, buffer.get(), &hasher, hashes, error)) return false;
  }
  return true;
}

void PieceLookup::Add(Device device, const PieceHashes& hashes) {
  for (uint32_t piece = 1; piece < hashes.size(); ++piece) {
    entries_.push_back({hashes[piece], {device, piece}});
  }
}

void PieceLookup::Seal() {
  std::sort(entries_.begin(), entries_.end(), [](const TPieceEntry& a, const TPieceEntry& b) {
    if (a.hash != b.hash) return a.hash < b.hash;
    if (a.at.device != b.at.device) return a.at.device < b.at.device;
    return a.at.piece < b.at.piece;
  });
}

std::pair<const TPieceEntry*, const TPieceEntry*> PieceLookup::Find(
    const image::PieceHash& hash) const {
  const TPieceEntry* begin = entries_.data();
  const TPieceEntry* end = begin + entries_.size();
  const TPieceEntry* first = std::lower_bound(
      begin, end, hash, [](const TPieceEntry& e, const image::PieceHash& h) { return e.hash < h; });
  const TPieceEntry* last = std::upper_bound(
      first, end, hash, [](const image::PieceHash& h, const TPieceEntry& e) { return h < e.hash; });
  return {first, last};
}

}  // namespace fwsend
