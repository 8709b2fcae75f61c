#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "checksums/crc32.h"
#include "copy_header.h"
#include "keepsake/StorageService.h"
#include "keepsake/record_paths.h"

namespace {

constexpr int kHeaderSize = static_cast<int>(sizeof(TStorageHeader));
constexpr unsigned int kMaxDataSize = KEEPSAKE_MAX_DATA_SIZE;  // 0x3FFFF0

// Data is read and checked in pieces of this size: a 4 MiB record needs no 4 MiB buffer, and
// each piece is still in the cache when its CRC is taken.
constexpr int kPiece = 65536;

// Continues *crc over `size` bytes read at the storage's current position. False (crc
// unchanged) when fewer bytes could be read.
bool CrcOfRead(Storage* storage, int size, unsigned int* crc) {
  std::unique_ptr<unsigned char[]> piece(new unsigned char[std::max(1, std::min(size, kPiece))]);
  unsigned int c = *crc;
  while (size > 0) {
    int n = std::min(size, kPiece);
    if (storage->Read(piece.get(), n) != n) return false;
    c = crc32(c, piece.get(), static_cast<unsigned int>(n));
    size -= n;
  }
  *crc = c;
  return true;
}

// The data CRC of a copy whose data read back exactly as the caller gave it. A second copy of
// the same length that also reads back as given has the same data CRC (same bytes, and the
// same seed, as its header holds the same size and version), so it is compared instead of
// checksummed again. A length of -1 means no copy has been verified yet.
struct VerifiedData {
  int length = -1;
  unsigned int crc = 0;
};

// Continues *crc over the `size` bytes read back at the storage's position, as CrcOfRead does,
// and tells in *same whether they equal `data`. With `known` (the CRC of `data` from the same
// seed), bytes that read back as given are not checksummed: their CRC is known->crc. False
// (crc unchanged) when fewer bytes could be read.
bool CrcOfReadBack(Storage* storage, const unsigned char* data, int size, const VerifiedData* known,
                   unsigned int* crc, bool* same) {
  std::unique_ptr<unsigned char[]> piece(new unsigned char[std::max(1, std::min(size, kPiece))]);
  unsigned int c = *crc;
  for (int done = 0; done < size;) {
    int n = std::min(size - done, kPiece);
    if (storage->Read(piece.get(), n) != n) return false;
    if (std::memcmp(piece.get(), data + done, static_cast<size_t>(n)) != 0) {
      *same = false;  // a failed write of this copy: its CRC is never used
      return true;
    }
    if (known == nullptr) c = crc32(c, piece.get(), static_cast<unsigned int>(n));
    done += n;
  }
  *crc = known != nullptr ? known->crc : c;
  *same = true;
  return true;
}

// A copy whose data did not read back as the caller gave it gets a header that is never sound
// (size 0), flushed: otherwise its old header or a header over what it holds could make a load
// take it and rewrite the other, sound copy from it.
void SpoilCopy(Storage* storage) {
  TStorageHeader spoilt = {0, 0, 0, 0};
  if (!storage->SetCurrentPosition(0)) return;
  if (storage->Write(reinterpret_cast<unsigned char*>(&spoilt), kHeaderSize)) storage->Flush();
}

// Whether two copies hold the same bytes, read from position 0 in pieces; both stand at 0
// again afterwards. False when either size cannot be told or a read falls short.
bool SameBytes(Storage* first, Storage* second) {
  int size = first->GetTotalSize();
  if (size < 0 || second->GetTotalSize() != size) return false;
  std::unique_ptr<unsigned char[]> pieces(
      new unsigned char[2 * std::max(1, std::min(size, kPiece))]);
  unsigned char* a = pieces.get();
  unsigned char* b = a + std::max(1, std::min(size, kPiece));
  bool same = first->SetCurrentPosition(0) && second->SetCurrentPosition(0);
  for (int done = 0; same && done < size;) {
    int n = std::min(size - done, kPiece);
    same = first->Read(a, n) == n && second->Read(b, n) == n &&
           std::memcmp(a, b, static_cast<size_t>(n)) == 0;
    done += n;
  }
  first->SetCurrentPosition(0);
  second->SetCurrentPosition(0);
  return same;
}

// StoreCore with the version given: data at 16, cut behind it, read back and compared with
// the caller's bytes, the data CRC over what read back, the header at 0, Flush. Data that reads
// back otherwise (a medium that changed a byte, a storage whose position ran elsewhere) is a
// failed write: the copy is spoilt (see SpoilCopy) and the result is false. `verified` (may be
// null) carries the CRC from one copy of the same caller's bytes to the next: used when its
// length matches, and set when this copy read back as given.
bool WriteCopy(Storage* storage, unsigned int version, unsigned char* data, int size,
               VerifiedData* verified) {
  storage->SetCurrentPosition(kHeaderSize);
  if (!storage->Write(data, size)) return false;
  if (!storage->Truncate(storage->GetCurrentPosition())) return false;

  TStorageHeader header;
  header.size = static_cast<unsigned int>(storage->GetCurrentPosition());
  header.headerCrc = 0;
  header.dataCrc = 0;
  header.version = version;
  header.headerCrc = keepsake::HeaderCrcOf(header);

  // The data CRC is taken over what reads back from the medium, which must be the caller's
  // bytes, all of them and no more.
  const int length = static_cast<int>(header.size) - kHeaderSize;
  if (length != size) {
    SpoilCopy(storage);
    return false;
  }
  const bool known = verified != nullptr && verified->length == length;
  storage->SetCurrentPosition(kHeaderSize);
  unsigned int crc = header.headerCrc;
  bool same = false;
  if (!CrcOfReadBack(storage, data, length, known ? verified : nullptr, &crc, &same)) {
    return false;
  }
  if (!same) {
    SpoilCopy(storage);
    return false;
  }
  header.dataCrc = crc;
  if (verified != nullptr && !known) *verified = VerifiedData{length, crc};

  storage->SetCurrentPosition(0);
  if (!storage->Write(reinterpret_cast<unsigned char*>(&header), kHeaderSize)) return false;
  // The copy counts as written only once it is on the medium.
  return storage->Flush();
}

}  // namespace

