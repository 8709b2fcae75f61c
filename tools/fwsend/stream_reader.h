#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <utility>

#include "source.h"

namespace fwsend {

// The rate below which a stream counts as stalled (--stall-timeout): 1 KiB a second.
constexpr double kStallBytesPerSecond = 1024;

// Tells a stream that has stalled: over the last `windowMs` during which the image wanted bytes,
// fewer than kStallBytesPerSecond arrived on average (as curl's --speed-limit with
// --speed-time), so that a source that trickles a byte now and then stalls as well as one that
// sends nothing. Time while the image has no room does not count: call Restart() when the
// image wants bytes again, and at each new request. Not thread-safe.
class StallWatch {
 public:
  explicit StallWatch(double windowMs) : windowMs_(windowMs) {}
  // Starts watching afresh at `nowMs`: nothing before counts.
  void Restart(double nowMs);
  // `bytes` arrived at `nowMs`.
  void Add(size_t bytes, double nowMs);
  // Whether the stream has been watched for a whole window and fewer bytes than the rate
  // allows arrived within the last one.
  bool Stalled(double nowMs);
  double windowMs() const { return windowMs_; }

 private:
  double windowMs_;
  double sinceMs_ = 0;
  std::deque<std::pair<double, size_t>> arrivals_;  // within the window, oldest first
  size_t bytes_ = 0;                                // the sum of arrivals_
};

// Brings the bytes of a stream (standard input, an HTTP body) into a StreamImage while the
// transfer runs, from the thread that drives the broker connection. Not thread-safe.
class StreamReader {
 public:
  virtual ~StreamReader() = default;
  // Waits at most `timeoutMs` until the input has bytes (while the image has room) or until
  // `fd` (the broker's socket; -1 for none) is readable, or writable when `wantWrite`.
  virtual void Wait(int fd, bool wantWrite, int timeoutMs) = 0;
  // Moves the bytes that have arrived into the image, as far as its room allows, and ends the
  // image at the end of the input. Failures end up in the image's failure().
  virtual void Pump(double nowMs) = 0;
};

// Reads standard input (or another descriptor) without blocking beyond Wait().
class FdReader : public StreamReader {
 public:
  // `name` names the input in messages ("standard input"); an input that stalls for
  // `stallMs` (see StallWatch) fails the image.
  FdReader(int fd, std::string name, StreamImage* image, double stallMs);
  void Wait(int fd, bool wantWrite, int timeoutMs) override;
  void Pump(double nowMs) override;

 private:
  int fd_;
  std::string name_;
  StreamImage* image_;
  StallWatch stall_;
  bool wanting_ = false;  // the image had room at the last Pump: the stall watch runs
  bool ended_ = false;
};

// What a stall means, for its message: "fewer than 1024 bytes a second for S s".
std::string StallText(double windowMs);

}  // namespace fwsend
