#include "stream_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace fwsend {

FdReader::FdReader(int fd, std::string name, StreamImage* image)
    : fd_(fd), name_(std::move(name)), image_(image) {}

void FdReader::Wait(int fd, bool wantWrite, int timeoutMs) {
  pollfd fds[2];
  nfds_t count = 0;
  if (!ended_ && image_->room() > 0) fds[count++] = {fd_, POLLIN, 0};
  if (fd >= 0) fds[count++] = {fd, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0};
  poll(fds, count, timeoutMs);
}

void FdReader::Pump(double) {
  uint8_t buffer[16384];
  while (!ended_ && image_->failure().empty()) {
    const size_t room = image_->room();
    if (room == 0) return;
    pollfd input = {fd_, POLLIN, 0};
    if (poll(&input, 1, 0) <= 0) return;  // nothing more for now
    const ssize_t got = read(fd_, buffer, std::min(room, sizeof buffer));
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) return;
      image_->Fail("cannot read " + name_ + ": " + std::strerror(errno));
      return;
    }
    if (got == 0) {
      ended_ = true;
      image_->End();
      return;
    }
    image_->Accept(buffer, static_cast<size_t>(got));
  }
}

}  // namespace fwsend
