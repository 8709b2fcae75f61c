#include "transfer.h"

#include <cstdio>

#include "updater_errors.h"
#include "wire/byte_order.h"
#include "wire/chunk.h"
#include "wire/status.h"

namespace fwsend {
namespace {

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

std::string Block(uint32_t block) { return "block " + std::to_string(block); }

// What to do when the retries of a block have run out, by the kind of failure.
const char kNoAnswer[] =
    "Is the Updater running and connected to the broker? On the device, 'systemctl status "
    "updater' and its log (\"[I] OnConnect\") tell. If it is, the broker may drop what this "
    "account publishes (its ACL must allow updater/camera/chunk/put). --timeout and --retries "
    "wait longer.";
const char kNoStatus[] =
    "The Updater verifies the whole partition after the last chunk; a slow device may need a "
    "longer --final-timeout. Its log tells whether it is still working.";
const char kForeignReplies[] =
    "Another program answers on updater/camera/chunk/response, or another fwsend is sending: "
    "stop it and send the whole image again (not from a block: the partition may now hold "
    "blocks of the other image).";
const char kDropped[] =
    "The broker closes the connection while chunks are sent: a chunk is 65544 bytes, so check "
    "the broker's message_size_limit and max_packet_size, and its log.";

}  // namespace

Transfer::Transfer(BlockSource* source, ChunkLink* link, const TransferOptions& options,
                   std::function<void(const std::string&)> notice)
    : source_(source), link_(link), options_(options), notice_(std::move(notice)) {
  if (options_.window < 1) options_.window = 1;
  const uint32_t blocks = source_->blocks();
  if (options_.firstBlock >= blocks || !options_.order.empty()) options_.firstBlock = 0;
  base_ = options_.firstBlock > 1 ? options_.firstBlock - 1 : 0;
  count_ = options_.order.empty() ? blocks - base_ : static_cast<uint32_t>(options_.order.size());
}

Transfer::Transfer(const Image& image, ChunkLink* link, const TransferOptions& options,
                   std::function<void(const std::string&)> notice)
    : Transfer(new ImageSource(image), link, options, std::move(notice)) {
  ownSource_.reset(static_cast<ImageSource*>(source_));
}

uint32_t Transfer::ackedBlocks() const {
  if (acked_ >= count_) return source_->blocks();
  // Block 0 alone does not move past the blocks skipped before firstBlock.
  if (acked_ <= 1 && base_ > 0) return base_ + 1;
  // With a plan, the blocks kept before the next one to send count as done.
  if (!options_.order.empty()) return acked_ == 0 ? 0 : BlockAt(acked_);
  return acked_ == 0 ? 0 : BlockAt(acked_ - 1) + 1;
}

void Transfer::LinkUp(double nowMs) {
  if (state_ != State::kWaitingForLink) return;
  // Answers to chunks sent over the old connection do not reach the new one.
  inFlight_.clear();
  abandoned_.clear();
  duplicates_.clear();
  nextToSend_ = acked_;
  lastSent_ = false;
  triedOnLink_ = false;
  state_ = State::kAwaitingReply;
  Fill(nowMs);
}

void Transfer::LinkDown(double nowMs) {
  if (state_ == State::kDone) return;
  // Whether this connection carried a send of the oldest block (a publish that failed because
  // the connection was already going leaves the state at WaitingForLink, but was a try).
  const bool sending = triedOnLink_;
  triedOnLink_ = false;
  state_ = State::kWaitingForLink;
  // A send lost with the connection counts as a try: a broker that drops the connection after
  // every chunk must not keep the sender reconnecting for ever.
  const int tries = options_.retries + 1;
  if (sending && attempts_ >= tries) {
    Finish(1,
           Block(BlockAt(acked_)) + ": the broker connection was lost after each of its " +
               std::to_string(attempts_) + (attempts_ == 1 ? " send" : " sends") + "; gave up.\n" +
               kDropped,
           nowMs);
  }
}

void Transfer::Fill(double nowMs) {
  const size_t window = static_cast<size_t>(options_.window);
  while (state_ == State::kAwaitingReply && nextToSend_ < count_) {
    if (nextToSend_ + 1 < count_) {
      if (inFlight_.size() >= window) return;
    } else if (!inFlight_.empty() || !source_->LastBlockCleared()) {
      // The last chunk makes the Updater verify the whole partition and stamp it: not while a
      // block before it may still have to be sent again, nor before the source proved the
      // whole image sound.
      return;
    }
    const uint8_t* data = source_->Block(BlockAt(nextToSend_));
    if (data == nullptr || !Send(nextToSend_, data, nowMs)) return;
  }
}

bool Transfer::Send(uint32_t pos, const uint8_t* data, double nowMs) {
  const uint32_t block = BlockAt(pos);
  const bool last = pos + 1 == count_;
  BuildChunk(data, block, last, &payload_);
  if (!link_->SendChunk(payload_)) {
    state_ = State::kWaitingForLink;
    return false;
  }
  if (!sentAny_) firstSentMs_ = nowMs;
  sentAny_ = true;
  if (pos + 1 > sentCount_) sentCount_ = pos + 1;
  if (pos == acked_) {
    ++attempts_;
    triedOnLink_ = true;
  }
  nextToSend_ = pos + 1;
  if (last) {
    lastSent_ = true;
    statusDeadlineMs_ = nowMs + options_.statusTimeoutMs;
    state_ = State::kAwaitingStatus;
  } else {
    // Computed while the chunk is on its way.
    inFlight_.push_back({pos, block, BlockCrc(data), nowMs});
  }
  return true;
}

void Transfer::Resend(const std::string& why, const std::string& advice, bool foreign,
                      double nowMs) {
  // Their answers may still come; they are skipped when they do.
  for (const Sent& sent : inFlight_) abandoned_.push_back(sent);
  inFlight_.clear();
  const int tries = options_.retries + 1;
  if (attempts_ >= tries) {
    interfered_ = foreign;
    Finish(1,
           Block(BlockAt(acked_)) + ": " + why + "; gave up after " + std::to_string(tries) +
               (tries == 1 ? " try" : " tries") + ".\n" + advice,
           nowMs);
    return;
  }
  if (notice_) {
    notice_(Block(BlockAt(acked_)) + ": " + why + ", resending from it (try " +
            std::to_string(attempts_ + 1) + " of " + std::to_string(tries) + ")");
  }
  ++resends_;
  nextToSend_ = acked_;
  lastSent_ = false;
  state_ = State::kAwaitingReply;
  Fill(nowMs);
}

void Transfer::Acknowledge(const Sent& sent, double nowMs) {
  latencies_.push_back(nowMs - sent.atMs);
  intervals_.push_back(nowMs - (intervals_.empty() ? firstSentMs_ : lastAckMs_));
  lastAckMs_ = nowMs;
  acked_ = sent.pos + 1;
  // A block already in flight has had its first try.
  attempts_ = !inFlight_.empty() && inFlight_.front().pos == acked_ ? 1 : 0;
  source_->Release(acked_ >= count_ ? source_->blocks() : BlockAt(acked_), acked_ == 0);
}

// Replies carry no block number, only the CRC-32 of the data, and the Updater sends them in the
// order the chunks arrive. After a resend a block may have two sends outstanding, the abandoned
// one (answered first, unless it was lost) and the new one. Either answer shows that the
// Updater holds the block intact, so the first that matches acknowledges it; the other one, if
// it still comes, is recognised and skipped instead of being taken for a wrong reply.
void Transfer::OnReply(const uint8_t* data, int length, double nowMs) {
  if (state_ != State::kAwaitingReply || inFlight_.empty()) return;
  const bool wellFormed = length == static_cast<int>(wire::kChunkReplySize);
  const uint32_t got = wellFormed ? wire::LoadLe32(data) : 0;
  const Sent oldest = inFlight_.front();
  if (wellFormed && got == oldest.crc) {
    inFlight_.pop_front();
    lastAnswered_ = oldest.block;
    auto owed = abandoned_.begin();
    while (owed != abandoned_.end() && owed->block != oldest.block) ++owed;
    if (owed != abandoned_.end()) {
      // This was the answer to one of the two sends; the other may still come.
      abandoned_.erase(abandoned_.begin(), owed + 1);
      duplicates_.push_back(oldest);
    } else {
      // The answer to the only send: any answer still owed to an earlier block came before it.
      duplicates_.clear();
    }
    Acknowledge(oldest, nowMs);
    Fill(nowMs);
    return;
  }
  if (wellFormed) {
    for (auto dup = duplicates_.begin(); dup != duplicates_.end(); ++dup) {
      if (dup->crc == got) {
        lastAnswered_ = dup->block;
        duplicates_.erase(duplicates_.begin(), dup + 1);
        return;
      }
    }
    for (auto owed = abandoned_.begin(); owed != abandoned_.end(); ++owed) {
      if (owed->crc == got) {
        // A late answer to a send given up on; those before it were lost.
        lastAnswered_ = owed->block;
        abandoned_.erase(abandoned_.begin(), owed + 1);
        return;
      }
    }
  }
  // The oldest chunk stays among those given up on: a stray reply (another program's) is not
  // its answer, which may still come and must not be taken for a wrong one then.
  if (!wellFormed) {
    Resend("reply of " + std::to_string(length) + " bytes instead of " +
               std::to_string(wire::kChunkReplySize),
           kForeignReplies, true, nowMs);
  } else {
    Resend("wrong reply " + Hex32(got) + " (expected " + Hex32(oldest.crc) + ")", kForeignReplies,
           true, nowMs);
  }
}

std::string Transfer::BlockOfStatus(const std::string& reason) const {
  const ErrorSubject subject = ExplainUpdaterError(reason).subject;
  // The oldest chunk that has not been answered yet is the one the Updater is looking at.
  auto oldestUnanswered = [&]() {
    if (!abandoned_.empty()) return Block(abandoned_.front().block);
    if (!inFlight_.empty()) return Block(inFlight_.front().block);
    return Block(lastSent_ ? LastBlock() : BlockAt(acked_));
  };
  switch (subject) {
    case ErrorSubject::kChunkReceived:
      return oldestUnanswered();
    case ErrorSubject::kBlockWritten:
    case ErrorSubject::kUnknown:
      // The Updater starts a block's write and then answers the chunk, from two threads: a
      // write error belongs to the latest block answered, or to the next one when that is out,
      // since its error may overtake its answer. The last chunk is never answered.
      if (lastSent_ && lastAnswered_ >= 0) {
        return Block(static_cast<uint32_t>(lastAnswered_)) + " or " + Block(LastBlock());
      }
      if (lastAnswered_ >= 0) {
        const uint32_t answered = static_cast<uint32_t>(lastAnswered_);
        if (!inFlight_.empty() && inFlight_.front().block == answered + 1) {
          return Block(answered) + " or " + Block(answered + 1);
        }
        return Block(answered);
      }
      return oldestUnanswered();
    case ErrorSubject::kWholeImage:
      break;
  }
  return "";
}

void Transfer::OnStatus(const std::string& text, double nowMs) {
  if (state_ == State::kDone || !sentAny_) return;
  if (text.compare(0, sizeof wire::kStatusErrorPrefix - 1, wire::kStatusErrorPrefix) == 0) {
    const std::string reason = text.substr(sizeof wire::kStatusErrorPrefix - 1);
    const UpdaterError error = ExplainUpdaterError(reason);
    std::string what = error.what;
    size_t at = what.find("%s");
    if (at != std::string::npos) what.replace(at, 2, BlockOfStatus(reason));
    updaterError_ = true;
    status_ = text;
    Finish(1, "the Updater reported \"" + reason + "\": " + what + ".\n" + error.advice + ".",
           nowMs);
    return;
  }
  // "Success" counts only once the last chunk is out; an earlier one is someone else's.
  if (text == wire::kStatusSuccess && state_ == State::kAwaitingStatus) {
    status_ = text;
    acked_ = count_;
    Finish(0, wire::kStatusSuccess, nowMs);
  }
}

void Transfer::Abort(const std::string& why, double nowMs, bool resumable) {
  if (state_ == State::kDone) return;
  aborted_ = !resumable;
  Finish(1, why, nowMs);
}

void Transfer::Tick(double nowMs) {
  if (state_ == State::kDone) return;
  if (!source_->failure().empty()) {
    Abort(source_->failure(), nowMs, source_->failureResumable());
    return;
  }
  if (state_ == State::kAwaitingReply) Fill(nowMs);
  if (state_ == State::kAwaitingReply && !inFlight_.empty() &&
      nowMs >= inFlight_.front().atMs + options_.replyTimeoutMs) {
    Resend("no reply within " + Seconds(options_.replyTimeoutMs), kNoAnswer, false, nowMs);
  } else if (state_ == State::kAwaitingStatus && nowMs >= statusDeadlineMs_) {
    Resend("no status within " + Seconds(options_.statusTimeoutMs) + " after the last chunk",
           kNoStatus, false, nowMs);
  }
}

void Transfer::Finish(int code, const std::string& outcome, double nowMs) {
  state_ = State::kDone;
  endedMs_ = nowMs;
  exitCode_ = code;
  outcome_ = outcome;
}

}  // namespace fwsend
