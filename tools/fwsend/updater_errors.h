#pragma once

#include <string>

namespace fwsend {

// What an error status of the Updater is about, in the order in which the Updater handles a
// chunk: it checks a chunk before answering it, and writes the block after answering it.
enum class ErrorSubject {
  kChunkReceived,  // a chunk it refused on arrival: the oldest one sent and not yet answered
  kBlockWritten,   // the write of a block it had answered: the latest block answered
  kWholeImage,     // the end of the update, after the last chunk
  kUnknown,        // a text this version does not know
};

struct UpdaterError {
  ErrorSubject subject;
  // What happened, as a sentence fragment that a block can be named in ("could not write %s").
  std::string what;
  // What to do about it.
  std::string advice;
};

// Looks up `reason`, the text after "Error: " of a status, e.g. "Bad firmware crc!". Never fails:
// an unknown text gives kUnknown with the text quoted in `what`.
UpdaterError ExplainUpdaterError(const std::string& reason);

}  // namespace fwsend
