#include "timer/timer.h"

#include "timer/test_hooks.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace {
constexpr useconds_t kPollUs = 8000;

const TimerOps kRealOps = {pthread_create, clock_gettime, usleep};
const TimerOps* g_ops = &kRealOps;
}  // namespace

const TimerOps& RealTimerOps() { return kRealOps; }

void SetTimerOps(const TimerOps* ops) { g_ops = ops != nullptr ? ops : &kRealOps; }

uint32_t NowMs() {
  timespec now;
  if (g_ops->clockGettime(CLOCK_MONOTONIC, &now) != 0) return 0;
  return static_cast<uint32_t>(now.tv_sec) * 1000u + static_cast<uint32_t>(now.tv_nsec / 1000000);
}

uint32_t ElapsedMs(uint32_t start) { return NowMs() - start; }

Timer::Timer(uint32_t interval, TimerCallback callback, void* userData)
    : callback_(callback), userData_(userData), interval_(interval) {
  {
    std::lock_guard<std::recursive_mutex> lock(stateLock_);
    paused_ = true;
    restart_ = true;
  }
  int rc = g_ops->startThread(&worker_, nullptr, &Timer::WorkerEntry, this);
  if (rc != 0) {
    errno = rc;
    perror("Timer::Timer pthread_create");
    return;
  }
  hasWorker_ = true;
  std::unique_lock<std::mutex> lock(startupLock_);
  startupSignal_.wait(lock, [this] { return started_; });
}

Timer::~Timer() { StopWorker(); }

void Timer::StopWorker() {
  run_ = false;
  {
    std::lock_guard<std::recursive_mutex> lock(stateLock_);
    paused_ = true;
    restart_ = true;
  }
  wakeUp_.notify_all();
  if (hasWorker_) {
    pthread_join(worker_, nullptr);
    hasWorker_ = false;
  }
}

void Timer::Start() {
  std::lock_guard<std::recursive_mutex> lock(stateLock_);
  paused_ = false;
  restart_ = true;
  wakeUp_.notify_all();
}

void Timer::OnTimeout() {}

void Timer::SetInterval(uint32_t interval) { interval_ = interval; }

void* Timer::WorkerEntry(void* self) {
  static_cast<Timer*>(self)->WorkerLoop();
  pthread_exit(nullptr);
}

void Timer::WorkerLoop() {
  run_ = true;
  {
    std::lock_guard<std::mutex> lock(startupLock_);
    started_ = true;
  }
  startupSignal_.notify_one();
  for (;;) {
    if (!run_) return;
    {
      // Park point: the decision to sleep is taken under the state lock from the flags
      // alone, so no wake-up from Start() or the destructor is missed.
      std::unique_lock<std::recursive_mutex> lock(stateLock_);
      wakeUp_.wait(lock, [this] { return !(paused_ && run_); });
    }
    if (!run_) return;
    const uint32_t cycleStart = NowMs();
    const uint32_t interval = interval_;
    while (!restart_ && ElapsedMs(cycleStart) < interval) g_ops->sleepUs(kPollUs);
    if (restart_) {
      restart_ = false;
      continue;
    }
    if (!run_) continue;
    OnTimeout();
    callback_(userData_);
  }
}

SingleShotTimer::SingleShotTimer(uint32_t interval, TimerCallback callback, void* userData)
    : Timer(interval, callback, userData) {}

SingleShotTimer::~SingleShotTimer() { StopWorker(); }

void SingleShotTimer::OnTimeout() { paused_ = true; }
