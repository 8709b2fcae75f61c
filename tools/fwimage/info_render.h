#pragma once

#include <string>

#include "command.h"
#include "image.h"
#include "image/block_index.h"
#include "signing/image_signature.h"
#include "verdict.h"

// The two renderings of fwimage info: the text for a person and the JSON object for --json
// (its keys are stable). They print what Inspect found and Judge concluded; they judge nothing.
namespace fwimage {

// What info shows: the file, what was found in it and what was concluded.
struct InfoSubject {
  const char* path;
  const Report& report;
  const Verdict& verdict;
  const signing::Key* key;  // the --key given, or null
  const std::string& keyPath;
};

// What info shows of a block index: the file, its size, and what it holds.
struct IndexSubject {
  const char* path;
  uint64_t size;
  const image::TBlockIndex* index;  // null when the file is not a sound index
  std::string refusal;              // why info refuses it; empty when it is sound
};

// The schema_version of info --json: 2 added the outcome members (schema_version, result,
// exit_status, error), renamed "file" to "image", made "n/a" null, and keeps every key on
// every path, signature_verified included (null without --key).
constexpr int kInfoJsonSchemaVersion = 2;

// The JSON object, on one line without a newline: result "success", or "refused" with the
// reason in error.
std::string InfoJson(const InfoSubject& subject);

// The JSON object of a run that inspected nothing (the file or the key cannot be read):
// result "failure", `error`, and every member of the file null but "image".
std::string InfoFailureJson(const char* path, const std::string& error);

// Prints the text to stdout.
void PrintInfoText(const InfoSubject& subject);

// The JSON object of a block index, with the keys of InfoJson: the header fields of its header
// block, null for what only an image has (the CRC-64 check, the signature), and the index's
// own members.
std::string IndexInfoJson(const IndexSubject& subject);

// Prints the text of a block index to stdout.
void PrintIndexInfoText(const IndexSubject& subject);

}  // namespace fwimage
