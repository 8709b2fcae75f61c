#include "http_reader.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "curl_setup.h"
#include "http_head.h"
#include "redact.h"

namespace fwsend {

using wire::kFallbackPartitionSize;

HttpReader::HttpReader(const HttpOptions& options, StreamImage* image)
    : options_(options),
      image_(image),
      stall_(options.stallMs),
      shownUrl_(RedactUrls(options.url)) {}

HttpReader::~HttpReader() {
  if (easy_ != nullptr) {
    curl_multi_remove_handle(multi_, easy_);
    curl_easy_cleanup(easy_);
  }
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  curl_slist_free_all(static_cast<curl_slist*>(headers_));
}

bool HttpReader::Start(double nowMs) {
  multi_ = curl_multi_init();
  if (multi_ == nullptr) {
    image_->Fail("cannot start a download: libcurl failed");
    return false;
  }
  return Request(nowMs);
}

bool HttpReader::Request(double nowMs) {
  if (easy_ != nullptr) {
    curl_multi_remove_handle(multi_, easy_);
    curl_easy_cleanup(easy_);
  }
  curl_slist_free_all(static_cast<curl_slist*>(headers_));
  headers_ = nullptr;
  easy_ = curl_easy_init();
  if (easy_ == nullptr) {
    image_->Fail("cannot start a download: libcurl failed");
    return false;
  }
  ++requests_;
  paused_ = false;
  stopForSkip_ = false;
  head_ = HttpHead();
  error_[0] = 0;
  requestFrom_ = image_->offset();
  discard_ = 0;
  // With blocks to skip, block 0 alone first; the rest from the first block kept.
  rangeEnd_ = requestFrom_ == 0 && (options_.blockZeroOnly || image_->resumeOffset() > kBlockSize);
  SetOptions();
  SetRange();
  stall_.Restart(nowMs);
  if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
    image_->Fail("cannot start a download: libcurl failed");
    return false;
  }
  return true;
}

void HttpReader::SetOptions() {
  SetRequestOptions(easy_, options_.url, options_.cafile, options_.insecure, options_.stallMs,
                    options_.maxRedirects, error_);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &HttpReader::OnHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &HttpReader::OnBody);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
}

void HttpReader::SetRange() {
  if (requestFrom_ == 0 && !rangeEnd_) return;
  char range[64];
  if (rangeEnd_) {
    std::snprintf(range, sizeof range, "0-%u", kBlockSize - 1);
  } else {
    std::snprintf(range, sizeof range, "%llu-", static_cast<unsigned long long>(requestFrom_));
  }
  curl_easy_setopt(easy_, CURLOPT_RANGE, range);
  // A server whose image changed answers with the whole new image (200), never a part.
  const std::string& validator = !firstEtag_.empty() ? firstEtag_ : firstModified_;
  if (requestFrom_ > 0 && !validator.empty()) {
    curl_slist* headers = curl_slist_append(nullptr, ("If-Range: " + validator).c_str());
    headers_ = headers;
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers);
  }
}

size_t HttpReader::OnHeader(char* data, size_t size, size_t count, void* object) {
  auto* self = static_cast<HttpReader*>(object);
  const size_t bytes = size * count;
  HttpHead& head = self->head_;
  if (!ReadHeaderLine(data, bytes, &head)) return bytes;
  // The head is complete. A 3xx with a Location is followed; one without is the final answer.
  const bool final = (head.status >= 200 && head.status < 300) ||
                     (head.status >= 300 && head.status < 400 && !head.location);
  return final && !self->HeadersDone() ? 0 : bytes;
}

// Checks the headers of a successful response before its body (JudgeHead), and keeps the
// validators of the first one.
bool HttpReader::HeadersDone() {
  RangeRequest request;
  request.from = requestFrom_;
  request.blockZeroOnly = rangeEnd_;
  request.firstEtag = firstEtag_;
  request.firstModified = firstModified_;
  const std::string why = JudgeHead(head_, request, shownUrl_);
  if (!why.empty()) {
    image_->Fail(why);
    return false;
  }
  if (requestFrom_ == 0) {
    firstEtag_ = head_.etag;
    firstModified_ = head_.modified;
    uint64_t first = 0, last = 0, total = 0;
    announcedSize_ =
        head_.status == 206 && ParseContentRange(head_.contentRange, &first, &last, &total)
            ? static_cast<long long>(total)
            : head_.contentLength;
  }
  if (head_.status == 206) takesRanges_ = true;
  if (IgnoresRange(head_, request)) {
    // The same image from its first byte: read past what already came.
    discard_ = requestFrom_;
    if (!toldNoResume_) {
      Notice(
          "the server does not resume downloads (it answers a Range request with the whole "
          "image, its " +
          std::string(firstEtag_.empty() ? "Last-Modified" : "ETag") +
          " unchanged): reading it again, past the " + std::to_string(requestFrom_) +
          " bytes already received");
      toldNoResume_ = true;
    }
  }
  // A server that ignores a range sends it all: read on past block 0, unless block 0 is all
  // that is wanted.
  if (head_.status == 200 && !options_.blockZeroOnly) rangeEnd_ = false;
  return true;
}

