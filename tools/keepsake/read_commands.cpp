// keepsake's reading commands: get, info, check and list. They open the copies read-only and
// never create, repair or change a file.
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
#include "report.h"
#include "toolkit/io.h"
#include "toolkit/json.h"

namespace keepsake_tool {

namespace {

const char kGetUsage[] =
    "Usage: keepsake get NAME [VERSION] [-o FILE]\n"
    "Writes record NAME to FILE (standard output by default): the first sound copy of\n"
    "VERSION, or without VERSION the first sound copy of whatever version it holds. Reads\n"
    "only: a damaged copy is left for the record's program to repair.\n"
    "\n"
    "  -o, --output FILE   write to FILE instead of standard output\n" ROOT_HELP;

const char kInfoUsage[] =
    "Usage: keepsake info NAME [--json]\n"
    "Shows which copy the header of record NAME comes from (the first whose header is sound),\n"
    "its data size and its version. The data itself is not checked (see check).\n"
    "\n"
    "      --json          one JSON object: schema_version, result, exit_status, error,\n"
    "                      name, copy (1, 2 or null for none), path, data_size, version\n"
    "                      (null without a record)\n" ROOT_HELP;

const char kCheckUsage[] =
    "Usage: keepsake check NAME [--json]\n"
    "Examines both copies of record NAME without changing them. Exit status 0 only when both\n"
    "are sound and equal; keepsake repair NAME rewrites a damaged copy from the sound one.\n"
    "\n"
    "      --json          one JSON object: schema_version, result (sound_and_equal or what\n"
    "                      else was found), exit_status, error, name, copy1 and copy2\n"
    "                      (objects: path, present, type, file_size, header_sound,\n"
    "                      data_sound, data_size, version, same_file)\n" ROOT_HELP;

const char kListUsage[] =
    "Usage: keepsake list [--json]\n"
    "Lists every name found in /storage0 or /storage1 with what each copy holds: version and\n"
    "data size of a sound copy, or missing, empty, damaged, or what else is there. Exit\n"
    "status 3 when a record's copies are not both sound and equal (a name whose copies are\n"
    "both missing or empty holds no record and is in order), 1 when a folder cannot be read.\n"
    "\n"
    "      --json          one JSON object: schema_version, result (success, not_in_order\n"
    "                      or failure), exit_status, error, and records, with one member\n"
    "                      per name that holds copy1 and copy2 as in check --json\n" ROOT_HELP;

}  // namespace

// Examines both copies, lets CopyToRead choose one, then writes that copy's data to standard
// output or to the -o file. Nothing is opened for output until a sound copy is in memory, so a get
// that finds no record leaves an existing output file as it was.
int Get(int argc, char** argv) {
  const CommandLine line = ParseCommand(argc, argv, kGetUsage, Extra::kOutput);
  const auto& operands = line.operands;
  const char* name = NameOperand("get", operands, 1, 2, "NAME [VERSION] [-o FILE]");
  // One operand means no VERSION was given. The 0 then stored in version is a filler that
  // CopyToRead disregards, not a request for version 0.
  bool anyVersion = operands.size() == 1;
  unsigned int version = anyVersion ? 0 : ParseVersion(operands[1]);
  if (!line.rootError.empty()) return RootFailed(line);

  CopyState copies[2];
  ExamineBoth(name, true, copies);
  int copy = CopyToRead(copies, version, anyVersion);
  if (copy < 0) {
    std::string message = std::string("no sound copy of record '") + name + "'";
    if (!anyVersion) message += " with version " + std::to_string(version);
    // Looks again for any version, to tell the user what is there instead: asked for 4 when only
    // copy 2 is sound and holds 3, the message ends in "(copy 2 holds version 3)". Without VERSION
    // this repeats the search that has just failed, so one of the two later branches is taken.
    int other = CopyToRead(copies, 0, true);
    if (other >= 0) {
      message += " (copy " + std::to_string(other + 1) + " holds version " +
                 std::to_string(copies[other].header.version) + ")";
    } else if (!copies[0].present && !copies[1].present) {
      message += " (neither copy file exists)";
    } else {
      message += " (neither copy holds a sound record)";
    }
    return Fail(message);
  }

  const std::vector<unsigned char>& data = copies[copy].data;
  const char* output = line.output;
  if (output == nullptr) {
    if (!toolkit::WriteAll(STDOUT_FILENO, data.data(), data.size())) {
      return Fail(std::string("cannot write standard output: ") + std::strerror(errno));
    }
    return kOk;
  }
  // Static because SetInterruptMessage keeps only the pointer: the text has to stay valid after
  // this function returns.
  static std::string message;
  message = std::string("keepsake: interrupted; '") + output +
            "' may be incomplete (run the get again)\n";
  // Set before the fopen, since mode "wb" empties an existing file at once and from then on
  // "nothing was changed" would be untrue.
  SetInterruptMessage(message.c_str());
  FILE* file = std::fopen(output, "wb");
  if (file == nullptr) {
    return Fail(std::string("cannot open '") + output + "': " + std::strerror(errno));
  }
  // An empty record passes too: zero bytes written equals a size of zero.
  bool ok = std::fwrite(data.data(), 1, data.size(), file) == data.size();
  // fclose stands first so that it runs even after a short write. It also flushes what stdio still
  // buffers, so a full disk may show up only here.
  ok = std::fclose(file) == 0 && ok;
  if (!ok) return Fail(std::string("cannot write '") + output + "': " + std::strerror(errno));
  return kOk;
}

// Takes everything from the first copy with a sound header, without asking for the data. source is
// the index 0 or 1 of that copy, shown to the user as 1 or 2. It stays -1 both for an unusable
// root and for a missing record, so one failure path serves both.
int Info(int argc, char** argv) {
  const CommandLine line = ParseCommand(argc, argv, kInfoUsage, Extra::kJson);
  const auto& operands = line.operands;
  const char* name = NameOperand("info", operands, 1, 1, "NAME");
  CopyState copies[2];
  int source = -1;
  std::string error = line.rootError;
  if (error.empty()) {
    ExamineBoth(name, false, copies);
    source = copies[0].headerSound ? 0 : copies[1].headerSound ? 1 : -1;
    if (source < 0)
      error = std::string("no record '") + name + "': neither copy has a sound header";
  }
  // The object is printed on failure too, and Fail below then reports the same error, so a script
  // gets its JSON and a person the message.
  if (line.json) {
    toolkit::JsonObject object =
        toolkit::JsonOutcome(kJsonSchemaVersion, source >= 0 ? "success" : "failure",
                             source >= 0 ? kOk : kFailed, error);
    object.AddString("name", name);
    if (source >= 0) {
      object.AddInteger("copy", source + 1)
          .AddString("path", copies[source].path)
          .AddInteger("data_size", copies[source].DataSize())
          .AddInteger("version", copies[source].header.version);
    } else {
      // The same keys as on success, in the same order, so that a reader of the JSON finds each of
      // them on either path.
      object.AddNull("copy").AddNull("path").AddNull("data_size").AddNull("version");
    }
    std::printf("%s\n", object.str().c_str());
  }
  if (source < 0) return Fail(error);
  if (!line.json) {
    std::printf("name:    %s\n", name);
    std::printf("copy:    %d (%s)\n", source + 1, copies[source].path.c_str());
    std::printf("size:    %d bytes\n", copies[source].DataSize());
    std::printf("version: %u\n", copies[source].header.version);
  }
  return kOk;
}

// Leaves the verdict to JudgeCopies and shows it as JSON or as text. Only checked.equal decides
// the exit status, so two sound copies that differ still give kFailed.
int Check(int argc, char** argv) {
  const CommandLine line = ParseCommand(argc, argv, kCheckUsage, Extra::kJson);
  const auto& operands = line.operands;
  const char* name = NameOperand("check", operands, 1, 1, "NAME");
  if (!line.rootError.empty()) {
    if (line.json) {
      toolkit::JsonObject object =
          toolkit::JsonOutcome(kJsonSchemaVersion, "failure", kFailed, line.rootError);
      // Null instead of a copy object says that the copies were not examined, unlike an object
      // whose present is false.
      object.AddString("name", name).AddNull("copy1").AddNull("copy2");
      std::printf("%s\n", object.str().c_str());
    }
    return RootFailed(line);
  }
  CopyState copies[2];
  // Asks for the data as well, so that the states handed to JudgeCopies carry the bytes of each
  // sound copy.
  ExamineBoth(name, true, copies);

  const CheckResult checked = JudgeCopies(copies);
  if (line.json) {
    toolkit::JsonObject object =
        toolkit::JsonOutcome(kJsonSchemaVersion, checked.result.c_str(),
                             checked.equal ? kOk : kFailed, checked.equal ? "" : checked.text);
    object.AddString("name", name)
        .AddObject("copy1", CopyJson(copies[0]))
        .AddObject("copy2", CopyJson(copies[1]));
    std::printf("%s\n", object.str().c_str());
    return checked.equal ? kOk : kFailed;
  }
  PrintCopies(copies);
  std::printf("result: %s\n", checked.text.c_str());
  return checked.equal ? kOk : kFailed;
}

// Goes through the names of both folders, examines each record and collects either JSON members or
// table rows, which are printed together at the end. The status sums up the whole run.
int List(int argc, char** argv) {
  const CommandLine line = ParseCommand(argc, argv, kListUsage, Extra::kJson);
  const auto& operands = line.operands;
  NeedOperands("list", operands, 0, 0, "no operands");
  if (!line.rootError.empty()) {
    if (line.json) {
      toolkit::JsonObject object =
          toolkit::JsonOutcome(kJsonSchemaVersion, "failure", kFailed, line.rootError);
      std::printf("%s\n", object.AddNull("records").str().c_str());
    }
    return RootFailed(line);
  }
  std::string error;
  std::vector<std::string> names;
  // A folder that cannot be read does not end the list: names still holds those of the other
  // folder, and allRead turns the final status into a failure.
  const bool allRead = NamesInFolders(&names, &error);
  if (!allRead) std::fprintf(stderr, "keepsake: %s\n", error.c_str());

  toolkit::JsonObject records;  // one member per name, in sorted order
  // One vector per column: name, copy 1, copy 2. Each name adds one entry to all three, so equal
  // indexes form a row.
  std::vector<std::string> rows[3];
  bool allInOrder = true;
  for (size_t n = 0; n < names.size(); ++n) {
    CopyState copies[2];
    // The locks cover one record at a time, so the list is not a snapshot of the folders. A name
    // removed since they were read is shown with missing copies.
    ExamineBoth(names[n].c_str(), true, copies);
    // Once false it stays false, but the loop goes on so that the later names are listed too.
    allInOrder = allInOrder && InOrder(copies);
    if (line.json) {
      toolkit::JsonObject record;
      record.AddObject("copy1", CopyJson(copies[0])).AddObject("copy2", CopyJson(copies[1]));
      records.AddObject(names[n].c_str(), record);
    } else {
      rows[0].push_back(names[n]);
      rows[1].push_back(CopySummary(copies[0]));
      rows[2].push_back(CopySummary(copies[1]));
    }
  }
  // An unreadable folder outranks records that are not in order: when both occur, the status is
  // kFailed, not kNotInOrder.
  const int status = !allRead ? kFailed : allInOrder ? kOk : kNotInOrder;
  if (line.json) {
    const char* result = status == kOk ? "success" : status == kFailed ? "failure" : "not_in_order";
    // On success error is empty here, and JsonOutcome shows an empty error as null.
    toolkit::JsonObject object = toolkit::JsonOutcome(
        kJsonSchemaVersion, result, status,
        status == kNotInOrder ? "a record's copies are not both sound and equal" : error);
    // Without any names this still prints an object, with an empty records member, whereas the
    // text form prints nothing, not even the headings.
    std::printf("%s\n", object.AddObject("records", records).str().c_str());
  } else if (!names.empty()) {
    PrintListTable(rows);
  }
  return status;
}

}  // namespace keepsake_tool
