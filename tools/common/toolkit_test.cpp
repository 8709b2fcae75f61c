/*
 * Checks the shared tool helpers against real system behaviour: a pipe and a read-only file for
 * the writes, a child process for the exit status, and the real getopt_long for naming a refused
 * option. The byte-order checks use odd offsets and neighbouring bytes to show that nothing
 * outside the value is touched. The getopt cases share that library's global state, so it is reset
 * before each one.
 */
#include <fcntl.h>
#include <getopt.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "fwkit/version.h"
#include "testing/temp_dir.h"
#include "toolkit/cli.h"
#include "toolkit/io.h"

namespace {

TEST(WriteAll, WritesEverythingThroughAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Larger than a pipe's buffer, so that the writer waits for the reader in between.
  std::vector<unsigned char> data(1 << 20);
  // The values start 7, 38, 69 and, 31 being odd, pass through all 256 before repeating, so
  // swapped neighbours or a shifted piece show up.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 31 + 7);
  std::vector<unsigned char> received;
  std::thread reader([&] {
    unsigned char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
      received.insert(received.end(), buffer, buffer + n);
  });
  EXPECT_TRUE(toolkit::WriteAll(fds[1], data.data(), data.size()));
  // Closing the write end gives the reader its end of file; joining first would wait forever.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(received, data);
}

TEST(WriteAll, FailsWithErrnoOnAnUnwritableDescriptor) {
  fwtest::TempDir dir;
  const std::string path = dir.file("read-only");
  fwtest::WriteText(path, "x");
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Cleared so that EBADF can only come from the call under test.
  errno = 0;
  EXPECT_FALSE(toolkit::WriteAll(fd, "abc", 3));
  EXPECT_EQ(errno, EBADF);
  close(fd);
  // With size 0 the loop never reaches write, so the invalid descriptor goes unnoticed.
  EXPECT_TRUE(toolkit::WriteAll(-1, "", 0)) << "nothing to write is no failure";
}

TEST(LittleEndian, LoadsAndStoresAtAnyOffset) {
  const unsigned char bytes[] = {0xFF, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
  EXPECT_EQ(toolkit::LoadLe24(bytes + 1), 0x030201u);
  EXPECT_EQ(toolkit::LoadLe32(bytes + 1), 0x04030201u);
  EXPECT_EQ(toolkit::LoadLe64(bytes + 1), 0x8807060504030201ull);
  unsigned char out[9] = {};
  toolkit::StoreLe(out + 1, 0x8807060504030201ull, 8);
  EXPECT_EQ(toolkit::LoadLe64(out + 1), 0x8807060504030201ull);
  EXPECT_EQ(out[0], 0);
  // Bytes 0 to 2 become CC BB AA, while byte 3 keeps the 03 stored above.
  toolkit::StoreLe(out, 0xAABBCC, 3);
  EXPECT_EQ(toolkit::LoadLe32(out), 0x03AABBCCu) << "only three bytes are stored";
}

TEST(Cli, VersionIsTheBuildsVersion) {
  EXPECT_STREQ(toolkit::Version(), FWKIT_VERSION);
  EXPECT_EQ(std::string(FWKIT_VERSION), std::to_string(FWKIT_VERSION_MAJOR) + "." +
                                            std::to_string(FWKIT_VERSION_MINOR) + "." +
                                            std::to_string(FWKIT_VERSION_PATCH));
  testing::internal::CaptureStdout();
  EXPECT_EQ(toolkit::PrintVersion("fwsend"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("fwsend ") + FWKIT_VERSION + "\n");
}

TEST(Cli, UsageErrorPrintsOneLineAndTheHelpHintThenExitsTwo) {
  // The call runs in a child process, and the pattern is matched against what that child printed
  // to stderr.
  EXPECT_EXIT(toolkit::UsageError("fwsend", "unknown option '%s'", "--bogus"),
              testing::ExitedWithCode(2),
              "^fwsend: unknown option '--bogus'\nTry 'fwsend --help'.\n$");
}

// What getopt_long refused, named as written, wherever getopt stands in argv when it refuses.
TEST(Cli, RefusedOptionNamesTheWordTheUserWrote) {
  static const option kOptions[] = {{"help", no_argument, nullptr, 'h'},
                                    {"output", required_argument, nullptr, 'o'},
                                    {"json", no_argument, nullptr, 'j'},
                                    {nullptr, 0, nullptr, 0}};
  const struct {
    std::vector<std::string> args;
    std::string refused;
  } kCases[] = {
      {{"-x"}, "-x"},
      {{"-xh"}, "-x"},  // inside a group: optind still stands before it
      {{"-hx"}, "-x"},
      {{"--json", "-xh"}, "-x"},  // a long option before the group
      {{"--bogus"}, "--bogus"},
      {{"--bogus=1"}, "--bogus"},
      {{"--json=1"}, "--json"},          // a value for an option that takes none
      {{"-j", "--output"}, "--output"},  // a missing value
      {{"-o"}, "-o"},
      {{"-jo"}, "-o"},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> words = {"tool"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    // Pointers are taken only once words is complete, since growing it could move the strings.
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    // Zero makes glibc's getopt start afresh, dropping a half-read group such as -xh left by the
    // previous case.
    optind = 0;
    opterr = 0;
    std::string refused = "(none)";
    int code;
    // The leading colon in the option string makes a missing value return ':' instead of '?'.
    while ((code = getopt_long(static_cast<int>(words.size()), argv.data(), ":hjo:", kOptions,
                               nullptr)) != -1) {
      if (code == '?' || code == ':') {
        refused = toolkit::RefusedOption(argv.data(), kOptions);
        break;
      }
    }
    EXPECT_EQ(refused, c.refused) << c.args.back();
  }
}

}  // namespace