StorageService::StorageService(unsigned int version, std::function<Storage*(void*)> factory,
                               const char* name)
    : version(version), factory(std::move(factory)) {
  firstPath[0] = '\0';
  secondPath[0] = '\0';
  if (keepsake::RecordNameProblem(name) != nullptr) return;  // empty paths: a refused name
  std::snprintf(firstPath, sizeof firstPath, "%s/%s", keepsake::kCopyFolders[0], name);
  std::snprintf(secondPath, sizeof secondPath, "%s/%s", keepsake::kCopyFolders[1], name);
}

StorageService::~StorageService() = default;

bool StorageService::NameAccepted() const { return firstPath[0] != '\0'; }

bool StorageService::CalcCrc(Storage* storage, int size, unsigned int* crc) {
  if (size < 0) return false;
  return CrcOfRead(storage, size, crc);
}

bool StorageService::StoreCore(Storage* storage, unsigned char* data, int size) {
  return WriteCopy(storage, version, data, size, nullptr);
}

namespace {

// The checks of a copy's header as read (`header`): a data size within kMaxDataSize and a
// matching header CRC. Clears both CRC fields, gives the data CRC that the header held in
// `dataCrc` and, when the header is sound, the header's CRC in `crc`, from which the data's
// CRC goes on.
bool HeaderSound(TStorageHeader* header, unsigned int* dataCrc, unsigned int* crc) {
  if (header->size - static_cast<unsigned int>(kHeaderSize) > kMaxDataSize) return false;
  const unsigned int storedHeaderCrc = header->headerCrc;
  *dataCrc = header->dataCrc;
  header->headerCrc = 0;
  header->dataCrc = 0;
  *crc = keepsake::HeaderCrcOf(*header);
  return *crc == storedHeaderCrc;
}

// LoadHeader's checks; also gives the data CRC that the header holds (set only when the
// header CRC matched).
bool CheckCopy(StorageService* service, Storage* storage, TStorageHeader* header, bool headerOnly,
               unsigned int* storedDataCrc) {
  if (storage->Read(reinterpret_cast<unsigned char*>(header), kHeaderSize) != kHeaderSize) {
    return false;
  }
  unsigned int crc = 0;
  if (!HeaderSound(header, storedDataCrc, &crc)) return false;
  if (headerOnly) return true;

  if (!service->CalcCrc(storage, static_cast<int>(header->size) - kHeaderSize, &crc)) {
    return false;
  }
  return crc == *storedDataCrc;
}

// One copy as Store and Load check it: the header together with the first bytes of the data
// in one read, the rest in pieces; header and data CRC checked against the header.
struct CheckedCopy {
  bool sound = false;
  TStorageHeader header = {0, 0, 0, 0};   // size and version as read; both CRC fields 0
  unsigned int dataCrc = 0;               // the data CRC the header holds
  int length = 0;                         // of the data
  std::unique_ptr<unsigned char[]> data;  // all of it, when asked for and sound
};

constexpr int kFirstRead = 4096;  // data bytes read together with the header

// Reads the copy at the storage's current position (a fresh storage stands at 0), with the
// rules of LoadHeader (headerOnly false). keepData keeps the data of a sound copy.
CheckedCopy ReadCopy(Storage* storage, bool keepData) {
  CheckedCopy copy;
  unsigned char first[kHeaderSize + kFirstRead];
  int count = storage->Read(first, static_cast<int>(sizeof first));
  if (count < kHeaderSize) return copy;
  std::memcpy(&copy.header, first, kHeaderSize);
  unsigned int crc = 0;
  if (!HeaderSound(&copy.header, &copy.dataCrc, &crc)) return copy;

  copy.length = static_cast<int>(copy.header.size) - kHeaderSize;
  int have = std::min(copy.length, count - kHeaderSize);
  int rest = copy.length - have;
  if (keepData) {
    copy.data.reset(new unsigned char[copy.length > 0 ? copy.length : 1]);
    std::memcpy(copy.data.get(), first + kHeaderSize, static_cast<size_t>(have));
    if (rest > 0 && storage->Read(copy.data.get() + have, rest) != rest) return copy;
    crc = crc32(crc, copy.data.get(), static_cast<unsigned int>(copy.length));
  } else {
    crc = crc32(crc, first + kHeaderSize, static_cast<unsigned int>(have));
    if (!CrcOfRead(storage, rest, &crc)) return copy;
  }
  copy.sound = crc == copy.dataCrc;
  if (!copy.sound) copy.data.reset();
  return copy;
}

}  // namespace

