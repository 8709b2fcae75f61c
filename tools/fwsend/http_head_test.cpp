#include "http_head.h"

#include <gtest/gtest.h>

#include <string>

#include "wire/firmware_image.h"

namespace fwsend {
namespace {

constexpr uint64_t kSize = wire::kFallbackPartitionSize;

// The head as libcurl hands it over, line by line.
HttpHead Head(const std::string& text) {
  HttpHead head;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    const size_t next = end == std::string::npos ? text.size() : end + 1;
    ReadHeaderLine(text.data() + at, next - at, &head);
    at = next;
  }
  return head;
}

std::string Range(uint64_t first, uint64_t last) {
  return "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
         std::to_string(kSize) + "\r\n";
}

// What a resumed download takes: only the very range asked for, of the image first seen (its
// ETag, or without one its Last-Modified).
TEST(JudgeHeadTest, AResumeTakesOnlyTheRangeAskedForOfTheSameImage) {
  const uint64_t from = 3 * wire::kBlockSize;
  RangeRequest byEtag;
  byEtag.from = from;
  byEtag.firstEtag = "\"v1\"";
  RangeRequest byDate;
  byDate.from = from;
  byDate.firstModified = "Mon, 28 Dec 2026 10:00:00 GMT";
  const std::string ok206 = "HTTP/1.1 206 Partial Content\r\n" + Range(from, kSize - 1);
  struct Case {
    const char* name;
    const RangeRequest& request;
    std::string head;
    const char* refusal;  // null: taken
  } cases[] = {
      {"same ETag", byEtag, ok206 + "ETag: \"v1\"\r\n", nullptr},
      {"starts a block early", byEtag,
       "HTTP/1.1 206 Partial Content\r\n" + Range(from - wire::kBlockSize, kSize - 1) +
           "ETag: \"v1\"\r\n",
       "instead of bytes 196608-"},
      {"starts a byte late", byEtag,
       "HTTP/1.1 206 Partial Content\r\n" + Range(from + 1, kSize - 1) + "ETag: \"v1\"\r\n",
       "instead of bytes 196608-"},
      {"ends early", byEtag,
       "HTTP/1.1 206 Partial Content\r\n" + Range(from, kSize - 2) + "ETag: \"v1\"\r\n",
       "instead of bytes"},
      {"another ETag", byEtag, ok206 + "ETag: \"v2\"\r\n", "changed on the server"},
      {"no ETag now", byEtag, ok206, "changed on the server"},
      {"same Last-Modified", byDate, ok206 + "Last-Modified: Mon, 28 Dec 2026 10:00:00 GMT\r\n",
       nullptr},
      {"another Last-Modified", byDate, ok206 + "Last-Modified: Tue, 29 Dec 2026 10:00:00 GMT\r\n",
       "changed on the server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string why = JudgeHead(Head(c.head), c.request, "http://h/image");
    if (c.refusal == nullptr) {
      EXPECT_EQ(why, "");
    } else {
      EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
    }
  }
}

}  // namespace
}  // namespace fwsend
