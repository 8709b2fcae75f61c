/*
 * Streams queued byte ranges from libcurl's callbacks into a buffer that the caller drains. Pump
 * drives it all: it starts a request, lets libcurl call OnHeader and OnBody, and passes the result
 * to Finished, which frees the handle for the next range. ReadPart alternates Pump and Wait until
 * enough bytes are buffered. The first failure is kept and stops all further work, so every step
 * checks it. FetchSmallFile stands apart, with one blocking request on a handle of its own.
 */
#include "range_fetch.h"

#include <curl/curl.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "curl_setup.h"
#include "redact.h"

namespace fwsend {

namespace {

// A steady clock, so that setting the system time cannot look like a stall.
double NowMs() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// Both ends are inclusive: 1024 bytes at 0 become "0-1023". The length must not be 0, or the end
// would fall before the start; Add drops such ranges.
std::string RangeText(uint64_t first, uint64_t length) {
  return std::to_string(first) + "-" + std::to_string(first + length - 1);
}

}  // namespace

RangeFetch::RangeFetch(const RangeFetchOptions& options)
    : options_(options), shownUrl_(RedactUrls(options.url)) {}

// The easy handle leaves the multi handle before either is cleaned up. The header list goes last,
// because libcurl uses the caller's list without copying it.
RangeFetch::~RangeFetch() {
  if (easy_ != nullptr) {
    if (active_) curl_multi_remove_handle(multi_, easy_);
    curl_easy_cleanup(easy_);
  }
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  curl_slist_free_all(static_cast<curl_slist*>(headers_));
}

// queuedBytes_ grows here by the whole range and shrinks only when ReadPart hands bytes out, so it
// covers ranges waiting, in transfer and buffered.
void RangeFetch::Add(uint64_t first, uint64_t length) {
  if (length == 0) return;
  queue_.push_back({first, length});
  queuedBytes_ += length;
}

// The first reason wins: when a callback refuses an answer, the write error libcurl then reports
// to Finished does not replace the precise message.
void RangeFetch::Fail(const std::string& why) {
  if (failure_.empty()) failure_ = why;
}

// Only puts the request on the multi handle; bytes move when Pump next runs curl_multi_perform.
// The handles are made once and reused by later ranges.
bool RangeFetch::StartNext() {
  if (active_ || queue_.empty() || !failure_.empty()) return false;
  if (multi_ == nullptr) multi_ = curl_multi_init();
  if (easy_ == nullptr) {
    easy_ = curl_easy_init();
    if (multi_ == nullptr || easy_ == nullptr) {
      Fail("cannot fetch from " + shownUrl_ + ": libcurl failed");
      return false;
    }
    SetRequestOptions(easy_, options_.url, options_.cafile, options_.insecure, options_.stallMs,
                      options_.maxRedirects, error_);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &RangeFetch::OnHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &RangeFetch::OnBody);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  }
  // Room for the limit and one more write of libcurl, so that the buffer never grows; taken
  // by the first request, so that a fetch that is never used holds none.
  if (buffer_.capacity() == 0) buffer_.reserve(kBufferLimit + 2 * CURL_MAX_WRITE_SIZE);
  // The state of the previous request is reset, but the buffer is not: it may still hold unread
  // bytes of earlier ranges, which come first in the stream.
  current_ = queue_.front();
  queue_.pop_front();
  got_ = 0;
  headJudged_ = false;
  paused_ = false;
  head_ = HttpHead();
  error_[0] = 0;
  const std::string range = RangeText(current_.first, current_.length);
  curl_easy_setopt(easy_, CURLOPT_RANGE, range.c_str());  // libcurl copies it
  // Once the first answer named the file's version, a changed file answers 200, never a part.
  const std::string& validator = !etag_.empty() ? etag_ : modified_;
  // The first request has no validator yet. The list is built once, for the first request after an
  // answer that gave one, and stays set on the easy handle.
  if (!validator.empty() && headers_ == nullptr) {
    headers_ = curl_slist_append(nullptr, ("If-Range: " + validator).c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(headers_));
  }
  if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
    Fail("cannot fetch from " + shownUrl_ + ": libcurl failed");
    return false;
  }
  active_ = true;
  ++requests_;
  return true;
}