bool StorageService::LoadHeader(Storage* storage, TStorageHeader* header, bool headerOnly) {
  unsigned int storedDataCrc = 0;
  return CheckCopy(this, storage, header, headerOnly, &storedDataCrc);
}

bool StorageService::LoadData(Storage* storage, TStorageHeader* header, Storage* repair,
                              unsigned char* buffer, int bufferSize) {
  storage->SetCurrentPosition(kHeaderSize);
  int length = static_cast<int>(header->size) - kHeaderSize;
  if (length > bufferSize) return false;
  if (storage->Read(buffer, length) != length) return false;
  if (repair != nullptr) StoreCore(repair, buffer, length);
  return true;
}

bool StorageService::Store(unsigned char* data, int size) {
  if (!NameAccepted() || size < 0 || static_cast<unsigned int>(size) > kMaxDataSize) return false;
  StorageCreator first(factory, firstPath);
  StorageCreator second(factory, secondPath);
  Storage* firstStorage = first.GetInstance();
  Storage* secondStorage = second.GetInstance();
  // One copy is complete and flushed before the other is touched, so that at any moment one
  // copy holds a whole record. The first copy goes first, unless it holds the only whole
  // record (an earlier store stopped within the second copy, or failed there) and the second
  // copy is there to be written: overwriting the first copy then would leave no whole record
  // at all if this store stopped too. When the second copy cannot be opened at all, the
  // first is written as always. Two copies with the same bytes are both whole or both not,
  // so the order cannot matter: comparing them is cheaper than checking the second's CRC.
  if (!SameBytes(firstStorage, secondStorage) && !ReadCopy(secondStorage, false).sound &&
      secondStorage->GetTotalSize() >= 0 && ReadCopy(firstStorage, false).sound) {
    std::swap(firstStorage, secondStorage);
  }
  // Both copies are the caller's bytes: the second is compared with them as it reads back,
  // and checksummed only where it differs.
  VerifiedData verified;
  if (!WriteCopy(firstStorage, version, data, size, &verified)) return false;
  return WriteCopy(secondStorage, version, data, size, &verified);
}

