#include "signals/signals.h"

#include <signal.h>

namespace signals {

void Handle(std::initializer_list<int> numbers, void (*handler)(int), Calls calls) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = calls == Calls::kRestarted ? SA_RESTART : 0;
  for (int number : numbers) sigaction(number, &action, nullptr);
}

}  // namespace signals
