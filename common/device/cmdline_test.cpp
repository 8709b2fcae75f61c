#include "device/cmdline.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "device/test_hooks.h"
#include "testing/temp_dir.h"

namespace {

// Makes the reader use a file of the given text for the life of the object.
class FakeCmdline {
 public:
  explicit FakeCmdline(const fwtest::TempDir& dir) : path_(dir.file("cmdline")) {
    device::SetCmdlinePath(path_.c_str());
  }
  ~FakeCmdline() { device::SetCmdlinePath(nullptr); }
  void set(const std::string& text) const { fwtest::WriteText(path_, text); }

 private:
  std::string path_;
};

struct CmdlineCase {
  const char* name;
  std::string cmdline;
  const char* key;
  unsigned int capacity;
  bool found;
  std::string value;
};

std::string padding(size_t n) { return std::string(n, 'p'); }

class CmdlineTest : public ::testing::TestWithParam<CmdlineCase> {
 protected:
  fwtest::TempDir dir;
  FakeCmdline cmdline{dir};
};

TEST_P(CmdlineTest, FindsValueOrLeavesDestinationUntouched) {
  const CmdlineCase& c = GetParam();
  cmdline.set(c.cmdline);
  char dst[4096];
  memset(dst, '#', sizeof dst);
  ASSERT_LE(c.capacity, sizeof dst);
  const bool result = device::ReadCmdlineValue(c.key, dst, c.capacity);
  if (c.found) {
    ASSERT_TRUE(result);
    EXPECT_EQ(std::string(dst), c.value);
    // Nothing is written behind the terminating zero.
    EXPECT_EQ(dst[c.value.size() + 1], '#');
  } else {
    EXPECT_FALSE(result);
    for (size_t i = 0; i < sizeof dst; ++i) ASSERT_EQ(dst[i], '#') << "byte " << i;
  }
}

const std::string kDefault = "console=ttyS0 header=P1 fallback=P2 quiet\n";

INSTANTIATE_TEST_SUITE_P(
    Keys, CmdlineTest,
    ::testing::Values(
        CmdlineCase{"HeaderInTheMiddle", kDefault, "header=", 128, true, "P1"},
        CmdlineCase{"FallbackInTheMiddle", kDefault, "fallback=", 256, true, "P2"},
        CmdlineCase{"KeyAtLineStart", "fallback=/dev/b quiet\n", "fallback=", 256, true, "/dev/b"},
        CmdlineCase{"LastWordBeforeNewline", "console=ttyS0 fallback=/dev/b\n", "fallback=", 256,
                    true, "/dev/b"},
        CmdlineCase{"LastWordWithoutNewline", "console=ttyS0 fallback=/dev/b", "fallback=", 256,
                    true, "/dev/b"},
        CmdlineCase{"InsideLongerWordIgnored", "xheader=P1 quiet\n", "header=", 128, false, ""},
        CmdlineCase{"LongerWordBeforeRealKey", "xfallback=/dev/a fallback=/dev/b\n",
                    "fallback=", 256, true, "/dev/b"},
        CmdlineCase{"LongerWordAfterRealKey", "fallback=/dev/b xfallback=/dev/a\n",
                    "fallback=", 256, true, "/dev/b"},
        CmdlineCase{"TabIsNoSeparatorBeforeKey", "quiet\tfallback=/dev/a\n", "fallback=", 256,
                    false, ""},
        CmdlineCase{"TabDoesNotEndValue", "fallback=/dev/a\tb quiet\n", "fallback=", 256, true,
                    "/dev/a\tb"},
        CmdlineCase{"EmptyValue", "console=ttyS0 fallback= quiet\n", "fallback=", 256, true, ""},
        CmdlineCase{"EmptyValueAtEnd", "console=ttyS0 fallback=\n", "fallback=", 256, true, ""},
        CmdlineCase{"EmptyValueCapacityOne", "fallback= quiet\n", "fallback=", 1, true, ""},
        CmdlineCase{"ValueOfCapacityMinusOne", "header=abcdefg quiet\n", "header=", 8, true,
                    "abcdefg"},
        CmdlineCase{"ValueOfCapacity", "header=abcdefg quiet\n", "header=", 7, false, ""},
        CmdlineCase{"CapacityZero", "header=abc quiet\n", "header=", 0, false, ""},
        CmdlineCase{"KeyMissing", "console=ttyS0 quiet\n", "header=", 128, false, ""},
        CmdlineCase{"OnlyFirstLineRead", "quiet\nfallback=/dev/b\n", "fallback=", 256, false, ""},
        CmdlineCase{"EmptyFile", "", "fallback=", 256, false, ""},
        // The first 2,046 characters are searched, no further.
        CmdlineCase{"KeyBehindLimit", padding(2040) + " fallback=/dev/b\n", "fallback=", 256, false,
                    ""},
        CmdlineCase{"ValueEndsExactlyAtLimit", padding(2030) + " fallback=/dev/b", "fallback=", 256,
                    true, "/dev/b"},
        CmdlineCase{"ValueEndsAtLimitThenNewline", padding(2030) + " fallback=/dev/b\n",
                    "fallback=", 256, true, "/dev/b"},
        CmdlineCase{"ValueEndsAtLimitThenSpace", padding(2030) + " fallback=/dev/b quiet\n",
                    "fallback=", 256, true, "/dev/b"},
        CmdlineCase{"ValueCutByLimit", padding(2030) + " fallback=/dev/bb quiet\n",
                    "fallback=", 256, false, ""},
        CmdlineCase{"ValueBeforeLimitSpaceAfter", padding(2029) + " fallback=/dev/b quiet\n",
                    "fallback=", 256, true, "/dev/b"}),
    [](const ::testing::TestParamInfo<CmdlineCase>& info) { return info.param.name; });

TEST(Cmdline, MissingFileOrBadArgumentsFail) {
  fwtest::TempDir dir;
  FakeCmdline cmdline(dir);
  char dst[8] = "keep";
  EXPECT_FALSE(device::ReadCmdlineValue("header=", dst, sizeof dst));
  cmdline.set("header=P1 quiet\n");
  EXPECT_FALSE(device::ReadCmdlineValue(nullptr, dst, sizeof dst));
  EXPECT_FALSE(device::ReadCmdlineValue("", dst, sizeof dst));
  EXPECT_FALSE(device::ReadCmdlineValue("header=", nullptr, sizeof dst));
  EXPECT_STREQ(dst, "keep");
}

TEST(Cmdline, PaddingCasesSitAtTheLimit) {
  // Guards the limit cases above against miscounting: the value's last character is
  // character 2,046 of the line.
  EXPECT_EQ((padding(2030) + " fallback=/dev/b").size(), device::kCmdlineLimit);
}

}  // namespace
