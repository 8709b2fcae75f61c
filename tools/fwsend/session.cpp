#include "session.h"

#include <curl/curl.h>
#include <mosquitto.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "device/version.h"
#include "http_reader.h"
#include "image_check.h"
#include "input.h"
#include "on_device.h"
#include "plan_update.h"
#include "redact.h"
#include "signing/image_signature.h"
#include "wire/signature_trailer.h"
#include "wire/status.h"

namespace fwsend {

using device::VersionText;

Session::Session(BrokerLink* link, Progress* progress) : link_(link), progress_(progress) {}

bool Session::Probe(std::string* error) {
  link_->SetListener(nullptr);
  if (!link_->Connect(true, error) || !Loop([this] { return link_->ready(); }, error)) {
    return false;
  }
  link_->Disconnect();
  return true;
}

bool Session::Run(Transfer* transfer, StreamReader* reader, std::string* error) {
  transfer_ = transfer;
  reader_ = reader;
  link_->SetListener(this);
  if (!link_->Connect(true, error) || !Loop([transfer] { return transfer->done(); }, error)) {
    return false;
  }
  link_->Disconnect();
  return true;
}

void Session::LinkLost(bool wasUp) {
  // Connections lost one after the other without a block acknowledged: wait longer each time
  // before the next one.
  drops_ = transfer_->ackedBlocks() == ackedAtDrop_ ? drops_ + 1 : 1;
  ackedAtDrop_ = transfer_->ackedBlocks();
  if (wasUp) {
    progress_->Note(("broker connection lost; reconnecting and resending from block " +
                     std::to_string(transfer_->nextBlock()))
                        .c_str());
  }
}

bool Session::Reconnect(std::string* error) {
  if (drops_ > 1) {
    const double backoffMs =
        std::min(5000.0, 100.0 * static_cast<double>(1 << std::min(drops_ - 2, 6)));
    const double until = SenderClockMs() + backoffMs;
    while (SenderClockMs() < until && g_interruptedBy == 0) {
      usleep(static_cast<useconds_t>(std::min(50.0, until - SenderClockMs()) * 1000.0));
    }
  }
  return link_->Connect(false, error);
}

template <typename Done>
bool Session::Loop(Done done, std::string* error) {
  while (!done()) {
    int rc;
    if (reader_ != nullptr && transfer_ != nullptr) {
      // One wait for both the broker and the stream, then each does what it can.
      reader_->Wait(link_->socket(), link_->wantWrite(), 50);
      rc = link_->Loop(0);
      reader_->Pump(SenderClockMs());
    } else {
      rc = link_->Loop(50);
    }
    if (g_interruptedBy != 0) {
      interrupted_ = true;
      *error = "interrupted";
      return false;
    }
    const BrokerLink::Turn turn = link_->Settle(rc, error);
    if (turn == BrokerLink::Turn::kFailed) return false;
    if (turn == BrokerLink::Turn::kLost) {
      if (done()) break;
      link_->Drop();
      if (done()) break;  // the transfer gave up
      if (!Reconnect(error)) return false;
    }
    if (link_->PastReadyDeadline(error)) return false;
    if (transfer_ != nullptr) {
      const double now = SenderClockMs();
      transfer_->Tick(now);
      progress_->Update(transfer_->progressBlocks(), static_cast<int64_t>(now));
    }
  }
  return true;
}

namespace {

// What a dry run says it checked of the image.
std::string DryRunImageText(const Options& options, const Input& source, const UrlProbe& probe) {
  if (source.url) {
    const StreamImage& image = *source.streamImage;
    return "block 0 of " + options.image + " (a firmware header of version " +
           VersionText(image.header()) + "; the server announces " +
           (probe.size >= 0 ? std::to_string(probe.size) + " bytes" : std::string("no size")) +
           (probe.takesRanges
                ? " and takes Range requests, so a cut download resumes where it stopped)"
                : " and does not take Range requests, so a cut download is read again from "
                  "its start)");
  }
  if (source.stream) return "";
  const ImageCheck& check = source.check;
  return "the image (" + (check.ok ? check.summary : check.problem) + ")";
}

// --dry-run: checks the broker and the account, sends nothing. Returns the exit status.
int DryRun(const Options& options, const BrokerOptions& broker, Input* source, Report* report) {
  UrlProbe probe;
  if (source->url && !ProbeUrl(options, source, report, &probe)) {
    return report->result == Result::kInterrupted ? InterruptedStatus() : 1;
  }
  const Input& checked = *source;
  std::string error;
  mosquitto_lib_init();
  int status = 1;
  {
    Progress quiet(stderr, Progress::Style::kQuiet, checked.blocks, 0, 0);
    BrokerLink link(broker, [&quiet](const std::string& text) { quiet.Note(text.c_str()); });
    Session session(&link, &quiet);
    if (link.Init(&error) && session.Probe(&error)) {
      const ImageCheck& check = checked.check;
      const std::string imageText = DryRunImageText(options, checked, probe);
      const std::string brokerText =
          "the broker at " + link.Endpoint() + (link.tls() ? " over TLS" : "") +
          ", the log-in as " + link.user() +
          " and its subscriptions to the update topics, with no retained message there and "
          "no other update going on";
      Say("dry run: checked " + (imageText.empty() ? "" : imageText + ", ") + brokerText +
          "; nothing was sent.\nnot checked: " +
          (checked.url      ? "the rest of the image (the download checks its size, CRC-64 and "
                              "signature while it is sent), and "
           : checked.stream ? "standard input, which was not read (a stream is checked "
                              "while it is sent), and "
                            : "") +
          "whether the Updater listens (the protocol cannot ask it without starting an "
          "update)");
      status = checked.stream || check.ok ? 0 : 1;
      report->result = status == 0 ? Result::kDryRun : Result::kRefused;
      if (status != 0) report->error = check.problem;
    } else if (session.interrupted()) {
      report->result = Result::kInterrupted;
      Fail(report, "interrupted; nothing was sent");
      status = InterruptedStatus();
    } else {
      if (link.retainedFound() || link.otherSenderFound()) report->result = Result::kRefused;
      Fail(report, error);
    }
  }
  mosquitto_lib_cleanup();
  return status;
}

// Says what a successful transfer did. Returns the exit status.
int Succeeded(const Options& options, const Input& source, PlannedUpdate* planned, double startMs,
              double endMs, Report* report) {
  if (!options.quiet && planned != nullptr) {
    const PlannedSource& proven = *static_cast<PlannedSource*>(planned->source());
    if (!proven.summary().empty()) Say(RedactUrls(options.image) + ": " + proven.summary());
    const uint32_t sent = planned->plan().blocksSent();
    std::fprintf(stderr,
                 "fwsend: Success: %u block%s sent (%u kept as the fallback held them), written "
                 "and verified in %.1f s\n",
                 sent, sent == 1 ? "" : "s", planned->plan().blocksSkipped,
                 (endMs - startMs) / 1000.0);
  } else if (!options.quiet) {
    if (source.streamImage) Say(options.image + ": " + source.streamImage->summary());
    const uint32_t first = options.transfer.firstBlock;
    const uint32_t sent = first > 1 ? source.blocks - first + 1 : source.blocks;
    std::fprintf(stderr, "fwsend: Success: %u blocks sent, written and verified in %.1f s\n", sent,
                 (endMs - startMs) / 1000.0);
  }
  report->result = Result::kSuccess;
  return 0;
}

// Says why the transfer failed (`error` when it did not run to its end) and how to carry on.
// Returns the exit status.
int Failed(const Options& options, int argc, char** argv, const Input& source,
           PlannedUpdate* planned, const BrokerLink& link, const Session& session,
           const Transfer& transfer, bool ran, const std::string& error, Report* report) {
  const bool interrupted = !ran && session.interrupted();
  // A stream refused on its way is refused as the same image from a file is.
  if (link.retainedFound() || link.otherSenderFound() ||
      (source.streamImage && source.streamImage->refused())) {
    report->result = Result::kRefused;
  }
  if (report->result != Result::kRefused) {
    report->result = interrupted ? Result::kInterrupted : Result::kFailure;
  }
  std::string text = !ran ? error : transfer.outcome();
  if (!transfer.sentAny() && text.find("nothing was sent") == std::string::npos) {
    text += "; nothing was sent";
  } else if (transfer.sentAny() &&
             ((source.streamImage && !source.streamImage->failure().empty()) ||
              (planned != nullptr && !planned->source()->failure().empty()))) {
    text +=
        "\nthe last chunk was not sent, so the Updater neither verifies nor stamps "
        "what it received";
  }
  Fail(report, text);
  if (transfer.updaterStatus() ==
          std::string(wire::kStatusErrorPrefix) + wire::kReasonReflashFailed &&
      LocalBroker(options.broker.host)) {
    const std::string fallback = FallbackSizeProblem();
    if (!fallback.empty()) Say("the cause: " + fallback);
  }
  if (planned != nullptr) {
    AdviseCarryOnPlanned(options, argc, argv, transfer, ran, interrupted,
                         planned->source()->failureResumable());
  } else {
    AdviseCarryOn(options, argc, argv, source.streamImage.get(), transfer, ran, interrupted);
  }
  return interrupted ? InterruptedStatus() : 1;
}

// Sends the image through the broker and waits for the Updater's status; prints the outcome.
// Returns the exit status.
int Send(const Options& options, int argc, char** argv, const BrokerOptions& broker, Input* source,
         PlannedUpdate* planned, Report* report) {
  Progress::Style style = options.quiet           ? Progress::Style::kQuiet
                          : isatty(STDERR_FILENO) ? Progress::Style::kBar
                                                  : Progress::Style::kLines;
  const double start = SenderClockMs();
  // With a plan, the progress counts the blocks it sends.
  Progress progress(stderr, style,
                    planned != nullptr ? planned->plan().blocksSent() : source->blocks,
                    planned != nullptr ? 0 : options.transfer.firstBlock,
                    static_cast<int64_t>(start), TerminalColumns(STDERR_FILENO));
  mosquitto_lib_init();
  int status = 1;
  {
    std::string error;
    BrokerLink link(broker, [&progress](const std::string& text) { progress.Note(text.c_str()); });
    Session session(&link, &progress);
    std::unique_ptr<ImageSource> fileSource;
    BlockSource* blocks = planned != nullptr ? planned->source() : source->streamImage.get();
    if (blocks == nullptr) {
      fileSource.reset(new ImageSource(source->image));
      blocks = fileSource.get();
    }
    TransferOptions transferOptions = options.transfer;
    if (planned != nullptr) transferOptions.order = planned->order();
    StreamReader* reader = planned != nullptr ? planned : source->reader.get();
    const auto note = [&](const std::string& text) {
      if (!options.quiet) progress.Note(RedactUrls(text).c_str());
    };
    Transfer transfer(blocks, &link, transferOptions, note);
    report->transfer = &transfer;
    HttpReader* http = source->http;
    if (http != nullptr) http->SetNotice(note);
    if (planned != nullptr) http = nullptr;
    bool ran = link.Init(&error) && (http == nullptr || http->Start(SenderClockMs())) &&
               session.Run(&transfer, reader, &error);
    if (!ran && http != nullptr && !source->streamImage->failure().empty()) {
      // The download failed before the transfer could run.
      transfer.Abort(source->streamImage->failure(), SenderClockMs(),
                     source->streamImage->failureResumable());
      ran = true;
    }
    const double end = SenderClockMs();
    transfer.MarkEnd(end);
    wire::TSignatureTrailer trailer;
    if (source->streamImage && source->streamImage->Trailer(&trailer)) {
      report->keyId = wire::SignatureKeyIdText(trailer.keyId);
    }
    progress.Finish(transfer.progressBlocks(), static_cast<int64_t>(end));
    if (planned != nullptr) planned->Figures(&report->delivery);
    status = ran && transfer.exitCode() == 0
                 ? Succeeded(options, *source, planned, start, end, report)
                 : Failed(options, argc, argv, *source, planned, link, session, transfer, ran,
                          error, report);
    if (options.stats && !options.json) PrintStats(options, transfer);
    if (options.json) PrintJson(options, *report, status);
    report->printed = true;
    report->transfer = nullptr;
    source->reader.reset();
  }
  mosquitto_lib_cleanup();
  return status;
}

// Warns when a password would cross the network unencrypted: to another host's broker without
// TLS, with a named account's password or the local account's.
void WarnOfPlainPassword(const BrokerOptions& broker) {
  if (LocalBroker(broker.host) || !broker.cafile.empty() || !broker.capath.empty()) return;
  if (!broker.user.empty() && broker.password.empty()) return;
  Say("warning: the password of " +
      (broker.user.empty() ? std::string("the local account") : "the account " + broker.user) +
      " travels in clear to the broker at " + broker.host +
      ", without TLS: anyone on the way can read it (--cafile or --capath turns TLS on)");
}

}  // namespace

int RunSession(const Options& options, int argc, char** argv, Report* report) {
  Input source;
  source.url = IsUrl(options.image);
  source.stream = source.url || options.image == "-";
  report->source = source.url ? "url" : source.stream ? "stdin" : "file";
  if (source.stream && options.force) {
    BadUsage("--force is for an image file; a stream is always checked");
  }
  std::string error;
  Reference reference;
  if (!LoadFirmwareKey(options, &reference.key, &error)) {
    Fail(report, error + " (--firmware-key)");
    return 1;
  }
  reference.haveRunning = LocalBroker(options.broker.host) && RunningHeader(&reference.running);
  BrokerOptions broker = options.broker;
  if (!options.pwFile.empty() && !ReadPasswordFile(options.pwFile, &broker.password, &error)) {
    Fail(report, error);
    return 1;
  }
  WarnOfPlainPassword(broker);
  if (!source.stream) {
    int status = 1;
    if (!LoadFile(options, &source, report)) return 1;
    if (!JudgeFile(options, reference, source.image, &source.check, report, &status)) return status;
  }
  const std::string fallback =
      LocalBroker(options.broker.host) ? FallbackSizeProblem() : std::string();
  if (!fallback.empty()) {
    if (!options.force) {
      report->result = Result::kRefused;
      Fail(report, fallback + "; nothing was sent" +
                       (source.stream ? "" : " (--force sends a file all the same)"));
      return 1;
    }
    Say(fallback + "; sending it anyway (--force)");
  }
  // libcurl for the index, the ranges or the stream of a URL, until the run ends.
  struct CurlScope {
    bool on;
    explicit CurlScope(bool url) : on(url) {
      if (on) curl_global_init(CURL_GLOBAL_DEFAULT);
    }
    ~CurlScope() {
      if (on) curl_global_cleanup();
    }
  } curl(source.url);
  PlannedUpdate planned;
  PlannedUpdate::Outcome outcome = PlannedUpdate::Outcome::kWhole;
  if (!options.dryRun && fallback.empty()) {
    outcome = planned.Prepare(options, reference, source, report);
    if (outcome == PlannedUpdate::Outcome::kRefused) return 1;
  }
  const bool withPlan = outcome == PlannedUpdate::Outcome::kPlanned;
  if (source.stream && !withPlan) OpenStream(options, reference, &source, report);
  if (options.dryRun) return DryRun(options, broker, &source, report);
  return Send(options, argc, argv, broker, &source, withPlan ? &planned : nullptr, report);
}

}  // namespace fwsend