size_t HttpReader::OnBody(char* data, size_t size, size_t count, void* object) {
  auto* self = static_cast<HttpReader*>(object);
  const size_t bytes = size * count;
  StreamImage* image = self->image_;
  if (!image->failure().empty()) return 0;
  if (self->discard_ > 0) {
    // Bytes that came before: only the stall watch counts them.
    const size_t skip = static_cast<size_t>(std::min<uint64_t>(self->discard_, bytes));
    self->discard_ -= skip;
    self->discarded_ += skip;
    if (skip == bytes) return bytes;
    const size_t taken = OnBody(data + skip, 1, bytes - skip, object);
    if (taken == CURL_WRITEFUNC_PAUSE) {
      // libcurl hands the same bytes over again: discard them again then.
      self->discard_ += skip;
      self->discarded_ -= skip;
      return taken;
    }
    return taken == bytes - skip ? bytes : 0;
  }
  if (self->rangeEnd_ && image->offset() >= kBlockSize) {
    // Block 0 is in; a server that ignored the range goes on: stop and fetch the rest.
    self->stopForSkip_ = true;
    return 0;
  }
  if (self->rangeEnd_ && image->offset() + bytes > kBlockSize) {
    // Block 0 alone is wanted (a dry run) from a server that ignored the range: its end.
    const size_t rest = static_cast<size_t>(kBlockSize - image->offset());
    if (rest > image->room()) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (image->Accept(reinterpret_cast<const uint8_t*>(data), rest)) self->stopForSkip_ = true;
    return 0;
  }
  if (bytes > image->room()) {
    self->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (!image->Accept(reinterpret_cast<const uint8_t*>(data), bytes)) return 0;
  // Progress: a trickle that gets a few bytes through each time does not count.
  if (image->offset() >= self->requestFrom_ + kBlockSize) self->failures_ = 0;
  return bytes;
}

void HttpReader::Wait(int fd, bool wantWrite, int timeoutMs) {
  curl_waitfd extra = {
      fd, static_cast<short>(CURL_WAIT_POLLIN | (wantWrite ? CURL_WAIT_POLLOUT : 0)), 0};
  int ready = 0;
  // Paused with room again: the body goes on at the next Pump, without waiting.
  if (paused_ && image_->room() > 0) timeoutMs = 0;
  // While paused or between requests libcurl has nothing to wait for; the timeout bounds it.
  curl_multi_poll(multi_, fd >= 0 ? &extra : nullptr, fd >= 0 ? 1 : 0, timeoutMs, &ready);
}

void HttpReader::Retry(const std::string& why, double nowMs) {
  if (firstEtag_.empty() && firstModified_.empty()) {
    image_->Fail(why + " at byte " + std::to_string(image_->offset()) + " of " + shownUrl_ +
                     ", and the server gives no ETag or Last-Modified that would prove a resumed "
                     "download to be the same image: not resumed",
                 true);
    return;
  }
  if (++failures_ > options_.retries) {
    image_->Fail(why + " at byte " + std::to_string(image_->offset()) + " of " + shownUrl_ +
                     "; gave up after " + std::to_string(options_.retries) +
                     " resumes without progress: check the network and the server",
                 true);
    return;
  }
  // 1, 2, 4, ... s, at most 10 s.
  const double backoffMs = std::min(10000.0, 1000.0 * static_cast<double>(1 << (failures_ - 1)));
  retryAtMs_ = nowMs + backoffMs;
  if (easy_ != nullptr) {
    curl_multi_remove_handle(multi_, easy_);
    curl_easy_cleanup(easy_);
    easy_ = nullptr;
  }
  char text[96];
  std::snprintf(text, sizeof text, " at byte %llu; resuming in %.0f s (try %d of %d)",
                static_cast<unsigned long long>(image_->offset()), backoffMs / 1000.0, failures_,
                options_.retries);
  Notice(why + text);
}

void HttpReader::Notice(const std::string& text) {
  if (notice_) {
    notice_(text);
  } else {
    std::fprintf(stderr, "fwsend: %s\n", text.c_str());
  }
}

void HttpReader::Finished(int code, double nowMs) {
  const CURLcode result = static_cast<CURLcode>(code);
  if (!image_->failure().empty()) return;
  if (result == CURLE_OK || (result == CURLE_WRITE_ERROR && stopForSkip_)) {
    Completed(nowMs);
    return;
  }
  long http = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &http);
  const std::string detail = error_[0] != 0 ? std::string(error_) : curl_easy_strerror(result);
  // A server that went away while the image was coming may come back: a resume is tried.
  const bool resuming = image_->offset() > 0;
  if (resuming &&
      (result == CURLE_COULDNT_CONNECT || (result == CURLE_HTTP_RETURNED_ERROR && http >= 500))) {
    Retry("the server is away (" + detail + ")", nowMs);
    return;
  }
  Broken(code, http, detail, nowMs);
}

