// Timer and SingleShotTimer on real threads, with tolerance windows on the timings.
// The timers' system calls are replaced through timer/test_hooks.h, so that thread creation
// can fail, the millisecond clock can be moved next to its 32-bit wrap, and the worker's polls
// can be counted on a clock that only its pauses move.
#include "timer/timer.h"

#include "timer/test_hooks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> failThreadCreation{false};
std::atomic<int64_t> clockShiftMs{0};

// While set, the monotonic clock stands at pausedClockNs and every usleep moves it on by the
// pause instead of sleeping, counted in polls.
std::atomic<bool> pausesMoveTheClock{false};
std::atomic<int64_t> pausedClockNs{0};
std::atomic<int> polls{0};
std::atomic<int64_t> otherPauses{0};  // pauses of another length than the first one
std::atomic<int64_t> firstPauseUs{-1};

}  // namespace

namespace {

int StartThread(pthread_t* thread, const pthread_attr_t* attr, void* (*entry)(void*), void* arg) {
  if (failThreadCreation) return EAGAIN;
  return pthread_create(thread, attr, entry, arg);
}

int ClockGettime(clockid_t clock, timespec* ts) {
  if (pausesMoveTheClock && clock == CLOCK_MONOTONIC) {
    const int64_t ns = pausedClockNs;
    ts->tv_sec = static_cast<time_t>(ns / 1000000000);
    ts->tv_nsec = static_cast<long>(ns % 1000000000);
    return 0;
  }
  int rc = clock_gettime(clock, ts);
  if (rc != 0 || clock != CLOCK_MONOTONIC) return rc;
  int64_t ns = static_cast<int64_t>(ts->tv_nsec) + (clockShiftMs % 1000) * 1000000;
  ts->tv_sec += static_cast<time_t>(clockShiftMs / 1000 + ns / 1000000000);
  ts->tv_nsec = static_cast<long>(ns % 1000000000);
  return 0;
}

int SleepUs(useconds_t us) {
  if (!pausesMoveTheClock) return usleep(us);
  int64_t expected = -1;
  if (!firstPauseUs.compare_exchange_strong(expected, us) && expected != us) ++otherPauses;
  ++polls;
  pausedClockNs += static_cast<int64_t>(us) * 1000;
  return usleep(0);
}

// Every test of this program runs on these operations.
const TimerOps kTestOps = {StartThread, ClockGettime, SleepUs};
const bool kTestOpsSet = (SetTimerOps(&kTestOps), true);

}  // namespace

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Lower bounds allow for two millisecond clocks that truncate: the timer counts whole ticks
// of NowMs, and the test's own readings are cut to whole milliseconds.
constexpr int64_t kTruncationMs = 2;

// Records the firing times (ms after `origin`) of the timer it is attached to.
struct Firings {
  Clock::time_point origin = Clock::now();
  std::mutex lock;
  std::vector<int64_t> at;
  Timer* timer = nullptr;
  int rearmBudget = 0;  // callbacks left that call SetInterval + Start
  uint32_t rearmInterval = 0;
  int callbackSleepMs = 0;

  static void Callback(void* self) { static_cast<Firings*>(self)->Fire(); }
  void Fire() {
    {
      std::lock_guard<std::mutex> guard(lock);
      at.push_back(MsSince(origin));
    }
    if (callbackSleepMs > 0) SleepMs(callbackSleepMs);
    if (rearmBudget > 0) {
      --rearmBudget;
      timer->SetInterval(rearmInterval);
      timer->Start();
    }
  }
  std::vector<int64_t> Snapshot() {
    std::lock_guard<std::mutex> guard(lock);
    return at;
  }
};

TEST(TimerTest, NeverStartedNeverFiresAndDestructsPromptly) {
  Firings f;
  auto start = Clock::now();
  {
    SingleShotTimer single(0, &Firings::Callback, &f);
    Timer repeating(0, &Firings::Callback, &f);
    SleepMs(100);
  }
  EXPECT_LT(MsSince(start), 100 + 200);
  EXPECT_TRUE(f.Snapshot().empty());
}

TEST(TimerTest, SecondStartRearmsSingleShot) {
  Firings f;
  SingleShotTimer timer(500, &Firings::Callback, &f);
  f.origin = Clock::now();
  timer.Start();
  SleepMs(100);
  int64_t secondStart = MsSince(f.origin);
  timer.Start();
  SleepMs(900);
  auto at = f.Snapshot();
  ASSERT_EQ(at.size(), 1u);
  EXPECT_GE(at[0] - secondStart, 500 - kTruncationMs);
  EXPECT_LT(at[0] - secondStart, 500 + 250);
}

TEST(TimerTest, SetIntervalWithoutStartFiresNothingAndAppliesToNextStart) {
  Firings f;
  SingleShotTimer timer(50, &Firings::Callback, &f);
  timer.SetInterval(400);
  SleepMs(200);
  EXPECT_TRUE(f.Snapshot().empty());
  f.origin = Clock::now();
  timer.Start();
  SleepMs(700);
  auto at = f.Snapshot();
  ASSERT_EQ(at.size(), 1u);
  EXPECT_GE(at[0], 400 - kTruncationMs);
  EXPECT_LT(at[0], 400 + 250);
}

TEST(TimerTest, CallbackThatRearmsFiresPeriodicallyUntilItStops) {
  Firings f;
  SingleShotTimer timer(100, &Firings::Callback, &f);
  f.timer = &timer;
  f.rearmBudget = 3;
  f.rearmInterval = 150;
  f.callbackSleepMs = 20;
  f.origin = Clock::now();
  timer.Start();
  SleepMs(100 + 4 * (150 + 20 + 200));
  auto at = f.Snapshot();
  ASSERT_EQ(at.size(), 4u) << "three re-arms give four firings, then it stays paused";
  for (size_t i = 1; i < at.size(); ++i) {
    int64_t gap = at[i] - at[i - 1];
    EXPECT_GE(gap, 150 + 20 - kTruncationMs) << "firing " << i;
    EXPECT_LT(gap, 150 + 20 + 200) << "firing " << i;
  }
}

