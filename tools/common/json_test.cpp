#include "toolkit/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

TEST(Json, StringsAreEscapedToAscii) {
  struct Case {
    std::string text;
    const char* json;
  } cases[] = {
      {"plain /state/image", "\"plain /state/image\""},
      {"a \"quote\" and a \\", "\"a \\\"quote\\\" and a \\\\\""},
      {"line\nnext\ttab", "\"line\\nnext\\ttab\""},
      {std::string("nul\0bell\a", 9), "\"nul\\u0000bell\\u0007\""},
      {"\xC3\xA9\x7F", "\"\\u00C3\\u00A9\\u007F\""},
  };
  for (const Case& c : cases) EXPECT_EQ(toolkit::JsonQuote(c.text), c.json) << c.json;
}

TEST(Json, ObjectKeepsTheOrderOfItsKeys) {
  toolkit::JsonObject inner;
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
  EXPECT_EQ(o.str(),
            "{\"result\":\"success\",\"blocks\":227,\"negative\":-1,\"seconds\":1.5,"
            "\"infinite\":null,\"signed\":false,\"key_id\":null,"
            "\"latency\":{\"count\":3,\"median\":0.25},\"empty\":{}}");
}

}  // namespace
