#pragma once

#include <initializer_list>

// How every program of the project, the Updater and the tools, installs its signal handlers.
namespace signals {

// What becomes of a blocking system call that a handled signal interrupts.
enum class Calls {
  kInterrupted,  // it fails with EINTR: a tool waiting in a read or a poll notices Ctrl-C
  kRestarted,    // it is restarted: threads that do not expect EINTR never see it
};

// Makes `handler` run on each signal in `numbers`, with no other signal blocked while it runs
// (the one being handled is, until the handler returns). The handler must be
// async-signal-safe. Call it from the main thread before other threads start. A number that is
// not a signal that can be caught (SIGKILL, 0) is left as it is.
void Handle(std::initializer_list<int> numbers, void (*handler)(int), Calls calls);

}  // namespace signals
