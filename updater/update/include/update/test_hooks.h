#pragma once

#include <pthread.h>

// For tests only: the operations with which UpdaterSubscriber starts its worker thread,
// replaceable to make the start fail. Set them while no subscriber receives messages.
struct UpdateThreadOps {
  // Same contract as pthread_create.
  int (*startThread)(pthread_t* thread, const pthread_attr_t* attributes, void* (*body)(void*),
                     void* argument);
};

// The real operations (pthread_create).
const UpdateThreadOps& RealUpdateThreadOps();

// Makes UpdaterSubscriber use `ops` (not copied; must outlive its use); null restores the real
// operations.
void SetUpdateThreadOps(const UpdateThreadOps* ops);
