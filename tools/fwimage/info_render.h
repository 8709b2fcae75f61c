#pragma once

#include <string>

#include "image.h"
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

// The JSON object, on one line without a newline.
std::string InfoJson(const InfoSubject& subject);

// Prints the text to stdout.
void PrintInfoText(const InfoSubject& subject);

}  // namespace fwimage
