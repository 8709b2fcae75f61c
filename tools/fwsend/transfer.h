#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image.h"
#include "source.h"

namespace fwsend {

// Where the transfer sends its chunks. Implemented over the broker connection (and by a fake in
// tests).
class ChunkLink {
 public:
  virtual ~ChunkLink() = default;
  // Publishes one chunk payload on the chunk topic. Returns false when it could not be handed to
  // the broker connection (the transfer then waits for the link to come back).
  virtual bool SendChunk(const std::vector<uint8_t>& payload) = 0;
};

struct TransferOptions {
  uint32_t firstBlock = 0;          // blocks 1 .. firstBlock-1 count as acknowledged; block 0
                                    // is always sent (the Updater checks the image against it)
  int window = 2;                   // chunks in flight without their reply, at least 1
  double replyTimeoutMs = 5000;     // per attempt, for a block's CRC reply
  double statusTimeoutMs = 120000;  // after the last chunk, for the final status
  int retries = 3;  // resends of one block before giving up, a send lost with the broker
                    // connection included
  // The blocks to send, in this order (block 0 first, ascending after it; the last one goes
  // as the last chunk): a plan that keeps the blocks the fallback already holds. Empty: every
  // block from firstBlock on.
  std::vector<uint32_t> order;
};

// The sender's side of the chunk protocol, with up to `window` chunks in flight:
//   WaitingForLink --LinkUp--> AwaitingReply --every reply before the last block matched-->
//   AwaitingStatus (last chunk sent, it gets no reply) --"Success"--> Done(0)
// Blocks go out in the order 0, then firstBlock (if above 1) onwards, as the source delivers
// them. The Updater answers chunks in the order they arrive, so replies are matched in order
// against the chunks in flight. A wrong reply, or no reply to the oldest chunk in flight within
// the timeout, resends from that block (at most `retries` times per block, counted across
// reconnects); the answers still owed to chunks sent before the resend acknowledge their block
// as well when they come, or are recognised and skipped. The last chunk goes out only when
// every earlier reply has arrived and matched and the source has cleared it. An "Error: "
// status ends the run at once with exit code 1; a lost link returns to WaitingForLink, and the
// next LinkUp resends from the first block that has not been acknowledged. Time is passed in
// by the caller (milliseconds on a monotonic clock). Not thread-safe: drive it from one thread.
class Transfer {
 public:
  enum class State { kWaitingForLink, kAwaitingReply, kAwaitingStatus, kDone };

  // `source` and `link` must outlive the transfer. `notice` receives one-line messages about
  // resends and reconnects (may be empty).
  Transfer(BlockSource* source, ChunkLink* link, const TransferOptions& options,
           std::function<void(const std::string&)> notice);
  // The same over the blocks of `image`, which must outlive the transfer.
  Transfer(const Image& image, ChunkLink* link, const TransferOptions& options,
           std::function<void(const std::string&)> notice);

  // The broker link is up and subscribed: (re)sends from the first unacknowledged block.
  void LinkUp(double nowMs);
  // The broker link was lost: nothing is sent until the next LinkUp. Ends the run when the
  // oldest unacknowledged block has had all its tries.
  void LinkDown(double nowMs);
  // A message on the response topic.
  void OnReply(const uint8_t* data, int length, double nowMs);
  // A message on the status topic.
  void OnStatus(const std::string& text, double nowMs);
  // Resends or gives up when the oldest chunk in flight has timed out; sends the blocks that
  // the source delivered since; ends the run when the source failed.
  void Tick(double nowMs);
  // Ends the run with exit code 1 and `why` as its outcome (a failing source). A later run may
  // carry on at nextBlock() only when `resumable` (the input stalled, not a refused image).
  void Abort(const std::string& why, double nowMs, bool resumable = false);
  // The run stopped at `nowMs` without an end of its own (Ctrl-C, a lost broker): the time
  // that transferMs() counts to.
  void MarkEnd(double nowMs) {
    if (state_ != State::kDone) endedMs_ = nowMs;
  }