// Returning 0 instead of the byte count makes libcurl abort the transfer.
size_t RangeFetch::OnHeader(char* data, size_t size, size_t count, void* object) {
  auto* self = static_cast<RangeFetch*>(object);
  const size_t bytes = size * count;
  HttpHead& head = self->head_;
  if (!ReadHeaderLine(data, bytes, &head)) return bytes;
  // Interim answers, redirects with a Location and error statuses pass without judgement.
  // headJudged_ stays false for them, so OnBody refuses any body they bring.
  const bool final = (head.status >= 200 && head.status < 300) ||
                     (head.status >= 300 && head.status < 400 && !head.location);
  if (!final) return bytes;
  self->headJudged_ = true;
  return self->JudgeHeadOf() ? bytes : 0;
}

// The answer must be exactly the part asked for, of the same file as the first answer.
bool RangeFetch::JudgeHeadOf() {
  const std::string asked = "bytes " + RangeText(current_.first, current_.length);
  // A stored ETag decides alone; the modification date counts only when there is no ETag. With
  // neither stored, as on the first answer, any file is accepted as the same.
  const bool sameFile = (etag_.empty() || head_.etag == etag_) &&
                        (!etag_.empty() || modified_.empty() || head_.modified == modified_);
  // This must come before the next test: a 200 with a different validator means a changed file,
  // while one with the same validator means the server ignores ranges.
  if (head_.status == 200 && !sameFile) {
    Fail("the image at " + shownUrl_ + " changed on the server between two range requests");
    return false;
  }
  if (head_.status == 200) {
    ignoresRanges_ = true;
    Fail(shownUrl_ + " ignores Range requests: it answered " + asked +
         " with the whole file (200 OK)");
    return false;
  }
  if (head_.status != 206) {
    Fail(shownUrl_ + ": unexpected HTTP status " + std::to_string(head_.status) + " for " + asked);
    return false;
  }
  uint64_t first = 0, last = 0, total = 0;
  // A 206 may still carry another part. For 1024 bytes at 0 it must announce 0 to 1023, and a
  // content length, when not negative, must be 1024.
  if (!ParseContentRange(head_.contentRange, &first, &last, &total) || first != current_.first ||
      last != current_.first + current_.length - 1 ||
      (head_.contentLength >= 0 && static_cast<uint64_t>(head_.contentLength) != current_.length)) {
    Fail(shownUrl_ + ": the server answered " + asked + " with '" + head_.contentRange + "'");
    return false;
  }
  if (options_.total != 0 && total != options_.total) {
    Fail(shownUrl_ + " is " + std::to_string(total) + " bytes (Content-Range), not " +
         std::to_string(options_.total));
    return false;
  }
  if (!sameFile) {
    Fail("the image at " + shownUrl_ + " changed on the server between two range requests");
    return false;
  }
  // requests_ is already 1 here, as StartNext counts the request before Pump lets libcurl run it.
  // Later answers are compared with these values and never replace them.
  if (requests_ == 1 && etag_.empty() && modified_.empty()) {
    etag_ = head_.etag;
    modified_ = head_.modified;
  }
  return true;
}

