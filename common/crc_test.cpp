#include <gtest/gtest.h>

#include "checksums/crc32.h"
#include "checksums/crc64.h"

TEST(Crc32, CheckValue) {
  EXPECT_EQ(crc32(0, reinterpret_cast<const unsigned char*>("123456789"), 9), 0xCBF43926u);
}