  State state() const { return state_; }
  bool done() const { return state_ == State::kDone; }
  // Exit code once done: 0 after "Success", 1 otherwise.
  int exitCode() const { return exitCode_; }
  // Once done: what happened and what to do about it, for the person running the tool.
  const std::string& outcome() const { return outcome_; }
  // Whether the run ended on an "Error: " status of the Updater.
  bool updaterReportedError() const { return updaterError_; }
  // The Updater's last status text for this run ("Success", "Error: ..."), or empty.
  const std::string& updaterStatus() const { return status_; }
  // Whether the replies showed another sender at work: the partition may now mix two images,
  // so only a whole new update helps (no --from-block).
  bool interfered() const { return interfered_; }
  // Whether a later run may carry on at nextBlock(): false after an Updater error, another
  // sender's interference, or a source that failed.
  bool resumable() const { return !updaterError_ && !interfered_ && !aborted_; }
  // First block that has not been acknowledged yet: where a new run carries on.
  uint32_t nextBlock() const { return ackedBlocks(); }
  // The blocks up to which everything is acknowledged, counting the blocks before firstBlock
  // (the last block counts once "Success" arrived).
  uint32_t ackedBlocks() const;
  // The blocks to send in this run: every block from firstBlock on, or those of options.order.
  uint32_t blocksToSend() const { return count_; }
  // Of those, the blocks sent at least once so far.
  uint32_t blocksSent() const { return sentCount_; }
  // What a progress display counts: blocks acknowledged, from firstBlock on; with a plan,
  // the blocks of the plan acknowledged.
  uint32_t progressBlocks() const { return options_.order.empty() ? ackedBlocks() : acked_; }
  // Blocks the Updater acknowledged in this run (block 0 included; the last once "Success"
  // arrived): what the run itself sent and had confirmed.
  uint32_t acknowledgedInRun() const { return acked_; }
  // Chunks sent but not yet answered, not counting those abandoned by a resend.
  size_t inFlight() const { return inFlight_.size(); }
  // Whether any chunk has been handed to the link.
  bool sentAny() const { return sentAny_; }
  // Chunks sent again after a wrong or missing reply.
  int resends() const { return resends_; }
  // Milliseconds from publishing a chunk to its matching reply, one entry per acknowledged chunk.
  const std::vector<double>& replyLatenciesMs() const { return latencies_; }
  // Milliseconds between consecutive acknowledgements: the time each chunk takes in the stream.
  const std::vector<double>& chunkIntervalsMs() const { return intervals_; }
  // Milliseconds from the first chunk sent to the end of the run; 0 if nothing was sent.
  // Never negative.
  double transferMs() const {
    return sentAny_ && endedMs_ > firstSentMs_ ? endedMs_ - firstSentMs_ : 0;
  }

 private:
  struct Sent {
    uint32_t pos;  // in the order of sending
    uint32_t block;
    uint32_t crc;  // the reply it is owed
    double atMs;
  };

  // Positions in the order of sending: 0 is block 0, the others follow from firstBlock on, or
  // as options.order says.
  uint32_t BlockAt(uint32_t pos) const {
    return pos == 0 ? 0 : options_.order.empty() ? base_ + pos : options_.order[pos];
  }
  uint32_t LastBlock() const { return BlockAt(count_ - 1); }
  // Sends chunks until the window is full; the last chunk only once nothing else is in flight.
  void Fill(double nowMs);
  bool Send(uint32_t pos, const uint8_t* data, double nowMs);
  // Gives up the chunks in flight (their answers may still come) and sends again from the oldest.
  // `advice` says what to do if the retries run out.
  void Resend(const std::string& why, const std::string& advice, bool foreign, double nowMs);
  void Acknowledge(const Sent& sent, double nowMs);
  // The block a status text refers to, in the Updater's order of handling.
  std::string BlockOfStatus(const std::string& reason) const;
  void Finish(int code, const std::string& outcome, double nowMs);

  std::unique_ptr<ImageSource> ownSource_;
  BlockSource* source_;
  ChunkLink* link_;
  TransferOptions options_;
  std::function<void(const std::string&)> notice_;
  State state_ = State::kWaitingForLink;
  uint32_t base_;                // BlockAt(pos) for pos > 0 is base_ + pos
  uint32_t count_;               // positions
  uint32_t acked_ = 0;           // positions before it are acknowledged
  uint32_t nextToSend_ = 0;      // next position to send in this stream
  uint32_t sentCount_ = 0;       // positions sent at least once
  std::deque<Sent> inFlight_;    // sent and unanswered, oldest first
  std::deque<Sent> abandoned_;   // sent before a resend and still unanswered, oldest first
  std::deque<Sent> duplicates_;  // acknowledged blocks whose second answer may still come
  int attempts_ = 0;             // sends of position acked_ since it became the oldest
  bool triedOnLink_ = false;     // a send of position acked_ went out over this connection
  int resends_ = 0;
  bool sentAny_ = false;  // a status before our first chunk belongs to someone else
  bool lastSent_ = false;
  int64_t lastAnswered_ = -1;  // block of the latest reply that matched, or -1
  double firstSentMs_ = 0;
  double lastAckMs_ = 0;
  double endedMs_ = 0;
  double statusDeadlineMs_ = 0;
  std::vector<uint8_t> payload_;
  std::vector<double> latencies_;
  std::vector<double> intervals_;
  int exitCode_ = 1;
  bool updaterError_ = false;
  bool interfered_ = false;
  bool aborted_ = false;
  std::string status_;
  std::string outcome_;
};

}  // namespace fwsend
