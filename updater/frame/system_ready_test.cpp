// The readiness wait's cadence, counted in attempts rather than measured on the clock: its
// segment lookup (each call is one attempt; the segment never exists) and its pause (recorded,
// returns at once) are replaced through frame/test_hooks.h.
#include "frame/system_ready.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "frame/test_hooks.h"
#include "testing/log_capture.h"

namespace {

const std::string kWaitLine = "[I] waiting for system ready";

int attempts = 0;
int cancelAtAttempt = 0;
std::vector<std::string> lookedUp;
std::vector<useconds_t> pauses;
// The attempts after which a wait message had been logged, seen from the next attempt.
std::vector<int> messageAfterAttempt;

int CountedSegmentSize(const char* name) {
  ++attempts;
  lookedUp.push_back(name);
  const int messages = fwtest::LogCapture::Count(kWaitLine);
  if (messages > static_cast<int>(messageAfterAttempt.size()))
    messageAfterAttempt.push_back(attempts - 1);
  if (attempts == cancelAtAttempt) CancelSystemReadyWait();
  return -1;
}

int RecordedPause(useconds_t us) {
  pauses.push_back(us);
  return 0;
}

TEST(SystemReadyWait, OneMessagePer21FailedAttemptsOf200Ms) {
  fwtest::LogCapture log;
  static const ReadyWaitOps counted = {CountedSegmentSize, RecordedPause};
  SetReadyWaitOps(&counted);
  cancelAtAttempt = 64;
  EXPECT_FALSE(WaitForSystemReady()) << "a cancelled wait is not ready";
  EXPECT_EQ(attempts, 64) << "the cancel ends the wait within one attempt";
  EXPECT_EQ(messageAfterAttempt, (std::vector<int>{21, 42, 63}));
  EXPECT_EQ(log.Count(kWaitLine), 3);
  EXPECT_EQ(log.Lines().size(), 3u);
  for (const std::string& name : lookedUp) ASSERT_EQ(name, "SystemAvailability");
  ASSERT_EQ(pauses.size(), 64u) << "one pause after every failed attempt";
  for (useconds_t us : pauses) ASSERT_EQ(us, 200000u);
  SetReadyWaitOps(nullptr);
}

}  // namespace
