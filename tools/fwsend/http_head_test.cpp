/*
 * Checks the verdicts on response heads by feeding header text through ReadHeaderLine, so that
 * parsing and judging are tested together. Each table row pairs a head with a request and gives
 * the expected refusal and the expected IgnoresRange result. A second test covers how the Location
 * flag is set and reset.
 */
#include "http_head.h"

#include <gtest/gtest.h>

#include <string>

#include "wire/firmware_image.h"

namespace fwsend {
namespace {

// A head as libcurl hands it over, line by line.
HttpHead Head(const std::string& text) {
  // One HttpHead serves the whole text, so a second status line in it starts over as it would
  // after a redirect.
  HttpHead head;
  size_t from = 0;
  while (from < text.size()) {
    const size_t end = text.find('\n', from);
    // On the last line `end` is npos and `end - from` is huge; substr cuts it to what is left. An
    // empty line in the text becomes a bare "\r\n", the end of a head.
    const std::string line = text.substr(from, end - from) + "\r\n";
    // The return value is not needed: the fields are filled line by line, so the cases can leave
    // out the closing empty line.
    ReadHeaderLine(line.data(), line.size(), &head);
    from = end == std::string::npos ? text.size() : end + 1;
  }
  return head;
}

const std::string kWhole = std::to_string(wire::kFallbackPartitionSize);

// A Content-Range header from `first` to the partition's end.
std::string Range(uint64_t first) {
  return "Content-Range: bytes " + std::to_string(first) + "-" +
         std::to_string(wire::kFallbackPartitionSize - 1) + "/" + kWhole;
}

// The final answer to a request: taken, read past what came before (a server that ignores
// Range), or refused with the reason.
TEST(JudgeHeadTest, TakesSkipsOrRefusesEachAnswer) {
  RangeRequest resume;
  // 3 * 65536 = 196608, the number written out in the ranges below. 131072 is one block less and
  // 196609 one byte more.
  resume.from = 3 * 65536;
  // The quotes belong to the value, since the parser keeps them and the comparison is exact.
  resume.firstEtag = "\"a\"";
  RangeRequest byDate = resume;
  // The ETag has to go, because it would take precedence and the date would not be looked at.
  byDate.firstEtag.clear();
  byDate.firstModified = "Mon, 01 Jan 2024 00:00:00 GMT";
  struct Case {
    const char* name;
    std::string head;
    RangeRequest request;
    const char* refusal;  // null: taken
    // Kept apart from `refusal` because the two can go together: the 100-byte image with the same
    // ETag is refused for its size, yet IgnoresRange, which does not look at the length, is true.
    bool ignoresRange;
  } cases[] = {
      {"first", "HTTP/1.1 200 OK\nContent-Length: " + kWhole, {}, nullptr, false},
      {"redirect without Location",
       "HTTP/1.1 302 Found\nContent-Length: 0",
       {},
       "HTTP 302 (a redirect) without a Location header",
       false},
      {"Range ignored, same ETag", "HTTP/1.1 200 OK\nETag: \"a\"\nContent-Length: " + kWhole,
       resume, nullptr, true},
      {"Range ignored, same Last-Modified",
       "HTTP/1.1 200 OK\nLast-Modified: " + byDate.firstModified, byDate, nullptr, true},
      {"changed", "HTTP/1.1 200 OK\nETag: \"b\"\nContent-Length: " + kWhole, resume,
       "changed on the server between two requests", false},
      {"changed, no validator now", "HTTP/1.1 200 OK\nContent-Length: " + kWhole, resume,
       "changed on the server", false},
      {"Range ignored, another size", "HTTP/1.1 200 OK\nETag: \"a\"\nContent-Length: 100", resume,
       "is 100 bytes (Content-Length)", true},
      {"resumed",
       "HTTP/1.1 206 Partial\nETag: \"a\"\nContent-Range: bytes 196608-" +
           std::to_string(wire::kFallbackPartitionSize - 1) + "/" + kWhole,
       resume, nullptr, false},
      // A resume takes only the very range asked for, of the image first seen.
      {"resumed a block early", "HTTP/1.1 206 Partial\nETag: \"a\"\n" + Range(131072), resume,
       "instead of bytes 196608-", false},
      {"resumed a byte late", "HTTP/1.1 206 Partial\nETag: \"a\"\n" + Range(196609), resume,
       "instead of bytes 196608-", false},
      {"resumed to a byte short",
       "HTTP/1.1 206 Partial\nETag: \"a\"\nContent-Range: bytes 196608-" +
           std::to_string(wire::kFallbackPartitionSize - 2) + "/" + kWhole,
       resume, "instead of bytes 196608-", false},
      {"resumed, another ETag", "HTTP/1.1 206 Partial\nETag: \"b\"\n" + Range(196608), resume,
       "changed on the server", false},
      {"resumed, no ETag now", "HTTP/1.1 206 Partial\n" + Range(196608), resume,
       "changed on the server", false},
      {"resumed, same Last-Modified",
       "HTTP/1.1 206 Partial\nLast-Modified: " + byDate.firstModified + "\n" + Range(196608),
       byDate, nullptr, false},
      {"resumed, another Last-Modified",
       "HTTP/1.1 206 Partial\nLast-Modified: Tue, 02 Jan 2024 00:00:00 GMT\n" + Range(196608),
       byDate, "changed on the server", false},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, as all rows share the same expectations.
    SCOPED_TRACE(c.name);
    const HttpHead head = Head(c.head);
    const std::string why = JudgeHead(head, c.request, "http://h/i");
    if (c.refusal == nullptr) {
      EXPECT_EQ(why, "");
    } else {
      // `refusal` is a part of the message, so a row need not repeat the sizes or the whole
      // wording.
      EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
      EXPECT_NE(why.find("http://h/i"), std::string::npos) << why;
    }
    // Runs for refused heads too, outside the branch above.
    EXPECT_EQ(IgnoresRange(head, c.request), c.ignoresRange);
  }
}

// A 3xx is followed when it has a Location: the head says so.
TEST(JudgeHeadTest, ReadsTheLocationOfARedirect) {
  // The lower-case name also shows that header names match in either case.
  EXPECT_TRUE(Head("HTTP/1.1 301 Moved\nlocation: /other").location);
  // The 200 status line resets the head, so the redirect's Location does not carry over to the
  // final answer.
  EXPECT_FALSE(Head("HTTP/1.1 301 Moved\nLocation: /other\n\nHTTP/1.1 200 OK").location);
}

}  // namespace
}  // namespace fwsend
