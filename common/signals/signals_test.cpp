#include "signals/signals.h"

#include <signal.h>

#include <gtest/gtest.h>

namespace {

volatile sig_atomic_t g_last = 0;
volatile sig_atomic_t g_count = 0;
void Record(int number) {
  g_last = number;
  ++g_count;
}

struct sigaction Installed(int number) {
  struct sigaction now = {};
  sigaction(number, nullptr, &now);
  return now;
}

TEST(Signals, EverySignalNamedRunsTheHandlerWithTheChosenRestart) {
  struct Case {
    signals::Calls calls;
    bool restarts;
  };
  for (Case c :
       {Case{signals::Calls::kInterrupted, false}, Case{signals::Calls::kRestarted, true}}) {
    SCOPED_TRACE(c.restarts);
    signals::Handle({SIGUSR1, SIGUSR2}, Record, c.calls);
    for (int number : {SIGUSR1, SIGUSR2}) {
      struct sigaction now = Installed(number);
      EXPECT_EQ(now.sa_handler, Record);
      EXPECT_EQ((now.sa_flags & SA_RESTART) != 0, c.restarts);
      // Nothing else held back while the handler runs.
      for (int other : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2})
        EXPECT_FALSE(sigismember(&now.sa_mask, other));
      g_count = 0;
      raise(number);
      EXPECT_EQ(g_last, number);
      EXPECT_EQ(g_count, 1);
    }
  }
  signals::Handle({SIGUSR1, SIGUSR2}, SIG_DFL, signals::Calls::kInterrupted);
}

TEST(Signals, AnUncatchableNumberLeavesTheOthersSet) {
  signals::Handle({SIGKILL, SIGUSR1}, Record, signals::Calls::kInterrupted);
  EXPECT_EQ(Installed(SIGUSR1).sa_handler, Record);
  EXPECT_EQ(Installed(SIGKILL).sa_handler, SIG_DFL);
  signals::Handle({SIGUSR1}, SIG_DFL, signals::Calls::kInterrupted);
}

}  // namespace
