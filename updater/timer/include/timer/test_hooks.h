#pragma once

#include <pthread.h>
#include <time.h>
#include <unistd.h>

// For tests only: the system calls of the timers, replaceable to make the worker's start fail,
// to move the millisecond clock (next to its 32-bit wrap) and to count the worker's polls. Set
// them while no timer exists.
struct TimerOps {
  // Same contracts as pthread_create, clock_gettime and usleep.
  int (*startThread)(pthread_t* thread, const pthread_attr_t* attributes, void* (*body)(void*),
                     void* argument);
  int (*clockGettime)(clockid_t clock, timespec* now);
  int (*sleepUs)(useconds_t us);
};

// The real system calls.
const TimerOps& RealTimerOps();

// Makes the timers and NowMs use `ops` (not copied; must outlive its use); null restores the
// real system calls.
void SetTimerOps(const TimerOps* ops);
