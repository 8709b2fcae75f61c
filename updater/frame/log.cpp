#include "frame/log.h"

#include <sys/stat.h>
#include <syslog.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {
std::atomic<LogSink> logSink{nullptr};
}

void Log(LogLevel level, const char* format, ...) {
  const bool error = level == LogLevel::kError;
  char text[1024];
  const int prefix = snprintf(text, sizeof text, "%s", error ? "[E] " : "[I] ");
  va_list args;
  va_start(args, format);
  vsnprintf(text + prefix, sizeof text - static_cast<size_t>(prefix), format, args);
  va_end(args);
  const int priority = error ? LOG_ERR : LOG_INFO;
  LogSink sink = logSink.load();
  if (sink == nullptr) {
    syslog(priority, "%s", text);
  } else {
    sink(priority, text);
  }
}

void SetLogSink(LogSink sink) { logSink.store(sink); }

namespace {
// Reads a decimal number from `*text` up to `end`; false unless it is all digits.
bool ReadNumber(const char** text, char end, unsigned long long* value) {
  const char* start = *text;
  if (*start < '0' || *start > '9') return false;
  char* stop = nullptr;
  errno = 0;
  *value = std::strtoull(start, &stop, 10);
  if (errno != 0 || *stop != end) return false;
  *text = stop;
  return true;
}
}  // namespace

bool StreamIsJournal(int fd, const char* journalStream) {
  if (journalStream == nullptr) return false;
  unsigned long long device = 0, inode = 0;
  const char* text = journalStream;
  if (!ReadNumber(&text, ':', &device)) return false;
  ++text;
  if (!ReadNumber(&text, '\0', &inode)) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == device &&
         static_cast<unsigned long long>(st.st_ino) == inode;
}
