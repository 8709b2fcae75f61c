#pragma once

#include "checksums/crc32.h"
#include "keepsake/StorageService.h"

// The copy header's checksums, defined once: for the writer of copies, and for tests and
// fuzzers that must make copies the writer would refuse to make (a size that lies). Internal:
// not installed. Header-only; no state, any thread.
namespace keepsake {

// The header CRC of `header`: crc32(0xFFFFFFFF, the header with both CRC fields 0, 16).
inline unsigned int HeaderCrcOf(TStorageHeader header) {
  header.headerCrc = 0;
  header.dataCrc = 0;
  return crc32(0xFFFFFFFFu, reinterpret_cast<const unsigned char*>(&header), sizeof header);
}

// A header that says `size` (the whole copy's length) and `version`, with the header CRC that
// matches it and the data CRC of the `length` bytes at `data` (null for none).
inline TStorageHeader SealedHeader(unsigned int size, unsigned int version,
                                   const unsigned char* data, unsigned int length) {
  TStorageHeader header = {size, 0, 0, version};
  header.headerCrc = HeaderCrcOf(header);
  header.dataCrc = crc32(header.headerCrc, data, length);
  return header;
}

}  // namespace keepsake