void HttpReader::Completed(double nowMs) {
  if (rangeEnd_ || stopForSkip_) {
    if (image_->offset() != kBlockSize) {
      image_->Fail(shownUrl_ + ": the server sent " + std::to_string(image_->offset()) +
                   " bytes for block 0 instead of " + std::to_string(kBlockSize));
      return;
    }
    if (options_.blockZeroOnly) {
      done_ = true;
      return;
    }
    image_->SkipToResume();
    rangeEnd_ = false;
    Request(nowMs);
    return;
  }
  if (image_->offset() < kFallbackPartitionSize && head_.contentLength < 0) {
    // No length given: a closed connection looks like the end. Resume to be sure.
    Retry("the download ended early", nowMs);
    return;
  }
  done_ = true;
  image_->End();
}

void HttpReader::Broken(int code, long http, const std::string& detail, double nowMs) {
  const std::string& url = shownUrl_;
  switch (static_cast<CURLcode>(code)) {
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_OPERATION_TIMEDOUT:
      Retry("the download broke off (" + detail + ")", nowMs);
      return;
    case CURLE_HTTP_RETURNED_ERROR:
      image_->Fail(HttpErrorText(http, detail));
      return;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      image_->Fail(url + ": cannot look up the host (" + detail +
                   "): check the URL and the name server");
      return;
    case CURLE_COULDNT_CONNECT:
      image_->Fail(url + ": cannot connect (" + detail +
                   "): is the server running, and are the host and port right?");
      return;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
      image_->Fail(url + ": TLS failed (" + detail +
                   "): give the server's CA with --url-cafile (--url-insecure skips the check, "
                   "which lets anyone on the way send an image)");
      return;
    case CURLE_TOO_MANY_REDIRECTS:
      image_->Fail(url + ": more than " + std::to_string(options_.maxRedirects) +
                   " redirects: check the URL");
      return;
    case CURLE_WRITE_ERROR:
      // Refused by the image (its failure is set) or by the header check.
      if (image_->failure().empty()) image_->Fail(url + ": " + detail);
      return;
    default:
      image_->Fail(url + ": " + detail);
      return;
  }
}

std::string HttpReader::HttpErrorText(long http, const std::string& detail) const {
  const std::string& url = shownUrl_;
  if (http == 404) return url + ": the server has no such file (HTTP 404 Not Found): check the URL";
  if (http == 403 || http == 401) {
    return url + ": the server refuses access (HTTP " + std::to_string(http) +
           "): check the URL and the server's permissions";
  }
  if (http >= 500) {
    return url + ": the server failed (HTTP " + std::to_string(http) +
           "): try again later, or ask its operator";
  }
  if (http == 416) {
    return url +
           ": the server refused the range request (HTTP 416): the image on the server is "
           "shorter than expected; send again";
  }
  return url + ": HTTP " + std::to_string(http) + " (" + detail + ")";
}

void HttpReader::Pump(double nowMs) {
  if (done_ || multi_ == nullptr || !image_->failure().empty()) return;
  if (easy_ == nullptr) {
    if (retryAtMs_ >= 0 && nowMs >= retryAtMs_) {
      retryAtMs_ = -1;
      Request(nowMs);
    }
    return;
  }
  if (paused_ && image_->room() > 0) {
    paused_ = false;
    stall_.Restart(nowMs);                   // the time paused does not count
    curl_easy_pause(easy_, CURLPAUSE_CONT);  // may deliver the held bytes at once
  }
  const uint64_t before = image_->offset() + discarded_;
  int running = 0;
  curl_multi_perform(multi_, &running);
  stall_.Add(static_cast<size_t>(image_->offset() + discarded_ - before), nowMs);
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy_) {
      Finished(message->data.result, nowMs);
      return;
    }
  }
  if (!paused_ && running > 0 && stall_.Stalled(nowMs)) {
    Retry("the download stalled (" + StallText(options_.stallMs) + ", --stall-timeout)", nowMs);
  }
}

}  // namespace fwsend
