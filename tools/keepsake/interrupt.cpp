/*
 * Ends the run on SIGINT, or only notes the signal while a WritingCopies exists. The handler and
 * the normal code share three volatile variables, of which the handler sets only interrupted.
 * EndIfInterrupted reads that flag after the writes and turns it into a message and a status.
 */
#include "interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "command.h"
#include "signals/signals.h"

namespace keepsake_tool {

namespace {

// Ctrl-C: what to tell the user, and whether the interruption waits for the end of a write.
volatile sig_atomic_t deferInterrupt = 0;
volatile sig_atomic_t interrupted = 0;
const char* volatile interruptMessage = "keepsake: interrupted; nothing was changed\n";

extern "C" void OnInterrupt(int) {
  if (deferInterrupt) {
    interrupted = 1;
    return;
  }
  const char* message = interruptMessage;
  ssize_t ignored = write(STDERR_FILENO, message, std::strlen(message));
  (void)ignored;
  // _exit, because exit would run handlers and flush stdio, which is not allowed in a signal
  // handler.
  _exit(kInterrupted);
}

}  // namespace

void HandleInterrupts() { signals::Handle({SIGINT}, OnInterrupt, signals::Calls::kInterrupted); }

void SetInterruptMessage(const char* message) { interruptMessage = message; }

// A flag, not a count: two of these must not overlap, or the first to end stops the waiting.
WritingCopies::WritingCopies() { deferInterrupt = 1; }
WritingCopies::~WritingCopies() { deferInterrupt = 0; }

int EndIfInterrupted(int status, const std::string& whatWasDone) {
  if (!interrupted) return status;
  std::fprintf(stderr, "keepsake: interrupted after the copies were written: %s\n",
               whatWasDone.c_str());
  return kInterrupted;
}

}  // namespace keepsake_tool
