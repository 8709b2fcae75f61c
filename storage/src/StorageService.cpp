#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "checksums/crc32.h"
#include "keepsake/StorageService.h"

namespace {

constexpr int kHeaderSize = static_cast<int>(sizeof(TStorageHeader));
constexpr unsigned int kMaxDataSize = KEEPSAKE_MAX_DATA_SIZE;  // 0x3FFFF0
constexpr unsigned int kHeaderSeed = 0xFFFFFFFFu;

bool NameIsSafe(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  size_t length = std::strlen(name);
  if (length > KEEPSAKE_MAX_NAME_LENGTH) return false;
  if (std::strchr(name, '/') != nullptr) return false;
  return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

}  // namespace

StorageService::StorageService(unsigned int version, std::function<Storage*(void*)> factory,
                               const char* name)
    : version(version), factory(std::move(factory)) {
  firstPath[0] = '\0';
  secondPath[0] = '\0';
  if (!NameIsSafe(name)) return;  // empty paths mark the name as refused
  std::snprintf(firstPath, sizeof firstPath, "%s0/%s", "/storage", name);
  std::snprintf(secondPath, sizeof secondPath, "%s1/%s", "/storage", name);
}

StorageService::~StorageService() = default;

bool StorageService::NameAccepted() const { return firstPath[0] != '\0'; }

bool StorageService::CalcCrc(Storage* storage, int size, unsigned int* crc) {
  if (size < 0) return false;
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[size]);
  if (storage->Read(buffer.get(), size) != size) return false;
  *crc = crc32(*crc, buffer.get(), static_cast<unsigned int>(size));
  return true;
}

bool StorageService::StoreCore(Storage* storage, unsigned char* data, int size) {
  storage->SetCurrentPosition(kHeaderSize);
  if (!storage->Write(data, size)) return false;
  if (!storage->Truncate(storage->GetCurrentPosition())) return false;

  TStorageHeader header;
  header.size = static_cast<unsigned int>(storage->GetCurrentPosition());
  header.headerCrc = 0;
  header.dataCrc = 0;
  header.version = version;
  header.headerCrc = crc32(kHeaderSeed, reinterpret_cast<unsigned char*>(&header), kHeaderSize);

  // The data CRC is taken over what reads back from the medium, not over the caller's bytes.
  storage->SetCurrentPosition(kHeaderSize);
  unsigned int crc = header.headerCrc;
  if (!CalcCrc(storage, static_cast<int>(header.size) - kHeaderSize, &crc)) return false;
  header.dataCrc = crc;

  storage->SetCurrentPosition(0);
  if (!storage->Write(reinterpret_cast<unsigned char*>(&header), kHeaderSize)) return false;
  // The copy counts as written only once it is on the medium.
  return storage->Flush();
}

namespace {

// LoadHeader's checks; also gives the data CRC that the header holds (set only when the
// header CRC matched).
bool CheckCopy(StorageService* service, Storage* storage, TStorageHeader* header, bool headerOnly,
               unsigned int* storedDataCrc) {
  if (storage->Read(reinterpret_cast<unsigned char*>(header), kHeaderSize) != kHeaderSize) {
    return false;
  }
  if (header->size - static_cast<unsigned int>(kHeaderSize) > kMaxDataSize) return false;

  unsigned int storedHeaderCrc = header->headerCrc;
  *storedDataCrc = header->dataCrc;
  header->headerCrc = 0;
  header->dataCrc = 0;
  unsigned int crc = crc32(kHeaderSeed, reinterpret_cast<unsigned char*>(header), kHeaderSize);
  if (crc != storedHeaderCrc) return false;
  if (headerOnly) return true;

  if (!service->CalcCrc(storage, static_cast<int>(header->size) - kHeaderSize, &crc)) {
    return false;
  }
  return crc == *storedDataCrc;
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
  // first is written as always.
  TStorageHeader header;
  unsigned int dataCrc = 0;
  bool secondWhole = CheckCopy(this, secondStorage, &header, false, &dataCrc);
  if (!secondWhole && secondStorage->GetTotalSize() >= 0 &&
      CheckCopy(this, firstStorage, &header, false, &dataCrc)) {
    std::swap(firstStorage, secondStorage);
  }
  if (!StoreCore(firstStorage, data, size)) return false;
  return StoreCore(secondStorage, data, size);
}

bool StorageService::LoadInto(const BufferFor& bufferFor, int* length) {
  if (!NameAccepted()) return false;
  StorageCreator first(factory, firstPath);
  StorageCreator second(factory, secondPath);
  Storage* firstStorage = first.GetInstance();
  Storage* secondStorage = second.GetInstance();

  TStorageHeader firstHeader;
  TStorageHeader secondHeader;
  unsigned int firstDataCrc = 0;
  unsigned int secondDataCrc = 0;
  bool firstCurrent = CheckCopy(this, firstStorage, &firstHeader, false, &firstDataCrc) &&
                      firstHeader.version == version;
  bool secondCurrent = CheckCopy(this, secondStorage, &secondHeader, false, &secondDataCrc) &&
                       secondHeader.version == version;

  Storage* source;
  TStorageHeader* header;
  Storage* repair;
  if (firstCurrent) {
    source = firstStorage;
    header = &firstHeader;
    // Two current copies that differ are what a store leaves that stopped after the first
    // copy, or whose second copy failed: the second still holds the record before. It is
    // rewritten like a stale one, or a later damage of the first copy would bring that
    // older record back after this load has returned the newer one.
    bool same =
        secondCurrent && secondHeader.size == firstHeader.size && secondDataCrc == firstDataCrc;
    repair = same ? nullptr : secondStorage;
  } else if (secondCurrent) {
    source = secondStorage;
    header = &secondHeader;
    repair = firstStorage;
  } else {
    return false;
  }

  int dataLength = static_cast<int>(header->size) - kHeaderSize;
  unsigned char* buffer = nullptr;
  int capacity = 0;
  if (!bufferFor(dataLength, &buffer, &capacity)) return false;
  if (!LoadData(source, header, repair, buffer, capacity)) return false;
  *length = dataLength;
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