TEST(TimerTest, BaseTimerRepeatsUntilDestroyed) {
  Firings f;
  f.callbackSleepMs = 10;
  std::vector<int64_t> at;
  {
    Timer timer(50, &Firings::Callback, &f);
    f.origin = Clock::now();
    timer.Start();
    SleepMs(600);
  }
  at = f.Snapshot();
  SleepMs(150);
  EXPECT_EQ(f.Snapshot().size(), at.size()) << "fired after destruction";
  // Period is about 50 + 10 ms plus one poll: at least 5, at most 10 firings in 600 ms.
  ASSERT_GE(at.size(), 5u);
  EXPECT_LE(at.size(), 10u);
  for (size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 50 + 10 - kTruncationMs);
}

TEST(TimerTest, DestructionDuringCallbackWaitsForItAndNothingFiresAfter) {
  struct Slow {
    std::atomic<bool> inside{false};
    std::atomic<bool> done{false};
    std::atomic<int> calls{0};
    Timer* timer = nullptr;
    static void Callback(void* p) {
      auto* self = static_cast<Slow*>(p);
      self->calls++;
      self->inside = true;
      SleepMs(300);
      self->timer->Start();  // a Start from the callback must not keep the worker alive
      self->done = true;
    }
  } slow;
  auto* timer = new SingleShotTimer(0, &Slow::Callback, &slow);
  slow.timer = timer;
  timer->Start();
  while (!slow.inside) SleepMs(1);
  delete timer;
  EXPECT_TRUE(slow.done) << "the destructor returned before the callback";
  EXPECT_EQ(slow.calls, 1);
  SleepMs(100);
  EXPECT_EQ(slow.calls, 1);
}

TEST(TimerTest, IntervalZeroFiresWithoutCountingDown) {
  Firings f;
  SingleShotTimer timer(0, &Firings::Callback, &f);
  f.origin = Clock::now();
  timer.Start();
  SleepMs(300);
  auto at = f.Snapshot();
  ASSERT_EQ(at.size(), 1u);
  EXPECT_LT(at[0], 150);
}

TEST(TimerTest, CountdownAcrossTheClockWrapLastsOneInterval) {
  // Move the millisecond clock to 150 ms before its 32-bit wrap.
  clockShiftMs = 0;
  uint32_t now = NowMs();
  clockShiftMs =
      (static_cast<int64_t>(0xFFFFFFFFu - now) - 150 + (int64_t{1} << 32)) % (int64_t{1} << 32);
  uint32_t beforeWrap = NowMs();
  ASSERT_GT(beforeWrap, 0xFFFFFFFFu - 200);

  Firings f;
  SingleShotTimer timer(400, &Firings::Callback, &f);
  f.origin = Clock::now();
  timer.Start();
  SleepMs(700);
  uint32_t afterWrap = NowMs();
  clockShiftMs = 0;

  EXPECT_LT(afterWrap, 10000u) << "the clock did not wrap";
  uint32_t elapsed = afterWrap - beforeWrap;
  EXPECT_GE(elapsed, 700u - kTruncationMs);
  EXPECT_LT(elapsed, 700u + 250u);
  auto at = f.Snapshot();
  ASSERT_EQ(at.size(), 1u);
  EXPECT_GE(at[0], 400 - kTruncationMs);
  EXPECT_LT(at[0], 400 + 250);
}

TEST(TimerTest, ElapsedMsAcrossTheWrap) {
  clockShiftMs = 0;
  uint32_t now = NowMs();
  clockShiftMs = static_cast<int64_t>(0xFFFFFFFFu - now) + 1 + 20;  // 20 ms after the wrap
  uint32_t elapsed = ElapsedMs(0xFFFFFFF6u);                        // 10 ms before the wrap
  clockShiftMs = 0;
  EXPECT_GE(elapsed, 30u);
  EXPECT_LT(elapsed, 30u + 50u);
}

// The armed worker polls every 8 ms: on a clock that only its pauses move, a 400 ms countdown
// takes exactly 50 polls.
TEST(TimerTest, ArmedWorkerPollsEvery8Ms) {
  Firings f;
  SingleShotTimer timer(400, &Firings::Callback, &f);
  timespec now;
  ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &now), 0);
  pausedClockNs = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  pausesMoveTheClock = true;
  timer.Start();
  for (int i = 0; i < 500 && f.Snapshot().empty(); ++i) SleepMs(10);
  pausesMoveTheClock = false;
  ASSERT_EQ(f.Snapshot().size(), 1u);
  EXPECT_EQ(polls, 50);
  EXPECT_EQ(firstPauseUs, 8000);
  EXPECT_EQ(otherPauses, 0);
}

TEST(TimerTest, ThreadCreationFailureIsReportedAndNeverFires) {
  Firings f;
  testing::internal::CaptureStderr();
  failThreadCreation = true;
  auto* timer = new SingleShotTimer(0, &Firings::Callback, &f);
  failThreadCreation = false;
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("Timer::Timer pthread_create", 0), 0u) << err;
  EXPECT_NE(err.find(": "), std::string::npos) << "no error text: " << err;
  timer->SetInterval(10);
  timer->Start();
  SleepMs(100);
  auto start = Clock::now();
  delete timer;
  EXPECT_LT(MsSince(start), 100);
  EXPECT_TRUE(f.Snapshot().empty());
}

}  // namespace
