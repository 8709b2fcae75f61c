#pragma once

#include <cstdint>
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
  double replyTimeoutMs = 5000;     // per attempt, for a block's CRC reply
  double statusTimeoutMs = 120000;  // after the last chunk, for the final status
  int retries = 3;                  // resends of one block before giving up
};

// The sender's side of the chunk protocol, one chunk at a time:
//   WaitingForLink --LinkUp--> AwaitingReply(block) --matching reply--> AwaitingReply(block+1)
//   ... --> AwaitingStatus (last chunk sent, it gets no reply) --"Success"--> Done(0)
// A wrong reply or a timeout resends the block, at most `retries` times; an "Error: " status
// ends the run with exit code 1; a lost link returns to WaitingForLink, and the next LinkUp
// resends the first block that has not been acknowledged. Time is passed in by the caller
// (milliseconds on a monotonic clock). Not thread-safe: drive it from one thread.
class Transfer {
 public:
  enum class State { kWaitingForLink, kAwaitingReply, kAwaitingStatus, kDone };

  // `image` and `link` must outlive the transfer. `notice` receives one-line messages about
  // resends and reconnects (may be empty).
  Transfer(const Image& image, ChunkLink* link, const TransferOptions& options,
           std::function<void(const std::string&)> notice);

  // The broker link is up and subscribed: (re)sends the first unacknowledged block.
  void LinkUp(double nowMs);
  // The broker link was lost: nothing is sent until the next LinkUp.
  void LinkDown();
  // A message on the response topic.
  void OnReply(const uint8_t* data, int length, double nowMs);
  // A message on the status topic.
  void OnStatus(const std::string& text, double nowMs);
  // Resends or gives up when the current attempt has timed out.
  void Tick(double nowMs);

  State state() const { return state_; }
  bool done() const { return state_ == State::kDone; }
  // Exit code once done: 0 after "Success", 1 otherwise.
  int exitCode() const { return exitCode_; }
  // Once done: what happened, for the person running the tool.
  const std::string& outcome() const { return outcome_; }
  // Whether the run ended on an "Error: " status of the Updater.
  bool updaterReportedError() const { return updaterError_; }
  // First block that has not been acknowledged yet (the block being sent).
  uint32_t nextBlock() const { return next_; }
  // Blocks acknowledged so far in this run (the last block counts once "Success" arrived).
  uint32_t ackedBlocks() const { return acked_; }
  // Milliseconds from publishing a chunk to its matching reply, one entry per acknowledged chunk.
  const std::vector<double>& replyLatenciesMs() const { return latencies_; }
  // Milliseconds from the first chunk sent to the end of the run; 0 if nothing was sent.
  double transferMs() const { return sentAny_ ? endedMs_ - firstSentMs_ : 0; }

 private:
  bool IsLast(uint32_t block) const { return block + 1 == image_.blocks(); }
  void SendCurrent(double nowMs);
  void Retry(const std::string& why, double nowMs);
  void Finish(int code, const std::string& outcome, double nowMs);

  const Image& image_;
  ChunkLink* link_;
  TransferOptions options_;
  std::function<void(const std::string&)> notice_;
  State state_ = State::kWaitingForLink;
  uint32_t next_;
  uint32_t acked_ = 0;
  int attempts_ = 0;      // sends of the current block since it became current or the link came up
  bool sentAny_ = false;  // a status before our first chunk belongs to someone else
  double sentAtMs_ = 0;
  double firstSentMs_ = 0;
  double endedMs_ = 0;
  double deadlineMs_ = 0;
  uint32_t expectedCrc_ = 0;
  std::vector<uint8_t> payload_;
  std::vector<double> latencies_;
  int exitCode_ = 1;
  bool updaterError_ = false;
  std::string outcome_;
};

}  // namespace fwsend