size_t RangeFetch::OnBody(char* data, size_t size, size_t count, void* object) {
  auto* self = static_cast<RangeFetch*>(object);
  const size_t bytes = size * count;
  if (!self->headJudged_ || !self->failure_.empty()) return 0;
  // Checked before anything is stored, so that surplus bytes cannot slip into the stream ahead of
  // the next range.
  if (self->got_ + bytes > self->current_.length) {
    self->Fail(self->shownUrl_ + ": the server sent more than bytes " +
               RangeText(self->current_.first, self->current_.length));
    return 0;
  }
  // Full: libcurl hands the same bytes again once the transfer goes on.
  if (self->buffered() > 0 && self->buffered() + bytes > kBufferLimit) {
    self->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  std::vector<unsigned char>& buffer = self->buffer_;
  if (self->readAt_ > 0 && self->readAt_ == buffer.size()) {
    buffer.clear();
    self->readAt_ = 0;
  }
  buffer.insert(buffer.end(), data, data + bytes);
  self->got_ += bytes;
  self->received_ += bytes;
  return bytes;
}

void RangeFetch::Finished(int code) {
  // The easy handle must leave the multi handle before StartNext can add it again.
  curl_multi_remove_handle(multi_, easy_);
  active_ = false;
  long connects = 0;
  // libcurl counts new connections per transfer, so the sum stays at 1 while the first connection
  // is reused.
  if (curl_easy_getinfo(easy_, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK) {
    connections_ += connects;
  }
  const std::string asked = "bytes " + RangeText(current_.first, current_.length);
  if (code == CURLE_HTTP_RETURNED_ERROR) {
    long http = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &http);
    Fail(shownUrl_ + ": HTTP " + std::to_string(http) + " for " + asked);
  } else if (code != CURLE_OK) {
    Fail(shownUrl_ + ": " + (error_[0] != 0 ? error_ : curl_easy_strerror(CURLcode(code))) +
         " (fetching " + asked + ")");
  } else if (got_ != current_.length) {
    Fail(shownUrl_ + ": the server sent " + std::to_string(got_) + " of " + asked);
  }
}

void RangeFetch::Pump() {
  if (!failure_.empty()) return;
  if (paused_ && buffered() < kBufferLimit) {
    // Cleared before the call, because curl_easy_pause may deliver the held bytes at once and
    // OnBody may set the flag again.
    paused_ = false;
    curl_easy_pause(easy_, CURLPAUSE_CONT);
  }
  if (!active_ && buffered() < kBufferLimit) StartNext();
  if (!active_) return;
  int running = 0;
  curl_multi_perform(multi_, &running);
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    // The result is passed by value, since the message does not survive the removal of the handle
    // in Finished.
    if (message->msg == CURLMSG_DONE) Finished(message->data.result);
  }
  // The next range right away, on the same connection, while there is room.
  if (!active_ && failure_.empty() && buffered() < kBufferLimit) StartNext();
}

// Moves no data itself; Pump must follow. While the transfer is paused, its sockets are left out,
// as arriving bytes could not be taken. With no running transfer and no `fd` it returns at once.
void RangeFetch::Wait(int timeoutMs, int fd, bool wantWrite) {
  curl_waitfd extra = {
      fd, static_cast<short>(CURL_WAIT_POLLIN | (wantWrite ? CURL_WAIT_POLLOUT : 0)), 0};
  if (active_ && !paused_ && failure_.empty()) {
    curl_multi_poll(multi_, fd >= 0 ? &extra : nullptr, fd >= 0 ? 1 : 0, timeoutMs, nullptr);
  } else if (fd >= 0) {
    pollfd one = {fd, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0};
    poll(&one, 1, timeoutMs);
  }
}

namespace {

struct SmallFile {
  std::vector<unsigned char>* out;
  size_t limit;
  bool tooLong = false;
};

// A body of exactly `limit` bytes passes; one more sets tooLong and aborts the transfer.
size_t OnSmallFileBody(char* data, size_t size, size_t count, void* object) {
  auto* file = static_cast<SmallFile*>(object);
  const size_t bytes = size * count;
  if (file->out->size() + bytes > file->limit) {
    file->tooLong = true;
    return 0;
  }
  file->out->insert(file->out->end(), data, data + bytes);
  return bytes;
}

}  // namespace

