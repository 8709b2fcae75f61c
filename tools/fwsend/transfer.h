#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "image.h"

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
  uint32_t firstBlock = 0;          // blocks before it count as acknowledged
  int window = 2;                   // chunks in flight without their reply, at least 1
  double replyTimeoutMs = 5000;     // per attempt, for a block's CRC reply
  double statusTimeoutMs = 120000;  // after the last chunk, for the final status
  int retries = 3;                  // resends of one block before giving up
};

// The sender's side of the chunk protocol, with up to `window` chunks in flight:
//   WaitingForLink --LinkUp--> AwaitingReply --every reply before the last block matched-->
//   AwaitingStatus (last chunk sent, it gets no reply) --"Success"--> Done(0)
// The Updater answers chunks in the order they arrive, so replies are matched in order against
// the chunks in flight. A wrong reply, or no reply to the oldest chunk in flight within the
// timeout, resends from that block (at most `retries` times per block); an answer to a chunk
// sent before the resend acknowledges its block as well, and the answers still owed to those
// chunks are recognised and skipped. The last chunk goes out only
// when every earlier reply has arrived and matched. An "Error: " status ends the run at once with
// exit code 1; a lost link returns to WaitingForLink, and the next LinkUp resends from the first
// block that has not been acknowledged. Time is passed in by the caller (milliseconds on a
// monotonic clock). Not thread-safe: drive it from one thread.
class Transfer {
 public:
  enum class State { kWaitingForLink, kAwaitingReply, kAwaitingStatus, kDone };

  // `image` and `link` must outlive the transfer. `notice` receives one-line messages about
  // resends and reconnects (may be empty).
  Transfer(const Image& image, ChunkLink* link, const TransferOptions& options,
           std::function<void(const std::string&)> notice);

  // The broker link is up and subscribed: (re)sends from the first unacknowledged block.
  void LinkUp(double nowMs);
  // The broker link was lost: nothing is sent until the next LinkUp.
  void LinkDown();
  // A message on the response topic.
  void OnReply(const uint8_t* data, int length, double nowMs);
  // A message on the status topic.
  void OnStatus(const std::string& text, double nowMs);
  // Resends or gives up when the oldest chunk in flight has timed out.
  void Tick(double nowMs);

  State state() const { return state_; }
  bool done() const { return state_ == State::kDone; }
  // Exit code once done: 0 after "Success", 1 otherwise.
  int exitCode() const { return exitCode_; }
  // Once done: what happened and what to do about it, for the person running the tool.
  const std::string& outcome() const { return outcome_; }
  // Whether the run ended on an "Error: " status of the Updater.
  bool updaterReportedError() const { return updaterError_; }
  // First block that has not been acknowledged yet: where a new run carries on.
  uint32_t nextBlock() const { return acked_; }
  // Blocks acknowledged so far (the last block counts once "Success" arrived).
  uint32_t ackedBlocks() const { return acked_; }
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
  double transferMs() const { return sentAny_ ? endedMs_ - firstSentMs_ : 0; }

 private:
  struct Sent {
    uint32_t block;
    uint32_t crc;  // the reply it is owed
    double atMs;
  };

  uint32_t LastBlock() const { return image_.blocks() - 1; }
  // Sends chunks until the window is full; the last chunk only once nothing else is in flight.
  void Fill(double nowMs);
  bool Send(uint32_t block, double nowMs);
  // Gives up the chunks in flight (their answers may still come) and sends again from the oldest.
  // `advice` says what to do if the retries run out.
  void Resend(const std::string& why, const std::string& advice, double nowMs);
  void Acknowledge(const Sent& sent, double nowMs);
  // The block a status text refers to, in the Updater's order of handling.
  std::string BlockOfStatus(const std::string& reason) const;
  void Finish(int code, const std::string& outcome, double nowMs);

  const Image& image_;
  ChunkLink* link_;
  TransferOptions options_;
  std::function<void(const std::string&)> notice_;
  State state_ = State::kWaitingForLink;
  uint32_t acked_;               // blocks before it are acknowledged
  uint32_t nextToSend_;          // next block to send in this stream
  std::deque<Sent> inFlight_;    // sent and unanswered, oldest first
  std::deque<Sent> abandoned_;   // sent before a resend and still unanswered, oldest first
  std::deque<Sent> duplicates_;  // acknowledged blocks whose second answer may still come
  int attempts_ = 0;             // sends of block acked_ since it became the oldest, or link up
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
  std::string outcome_;
};

}  // namespace fwsend
