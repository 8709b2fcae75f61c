#pragma once

#include <string>

#include "source.h"

namespace fwsend {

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
  // `name` names the input in messages ("standard input").
  FdReader(int fd, std::string name, StreamImage* image);
  void Wait(int fd, bool wantWrite, int timeoutMs) override;
  void Pump(double nowMs) override;

 private:
  int fd_;
  std::string name_;
  StreamImage* image_;
  bool ended_ = false;
};

}  // namespace fwsend
