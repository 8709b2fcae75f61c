#pragma once

#include <cstdint>
#include <vector>

#include "signing/image_signature.h"

namespace fwsend {

// A full-partition image with a valid header (version 1.`minor`.0) and CRC-64, for tests;
// signed with `key` when not null.
std::vector<uint8_t> BuildImage(const signing::Key* key = nullptr, uint32_t minor = 5);

}  // namespace fwsend
