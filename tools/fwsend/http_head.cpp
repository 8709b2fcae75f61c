/*
 * Turns response header lines into an HttpHead and decides from it whether the body may be taken.
 * HttpReader::OnHeader passes each line to ReadHeaderLine, and once that reports the end of a
 * final head, JudgeHead compares the head with the request. An empty string lets the body through;
 * other text becomes the image's failure. Nothing is kept here between calls: the state is in the
 * caller's HttpHead and in the validators it copies into RangeRequest.
 */
#include "http_head.h"

#include <strings.h>

#include <cstring>

#include "wire/firmware_image.h"

namespace fwsend {
namespace {

using wire::kFallbackPartitionSize;

// Strips CR, LF and spaces at the end but just spaces at the front, so a tab stays. A bare "\r\n"
// becomes empty, which is how ReadHeaderLine recognizes the end of a head.
std::string Trimmed(const char* data, size_t size) {
  std::string text(data, size);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  size_t start = text.find_first_not_of(' ');
  return start == std::string::npos ? std::string() : text.substr(start);
}

// The value of header line `line` if it is header `name`.
bool HeaderValue(const std::string& line, const char* name, std::string* value) {
  const size_t length = std::strlen(name);
  // The size test comes first so that line[length] exists. The colon test keeps a longer name that
  // merely starts with `name` from matching.
  if (line.size() <= length || strncasecmp(line.c_str(), name, length) != 0 ||
      line[length] != ':') {
    return false;
  }
  *value = Trimmed(line.c_str() + length + 1, line.size() - length - 1);
  return true;
}

// Reads the decimal number at text[*at..], at most 18 digits (no overflow). False without one.
bool ReadNumber(const std::string& text, size_t* at, uint64_t* out) {
  const size_t start = *at;
  uint64_t value = 0;
  // 18 digits stay below 10^18, so the value also fits the signed long long that Content-Length is
  // cast to.
  while (*at < text.size() && text[*at] >= '0' && text[*at] <= '9' && *at - start < 18) {
    value = value * 10 + static_cast<uint64_t>(text[*at] - '0');
    ++*at;
  }
  // A 19th digit is refused instead of being left for the caller to misread. On failure `*out` is
  // untouched, though `*at` may have moved.
  if (*at == start || (*at < text.size() && text[*at] >= '0' && text[*at] <= '9')) return false;
  *out = value;
  return true;
}

}  // namespace

bool ReadHeaderLine(const char* data, size_t size, HttpHead* head) {
  const std::string line = Trimmed(data, size);
  if (line.compare(0, 5, "HTTP/") == 0) {
    *head = HttpHead();
    const size_t space = line.find(' ');
    // For "HTTP/2 200" the space is at 6 and reading starts at 7. Without a space, `at` is the
    // line's end, ReadNumber finds no digit and the status stays 0.
    size_t at = space == std::string::npos ? line.size() : space + 1;
    uint64_t status = 0;
    if (ReadNumber(line, &at, &status) && status <= 999) head->status = static_cast<long>(status);
    return false;
  }
  std::string value;
  if (HeaderValue(line, "ETag", &value)) {
    head->etag = value;
  } else if (HeaderValue(line, "Last-Modified", &value)) {
    head->modified = value;
  } else if (HeaderValue(line, "Content-Range", &value)) {
    head->contentRange = value;
  } else if (HeaderValue(line, "Location", &value)) {
    head->location = true;
  } else if (HeaderValue(line, "Content-Length", &value)) {
    size_t at = 0;
    uint64_t length = 0;
    // The number must fill the whole value: "100, 100" stops at the comma and gives -2, which
    // JudgeHead refuses, unlike the -1 of a missing header.
    head->contentLength =
        ReadNumber(value, &at, &length) && at == value.size() ? static_cast<long long>(length) : -2;
  }
  return line.empty();
}

bool ParseContentRange(const std::string& value, uint64_t* first, uint64_t* last, uint64_t* total) {
  static const char kUnit[] = "bytes ";
  if (value.compare(0, sizeof kUnit - 1, kUnit) != 0) return false;
  size_t at = sizeof kUnit - 1;
  uint64_t a = 0, b = 0, c = 0;
  if (!ReadNumber(value, &at, &a) || at >= value.size() || value[at++] != '-' ||
      !ReadNumber(value, &at, &b) || at >= value.size() || value[at++] != '/' ||
      !ReadNumber(value, &at, &c) || at != value.size() || a > b || b >= c) {
    return false;
  }
  *first = a;
  *last = b;
  *total = c;
  return true;
}

bool IgnoresRange(const HttpHead& head, const RangeRequest& request) {
  // From byte 0 a 200 is the ordinary answer, so nothing has been ignored.
  if (request.from == 0 || head.status != 200) return false;
  // A kept ETag decides alone, even if Last-Modified matches. With neither validator kept the
  // result is false, and JudgeHead refuses the 200.
  if (!request.firstEtag.empty()) return head.etag == request.firstEtag;
  return !request.firstModified.empty() && head.modified == request.firstModified;
}

std::string JudgeHead(const HttpHead& head, const RangeRequest& request, const std::string& url) {
  const std::string partition = std::to_string(kFallbackPartitionSize);
  if (head.status >= 300 && head.status < 400) {
    return url + ": the server answered HTTP " + std::to_string(head.status) +
           " (a redirect) without a Location header, so there is no image to fetch: check the "
           "URL";
  }
  if (head.contentLength == -2) return url + ": the server sent an unreadable Content-Length";
  if (head.status == 200) {
    // A missing length (-1) passes here; HttpReader::Completed then deals with a body that ends
    // early.
    if (head.contentLength >= 0 &&
        head.contentLength != static_cast<long long>(kFallbackPartitionSize)) {
      return url + " is " + std::to_string(head.contentLength) +
             " bytes (Content-Length), not a firmware image of the partition's " + partition +
             " bytes; nothing was sent";
    }
    if (request.from > 0 && !IgnoresRange(head, request)) {
      // If-Range was not met: the server sends the whole image, which has changed.
      return "the image at " + url +
             " changed on the server between two requests (ETag or Last-Modified differs): "
             "not resumed, so that two images are never mixed; send again";
    }
    return "";
  }
  if (head.status != 206) return url + ": unexpected HTTP status " + std::to_string(head.status);
  uint64_t first = 0, last = 0, total = 0;
  // A readable range with another total gets the message about size. An unreadable one falls
  // through to the check below, which quotes the header as it came.
  if (ParseContentRange(head.contentRange, &first, &last, &total) &&
      total != kFallbackPartitionSize) {
    return url + " is " + std::to_string(total) +
           " bytes (Content-Range), not a firmware image of the partition's " + partition +
           " bytes; nothing was sent";
  }
  const uint64_t wantLast =
      request.blockZeroOnly ? uint64_t{wire::kBlockSize} - 1 : kFallbackPartitionSize - 1;
  // With block 0 alone the range must be 0-65535, and a Content-Length, if given, 65535 - 0 + 1 =
  // 65536. A failed parse ends the condition before the numbers are compared.
  if (!ParseContentRange(head.contentRange, &first, &last, &total) || first != request.from ||
      last != wantLast || total != kFallbackPartitionSize ||
      (head.contentLength >= 0 && static_cast<uint64_t>(head.contentLength) != last - first + 1)) {
    return url + ": the server answered a range request with the range '" + head.contentRange +
           "' (Content-Length " + std::to_string(head.contentLength) + ") instead of bytes " +
           std::to_string(request.from) + "-" + std::to_string(wantLast) + " of " + partition;
  }
  if (request.from == 0) return "";
  const bool byEtag = !request.firstEtag.empty();
  // Validators are compared as exact text, so an ETag that has gone missing counts as a change.
  if ((byEtag && head.etag != request.firstEtag) ||
      (!byEtag && head.modified != request.firstModified)) {
    return "the image at " + url + " changed on the server between two requests (" +
           (byEtag ? "ETag " + request.firstEtag + ", now " + head.etag
                   : "Last-Modified " + request.firstModified + ", now " + head.modified) +
           "): not resumed, so that two images are never mixed; send again";
  }
  return "";
}

}  // namespace fwsend
