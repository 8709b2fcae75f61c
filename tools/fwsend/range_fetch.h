#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "http_head.h"

typedef void CURL;
typedef void CURLM;

// Byte ranges of one image on an HTTP(S) server, fetched with single-range requests
// ("Range: bytes=A-B"), one after another on one libcurl easy handle, so that the connection
// is kept alive between them. The bytes of the queued ranges come out as one stream, in
// order, through a bounded buffer: a range of any length is read with the memory of the
// buffer (the transfer pauses while it is full). Call curl_global_init() first. Not
// thread-safe; one thread per object.
namespace fwsend {

struct RangeFetchOptions {
  std::string url;
  std::string cafile;      // CA bundle for the server's certificate; empty: the system's
  bool insecure = false;   // no certificate check (only when asked)
  uint64_t total = 0;      // the size every Content-Range must announce (0: any)
  double stallMs = 30000;  // no byte for this long while waiting for one: the fetch fails
  int maxRedirects = 5;
};

// Fetches the whole (small) file at `url` into `out`, at most `limit` bytes. False with
// `error` naming the URL; `httpStatus` receives the answer's status (0 when none came).
bool FetchSmallFile(const RangeFetchOptions& options, size_t limit, std::vector<unsigned char>* out,
                    long* httpStatus, std::string* error);

class RangeFetch {
 public:
  // At most this many body bytes are held; the transfer pauses beyond.
  static constexpr size_t kBufferLimit = 256 * 1024;

  explicit RangeFetch(const RangeFetchOptions& options);
  ~RangeFetch();
  RangeFetch(const RangeFetch&) = delete;
  RangeFetch& operator=(const RangeFetch&) = delete;

  // Queues the `length` bytes at `first` (length > 0) behind the ranges queued before.
  void Add(uint64_t first, uint64_t length);
  // Reads the next `size` bytes of the queued ranges into `out`, waiting for them. False with
  // failure() set when the server fails them, answers otherwise than with exactly the part
  // asked for, stalls for options.stallMs, or when fewer bytes are queued.
  bool Read(unsigned char* out, size_t size);
  // Moves the transfer on without waiting: starts the next range, takes what arrived.
  void Pump();
  // Waits up to `timeoutMs` for the transfer's sockets and for `fd` (-1: none) to be readable,
  // or writable when `wantWrite`. Without a transfer to wait for, waits for `fd` alone.
  void Wait(int timeoutMs, int fd = -1, bool wantWrite = false);

  // Bytes received and not read yet (at most kBufferLimit plus one write of libcurl).
  size_t buffered() const { return buffer_.size() - readAt_; }
  // What went wrong, one line naming the URL; empty while all is well.
  const std::string& failure() const { return failure_; }
  // The server answered a range request with the whole file (200): it ignores Range requests,
  // so this fetch cannot work and fwsend sends the image whole instead.
  bool ignoresRanges() const { return ignoresRanges_; }
  int requests() const { return requests_; }
  // Connections opened so far: 1 when every request went over the first one.
  long connections() const { return connections_; }
  uint64_t bytesReceived() const { return received_; }

 private:
  bool ReadPart(unsigned char* out, size_t size);  // size <= kBufferLimit / 2
  bool StartNext();
  void Finished(int code);
  void Fail(const std::string& why);
  bool JudgeHeadOf();
  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static size_t OnBody(char* data, size_t size, size_t count, void* self);

  struct Range {
    uint64_t first, length;
  };
  RangeFetchOptions options_;
  std::string shownUrl_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  void* headers_ = nullptr;  // curl_slist of If-Range
  char error_[256] = {};     // CURL_ERROR_SIZE
  std::deque<Range> queue_;  // not started yet
  bool active_ = false;      // a request is in progress
  Range current_ = {0, 0};   // its range
  uint64_t got_ = 0;         // body bytes of it so far
  bool headJudged_ = false;
  bool paused_ = false;
  HttpHead head_;
  std::string etag_, modified_;  // of the first response
  std::vector<unsigned char> buffer_;
  size_t readAt_ = 0;
  std::string failure_;
  bool ignoresRanges_ = false;
  int requests_ = 0;
  long connections_ = 0;
  uint64_t received_ = 0;
  uint64_t queuedBytes_ = 0;  // queued, started or buffered and not read yet
};

}  // namespace fwsend
