#pragma once

#include <signal.h>

#include <string>

#include "image.h"
#include "signing/image_signature.h"

// The files fwimage reads and writes, and what Ctrl-C or SIGTERM leaves of them: an output is
// complete or untouched (a device written in place excepted), and the person is told which.
// Main thread only.
namespace fwimage {

// Holds SIGINT and SIGTERM back while it lives; one that came meanwhile is delivered when it
// goes.
class StopSignalsHeld {
 public:
  StopSignalsHeld();
  ~StopSignalsHeld();
  StopSignalsHeld(const StopSignalsHeld&) = delete;
  StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

 private:
  sigset_t old_;
};

// The SIGINT and SIGTERM handler (toolkit::OnInterrupt): removes the temporary file and says
// the text of the last GuardOutput, then exits 128 + the signal.
void OnStopSignal(int signal);

// What an interruption from now on leaves: `temp` (may be empty) is removed and `text` said.
void GuardOutput(const std::string& temp, const std::string& text);

// Writes a regular file through a temporary file beside it and a rename, so that a failure
// never leaves a partial image under the output name; a device, or a file that cannot be
// renamed over (EBUSY: a bound partition), is written in place. False with a message in `error`.
bool WriteOutput(const std::string& path, const Bytes& data, std::string* error);

// Reads the payload at `path`: at most one byte more than kMaxPayload (enough to refuse it).
// False with a message in `error` if it cannot be read or a regular file is too large.
bool ReadPayload(const std::string& path, Bytes* data, std::string* error);

// Reads the whole image at `path` (up to one byte more than a partition, which SignImage
// refuses as too long): a regular file or a block device, never blocking (OpenImageFile).
// False with a message in `error`.
bool ReadImage(const std::string& path, Bytes* image, std::string* error);

// Whether `path` and `publicPath` are both free for a new key pair: nothing is there, not even
// a link to nothing. False with `error` naming the first that is taken. The check before a key
// is made; WriteNewKeyPair refuses on its own what appears after it.
bool KeyPairNamesFree(const std::string& path, const std::string& publicPath, std::string* error);

// Writes the key pair as `path` and `publicPath`, both new: first into a private folder beside
// `path` (mode 0700), then linked into place. link() never replaces a name, so an existing file
// or link there is refused even when it appeared after a check, and nothing is replaced. On
// failure neither name is left behind, nor is the folder; `error` says why.
bool WriteNewKeyPair(const signing::Key& key, const std::string& path,
                     const std::string& publicPath, std::string* error);

}  // namespace fwimage
