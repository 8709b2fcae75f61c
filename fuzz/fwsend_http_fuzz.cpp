// Feeds arbitrary response heads to fwsend's HTTP header reading and checks its verdict: a
// head is judged once it ends with a 2xx status; a 200 is taken only at the first byte and with
// no Content-Length or the partition's; a 206 only with a Content-Range that is exactly the
// range asked for within the partition, a Content-Length (if any) that matches it, and, when
// resuming, the first response's ETag (or, without one, its Last-Modified); nothing else is
// taken. ParseContentRange accepts only FIRST <= LAST < TOTAL.
//
// Input: byte 0 chooses the request (bits 0-1: from byte 0, block 1, block 200 or the
// partition's last byte; bit 2: block 0 only; bit 3: a first ETag, bit 4: a first
// Last-Modified, taken from the next two lines); the rest are header lines, split at '\n'. A
// line that starts with byte 1 to 4 stands for a line built from numbers near the edges (its
// next bytes choose them), so that the checks are reached from an empty corpus: 1
// "Content-Range: bytes A-B/C", 2 "Content-Length: N", 3 a 206 status line, 4 a 200 one.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "http_head.h"
#include "wire/firmware_image.h"

namespace {

[[noreturn]] void Violation(const char* what) {
  std::fprintf(stderr, "fwsend_http_fuzz: %s\n", what);
  std::abort();
}

// The next line of the input, without its '\n'.
std::string NextLine(const uint8_t* data, size_t size, size_t* at) {
  std::string line;
  while (*at < size && data[*at] != '\n') line += static_cast<char>(data[(*at)++]);
  if (*at < size) ++*at;
  return line;
}

// A number near an edge of `request`, chosen by `pick`.
uint64_t EdgeNumber(uint8_t pick, const fwsend::RangeRequest& request) {
  const uint64_t partition = wire::kFallbackPartitionSize;
  const uint64_t edges[] = {request.from,  request.from + 1, wire::kBlockSize - 1, wire::kBlockSize,
                            partition - 1, partition,        partition + 1,        0};
  const uint64_t edge = edges[pick % 8];
  return pick & 8 ? edge - 1 : edge;
}

// Expands a line that starts with byte 1 to 4 (see above).
std::string Expanded(const std::string& line, const fwsend::RangeRequest& request) {
  if (line.empty() || line[0] < 1 || line[0] > 4) return line;
  auto pick = [&](size_t i) { return i < line.size() ? static_cast<uint8_t>(line[i]) : 0; };
  switch (line[0]) {
    case 1:
      return "Content-Range: bytes " + std::to_string(EdgeNumber(pick(1), request)) + "-" +
             std::to_string(EdgeNumber(pick(2), request)) + "/" +
             std::to_string(EdgeNumber(pick(3), request));
    case 2: {
      const uint64_t a = EdgeNumber(pick(1), request), b = EdgeNumber(pick(2), request);
      return "Content-Length: " + std::to_string(pick(3) & 1 ? b - a + 1 : a);
    }
    case 3:
      return "HTTP/1.1 206 Partial Content";
    default:
      return "HTTP/1.1 200 OK";
  }
}

void CheckVerdict(const fwsend::HttpHead& head, const fwsend::RangeRequest& request) {
  const std::string why = fwsend::JudgeHead(head, request, "http://host/image");
  if (!why.empty()) return;
  const uint64_t partition = wire::kFallbackPartitionSize;
  if (head.status == 200) {
    if (request.from != 0) Violation("a whole image taken for a resumed request");
    if (head.contentLength != -1 && static_cast<uint64_t>(head.contentLength) != partition) {
      Violation("a 200 of the wrong length taken");
    }
    return;
  }
  if (head.status != 206) Violation("a status other than 200 or 206 taken");
  uint64_t first = 0, last = 0, total = 0;
  if (!fwsend::ParseContentRange(head.contentRange, &first, &last, &total)) {
    Violation("a 206 without a readable Content-Range taken");
  }
  const uint64_t wantLast = request.blockZeroOnly ? wire::kBlockSize - 1 : partition - 1;
  if (first != request.from || last != wantLast || total != partition) {
    Violation("a 206 with another range than the one asked for taken");
  }
  if (head.contentLength != -1 && static_cast<uint64_t>(head.contentLength) != last - first + 1) {
    Violation("a 206 whose Content-Length differs from its range taken");
  }
  if (request.from > 0) {
    const bool same = !request.firstEtag.empty() ? head.etag == request.firstEtag
                                                 : head.modified == request.firstModified;
    if (!same) Violation("a resumed part of a changed image taken");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t choice = data[0];
  size_t at = 1;
  fwsend::RangeRequest request;
  const uint64_t froms[] = {0, wire::kBlockSize, 200ull * wire::kBlockSize,
                            wire::kFallbackPartitionSize - 1};
  request.from = froms[choice & 3];
  request.blockZeroOnly = (choice & 4) != 0 && request.from == 0;
  if (choice & 8) request.firstEtag = NextLine(data, size, &at);
  if (choice & 16) request.firstModified = NextLine(data, size, &at);

  fwsend::HttpHead head;
  while (at < size) {
    std::string line = Expanded(NextLine(data, size, &at), request) + "\r\n";
    if (fwsend::ReadHeaderLine(line.data(), line.size(), &head) && head.status >= 200 &&
        head.status < 300) {
      CheckVerdict(head, request);
    }
  }
  // The parser alone, on the whole input as one value.
  uint64_t first = 0, last = 0, total = 0;
  const std::string value(reinterpret_cast<const char*>(data), size);
  if (fwsend::ParseContentRange(value, &first, &last, &total) && !(first <= last && last < total)) {
    Violation("a Content-Range out of order accepted");
  }
  return 0;
}
