/*
 * Turns the examined state of a record's two copies into a verdict, terminal text and JSON.
 * Callers fill an array of two CopyState first; index 0 is shown as copy 1 and index 1 as copy 2.
 * Version and data size are shown only once the header or the data is known to be sound. In a
 * verdict, one file behind both paths outranks equality.
 */
#include "report.h"

#include <algorithm>
#include <cstdio>

namespace keepsake_tool {

toolkit::JsonObject CopyJson(const CopyState& copy) {
  toolkit::JsonObject json;
  json.AddString("path", copy.path).AddBool("present", copy.present);
  if (copy.present) {
    json.AddString("type", copy.type);
  } else {
    json.AddNull("type");
  }
  // Only a copy of type "file" has a size to report: a present symlink gets its type but a null
  // file_size.
  if (copy.type == "file") {
    json.AddInteger("file_size", copy.fileSize);
  } else {
    json.AddNull("file_size");
  }
  json.AddBool("header_sound", copy.headerSound).AddBool("data_sound", copy.dataSound);
  // These two depend on the header alone, so a copy with a sound header and damaged data still
  // shows them beside a false data_sound.
  if (copy.headerSound) {
    json.AddInteger("data_size", copy.DataSize()).AddInteger("version", copy.header.version);
  } else {
    json.AddNull("data_size").AddNull("version");
  }
  json.AddBool("same_file", copy.sameFile);
  return json;
}

// One copy in a line of `list`: "v3, 5 bytes", "damaged", "missing", "symlink"...
std::string CopySummary(const CopyState& copy) {
  // Each test relies on those above not having matched: an opened file of 0 bytes is "empty"
  // before the damaged test can claim it, and the version is read only from sound data.
  if (copy.sameFile) return "same file as copy 1";
  if (!copy.present) return "missing";
  if (copy.type != "file") return copy.type + " (not a copy file)";
  if (!copy.opened) return "unreadable";
  if (copy.fileSize == 0) return "empty";
  if (!copy.dataSound) return "damaged";
  return "v" + std::to_string(copy.header.version) + ", " + std::to_string(copy.DataSize()) +
         " bytes";
}

CheckResult JudgeCopies(const CopyState copies[2]) {
  CheckResult r;
  bool sound = copies[0].dataSound && copies[1].dataSound;
  r.equal = sound && copies[0].header.version == copies[1].header.version &&
            copies[0].data == copies[1].data;
  // One file compares equal to itself, so this must come before the equality test.
  if (copies[1].sameFile) {
    r.result = "same_file";
    r.text = "both copy paths lead to one file (" + copies[0].path + " and " + copies[1].path +
             "): a record needs two; give each copy folder its own storage";
  } else if (r.equal) {
    r.result = "sound_and_equal";
    r.text = "both copies sound and equal";
  } else if (sound) {
    r.result = "sound_but_different";
    r.text = "both copies sound but different";
  } else if (!copies[0].present && !copies[1].present) {
    // Missing copies are unsound too, so this case has to precede neither_sound.
    r.result = "no_copy";
    r.text = "no copy file exists";
  } else if (!copies[0].dataSound && !copies[1].dataSound) {
    r.result = "neither_sound";
    r.text = "neither copy is sound";
  } else {
    // Exactly one copy is sound by now. If that is copy 1, bad is 2 and the result word is
    // copy2_not_sound.
    int bad = copies[0].dataSound ? 2 : 1;
    r.result = "copy" + std::to_string(bad) + "_not_sound";
    r.text = "copy " + std::to_string(bad) + " is not sound";
  }
  return r;
}

void PrintCopies(const CopyState copies[2]) {
  for (int i = 0; i < 2; ++i) {
    const CopyState& c = copies[i];
    std::printf("copy %d: %s\n", i + 1, c.path.c_str());
    if (c.sameFile) {
      std::printf("  same file as copy 1\n");
      continue;
    }
    std::printf("  present:      %s\n", c.present ? "yes" : "no");
    if (!c.present) continue;
    if (c.type != "file") {
      std::printf("  type:         %s (not a copy file)\n", c.type.c_str());
      continue;
    }
    std::printf("  file size:    %lld bytes\n", c.fileSize);
    std::printf("  header sound: %s\n", c.headerSound ? "yes" : "no");
    if (!c.headerSound) continue;
    std::printf("  data size:    %d bytes\n", c.DataSize());
    std::printf("  data sound:   %s\n", c.dataSound ? "yes" : "no");
    std::printf("  version:      %u\n", c.header.version);
  }
}

bool InOrder(const CopyState copies[2]) {
  if (copies[1].sameFile) return false;
  bool sound = copies[0].dataSound && copies[1].dataSound;
  if (sound) {
    return copies[0].header.version == copies[1].header.version && copies[0].data == copies[1].data;
  }
  // Short of two sound copies, each must be missing or an opened file of 0 bytes. One missing and
  // one empty passes; a damaged file with bytes in it fails.
  for (int i = 0; i < 2; ++i) {
    const CopyState& c = copies[i];
    if (c.present && !(c.type == "file" && c.opened && c.fileSize == 0)) return false;
  }
  return true;
}

void PrintListTable(const std::vector<std::string> rows[3]) {
  const size_t count = rows[0].size();
  // The starting widths are the lengths of "NAME" and "COPY 1", so an empty list still prints an
  // aligned heading.
  size_t width[2] = {4, 6};
  for (size_t n = 0; n < count; ++n) {
    width[0] = std::max(width[0], rows[0][n].size());
    width[1] = std::max(width[1], rows[1][n].size());
  }
  std::printf("%-*s  %-*s  %s\n", static_cast<int>(width[0]), "NAME", static_cast<int>(width[1]),
              "COPY 1", "COPY 2");
  for (size_t n = 0; n < count; ++n) {
    std::printf("%-*s  %-*s  %s\n", static_cast<int>(width[0]), rows[0][n].c_str(),
                static_cast<int>(width[1]), rows[1][n].c_str(), rows[2][n].c_str());
  }
}

std::string StoreFailureText(const char* name, const CopyOutcome outcomes[2]) {
  std::string message = std::string("could not store record '") + name + "':";
  for (int i = 0; i < 2; ++i) {
    const CopyOutcome& o = outcomes[i];
    std::string path = keepsake_tool::CopyPath(i, name);
    message += " copy " + std::to_string(i + 1) + " (" + path + ") ";
    // An error text wins over the flags. Without one, a copy that was changed but not written is
    // called incomplete.
    if (!o.error.empty()) {
      message += o.error;
    } else if (o.written) {
      message += "holds the new record";
    } else if (!o.changed) {
      message += "was not touched and holds what it held before";
    } else {
      message += "is incomplete";
    }
    message += i == 0 ? ";" : "";
  }
  return message;
}

}  // namespace keepsake_tool
