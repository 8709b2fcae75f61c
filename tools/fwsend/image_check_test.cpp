#include "image_check.h"

#include <gtest/gtest.h>

namespace fwsend {
namespace {

TEST(Placeholder, Builds) {}

}  // namespace
}  // namespace fwsend
