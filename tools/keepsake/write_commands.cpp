// keepsake's writing commands: put, clear, rm and repair. Each waits for the end of its
// writes before it answers Ctrl-C, and says afterwards what was done.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "command.h"
#include "command_line.h"
#include "copies.h"
#include "interrupt.h"
#include "keepsake/keepsake.h"
#include "report.h"

namespace keepsake_tool {

namespace {

const char kPutUsage[] =
    "Usage: keepsake put [--root DIR] NAME VERSION [FILE|-]\n"
    "Stores the bytes of FILE (standard input when FILE is '-' or missing) as record NAME of\n"
    "VERSION in both copies. When a copy cannot be written, says which and why. Its options\n"
    "come before NAME (a name or file after it may start with '-').\n"
    "\n" ROOT_HELP;

// Reads the record to store from `in` (named `sourceName` in messages), which it closes
// unless it is stdin. False with `error` set when it cannot be read or is too large.
bool ReadRecord(FILE* in, const std::string& sourceName, bool fromStdin,
                std::vector<unsigned char>* data, std::string* error) {
  unsigned char chunk[65536];
  size_t count;
  while ((count = std::fread(chunk, 1, sizeof chunk, in)) > 0) {
    data->insert(data->end(), chunk, chunk + count);
    // Tested after each chunk, so that endless input stops early: data passes the limit by at most
    // one chunk of 65536 bytes. A record of exactly KEEPSAKE_MAX_DATA_SIZE bytes is accepted.
    if (data->size() > static_cast<size_t>(KEEPSAKE_MAX_DATA_SIZE)) {
      if (!fromStdin) std::fclose(in);
      *error = sourceName + " is too large for a record (at most " +
               std::to_string(KEEPSAKE_MAX_DATA_SIZE) + " bytes); nothing was stored";
      return false;
    }
  }
  // fread returns 0 both at the end and on an error, and ferror tells them apart. errno is saved
  // before fclose, which may change it. Input of 0 bytes is no error and gives an empty record.
  bool readFailed = std::ferror(in) != 0;
  int readErrno = errno;
  if (!fromStdin) std::fclose(in);
  if (readFailed) {
    *error = "cannot read " + sourceName + ": " + std::strerror(readErrno) + "; nothing was stored";
    return false;
  }
  return true;
}

const char kClearUsage[] =
    "Usage: keepsake clear NAME\n"
    "Stores an empty record of version 0 in both copies of NAME (the files stay), then checks\n"
    "both and says which copy failed, if one did.\n"
    "\n" ROOT_HELP;

const char kRmUsage[] =
    "Usage: keepsake rm NAME\n"
    "Removes both copy files of NAME, waiting for any store or load of it to end first, and\n"
    "syncs both folders. Anything at a copy path that is not a copy file is left alone. When\n"
    "another rm removed the record first, says there is no record to remove.\n"
    "\n" ROOT_HELP;

const char kRepairUsage[] =
    "Usage: keepsake repair NAME [VERSION]\n"
    "Rewrites a damaged, missing or differing copy of record NAME from the sound one, as the\n"
    "record's program does when it loads the record of VERSION, under the same locks, then\n"
    "checks both copies. Without VERSION, the version of the sound copy; when both copies are\n"
    "sound but of different versions, VERSION must say which one is kept.\n"
    "\n" ROOT_HELP;

// The version a repair without VERSION keeps: that of the sound copy. False (said) when
// neither copy is sound, or both are but of different versions.
bool VersionToKeep(const char* name, const CopyState copies[2], unsigned int* version) {
  const std::string record = std::string("record '") + name + "'";
  int source = CopyToRead(copies, 0, true);
  if (source < 0) {
    Fail("cannot repair " + record + ": neither copy is sound (store it again with put)");
    return false;
  }
  // Neither version is preferred here: copies of versions 3 and 4 make the user choose. Two sound
  // copies of one version that differ only in data pass, as either gives the same version.
  if (copies[0].dataSound && copies[1].dataSound &&
      copies[0].header.version != copies[1].header.version) {
    Fail("cannot repair " + record + ": both copies are sound, copy 1 of version " +
         std::to_string(copies[0].header.version) + " and copy 2 of version " +
         std::to_string(copies[1].header.version) +
         "; say which version is kept: keepsake repair " + name + " VERSION");
    return false;
  }
  *version = copies[source].header.version;
  return true;
}

// Examines both copies again after a repair from copy `source` and says how it went; returns
// the exit status.
int ReportRepair(const char* name, bool loaded, const CopyOutcome outcomes[2], int source) {
  const std::string record = std::string("record '") + name + "'";
  // The indexes are 0 and 1, so the copy to rewrite is the other one: source 0 gives target 1,
  // printed as copy 2.
  const int target = 1 - source;
  CopyState after[2];
  ExamineBoth(name, true, after);
  // A true loaded is not enough; the copies examined afterwards must agree. InOrder also accepts
  // two missing or empty copies, so dataSound is needed to show that a record is there.
  if (loaded && InOrder(after) && after[0].dataSound) {
    std::fprintf(stderr, "keepsake: repaired '%s': copy %d (%s) rewritten from copy %d\n", name,
                 target + 1, after[target].path.c_str(), source + 1);
    return EndIfInterrupted(kOk, "the record is repaired");
  }
  // The error recorded for the rewritten copy is the best reason. Without one, loaded tells a load
  // that left the copies unequal from one that did not succeed.
  std::string why = outcomes[target].error;
  if (why.empty()) why = loaded ? "did not come out equal to the sound copy" : "was not rewritten";
  return EndIfInterrupted(Fail("could not repair " + record + ": copy " +
                               std::to_string(target + 1) + " (" + after[target].path + ") " + why +
                               "; copy " + std::to_string(source + 1) + " is left as it was"),
                          "the repair failed as reported above");
}

}  // namespace

// Reads the whole record into memory before the store starts, so a failed or oversized read ends
// the command with both copies as they were.
int Put(int argc, char** argv) {
  const CommandLine line = ParseCommand(argc, argv, kPutUsage, Extra::kNone, true);
  const auto& operands = line.operands;
  // operands[1] is read below without a test of its own, so this call, which is given the allowed
  // count of 2 to 3, must come first.
  const char* name = NameOperand("put", operands, 2, 3, "NAME VERSION [FILE|-]");
  unsigned int version = ParseVersion(operands[1]);
  if (!line.rootError.empty()) return RootFailed(line);
  // A missing FILE takes the same path as '-'. A file really named '-' has to be given as './-'.
  const char* source = operands.size() == 3 ? operands[2] : "-";
  bool fromStdin = std::strcmp(source, "-") == 0;
  const std::string sourceName = fromStdin ? "standard input" : std::string("'") + source + "'";

  // Set before the first read, which may block for long on a terminal or a pipe. Its words are
  // true only until the store starts.
  SetInterruptMessage(
      "keepsake: interrupted while reading the record; nothing was stored (run the put "
      "again)\n");
  if (fromStdin && isatty(STDIN_FILENO)) {
    std::fprintf(stderr, "keepsake: reading the record from the terminal; end it with Ctrl-D\n");
  }
  FILE* in = fromStdin ? stdin : std::fopen(source, "rb");
  if (in == nullptr) return Fail("cannot open " + sourceName + ": " + std::strerror(errno));
  std::vector<unsigned char> data;
  std::string error;
  if (!ReadRecord(in, sourceName, fromStdin, &data, &error)) return Fail(error);

  CopyOutcome outcomes[2];
  bool stored;
  {
    // The block ends the life of `writing` right after the store, before the outcome is printed
    // and EndIfInterrupted is called. Clear, Rm and Repair have the same shape.
    WritingCopies writing;
    stored = StoreReporting(name, version, data, outcomes);
  }
  if (stored) {
    std::fprintf(stderr, "keepsake: stored %zu bytes as '%s' version %u in both copies\n",
                 data.size(), name, version);
    return EndIfInterrupted(kOk, "the record is stored");
  }
  // Fail runs first, as an argument of the call, so its report is already out when the second text
  // refers to it as "above".
  return EndIfInterrupted(Fail(StoreFailureText(name, outcomes)),
                          "the store failed as reported above");
}

// Judges by the files and drops the store's return value: both copies are examined afterwards, and
// outcomes only supply the reason for a copy that fails the test.
int Clear(int argc, char** argv) {
  const CommandLine line = ParseCommand(argc, argv, kClearUsage, Extra::kNone);
  const auto& operands = line.operands;
  const char* name = NameOperand("clear", operands, 1, 1, "NAME");
  if (!line.rootError.empty()) return RootFailed(line);
  CopyOutcome outcomes[2];
  {
    WritingCopies writing;
    StoreReporting(name, 0, {}, outcomes);
  }
  CopyState copies[2];
  ExamineBoth(name, false, copies);
  std::string failed;
  for (int i = 0; i < 2; ++i) {
    const CopyState& c = copies[i];
    // All three must hold: a sound copy of version 0 with 5 bytes, or an empty one of version 2,
    // does not count as cleared.
    bool cleared = c.dataSound && c.DataSize() == 0 && c.header.version == 0;
    if (cleared) continue;
    failed += std::string(failed.empty() ? "" : "; ") + "copy " + std::to_string(i + 1) + " (" +
              c.path + ") " +
              (outcomes[i].error.empty() ? "is not the empty record" : outcomes[i].error);
  }
  if (!failed.empty()) {
    return EndIfInterrupted(Fail(std::string("could not clear record '") + name + "': " + failed),
                            "the clear failed as reported above");
  }
  std::fprintf(stderr, "keepsake: cleared '%s' (empty record, version 0, in both copies)\n", name);
  return EndIfInterrupted(kOk, "the record is cleared");
}

int Rm(int argc, char** argv) {
  const CommandLine line = ParseCommand(argc, argv, kRmUsage, Extra::kNone);
  const auto& operands = line.operands;
  const char* name = NameOperand("rm", operands, 1, 1, "NAME");
  if (!line.rootError.empty()) return RootFailed(line);
  bool removed[2];
  std::string errors[2];
  bool ok;
  // Asked before the removal, since afterwards there may be no file left to compare.
  const bool oneFile = SameFile(CopyPath(0, name), CopyPath(1, name));
  {
    WritingCopies writing;
    ok = RemoveBoth(name, removed, errors);
  }
  if (!ok) {
    std::string message = std::string("could not remove record '") + name + "':";
    for (int i = 0; i < 2; ++i) {
      if (errors[i].empty()) continue;
      message +=
          " copy " + std::to_string(i + 1) + " (" + CopyPath(i, name) + ") " + errors[i] + ";";
    }
    // Each entry ends in ';', and this takes the last one off.
    message.pop_back();
    return EndIfInterrupted(Fail(message), "the removal failed as reported above");
  }
  // No error and nothing removed still ends as a failure, so that a script can tell it from a
  // removal.
  if (!removed[0] && !removed[1]) return Fail(std::string("no record '") + name + "' to remove");
  // The one-file case is tested first; otherwise a single file reached by two paths would be
  // described as two copies, or as one with the other absent.
  std::fprintf(stderr, "keepsake: removed '%s' (%s)\n", name,
               oneFile && removed[0]      ? "one file: both copy paths led to it"
               : removed[0] && removed[1] ? "both copies"
               : removed[0]               ? "copy 1; copy 2 was not there"
                                          : "copy 2; copy 1 was not there");
  return EndIfInterrupted(kOk, "the record is removed");
}

int Repair(int argc, char** argv) {
  const CommandLine line = ParseCommand(argc, argv, kRepairUsage, Extra::kNone);
  const auto& operands = line.operands;
  const char* name = NameOperand("repair", operands, 1, 2, "NAME [VERSION]");
  bool versionGiven = operands.size() == 2;
  unsigned int version = versionGiven ? ParseVersion(operands[1]) : 0;
  if (!line.rootError.empty()) return RootFailed(line);

  CopyState copies[2];
  ExamineBoth(name, true, copies);
  const std::string record = std::string("record '") + name + "'";
  // With one file behind both paths there is no second copy to rewrite, so this is settled before
  // the copies are compared.
  if (copies[1].sameFile) {
    return Fail("cannot repair " + record + ": both copy paths lead to one file (" +
                copies[0].path + "); a record needs two: give each copy folder its own storage");
  }
  // Two sound and equal copies end here even when VERSION names another version: with both at 3,
  // asking for 5 still needs no repair. When no copy holds a record, only a call without VERSION
  // ends here; with one, the search for a source below decides.
  if (InOrder(copies) && (copies[0].dataSound || !versionGiven)) {
    if (!copies[0].dataSound) return Fail("no " + record + " to repair (no copy holds one)");
    std::fprintf(stderr, "keepsake: %s needs no repair: both copies sound and equal\n", name);
    return kOk;
  }
  // VersionToKeep has already printed its reason, so only the status is returned.
  if (!versionGiven && !VersionToKeep(name, copies, &version)) return kFailed;
  // The version is settled by now, given or found, and the source has to be a sound copy of it:
  // with copies of versions 3 and 4 and VERSION 4, that is copy 2, index 1.
  int source = CopyToRead(copies, version, false);
  if (source < 0) {
    return Fail("cannot repair " + record + ": no sound copy of version " +
                std::to_string(version));
  }
  SetInterruptMessage("keepsake: interrupted; nothing was changed\n");
  CopyOutcome outcomes[2];
  bool loaded;
  {
    WritingCopies writing;
    loaded = RepairFrom(name, version, copies[source].DataSize(), outcomes);
  }
  return ReportRepair(name, loaded, outcomes, source);
}

}  // namespace keepsake_tool
