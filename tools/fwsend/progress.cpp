/*
 * Turns a count of acknowledged blocks into terminal output, either a bar line redrawn after a
 * carriage return or one plain line per tenth of the image. The caller passes the clock value into
 * each call, so nothing here reads a clock. Update decides whether anything is due and DrawBar
 * lays out the line. Note and Finish end a drawn bar line and reset the shared drawing state, so
 * that the next bar starts on a fresh line.
 */
#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "image.h"

namespace fwsend {

// `total` must not be zero, because it divides here. The first tenth to print is the one after
// those already reached: 150 of 227 gives 1500 / 227 = 6, so the run begins with 70 %.
Progress::Progress(FILE* out, Style style, uint32_t total, uint32_t first, int64_t startMs,
                   int columns)
    : out_(out),
      style_(style),
      total_(total),
      first_(first),
      startMs_(startMs),
      columns_(columns),
      nextTenth_(static_cast<int>(uint64_t{first} * 10 / total) + 1) {}

void Progress::Update(uint32_t acked, int64_t nowMs) {
  if (style_ == Style::kBar) {
    if (nowMs - lastDrawMs_ >= 100) DrawBar(acked, nowMs);
  } else if (style_ == Style::kLines) {
    // A jump over several tenths prints a line for each, all with the same counts. After 100 %
    // nextTenth_ is 11 and nothing more is printed.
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
  const double fraction = static_cast<double>(acked) / total_;
  const double seconds = static_cast<double>(nowMs - startMs_) / 1000.0;
  // Rate and ETA count only this run's blocks; the comparison keeps the unsigned subtraction from
  // wrapping.
  const uint32_t done = acked > first_ ? acked - first_ : 0;
  const double rate = seconds > 0 ? done * double{kBlockSize} / 1e6 / seconds : 0.0;
  char eta[16] = "--:--";
  if (done > 0 && seconds > 0) {
    // Rounded to whole seconds: 1 of 227 blocks after 30 s leaves 226 * 30 / 1 = 6780 s, shown as
    // 113:00.
    unsigned left = static_cast<unsigned>((total_ - acked) * seconds / done + 0.5);
    std::snprintf(eta, sizeof eta, "%u:%02u", left / 60, left % 60);
  }
  char counts[48], speed[48];
  std::snprintf(counts, sizeof counts, " %3u/%u blocks %5.1f %%", acked, total_, fraction * 100.0);
  std::snprintf(speed, sizeof speed, " %6.1f MB/s ETA %s", rate, eta);
  // Within columns - 1, so that the cursor never reaches the last column: "[" bar "]", the
  // counts, the rate and ETA when they fit, and a space that covers a longer earlier line.
  constexpr int kMaxBar = 30, kMinBar = 8;
  // The 3 stands for the two brackets and one trailing blank. With 80 columns and 23 characters of
  // counts, room is 53; a 22-character speed text leaves 31, which is capped to 30.
  const int room = columns_ - 1 - 3 - static_cast<int>(strlen(counts));
  const bool withSpeed = room - static_cast<int>(strlen(speed)) >= kMinBar;
  int width = withSpeed ? room - static_cast<int>(strlen(speed)) : room;
  width = width > kMaxBar ? kMaxBar : width;
  char bar[kMaxBar + 1] = "";
  char line[160];
  if (width >= kMinBar) {
    const int filled = static_cast<int>(fraction * width);
    for (int i = 0; i < width; ++i) bar[i] = i < filled ? '#' : '.';
    bar[width] = 0;
    std::snprintf(line, sizeof line, "[%s]%s%s", bar, counts, withSpeed ? speed : "");
  } else if (static_cast<int>(strlen(counts)) + 1 < columns_) {
    std::snprintf(line, sizeof line, "%s", counts + 1);  // the counts alone on a narrow terminal
  } else {
    std::snprintf(line, sizeof line, "%u/%u", acked, total_);
  }
  // Blanks cover what a longer earlier line left behind, within the columns.
  const int length = static_cast<int>(strlen(line));
  int pad = std::max(lastLength_ - length, 1);
  if (length + pad > columns_ - 1) pad = std::max(columns_ - 1 - length, 0);
  std::fprintf(out_, "\r%s%*s", line, pad, "");
  lastLength_ = length;
  std::fflush(out_);
  barShown_ = true;
}

// Clearing lastLength_ stops the next bar from padding over a line that is no longer there, and
// resetting lastDrawMs_ lets the next Update draw without waiting out the 100 ms.
void Progress::Note(const char* text) {
  if (style_ == Style::kBar && barShown_) {
    std::fputc('\n', out_);
    barShown_ = false;
    lastLength_ = 0;
    lastDrawMs_ = -1000;
  }
  std::fprintf(out_, "fwsend: %s\n", text);
  std::fflush(out_);
}

// Calls DrawBar directly, since Update could skip the final state within 100 ms of the last
// drawing.
void Progress::Finish(uint32_t acked, int64_t nowMs) {
  if (style_ == Style::kBar) {
    DrawBar(acked, nowMs);
    std::fputc('\n', out_);
    barShown_ = false;
    lastLength_ = 0;
  } else {
    Update(acked, nowMs);
  }
  std::fflush(out_);
}

// A reported width of 0 counts as unknown, and so does a COLUMNS value that atoi turns into 0 or
// less.
int TerminalColumns(int fd) {
  winsize size = {};
  if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  const char* columns = std::getenv("COLUMNS");
  const int n = columns != nullptr ? std::atoi(columns) : 0;
  return n > 0 ? n : 80;
}

}  // namespace fwsend
