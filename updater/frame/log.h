#pragma once

// System-log lines of the Updater. The program opens the log itself (openlog); these
// functions only write to it. Lines of information begin with "[I] " (LOG_INFO), error lines
// with "[E] " (LOG_ERR).

// Writes one printf-style line at syslog `priority`. Any thread.
void LogLine(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Receives each line instead of syslog; for tests. `text` lives only during the call.
typedef void (*LogSink)(int priority, const char* text);

// Diverts every following LogLine to `sink`; nullptr goes back to syslog. Any thread.
void SetLogSink(LogSink sink);
