/*
 * Says a failure and hands back the status to return.
 */
#include "command.h"

#include <cstdio>

namespace fwimage {

int Failure(const std::string& message) {
  fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
  return kFailure;
}

}  // namespace fwimage
