#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// A plain function called at each firing with the timer's user data.
typedef void (*TimerCallback)(void* userData);

// Runs a callback on a worker thread of its own once `interval` milliseconds have passed after
// Start(). The base class fires once per interval after one Start() until it is destroyed;
// SingleShotTimer pauses itself after each firing. The worker is created by the constructor,
// sleeps while paused, counts down in 8 ms polls while armed, and is joined by the destructor.
class Timer {
 public:
  // Creates and starts the worker; the timer is paused (does not fire until Start()). The
  // callback runs on the worker thread with `userData`, which is not owned. If the thread
  // cannot be created, "Timer::Timer pthread_create" and the error go to stderr (perror) and
  // the timer never fires. Throws std::system_error when a lock or wait fails.
  Timer(uint32_t interval, TimerCallback callback, void* userData);

  // Stops the worker and joins it; a callback that runs meanwhile is waited for and nothing
  // fires afterwards. Must not run on the timer's own worker thread (not from its callback).
  virtual ~Timer();

  // Arms the timer: the countdown of the current interval begins anew (re-arms, never adds a
  // firing). Any thread, the timer's own callback included; returns at once.
  virtual void Start();

  // Hook called on the worker thread at each firing, just before the callback. Does nothing
  // here.
  virtual void OnTimeout();

  // Sets the interval for the countdowns that begin from now on; does not arm the timer.
  // Any thread; takes no lock.
  void SetInterval(uint32_t interval);

  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

 protected:
  // Stops and joins the worker; idempotent. Derived destructors call it first so that the
  // worker never makes a virtual call while the object is being taken apart.
  void StopWorker();

  std::atomic<bool> paused_{false};

 private:
  static void* WorkerEntry(void* self);
  void WorkerLoop();

  const TimerCallback callback_;
  void* const userData_;
  pthread_t worker_{};
  bool hasWorker_ = false;  // false when thread creation failed, or after the join
  std::recursive_mutex stateLock_;
  // Start-up handshake: the worker sets started_ and signals once it runs.
  std::mutex startupLock_;
  std::condition_variable startupSignal_;
  bool started_ = false;
  // Wake-up for the park point; waited on with stateLock_, predicate on the flags alone.
  std::condition_variable_any wakeUp_;
  std::atomic<bool> restart_{false};
  std::atomic<bool> run_{false};
  std::atomic<uint32_t> interval_;
};

// A Timer that pauses itself after each firing: each Start() gives one firing, unless the
// callback calls Start() again.
class SingleShotTimer : public Timer {
 public:
  // As Timer::Timer.
  SingleShotTimer(uint32_t interval, TimerCallback callback, void* userData);
  // As Timer::~Timer.
  ~SingleShotTimer() override;
  // Sets the paused flag (no lock taken).
  void OnTimeout() override;
};

// Returns the monotonic clock in milliseconds, in 32-bit arithmetic (wraps about every
// 49.7 days); 0 if the clock cannot be read. Any thread.
uint32_t NowMs();

// Returns the milliseconds since the NowMs() reading `start`, as an unsigned 32-bit
// difference that stays right across the wrap. Any thread.
uint32_t ElapsedMs(uint32_t start);
