#pragma once

// System-log lines of the Updater. The program opens the log itself (openlog); these
// functions only write to it. Lines of information begin with "[I] " (LOG_INFO), error lines
// with "[E] " (LOG_ERR).

// The two kinds of line, each with its prefix and priority.
enum class LogLevel {
  kInfo,   // "[I] ", LOG_INFO
  kError,  // "[E] ", LOG_ERR
};

// Writes one printf-style line of `level`: its prefix, then the text (cut at 1,023 bytes), at
// its priority. Any thread.
void Log(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Receives each line instead of syslog; for tests. `text` lives only during the call.
typedef void (*LogSink)(int priority, const char* text);

// Diverts every following Log line to `sink`; nullptr goes back to syslog. Any thread.
void SetLogSink(LogSink sink);

// True when `journalStream` ("DEVICE:INODE" in decimal, as systemd sets $JOURNAL_STREAM for a
// service whose standard error goes to the journal) names the file that `fd` is open on. The
// program then leaves out the stderr copy of its log lines, which would reach the journal a
// second time. False for a null, malformed or other value, and when `fd` is not open.
bool StreamIsJournal(int fd, const char* journalStream);
