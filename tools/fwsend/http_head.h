#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fwsend {

// What fwsend reads of an HTTP response's head: its status and the headers that decide whether
// its body is taken.
struct HttpHead {
  long status = 0;
  std::string etag, modified, contentRange;
  long long contentLength = -1;  // -1: none given; -2: not a number
  bool location = false;         // a Location header came (a redirect that libcurl follows)
};

// Reads one header line as libcurl hands it over (`size` bytes, with its line end): a status
// line ("HTTP/1.1 206 Partial Content") starts a new head (after a redirect or a 100
// Continue), other lines fill in `head`. Returns true for the empty line that ends a head.
bool ReadHeaderLine(const char* data, size_t size, HttpHead* head);

// Parses a Content-Range value "bytes FIRST-LAST/TOTAL" (decimal digits only). False when it
// is not one, or when FIRST > LAST or LAST >= TOTAL.
bool ParseContentRange(const std::string& value, uint64_t* first, uint64_t* last, uint64_t* total);

// The request a head answers: the first byte asked for, whether only block 0 was asked for
// ("bytes=0-65535"), and the validators of the first response (empty at the first request).
struct RangeRequest {
  uint64_t from = 0;
  bool blockZeroOnly = false;
  std::string firstEtag, firstModified;
};

// Judges the head of a final response to `request` (a 2xx, or a 3xx without a Location, which
// libcurl does not follow) before its body is read: a 200 must be the whole image of the
// partition's size, at the first byte or from a server that ignores ranges (IgnoresRange); a
// 206 must be exactly the range asked for within the partition, with the first response's
// ETag (or, without one, its Last-Modified); a 3xx is refused. Returns empty when the body is
// to be taken, else why not, naming `url`.
std::string JudgeHead(const HttpHead& head, const RangeRequest& request, const std::string& url);

// Whether `head` answers a request for a later part of the image (request.from > 0) with the
// whole image (200) that carries the first response's validator, the ETag or else the
// Last-Modified: the server does not resume downloads, and the body is the same image again
// from its first byte.
bool IgnoresRange(const HttpHead& head, const RangeRequest& request);

}  // namespace fwsend
