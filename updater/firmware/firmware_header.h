#pragma once

#include <cstddef>
#include <cstdint>

// The firmware header block and the boot command line of the camera unit.
//
// Every firmware image starts with a 65,536-byte header block whose first 48 bytes are a
// FirmwareHeaderData record. The kernel command line names the current firmware's header
// device ("header=") and the fallback partition that an update is written into ("fallback=").

// One block: the unit of an update, of a chunk and of a partition write.
constexpr uint32_t kBlockSize = 65536;
// The fallback partition's fixed size: 227 blocks, indices 0 to 226.
constexpr uint32_t kFallbackPartitionSize = 14876672;
constexpr uint32_t kFallbackBlockCount = kFallbackPartitionSize / kBlockSize;
// The only magic word an incoming header block may carry (bytes 8E F0 94 A6).
constexpr uint32_t kFirmwareMagic = 0xA694F08E;
// Inclusive bounds of length1 and length2 in an acceptable header.
constexpr uint32_t kMinFirmwareLength = 0x10000;
constexpr uint32_t kMaxFirmwareLength = 0x8000000;
// Bytes 32..47 of block 0 (crc64, updateCounter, reserved) count as 0xFF in the CRC-64 of a
// partition, so stamping the counter leaves the stored CRC-64 valid.
constexpr uint32_t kCrcExcludedOffset = 32;
constexpr uint32_t kCrcExcludedSize = 16;
constexpr uint32_t kUpdateCounterOffset = 40;

// Bytes 0..47 of a header block exactly as stored: twelve little-endian 32-bit words, words
// 8 and 9 forming crc64 (low word first). Kept as 32-bit words so that the record needs only
// 4-byte alignment on the 32-bit target. Plain data, copied by value; fill it with memcpy.
struct FirmwareHeaderData {
  uint32_t reserved0;
  uint32_t magic;
  uint32_t reserved8;
  uint32_t versionMajor;
  uint32_t versionMinor;
  uint32_t versionPatch;
  uint32_t length1;
  uint32_t length2;
  uint32_t crc64Low;
  uint32_t crc64High;
  uint32_t updateCounter;
  uint32_t reserved44;

  // The stored CRC-64 of the whole partition.
  uint64_t crc64() const { return (static_cast<uint64_t>(crc64High) << 32) | crc64Low; }
  void setCrc64(uint64_t value) {
    crc64Low = static_cast<uint32_t>(value);
    crc64High = static_cast<uint32_t>(value >> 32);
  }
};
static_assert(sizeof(FirmwareHeaderData) == 48, "header record is 48 bytes");
static_assert(offsetof(FirmwareHeaderData, magic) == 4, "header layout");
static_assert(offsetof(FirmwareHeaderData, versionMajor) == 12, "header layout");
static_assert(offsetof(FirmwareHeaderData, length1) == 24, "header layout");
static_assert(offsetof(FirmwareHeaderData, crc64Low) == kCrcExcludedOffset, "header layout");
static_assert(offsetof(FirmwareHeaderData, updateCounter) == kUpdateCounterOffset, "header layout");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the header is stored little-endian");

// Returns true if `header` may start an incoming image: magic is kFirmwareMagic and length1
// and length2 each lie in [kMinFirmwareLength, kMaxFirmwareLength]. No other field is tested.
// Pure; any thread.
bool isValidFirmwareHeader(const FirmwareHeaderData& header);

// Looks `key` (e.g. "fallback=") up in the first 2,046 characters of the first line of
// /proc/cmdline. The key matches only at the start of the line or right after a space; its
// value runs up to the next space, the newline or the end of the command line. A value that
// the 2,046-character limit cuts off is not found. Returns 1 and copies the value plus a
// terminating zero into `dst` if the value has at most capacity - 1 characters (an empty
// value counts); else returns 0 and leaves `dst` untouched (also when the file cannot be read,
// the key is missing, or `key`/`dst` is null, `key` empty or `capacity` 0). Opens and closes
// the file on every call; keeps no state; any thread.
int readCmdlineValue(const char* key, char* dst, unsigned int capacity);

// Reads the current firmware's header: the device named by "header=" (at most 127
// characters) must yield a full 65,536-byte first block. Returns 1 and fills `out` with its
// first 48 bytes; else returns 0 and leaves `out` untouched. Logs
// "[E] FirmwareHeader. Can't find current header in cmdline!" when the key is missing or too
// long; a device that cannot be opened or is short fails silently. Any thread.
int FirmwareHeader(FirmwareHeaderData* out);

// Formats the version of `header` as "major.minor.patch" with the minor number at least two
// digits wide ("1.05.12") into a process-wide 64-byte buffer and returns it. The buffer is
// overwritten by the next call: not for concurrent use.
const char* versionText(FirmwareHeaderData header);

// Returns the current firmware's version text, read with FirmwareHeader at the first call and
// cached for the life of the process; "0.00.0" (also cached) if the header cannot be read.
// Not for concurrent use before the first call has returned.
const char* currentVersionText();
