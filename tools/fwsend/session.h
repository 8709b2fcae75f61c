#pragma once

#include <cstdint>
#include <string>

#include "broker_link.h"
#include "options.h"
#include "output.h"
#include "progress.h"
#include "stream_reader.h"
#include "transfer.h"

// A run of fwsend: the event loop that drives the broker link, the stream's reader, the
// transfer and the progress display, and the run from the parsed options to the exit status.
namespace fwsend {

// The event loop of one connection's life: one wait for both the broker and the stream, then
// each does what it can; the link's events go to the transfer, which is ticked, and the
// progress is drawn. Lost connections are made again, later each time when no block was
// acknowledged in between. Main thread only.
class Session : public LinkListener {
 public:
  // `link` (Init done) and `progress` must outlive the session.
  Session(BrokerLink* link, Progress* progress);

  // Connects and waits until the log-in, the subscriptions and the check for retained
  // messages are done, then disconnects. Returns false with `error` set.
  bool Probe(std::string* error);
  // Connects and runs `transfer` until it is done, feeding the stream from `reader` (null for
  // a file); both must outlive the run. Returns false with `error` set when the broker stays
  // unreachable for longer than the connect timeout, refuses the account, holds a retained
  // message on an update topic, or the run is interrupted ("interrupted").
  bool Run(Transfer* transfer, StreamReader* reader, std::string* error);
  // Whether Probe() or Run() stopped because the run was interrupted (g_interruptedBy).
  bool interrupted() const { return interrupted_ || link_->interrupted(); }

  // LinkListener: forwarded to the transfer.
  void LinkUp(double atMs) override { transfer_->LinkUp(atMs); }
  void OnReply(const uint8_t* data, int length, double atMs) override {
    transfer_->OnReply(data, length, atMs);
  }
  void OnStatus(const std::string& text, double atMs) override { transfer_->OnStatus(text, atMs); }
  void LinkLost(bool wasUp) override;
  void LinkDown(double atMs) override { transfer_->LinkDown(atMs); }
  bool done() const override { return transfer_->done(); }

 private:
  // Turns the loop until `done()` or a failure.
  template <typename Done>
  bool Loop(Done done, std::string* error);
  // After a lost connection: waits longer each time no block was acknowledged in between
  // (0.1, 0.2, 0.4 ... s, at most 5 s), then connects again.
  bool Reconnect(std::string* error);

  BrokerLink* link_;
  Progress* progress_;
  Transfer* transfer_ = nullptr;
  StreamReader* reader_ = nullptr;
  int drops_ = 0;  // lost connections in a row without progress
  uint32_t ackedAtDrop_ = 0;
  bool interrupted_ = false;
};

// Runs everything after the option parsing: the image's input and its check, the broker, the
// transfer or the dry run, and what is said of them; fills `report`. Returns the exit status.
// `argc` and `argv` are the command line, for the carry-on command. Main thread only.
int RunSession(const Options& options, int argc, char** argv, Report* report);

}  // namespace fwsend
