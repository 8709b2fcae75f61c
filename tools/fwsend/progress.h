#pragma once

#include <cstdint>
#include <cstdio>

namespace fwsend {

// Shows how far a transfer has come on a stream (stderr): on a terminal one line redrawn in
// place with a bar, blocks, percent, MB/s and ETA; otherwise a plain line at every further 10 %;
// nothing when quiet. Not thread-safe.
class Progress {
 public:
  enum class Style { kBar, kLines, kQuiet };

  // `total` blocks in the image, `first` already acknowledged before this run; `startMs` on the
  // caller's monotonic clock. The bar's line stays shorter than `columns`, the terminal's
  // width, so that the terminal never wraps it: the bar narrows, then the rate and the ETA go.
  Progress(FILE* out, Style style, uint32_t total, uint32_t first, int64_t startMs,
           int columns = 80);

  // Reports `acked` acknowledged blocks at `nowMs`. Redraws the bar at most every 100 ms.
  void Update(uint32_t acked, int64_t nowMs);
  // Prints a note on its own line without garbling the bar.
  void Note(const char* text);
  // Ends the bar's line (draws the final state first).
  void Finish(uint32_t acked, int64_t nowMs);

 private:
  void DrawBar(uint32_t acked, int64_t nowMs);

  FILE* out_;
  Style style_;
  uint32_t total_;
  uint32_t first_;
  int64_t startMs_;
  int columns_;
  int64_t lastDrawMs_ = -1000;
  int nextTenth_;  // next 10 % step to print in kLines style
  bool barShown_ = false;
  int lastLength_ = 0;  // of the bar's line last drawn, without its blanks
};

// The width of the terminal on `fd`, else $COLUMNS, else 80.
int TerminalColumns(int fd);

}  // namespace fwsend
