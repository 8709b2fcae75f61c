#pragma once

#include <cstdint>
#include <string>

#include "options.h"
#include "source.h"
#include "transfer.h"
#include "wire/firmware_image.h"

// What fwsend tells: its lines on stderr (Say), the report of a run and its --json object,
// the --stats figures, and the command that carries on after a failure. Main thread only.
namespace fwsend {

// How a run ended, for --json.
enum class Result { kSuccess, kFailure, kRefused, kInterrupted, kDryRun, kUsageError };

// The JSON name of `result` ("dry_run"). Static text.
const char* ResultText(Result result);

// JSON schema: 2 added schema_version, source, version, key_id, updater_status and error, and
// an object on every path; 3 says "refused" for a stream refused on its way as for a file, and
// null for what no transfer measured (blocks of an image not loaded, resends, transfer_s, the
// statistics of an empty summary).
constexpr int kJsonSchemaVersion = 3;

// What an adaptive update took from where (plan_update.h), for --json.
struct DeliveryFigures {
  bool planned = false;  // the run sent per a plan
  uint32_t blocksSkipped = 0;
  bool downloadKnown = false;    // a URL per a plan: bytesDownloaded counts what came
  uint64_t bytesDownloaded = 0;  // the index and the ranges, as received
  uint64_t bytesFromDevice = 0;  // pieces read from the device and used
};

// What a run found, for --json: one object on every path.
struct Report {
  Result result = Result::kFailure;
  std::string error;            // the first line of what went wrong
  std::string source = "file";  // file, stdin, url
  bool haveHeader = false;
  wire::FirmwareHeaderData header = {};
  std::string keyId;  // of the image's signature trailer
  uint32_t blocks = 0;
  const Transfer* transfer = nullptr;  // while it runs
  DeliveryFigures delivery;
  bool printed = false;  // the JSON object is out
};

// Prints `text` to stderr, URLs without their passwords, each of its lines after "fwsend: ",
// except indented lines (a command to copy), which stand as they are.
void Say(const std::string& text);

// Says `text` and keeps its first line for the report (the first failure said is the error).
void Fail(Report* report, const std::string& text);

// Prints the --json object of the run to stdout: `status` is the exit status.
void PrintJson(const Options& options, const Report& report, int status);

// Prints the --stats figures of `transfer` to stdout.
void PrintStats(const Options& options, const Transfer& transfer);

// The command line of this run with --from-block `block` in place of any --from-block given
// (none for block 0), passwords as placeholders and URLs without theirs, quoted for a shell;
// then, when there is a password, how to give it.
std::string CarryOnCommand(const Options& options, int argc, char** argv, uint32_t block);

// After a failed transfer: says the command that carries on, unless the Updater itself
// refused the update or another sender mixed its blocks in. `stream` (null for a file) is the
// stream the transfer read; `ran` whether the transfer ran to its end.
void AdviseCarryOn(const Options& options, int argc, char** argv, const StreamImage* stream,
                   const Transfer& transfer, bool ran, bool interrupted);

// The same after a transfer per a plan: the same command carries on, since the blocks already
// written compare equal and are kept (`sourceResumable`: the source failed in a way that a
// later run may not meet again, a cut download).
void AdviseCarryOnPlanned(const Options& options, int argc, char** argv, const Transfer& transfer,
                          bool ran, bool interrupted, bool sourceResumable);

// The exit status of a run ended by the signal in g_interruptedBy (130, 143).
int InterruptedStatus();

}  // namespace fwsend
