#pragma once

#include <string>
#include <vector>

#include "copies.h"
#include "toolkit/json.h"

// What keepsake concludes of a record's two copies and how it shows them: the JSON object of
// a copy (check and list), the words of list, the text of check, and what a failed store
// left. They judge and render; they change nothing.
namespace keepsake_tool {

// One copy as a JSON object (the same keys in check and list).
toolkit::JsonObject CopyJson(const CopyState& copy);

// One copy in a line of `list`: "v3, 5 bytes", "damaged", "missing", "symlink"...
std::string CopySummary(const CopyState& copy);

// What check concludes of the two copies: the stable result word of --json and its text.
struct CheckResult {
  bool equal = false;  // both sound and equal: the only state that passes
  std::string result;
  std::string text;
};

CheckResult JudgeCopies(const CopyState copies[2]);

// The text of check for each copy, on stdout: what exists at its path and what of it is
// sound.
void PrintCopies(const CopyState copies[2]);

// Whether a record's copies need nothing: both sound and equal, or no record at all (both
// missing or empty files, as a load of a name never stored leaves them).
bool InOrder(const CopyState copies[2]);

// The table of list on stdout: a heading, then one line per name with the summary of each
// copy (rows[0] the names, rows[1] and rows[2] the copies), in columns.
void PrintListTable(const std::vector<std::string> rows[3]);

// What a failed store left in each copy, as one message.
std::string StoreFailureText(const char* name, const CopyOutcome outcomes[2]);

}  // namespace keepsake_tool
