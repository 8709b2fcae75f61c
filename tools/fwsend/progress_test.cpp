/*
 * Runs Progress against an in-memory stream and checks the text it wrote, with made-up clock
 * values so that rates and ETAs are repeatable. One test counts the plain lines, one measures each
 * drawn bar line against the terminal's width, and one replays carriage returns to see what stays
 * on the screen.
 */
#include "progress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace fwsend {
namespace {

// 10 % of 227 is 22.7 blocks, so the first line comes at block 23. A run from block 150 has only
// 70, 80, 90 and 100 % left, hence 4 lines. Finish adds none, as 100 % was printed by the last
// Update.
TEST(ProgressTest, PlainLinesAtEveryTenPercentFromWhereTheRunStarts) {
  struct Case {
    uint32_t first;
    const char* firstLine;
    int lines;
  } cases[] = {{0, "fwsend:  10 % (23/227 blocks", 10}, {150, "fwsend:  70 % (159/227 blocks", 4}};
  for (const Case& c : cases) {
    char buffer[4096] = {};
    FILE* out = fmemopen(buffer, sizeof buffer - 1, "w");
    Progress progress(out, Progress::Style::kLines, 227, c.first, 0);
    for (uint32_t acked = c.first; acked <= 227; ++acked) progress.Update(acked, 1000);
    progress.Finish(227, 1000);
    std::fclose(out);
    std::string text(buffer);
    EXPECT_EQ(text.rfind(c.firstLine, 0), 0u) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), c.lines) << text;
    EXPECT_NE(text.find("100 % (227/227 blocks"), std::string::npos) << text;
  }
}

// The bar's line never reaches the terminal's last column, however narrow the terminal.
TEST(ProgressTest, TheBarFitsTheTerminal) {
  // The widths reach each layout: bar with rate and ETA at 200 and 80, bar with counts at 50 and
  // 40, and the bare "acked/total" at 20.
  for (int columns : {200, 80, 50, 40, 20}) {
    char buffer[1 << 16] = {};
    FILE* out = fmemopen(buffer, sizeof buffer - 1, "w");
    Progress progress(out, Progress::Style::kBar, 227, 0, 0, columns);
    // Steps of 7 blocks are 700 ms apart, so the 100 ms limit drops none of the drawings.
    for (uint32_t acked = 0; acked <= 227; acked += 7) progress.Update(acked, acked * 100);
    progress.Finish(227, 30000);
    std::fclose(out);
    const std::string text(buffer);
    size_t lines = 0;
    for (size_t from = 0; from < text.size();) {
      size_t end = text.find_first_of("\r\n", from);
      if (end == std::string::npos) end = text.size();
      EXPECT_LT(end - from, static_cast<size_t>(columns))
          << columns << ": " << text.substr(from, end - from);
      // Empty stretches, such as the one before the first carriage return, are not counted as
      // lines.
      lines += end > from;
      from = end + 1;
    }
    EXPECT_GT(lines, 10u);
    EXPECT_NE(text.find("227/227"), std::string::npos) << columns;
    EXPECT_EQ(text.find("MB/s") != std::string::npos, columns >= 60) << columns;
  }
}

// What a terminal shows of `text` on its last line: each '\r' returns to the first column,
// and what is written there overwrites what stood before.
std::string LastScreenLine(const std::string& text) {
  std::string line;
  size_t column = 0;
  for (char ch : text) {
    if (ch == '\n') {
      line.clear();
      column = 0;
    } else if (ch == '\r') {
      column = 0;
    } else {
      if (column < line.size()) {
        line[column] = ch;
      } else {
        line += ch;
      }
      ++column;
    }
  }
  // Trailing blanks are invisible on a screen, so they are cut; a line of blanks alone becomes
  // empty, because npos + 1 is 0.
  return line.substr(0, line.find_last_not_of(' ') + 1);
}

// A shorter line (the ETA from "113:00" to "0:00") leaves nothing of the longer one behind.
TEST(ProgressTest, TheBarLeavesNothingOfALongerLine) {
  char buffer[4096] = {};
  FILE* out = fmemopen(buffer, sizeof buffer - 1, "w");
  Progress progress(out, Progress::Style::kBar, 227, 0, 0, 100);
  progress.Update(1, 30000);
  std::fflush(out);
  EXPECT_NE(std::string(buffer).find("ETA 113:00"), std::string::npos) << buffer;
  // 200 ms later is late enough for a redraw, and one block left at 30.2 / 226 s per block rounds
  // to 0:00.
  progress.Update(226, 30200);
  std::fclose(out);
  const std::string shown = LastScreenLine(buffer);
  // The ETA must end the line; a leftover character from the longer line would make the tail
  // longer than "ETA 0:00".
  EXPECT_EQ(shown.size() - shown.rfind("ETA 0:00"), std::strlen("ETA 0:00")) << shown;
}

}  // namespace
}  // namespace fwsend
