#pragma once

// Captures the Updater's log lines (frame/log.h) in tests. Header-only; a test that includes it
// links updater_log_testing, which brings the log library (updater_log) that the code under
// test logs through.

#include <gtest/gtest.h>
#include <syslog.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "frame/log.h"

namespace fwtest {

// Collects every Log() line of the process, from any thread, for the life of the object. Use
// one at a time. All members may be called from any thread.
//
// On destruction it also checks what every log line of the Updater promises: a line that
// begins with "[I] " is logged at LOG_INFO and one that begins with "[E] " at LOG_ERR; a
// line that breaks it fails the test.
class LogCapture {
 public:
  using Line = std::pair<int, std::string>;  // priority, text

  LogCapture() {
    Clear();
    SetLogSink(&LogCapture::Sink);
  }
  ~LogCapture() {
    SetLogSink(nullptr);
    for (const Line& line : Lines()) {
      const std::string marker = line.second.substr(0, 4);
      if ((marker == "[I] " && line.first != LOG_INFO) ||
          (marker == "[E] " && line.first != LOG_ERR)) {
        ADD_FAILURE() << "logged at priority " << line.first << ": " << line.second;
      }
    }
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line so far, in order.
  static std::vector<Line> Lines() {
    std::lock_guard<std::mutex> guard(State().lock);
    return State().lines;
  }
  // The texts alone, in order.
  static std::vector<std::string> Texts() {
    std::vector<std::string> texts;
    for (const Line& line : Lines()) texts.push_back(line.second);
    return texts;
  }
  // How many lines have exactly this text.
  static int Count(const std::string& text) {
    int n = 0;
    for (const Line& line : Lines()) n += line.second == text;
    return n;
  }
  static void Clear() {
    std::lock_guard<std::mutex> guard(State().lock);
    State().lines.clear();
  }

 private:
  struct Captured {
    std::mutex lock;
    std::vector<Line> lines;
  };
  static Captured& State() {
    static Captured captured;
    return captured;
  }
  static void Sink(int priority, const char* text) {
    std::lock_guard<std::mutex> guard(State().lock);
    State().lines.emplace_back(priority, text);
  }
};

}  // namespace fwtest
