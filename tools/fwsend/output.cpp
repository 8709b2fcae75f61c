#include "output.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "broker_link.h"
#include "device/version.h"
#include "redact.h"
#include "toolkit/json.h"

namespace fwsend {

// The JSON name of `result`.
const char* ResultText(Result result) {
  switch (result) {
    case Result::kSuccess:
      return "success";
    case Result::kFailure:
      return "failure";
    case Result::kRefused:
      return "refused";
    case Result::kInterrupted:
      return "interrupted";
    case Result::kDryRun:
      return "dry_run";
    case Result::kUsageError:
      return "usage_error";
  }
  return "failure";
}

namespace {

// `text` quoted for a POSIX shell where it needs it.
std::string ShellWord(const std::string& text) {
  if (!text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                              "0123456789-_./=:,+@%") == std::string::npos) {
    return text;
  }
  std::string out = "'";
  for (char ch : text) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

// The placeholder of a password in a command that fwsend prints.
const char kPasswordPlaceholder[] = "PASSWORD";

// argv[i] as a command that fwsend prints shows it, quoted for the shell: a password as
// kPasswordPlaceholder ("-Psecret" and "--pw=secret" as "-P PASSWORD" and "--pw PASSWORD"), a
// URL without its password.
std::string ShownArg(const std::vector<cli::SecretWord>& passwords, char** argv, int i) {
  for (const cli::SecretWord& word : passwords) {
    if (word.word != i) continue;
    if (word.offset == 0) return kPasswordPlaceholder;
    std::string option(argv[i], word.offset);
    if (option.back() == '=') option.pop_back();
    return ShellWord(option) + " " + kPasswordPlaceholder;
  }
  return ShellWord(RedactUrls(argv[i]));
}

struct Summary {
  double count = 0, min = 0, median = 0, p95 = 0, max = 0;
};

Summary Summarise(std::vector<double> samples) {
  Summary s;
  if (samples.empty()) return s;
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    return samples[static_cast<size_t>(q * static_cast<double>(samples.size() - 1) + 0.5)];
  };
  s.count = static_cast<double>(samples.size());
  s.min = samples.front();
  s.median = at(0.5);
  s.p95 = at(0.95);
  s.max = samples.back();
  return s;
}

// The statistics of no samples are null.
toolkit::JsonObject SummaryJson(const Summary& s) {
  toolkit::JsonObject o;
  o.AddInteger("count", static_cast<int64_t>(s.count));
  const char* names[] = {"min", "median", "p95", "max"};
  const double values[] = {s.min, s.median, s.p95, s.max};
  for (int i = 0; i < 4; ++i) {
    if (s.count > 0) {
      o.AddNumber(names[i], values[i]);
    } else {
      o.AddNull(names[i]);
    }
  }
  return o;
}

}  // namespace

std::string CarryOnCommand(const Options& options, int argc, char** argv, uint32_t block) {
  std::string command = kProgram;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--from-block") {
      ++i;
      continue;
    }
    if (arg.compare(0, 13, "--from-block=") == 0) continue;
    if (i == argc - 1 && block > 0) command += " --from-block " + std::to_string(block);
    command += " " + ShownArg(options.passwordWords, argv, i);
  }
  if (!options.passwordWords.empty()) {
    command += std::string("\n") + kPasswordPlaceholder +
               " stands for the account's password; --pw-file FILE in place of -P reads it "
               "from a file, out of sight of other users";
  }
  return command;
}

void Say(const std::string& raw) {
  const std::string text = RedactUrls(raw);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (line.compare(0, 2, "  ") == 0) {
      std::fprintf(stderr, "%s\n", line.c_str());
    } else {
      std::fprintf(stderr, "%s: %s\n", kProgram, line.c_str());
    }
    start = end + 1;
  }
}

void Fail(Report* report, const std::string& text) {
  Say(text);
  if (report->error.empty()) report->error = RedactUrls(text.substr(0, text.find('\n')));
}

