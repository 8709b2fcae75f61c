#pragma once

#include <cstdarg>

// System-log output of the firmware update. Lines go to syslog() with the identity and options
// that the program opened the log with; tests may redirect them.

// Formats printf-style and logs the line at `priority` (LOG_INFO, LOG_ERR...). Thread-safe as
// syslog() is; a redirected sink must be thread-safe itself.
void fwlog(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Receives each formatted line instead of syslog(). The text is valid during the call only.
using FwLogSink = void (*)(int priority, const char* line);

// For tests only: routes every later fwlog() line to `sink`; null restores syslog(). Call it
// while no other thread logs.
void setLogSinkForTesting(FwLogSink sink);
