/*
 * Sends each printf-style line to syslog, or to one process-wide sink.
 */
#include "firmware/log.h"

#include <cstdio>
#include <syslog.h>

namespace {
FwLogSink g_sink = nullptr;
}  // namespace

void fwlog(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (g_sink == nullptr) {
    vsyslog(priority, format, args);
  } else {
    // A sink gets at most 1,023 characters; vsnprintf cuts the rest.
    char line[1024];
    vsnprintf(line, sizeof line, format, args);
    g_sink(priority, line);
  }
  va_end(args);
}

void setLogSinkForTesting(FwLogSink sink) { g_sink = sink; }
