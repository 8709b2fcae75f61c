#pragma once

#include <functional>
#include <string>

#include "http_head.h"
#include "stream_reader.h"

typedef void CURL;
typedef void CURLM;

namespace fwsend {

struct HttpOptions {
  std::string url;
  std::string cafile;      // CA bundle for the server's certificate; empty: the system's
  bool insecure = false;   // no certificate check (only when asked)
  double stallMs = 30000;  // a body slower than kStallBytesPerSecond for this long is resumed
  int retries = 5;         // resumes in a row without progress before giving up
  int maxRedirects = 5;
  bool blockZeroOnly = false;  // fetch block 0 alone and stop (a dry run)
};

// Downloads an image over HTTP or HTTPS with libcurl (its multi interface, driven from the
// caller's loop) into a StreamImage, pausing the body while the image has no room. A dropped
// or stalled body (StallWatch: a trickle stalls too) is resumed with a Range request from the first
// byte not yet received, after a backoff, but only when the server's ETag or Last-Modified is
// unchanged; otherwise the download is refused rather than mixing two images. When the image skips
// blocks
// (--from-block), it fetches block 0 and then the rest from the first block kept. Proxies come
// from the environment, as libcurl reads them. Each failure is one line in the image's
// failure(). Call curl_global_init() first. Not thread-safe.
class HttpReader : public StreamReader {
 public:
  HttpReader(const HttpOptions& options, StreamImage* image);
  ~HttpReader() override;
  HttpReader(const HttpReader&) = delete;
  HttpReader& operator=(const HttpReader&) = delete;

  // Starts the first request. False with the image's failure() set.
  bool Start(double nowMs);
  void Wait(int fd, bool wantWrite, int timeoutMs) override;
  void Pump(double nowMs) override;
  // Requests made so far, the first included.
  int requests() const { return requests_; }
  // Whether the download has ended: the whole image, or block 0 alone with blockZeroOnly.
  bool done() const { return done_; }
  // Whether the server answered a range request with the part asked for (206): known once a
  // range was asked for (blockZeroOnly, --from-block, a resume).
  bool takesRanges() const { return takesRanges_; }
  // The image's size as the first response announced it (Content-Range, else Content-Length),
  // or -1 when it gave none.
  long long announcedSize() const { return announcedSize_; }
  // Receives a one-line note for each resume (may be empty: stderr then).
  void SetNotice(std::function<void(const std::string&)> notice) { notice_ = std::move(notice); }

 private:
  // Starts a request from the image's offset. False with the image's failure() set.
  bool Request(double nowMs);
  // Says `text` through the notice, or on stderr without one.
  void Notice(const std::string& text);
  // The parts of Request(): the options of every request, and the range of a partial one.
  void SetOptions();
  void SetRange();
  // The request ended with libcurl's result `code`: the next request, the end, a resume or the
  // image's failure.
  void Finished(int code, double nowMs);
  // The parts of Finished(): a body that came whole, and one that broke off (`http` the
  // response's status, `detail` libcurl's message).
  void Completed(double nowMs);
  void Broken(int code, long http, const std::string& detail, double nowMs);
  // The failure for an HTTP error status.
  std::string HttpErrorText(long http, const std::string& detail) const;
  void Retry(const std::string& why, double nowMs);
  bool HeadersDone();
  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static size_t OnBody(char* data, size_t size, size_t count, void* self);

  HttpOptions options_;
  StreamImage* image_;
  std::function<void(const std::string&)> notice_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  void* headers_ = nullptr;  // curl_slist of the request
  char error_[256] = {};
  int requests_ = 0;
  int failures_ = 0;       // retries in a row without a block's worth of progress
  double retryAtMs_ = -1;  // a retry is due then
  StallWatch stall_;
  std::string shownUrl_;  // the URL as messages show it: no password
  bool paused_ = false;
  bool done_ = false;
  bool stopForSkip_ = false;  // the body was stopped on purpose to fetch from the kept blocks
  uint64_t requestFrom_ = 0;  // first byte of this request
  bool rangeEnd_ = false;     // this request asks for block 0 only
  bool takesRanges_ = false;  // a range request was answered with its part
  long long announcedSize_ = -1;
  uint64_t discard_ = 0;    // bytes of this body already received (a server that ignores Range)
  uint64_t discarded_ = 0;  // bytes discarded so far, for the stall watch
  bool toldNoResume_ = false;
  HttpHead head_;  // of the current response
  // Of the first response: what a resumed download must match.
  std::string firstEtag_, firstModified_;
};

}  // namespace fwsend
