#include "progress.h"

#include <cstring>

#include "image.h"

namespace fwsend {

Progress::Progress(FILE* out, Style style, uint32_t total, uint32_t first, int64_t startMs)
    : out_(out),
      style_(style),
      total_(total),
      first_(first),
      startMs_(startMs),
      nextTenth_(static_cast<int>(uint64_t{first} * 10 / total) + 1) {}

void Progress::Update(uint32_t acked, int64_t nowMs) {
  if (style_ == Style::kBar) {
    if (nowMs - lastDrawMs_ >= 100) DrawBar(acked, nowMs);
  } else if (style_ == Style::kLines) {
    while (nextTenth_ <= 10 && uint64_t{acked} * 10 >= uint64_t{total_} * nextTenth_) {
      double seconds = static_cast<double>(nowMs - startMs_) / 1000.0;
      double mb = static_cast<double>(acked - first_) * kBlockSize / 1e6;
      std::fprintf(out_, "fwsend: %3d %% (%u/%u blocks, %.1f MB/s)\n", nextTenth_ * 10, acked,
                   total_, seconds > 0 ? mb / seconds : 0.0);
      ++nextTenth_;
    }
    std::fflush(out_);
  }
}

void Progress::DrawBar(uint32_t acked, int64_t nowMs) {
  lastDrawMs_ = nowMs;
  constexpr int kWidth = 30;
  double fraction = static_cast<double>(acked) / total_;
  int filled = static_cast<int>(fraction * kWidth);
  char bar[kWidth + 1];
  for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
  bar[kWidth] = 0;
  double seconds = static_cast<double>(nowMs - startMs_) / 1000.0;
  uint32_t done = acked - first_;
  double rate = seconds > 0 ? done * double{kBlockSize} / 1e6 / seconds : 0.0;
  char eta[16] = "--:--";
  if (done > 0 && seconds > 0) {
    unsigned left = static_cast<unsigned>((total_ - acked) * seconds / done + 0.5);
    std::snprintf(eta, sizeof eta, "%u:%02u", left / 60, left % 60);
  }
  std::fprintf(out_, "\r[%s] %3u/%u blocks %5.1f %% %6.1f MB/s ETA %s ", bar, acked, total_,
               fraction * 100.0, rate, eta);
  std::fflush(out_);
  barShown_ = true;
}

void Progress::Note(const char* text) {
  if (style_ == Style::kBar && barShown_) {
    std::fputc('\n', out_);
    barShown_ = false;
    lastDrawMs_ = -1000;
  }
  std::fprintf(out_, "fwsend: %s\n", text);
  std::fflush(out_);
}

void Progress::Finish(uint32_t acked, int64_t nowMs) {
  if (style_ == Style::kBar) {
    DrawBar(acked, nowMs);
    std::fputc('\n', out_);
    barShown_ = false;
  } else {
    Update(acked, nowMs);
  }
  std::fflush(out_);
}

}  // namespace fwsend
