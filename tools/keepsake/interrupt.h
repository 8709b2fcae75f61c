#pragma once

#include <string>

// Ctrl-C in keepsake: before a command writes, it ends the run at once with a message that
// says what was left (SetInterruptMessage); while the copies are written (WritingCopies), it
// waits for the end of the writes and the command reports it afterwards (EndIfInterrupted).
namespace keepsake_tool {

// Installs the handler of SIGINT. Main thread, once.
void HandleInterrupts();

// What an interruption outside WritingCopies prints; `message` must outlive the run and end
// with a newline. The first is "keepsake: interrupted; nothing was changed".
void SetInterruptMessage(const char* message);

// While it exists, Ctrl-C waits for the end of the copies' writes: a store or a removal is
// never cut short by the user, only reported as interrupted afterwards.
class WritingCopies {
 public:
  WritingCopies();
  ~WritingCopies();
  WritingCopies(const WritingCopies&) = delete;
  WritingCopies& operator=(const WritingCopies&) = delete;
};

// After a deferred interruption: what was done, and 130; otherwise `status`.
int EndIfInterrupted(int status, const std::string& whatWasDone);

}  // namespace keepsake_tool