bool StorageService::LoadInto(const BufferFor& bufferFor, int* length) {
  if (!NameAccepted()) return false;
  StorageCreator first(factory, firstPath);
  StorageCreator second(factory, secondPath);
  Storage* firstStorage = first.GetInstance();
  Storage* secondStorage = second.GetInstance();

  // Each copy is read once: the first copy's data is kept from its check, as it is the one
  // returned unless it is damaged or stale. The second copy's is read again only when it is
  // returned.
  CheckedCopy firstCopy = ReadCopy(firstStorage, true);
  CheckedCopy secondCopy = ReadCopy(secondStorage, false);
  bool firstCurrent = firstCopy.sound && firstCopy.header.version == version;
  bool secondCurrent = secondCopy.sound && secondCopy.header.version == version;

  unsigned char* buffer = nullptr;
  int capacity = 0;
  if (firstCurrent) {
    // Two current copies that differ are what a store leaves that stopped after the first
    // copy, or whose second copy failed: the second still holds the record before. It is
    // rewritten like a stale one, or a later damage of the first copy would bring that
    // older record back after this load has returned the newer one.
    bool same = secondCurrent && secondCopy.header.size == firstCopy.header.size &&
                secondCopy.dataCrc == firstCopy.dataCrc;
    Storage* repair = same ? nullptr : secondStorage;
    if (!bufferFor(firstCopy.length, &buffer, &capacity)) return false;
    if (firstCopy.length > capacity) return false;  // nothing read into it, nothing rewritten
    if (firstCopy.length > 0) {
      std::memcpy(buffer, firstCopy.data.get(), static_cast<size_t>(firstCopy.length));
    }
    if (repair != nullptr) StoreCore(repair, buffer, firstCopy.length);  // result not reported
    *length = firstCopy.length;
    return true;
  }
  if (!secondCurrent) return false;
  if (!bufferFor(secondCopy.length, &buffer, &capacity)) return false;
  if (!LoadData(secondStorage, &secondCopy.header, firstStorage, buffer, capacity)) return false;
  *length = secondCopy.length;
  return true;
}

bool StorageService::Load(unsigned char* buffer, int bufferSize) {
  int length = 0;
  return LoadInto(
      [buffer, bufferSize](int, unsigned char** target, int* capacity) {
        *target = buffer;
        *capacity = bufferSize;
        return true;
      },
      &length);
}

void StorageService::GetInfo(TKeepsakeInfo* info) {
  info->source = 0;
  info->dataSize = 0;
  info->version = 0;
  if (!NameAccepted()) return;

  TStorageHeader header;
  StorageCreator first(factory, firstPath);
  if (LoadHeader(first.GetInstance(), &header, true)) {
    info->source = 1;
    info->dataSize = static_cast<int>(header.size) - kHeaderSize;
    info->version = header.version;
    return;
  }
  StorageCreator second(factory, secondPath);
  if (LoadHeader(second.GetInstance(), &header, true)) {
    info->source = 2;
    info->dataSize = static_cast<int>(header.size) - kHeaderSize;
    info->version = header.version;
  }
}
