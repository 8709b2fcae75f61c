#include "transfer.h"

#include <cstdio>

#include "wire/byte_order.h"

namespace fwsend {
namespace {

const char kErrorPrefix[] = "Error: ";

std::string Seconds(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g s", ms / 1000.0);
  return text;
}

std::string Hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

}  // namespace

Transfer::Transfer(const Image& image, ChunkLink* link, const TransferOptions& options,
                   std::function<void(const std::string&)> notice)
    : image_(image),
      link_(link),
      options_(options),
      notice_(std::move(notice)),
      next_(options.firstBlock),
      acked_(options.firstBlock) {}

void Transfer::LinkUp(double nowMs) {
  if (state_ != State::kWaitingForLink) return;
  attempts_ = 0;
  SendCurrent(nowMs);
}

void Transfer::LinkDown() {
  if (state_ == State::kDone) return;
  state_ = State::kWaitingForLink;
}

void Transfer::SendCurrent(double nowMs) {
  bool last = IsLast(next_);
  BuildChunk(image_, next_, last, &payload_);
  ++attempts_;
  if (!sentAny_) firstSentMs_ = nowMs;
  sentAny_ = true;
  if (!link_->SendChunk(payload_)) {
    state_ = State::kWaitingForLink;
    return;
  }
  // Computed while the chunk is on its way.
  expectedCrc_ = BlockCrc(image_, next_);
  sentAtMs_ = nowMs;
  deadlineMs_ = nowMs + (last ? options_.statusTimeoutMs : options_.replyTimeoutMs);
  state_ = last ? State::kAwaitingStatus : State::kAwaitingReply;
}

void Transfer::Retry(const std::string& why, double nowMs) {
  int tries = options_.retries + 1;
  if (attempts_ >= tries) {
    Finish(1,
           "block " + std::to_string(next_) + ": " + why + " after " + std::to_string(tries) +
               (tries == 1 ? " try" : " tries") +
               "; giving up (is the Updater running? --timeout and --retries allow more)",
           nowMs);
    return;
  }
  if (notice_) {
    notice_("block " + std::to_string(next_) + ": " + why + ", resending (try " +
            std::to_string(attempts_ + 1) + " of " + std::to_string(tries) + ")");
  }
  SendCurrent(nowMs);
}

void Transfer::OnReply(const uint8_t* data, int length, double nowMs) {
  if (state_ != State::kAwaitingReply) return;
  if (length != static_cast<int>(wire::kChunkReplySize)) {
    Retry("reply of " + std::to_string(length) + " bytes instead of " +
              std::to_string(wire::kChunkReplySize),
          nowMs);
    return;
  }
  const uint32_t got = wire::LoadLe32(data);
  if (got == expectedCrc_) {
    latencies_.push_back(nowMs - sentAtMs_);
    ++next_;
    acked_ = next_;
    attempts_ = 0;
    SendCurrent(nowMs);
    return;
  }
  // A late reply to an earlier send of the previous block (after a resend) is not an error.
  if (next_ > options_.firstBlock && got == BlockCrc(image_, next_ - 1)) return;
  Retry("wrong reply " + Hex32(got) + " (expected " + Hex32(expectedCrc_) + ")", nowMs);
}

void Transfer::OnStatus(const std::string& text, double nowMs) {
  if (state_ == State::kDone || !sentAny_) return;
  if (text.compare(0, sizeof kErrorPrefix - 1, kErrorPrefix) == 0) {
    updaterError_ = true;
    Finish(1,
           "the Updater reported an error at block " + std::to_string(next_) + ": " +
               text.substr(sizeof kErrorPrefix - 1),
           nowMs);
    return;
  }
  // "Success" counts only once the last chunk is out; an earlier one is someone else's.
  if (text == "Success" && state_ == State::kAwaitingStatus) {
    acked_ = image_.blocks();
    Finish(0, "Success", nowMs);
  }
}

void Transfer::Tick(double nowMs) {
  if (state_ == State::kAwaitingReply && nowMs >= deadlineMs_) {
    Retry("no reply within " + Seconds(options_.replyTimeoutMs), nowMs);
  } else if (state_ == State::kAwaitingStatus && nowMs >= deadlineMs_) {
    Retry("no status within " + Seconds(options_.statusTimeoutMs) + " after the last chunk", nowMs);
  }
}

void Transfer::Finish(int code, const std::string& outcome, double nowMs) {
  state_ = State::kDone;
  endedMs_ = nowMs;
  exitCode_ = code;
  outcome_ = outcome;
}

}  // namespace fwsend
