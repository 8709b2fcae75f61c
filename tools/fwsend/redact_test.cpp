#include "redact.h"

#include <gtest/gtest.h>

namespace fwsend {
namespace {

TEST(RedactUrls, MasksEveryPasswordAndNothingElse) {
  const struct {
    const char* text;
    const char* shown;
  } kCases[] = {
      {"https://user:secret@host/image", "https://user:***@host/image"},
      {"http://u:p@h:8080/x and https://v:q@k/y", "http://u:***@h:8080/x and https://v:***@k/y"},
      // A password with the characters of a path or another '@' in it.
      {"https://u:se/cr@et@host/i", "https://u:***@host/i"},
      {"'https://u:pw@host' failed", "'https://u:***@host' failed"},
      {"https://user@host/image", "https://user@host/image"},
      {"https://host:8080/image", "https://host:8080/image"},
      {"user:secret@host", "user:secret@host"},  // not a URL
      {"https://", "https://"},
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(RedactUrls(c.text), c.shown) << c.text;
}

}  // namespace
}  // namespace fwsend