bool FetchSmallFile(const RangeFetchOptions& options, size_t limit, std::vector<unsigned char>* out,
                    long* httpStatus, std::string* error) {
  const std::string shown = RedactUrls(options.url);
  *httpStatus = 0;
  CURL* easy = curl_easy_init();
  if (easy == nullptr) {
    *error = "cannot fetch " + shown + ": libcurl failed";
    return false;
  }
  char message[CURL_ERROR_SIZE] = {};
  SmallFile file = {out, limit};
  out->clear();
  SetRequestOptions(easy, options.url, options.cafile, options.insecure, options.stallMs,
                    options.maxRedirects, message);
  // curl_easy_perform blocks, so libcurl itself must watch for a stall: below 1 byte per second
  // for stallMs / 1000 + 1 seconds, which is 31 for 30000 ms.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stallMs / 1000 + 1));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnSmallFileBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &file);
  const CURLcode code = curl_easy_perform(easy);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, httpStatus);
  curl_easy_cleanup(easy);
  // Tested first, because the abort also shows up in `code` as a plain write error. After a
  // failure `out` may hold part of the file.
  if (file.tooLong) {
    *error = shown + " is longer than " + std::to_string(limit) + " bytes";
  } else if (code == CURLE_HTTP_RETURNED_ERROR) {
    *error = shown + ": HTTP " + std::to_string(*httpStatus);
  } else if (code != CURLE_OK) {
    *error = shown + ": " + (message[0] != 0 ? message : curl_easy_strerror(code));
  } else {
    return true;
  }
  return false;
}

// ReadPart waits until its whole part is buffered, which could not happen for a part above the
// limit. 300000 bytes are read as 131072, 131072 and 37856. On failure, earlier parts are already
// in `out`.
bool RangeFetch::Read(unsigned char* out, size_t size) {
  // In parts that fit the buffer.
  for (size_t done = 0; done < size;) {
    const size_t part = size - done < kBufferLimit / 2 ? size - done : kBufferLimit / 2;
    if (!ReadPart(out + done, part)) return false;
    done += part;
  }
  return true;
}

bool RangeFetch::ReadPart(unsigned char* out, size_t size) {
  if (!failure_.empty()) return false;
  // No queued range could supply the surplus bytes, so this fails at once instead of waiting for
  // the stall limit.
  if (size > queuedBytes_) {
    Fail("cannot read " + std::to_string(size) + " bytes from " + shownUrl_ + ": only " +
         std::to_string(queuedBytes_) + " are asked for");
    return false;
  }
  // The stall time starts anew with each call and with every arrival, so a caller that pauses
  // between reads is not charged for it.
  double lastProgressMs = NowMs();
  uint64_t lastReceived = received_;
  while (buffered() < size && failure_.empty()) {
    Pump();
    if (buffered() >= size || !failure_.empty()) break;
    Wait(100);
    const double now = NowMs();
    if (received_ != lastReceived) {
      lastReceived = received_;
      lastProgressMs = now;
    } else if (now - lastProgressMs > options_.stallMs) {
      Fail(shownUrl_ + ": no data for " + std::to_string(int(options_.stallMs / 1000)) +
           " s (fetching bytes " + RangeText(current_.first, current_.length) + ")");
    }
  }
  // After a failure, bytes already buffered are not handed out either.
  if (!failure_.empty()) return false;
  memcpy(out, buffer_.data() + readAt_, size);
  readAt_ += size;
  queuedBytes_ -= size;
  // Keep the buffer's front free of what was read.
  if (readAt_ == buffer_.size()) {
    buffer_.clear();
    readAt_ = 0;
  } else if (readAt_ >= kBufferLimit / 2) {
    // Moving the unread bytes to the front costs a copy, so it waits until half the buffer limit
    // has been read.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(readAt_));
    readAt_ = 0;
  }
  return true;
}

}  // namespace fwsend
