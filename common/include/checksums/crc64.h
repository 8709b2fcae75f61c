#pragma once

#include <cstdint>

// CRC-64 over the ECMA-182 polynomial 0x42F0E1EBA9EA3693, most significant bit first,
// initial register 0 and final complement (check value for "123456789": 0x93BF20A0F4B68CB8).
// Internal to the Updater; not exported. No state; safe from any thread.

// Returns the register after `length` bytes at `data`, starting from `crc` (0 to start, or the
// result of the previous piece). No complementing here: apply crc64Final once at the end.
// `data` may have any alignment and is only read inside [data, data + length); length 0
// returns `crc`.
uint64_t crc64Update(const unsigned char* data, unsigned int length, uint64_t crc);

// Returns the bitwise complement of the register: the finished checksum.
inline uint64_t crc64Final(uint64_t crc) { return ~crc; }
