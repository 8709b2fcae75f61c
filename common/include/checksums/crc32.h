#pragma once

#include "checksums/export.h"

// CRC-32 (reflected, polynomial 0xEDB88320; with crc = 0 the common CRC-32 whose check
// value for "123456789" is 0xCBF43926). Both functions have C++ linkage so that the
// deliverables export them under their argument-typed names. They keep no state and may be
// called from any thread.

// Returns the CRC-32 of `length` bytes at `data`, continuing from `crc` (0 to start, or the
// result of a previous call: crc32(crc32(0, A), B) == crc32(0, A followed by B)). `data` may
// have any alignment and is only read inside [data, data + length); length 0 returns `crc`.
CHECKSUMS_EXPORT unsigned int crc32(unsigned int crc, const unsigned char* data,
                                    unsigned int length);

// crc32(crc, words viewed as bytes in memory order, count * 4), with count * 4 computed in
// unsigned 32-bit arithmetic.
CHECKSUMS_EXPORT unsigned int CalcCrc32(unsigned int crc, const unsigned int* words,
                                        unsigned int count);
