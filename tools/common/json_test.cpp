/*
 * Compares the JSON helpers' output with exact expected strings, so a change in escaping, key
 * order, spacing or number format shows up as a failure. The cases cover quoting, object building,
 * the common outcome members and the search for --json in argv.
 */
#include "toolkit/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// UTF-8 passes as it is, only what JSON requires is escaped, and each byte that is not UTF-8
// becomes U+FFFD.
TEST(Json, StringsAreUtf8WithOnlyTheRequiredEscapes) {
  const std::string kReplacement = "\xEF\xBF\xBD";
  // The text with an embedded NUL passes its length, 11, because a string built from the bare
  // literal would stop after "nul". Broken sequences expect one replacement per byte, not per
  // sequence: the three bytes of the surrogate give three.
  struct Case {
    std::string text;
    std::string json;
  } cases[] = {
      {"plain /state/image", "\"plain /state/image\""},
      {"a \"quote\" and a \\", "\"a \\\"quote\\\" and a \\\\\""},
      {"line\nnext\ttab\r", "\"line\\nnext\\ttab\\r\""},
      {std::string("nul\0bell\a\x1F\x7F", 11), "\"nul\\u0000bell\\u0007\\u001F\x7F\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x91",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x91\""},
      {"\xE9t\xE9", "\"" + kReplacement + "t" + kReplacement + "\""},  // Latin-1
      {"\xC3", "\"" + kReplacement + "\""},                            // cut short
      {"\xE2\x82", "\"" + kReplacement + kReplacement + "\""},
      {"\xC0\xAF", "\"" + kReplacement + kReplacement + "\""},                     // overlong '/'
      {"\xED\xA0\x80", "\"" + kReplacement + kReplacement + kReplacement + "\""},  // surrogate
      {"\xF4\x90\x80\x80", "\"" + kReplacement + kReplacement + kReplacement + kReplacement + "\""},
      {"\x80x", "\"" + kReplacement + "x\""},
  };
  for (const Case& c : cases) EXPECT_EQ(toolkit::JsonQuote(c.text), c.json) << c.json;
}

TEST(Json, ObjectKeepsTheOrderOfItsKeys) {
  toolkit::JsonObject inner;
  // The numbers used here, 0.25 and 1.5, have short exact decimal forms, so six-digit formatting
  // leaves them unchanged.
  inner.AddInteger("count", 3).AddNumber("median", 0.25);
  toolkit::JsonObject o;
  o.AddString("result", "success")
      .AddInteger("blocks", 227)
      .AddInteger("negative", -1)
      .AddNumber("seconds", 1.5)
      .AddNumber("infinite", INFINITY)
      .AddBool("signed", false)
      .AddNull("key_id")
      .AddObject("latency", inner)
      .AddObject("empty", toolkit::JsonObject());
  // One comparison of the whole text also checks the commas, that infinity turns into null, and
  // that an object without members nests as {}.
  EXPECT_EQ(o.str(),
            "{\"result\":\"success\",\"blocks\":227,\"negative\":-1,\"seconds\":1.5,"
            "\"infinite\":null,\"signed\":false,\"key_id\":null,"
            "\"latency\":{\"count\":3,\"median\":0.25},\"empty\":{}}");
}

// The members every object starts with; an error keeps only its first line, none is null.
TEST(Json, OutcomeStartsEveryObject) {
  EXPECT_EQ(toolkit::JsonOutcome(3, "refused", 1, "bad magic\nnot sent").str(),
            "{\"schema_version\":3,\"result\":\"refused\",\"exit_status\":1,"
            "\"error\":\"bad magic\"}");
  // An empty error must still produce its key, with null as the value, so a script finds the same
  // four members on success.
  EXPECT_EQ(toolkit::JsonOutcome(2, "success", 0, "").str(),
            "{\"schema_version\":2,\"result\":\"success\",\"exit_status\":0,\"error\":null}");
}

// --json counts before "--" only: after it, it is an operand (a file of that name).
TEST(Json, RequestedOnlyAmongTheOptions) {
  // "--jsonx" is there to show that the whole word must match, not just its beginning.
  const struct {
    std::vector<std::string> words;
    bool requested;
  } kCases[] = {
      {{"tool", "info", "--json", "x"}, true},
      {{"tool", "info", "x", "--json"}, true},
      {{"tool", "info", "--", "--json"}, false},
      {{"tool", "info", "--jsonx"}, false},
  };
  for (const auto& c : kCases) {
    // The table is const while argv needs char*, so the words are copied. argv points into that
    // copy, which must not be resized or destroyed before the call. No null entry is appended, as
    // JsonRequested stops at argc.
    std::vector<std::string> words = c.words;
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    EXPECT_EQ(toolkit::JsonRequested(static_cast<int>(argv.size()), argv.data()), c.requested)
        << words.back();
  }
}

}  // namespace
