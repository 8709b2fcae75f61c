#pragma once

#include <cstddef>

#include "wire/byte_order.h"

// Small I/O helpers shared by the command-line tools.
namespace toolkit {

// Writes all `size` bytes at `data` to `fd`, carrying on after short writes and EINTR.
// Returns true once every byte is written; false on the first failing write, with errno set
// (EIO when write() reports no progress). Any thread; the caller keeps `data` and `fd`.
bool WriteAll(int fd, const void* data, size_t size);

// Little-endian loads and stores of the wire format (wire/byte_order.h).
using wire::LoadLe24;
using wire::LoadLe32;
using wire::LoadLe64;
using wire::StoreLe;

}  // namespace toolkit