void PrintJson(const Options& options, const Report& report, int status) {
  toolkit::JsonObject o =
      toolkit::JsonOutcome(kJsonSchemaVersion, ResultText(report.result), status, report.error);
  o.AddString("image", RedactUrls(options.image)).AddString("source", report.source);
  if (report.haveHeader) {
    o.AddString("version", device::VersionText(report.header));
  } else {
    o.AddNull("version");
  }
  if (report.keyId.empty()) {
    o.AddNull("key_id");
  } else {
    o.AddString("key_id", report.keyId);
  }
  const Transfer* transfer = report.transfer;
  if (transfer != nullptr && !transfer->updaterStatus().empty()) {
    o.AddString("updater_status", transfer->updaterStatus());
  } else {
    o.AddNull("updater_status");
  }
  // What is unknown (no image loaded, no transfer run) is null.
  if (report.blocks > 0) {
    o.AddInteger("blocks", report.blocks);
  } else {
    o.AddNull("blocks");
  }
  o.AddInteger("first_block", options.transfer.firstBlock)
      .AddInteger("blocks_acknowledged", transfer != nullptr ? transfer->acknowledgedInRun() : 0)
      .AddInteger("window", options.transfer.window);
  if (transfer != nullptr) {
    o.AddInteger("resends", transfer->resends())
        .AddNumber("transfer_s", transfer->transferMs() / 1000.0);
  } else {
    o.AddNull("resends").AddNull("transfer_s");
  }
  // What the run sent and took from where: per a plan, or every block without one.
  const DeliveryFigures& d = report.delivery;
  if (transfer != nullptr) {
    o.AddInteger("blocks_sent", transfer->blocksSent())
        .AddInteger("blocks_skipped", d.planned ? d.blocksSkipped : 0);
  } else {
    o.AddNull("blocks_sent").AddNull("blocks_skipped");
  }
  if (d.downloadKnown) {
    o.AddInteger("bytes_downloaded", static_cast<int64_t>(d.bytesDownloaded));
  } else {
    o.AddNull("bytes_downloaded");
  }
  if (d.planned) {
    o.AddInteger("bytes_from_device", static_cast<int64_t>(d.bytesFromDevice));
  } else {
    o.AddNull("bytes_from_device");
  }
  const std::vector<double> noSamples;
  o.AddObject(
       "reply_latency_ms",
       SummaryJson(Summarise(transfer != nullptr ? transfer->replyLatenciesMs() : noSamples)))
      .AddObject(
          "chunk_interval_ms",
          SummaryJson(Summarise(transfer != nullptr ? transfer->chunkIntervalsMs() : noSamples)));
  std::printf("%s\n", o.str().c_str());
}

void PrintStats(const Options& options, const Transfer& transfer) {
  const Summary latency = Summarise(transfer.replyLatenciesMs());
  const Summary interval = Summarise(transfer.chunkIntervalsMs());
  std::printf("transfer (s): %.3f\n", transfer.transferMs() / 1000.0);
  std::printf("window: %d, resends: %d\n", options.transfer.window, transfer.resends());
  const char* names[] = {"reply latency (ms)", "chunk interval (ms)"};
  const Summary* summaries[] = {&latency, &interval};
  for (int i = 0; i < 2; ++i) {
    const Summary& s = *summaries[i];
    std::printf("%s: n=%.0f min=%.2f median=%.2f p95=%.2f max=%.2f\n", names[i], s.count, s.min,
                s.median, s.p95, s.max);
  }
}

void AdviseCarryOn(const Options& options, int argc, char** argv, const StreamImage* stream,
                   const Transfer& transfer, bool ran, bool interrupted) {
  if (transfer.interfered()) {
    Say("another sender was at work: the fallback partition may now hold blocks of both "
        "images, which no resume from a block can mend; once the other sender has "
        "stopped, send the whole image again:\n  " +
        CarryOnCommand(options, argc, argv, 0));
    return;
  }
  // A stream that stalled or broke off: the same command may do better later.
  const bool inputFailed = stream != nullptr && stream->failureResumable();
  if (!transfer.sentAny()) {
    if (inputFailed) {
      Say("to try again:\n  " + CarryOnCommand(options, argc, argv, options.transfer.firstBlock));
    }
    return;
  }
  if (!(interrupted || (ran && transfer.resumable()) || !ran)) return;
  const uint32_t next = transfer.nextBlock();
  if (next > options.transfer.firstBlock) {
    Say("blocks up to " + std::to_string(next - 1) +
        " were acknowledged; to carry on from there:\n  " +
        CarryOnCommand(options, argc, argv, next));
  } else {
    Say(std::string("no block was acknowledged") +
        (options.transfer.firstBlock > 0 ? " in this run" : "") + "; to try again:\n  " +
        CarryOnCommand(options, argc, argv, options.transfer.firstBlock));
  }
}

void AdviseCarryOnPlanned(const Options& options, int argc, char** argv, const Transfer& transfer,
                          bool ran, bool interrupted, bool sourceResumable) {
  if (transfer.interfered()) {
    AdviseCarryOn(options, argc, argv, nullptr, transfer, ran, interrupted);
    return;
  }
  if (!(interrupted || !ran || transfer.resumable() || sourceResumable)) return;
  Say(std::string(transfer.sentAny() ? "the blocks already written are kept when " : "") +
      (transfer.sentAny() ? "the same command runs again; to carry on:\n  " : "to try again:\n  ") +
      CarryOnCommand(options, argc, argv, 0));
}

int InterruptedStatus() { return 128 + g_interruptedBy; }

}  // namespace fwsend
