/*
 * Moves bytes from a descriptor into a StreamImage while a transfer runs, and fails the image when
 * they come too slowly. Wait sleeps until the input or the broker's socket is ready; Pump then
 * reads until the input runs dry, the image is full or the stream ends. Bytes read feed the stall
 * watch, which starts afresh when a full image has room again.
 */
#include "stream_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace fwsend {

void StallWatch::Restart(double nowMs) {
  sinceMs_ = nowMs;
  arrivals_.clear();
  bytes_ = 0;
}

void StallWatch::Add(size_t bytes, double nowMs) {
  if (bytes == 0) return;
  arrivals_.emplace_back(nowMs, bytes);
  bytes_ += bytes;
}

bool StallWatch::Stalled(double nowMs) {
  // An arrival exactly one window old is dropped too. With a 10000 ms window, fewer than 10240
  // bytes left means stalled, once 10000 ms have passed since Restart.
  while (!arrivals_.empty() && arrivals_.front().first <= nowMs - windowMs_) {
    bytes_ -= arrivals_.front().second;
    arrivals_.pop_front();
  }
  return nowMs - sinceMs_ >= windowMs_ &&
         static_cast<double>(bytes_) < kStallBytesPerSecond * windowMs_ / 1000.0;
}

std::string StallText(double windowMs) {
  char text[96];
  std::snprintf(text, sizeof text, "fewer than %.0f bytes a second for %g s", kStallBytesPerSecond,
                windowMs / 1000.0);
  return text;
}

FdReader::FdReader(int fd, std::string name, StreamImage* image, double stallMs)
    : fd_(fd), name_(std::move(name)), image_(image), stall_(stallMs) {}

void FdReader::Wait(int fd, bool wantWrite, int timeoutMs) {
  pollfd fds[2];
  nfds_t count = 0;
  // A full image leaves the input out: its unread bytes would make poll return at once, over and
  // over.
  if (!ended_ && image_->room() > 0) fds[count++] = {fd_, POLLIN, 0};
  if (fd >= 0) fds[count++] = {fd, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0};
  poll(fds, count, timeoutMs);
}

void FdReader::Pump(double nowMs) {
  uint8_t buffer[16384];
  while (!ended_ && image_->failure().empty()) {
    const size_t room = image_->room();
    if (room == 0) {
      wanting_ = false;  // waiting for the transfer, not for the input
      return;
    }
    if (!wanting_) {
      wanting_ = true;
      stall_.Restart(nowMs);
    }
    pollfd input = {fd_, POLLIN, 0};
    // The zero timeout keeps read from blocking on an idle input; break, unlike return, still
    // reaches the stall check below.
    if (poll(&input, 1, 0) <= 0) break;  // nothing more for now
    const ssize_t got = read(fd_, buffer, std::min(room, sizeof buffer));
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) break;
      image_->Fail("cannot read " + name_ + ": " + std::strerror(errno));
      return;
    }
    if (got == 0) {
      ended_ = true;
      image_->End();
      return;
    }
    stall_.Add(static_cast<size_t>(got), nowMs);
    image_->Accept(buffer, static_cast<size_t>(got));
  }
  if (wanting_ && !ended_ && image_->failure().empty() && stall_.Stalled(nowMs)) {
    image_->Fail(name_ + " stalled at byte " + std::to_string(image_->offset()) + ": " +
                     StallText(stall_.windowMs()) + " (--stall-timeout)",
                 true);
  }
}

}  // namespace fwsend
