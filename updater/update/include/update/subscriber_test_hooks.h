#pragma once

#include <pthread.h>

// For tests only: how UpdaterSubscriber starts its worker thread, replaceable to make the
// start fail. Set it while no subscriber receives messages.

// Same contract as pthread_create.
using WorkerThreadStart = int (*)(pthread_t* thread, const pthread_attr_t* attributes,
                                  void* (*body)(void*), void* argument);

// Makes UpdaterSubscriber start its workers with `start`; null restores pthread_create.
void setWorkerThreadStartForTesting(WorkerThreadStart start);
