#pragma once

#include <cstdint>
#include <vector>

#include "image/block_index.h"
#include "signing/image_signature.h"

// Images for the tests of the adaptive update: a payload of any bytes in a full-partition
// image, and its decoded index.
namespace fwsend {

using TestBytes = std::vector<unsigned char>;

// `size` bytes from a fixed pseudo-random sequence of `seed`.
TestBytes RandomBytes(size_t size, uint32_t seed);

// A full-partition image of version 1.`minor`.0 whose payload (from byte 48) is `payload`,
// 0xFF after it, with its CRC-64; signed with `key` when not null.
TestBytes ImageWithPayload(const TestBytes& payload, uint32_t minor,
                           const signing::Key* key = nullptr);

// The index of `image`, as fwimage writes it and fwsend decodes it.
image::TBlockIndex IndexOfImage(const TestBytes& image);

}  // namespace fwsend
