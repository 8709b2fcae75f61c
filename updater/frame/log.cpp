#include "frame/log.h"

#include <syslog.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {
std::atomic<LogSink> logSink{nullptr};
}

void LogLine(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogSink sink = logSink.load();
  if (sink == nullptr) {
    vsyslog(priority, format, args);
  } else {
    char text[1024];
    vsnprintf(text, sizeof text, format, args);
    sink(priority, text);
  }
  va_end(args);
}

void SetLogSink(LogSink sink) { logSink.store(sink); }
