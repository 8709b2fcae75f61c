#pragma once

#include <cstdint>
#include <memory>

#include "http_reader.h"
#include "image.h"
#include "image_check.h"
#include "options.h"
#include "output.h"
#include "source.h"
#include "stream_reader.h"
#include "wire/firmware_image.h"

// Where the image comes from: a file, loaded and checked whole before the first chunk, or a
// stream (standard input, a URL), checked while it arrives; and the dry run's probe of a URL.
// Main thread only.
namespace fwsend {

// The image's input, as the command line names it.
struct Input {
  bool url = false;
  bool stream = false;  // a URL or standard input
  uint32_t blocks = wire::kFallbackBlockCount;
  Image image;                               // a file
  ImageCheck check;                          // a file's verdict
  std::unique_ptr<StreamImage> streamImage;  // a stream
  std::unique_ptr<StreamReader> reader;      // what feeds streamImage
  HttpReader* http = nullptr;                // `reader`, for a URL
};

// Loads the image file options.image into `input` and fills what the report says of it.
// Returns false (exit 1), said, when it cannot be loaded; exits on a --from-block past its end.
bool LoadFile(const Options& options, Input* input, Report* report);

// Sets up the stream and, but for a dry run, its reader; the stream checks the image on the
// way (with CheckVersion). `reference` and `report` must outlive the stream. Exits on a
// --from-block past the end.
void OpenStream(const Options& options, const Reference& reference, Input* input, Report* report);

// What a dry run found at a URL, for its summary.
struct UrlProbe {
  bool takesRanges = false;
  long long size = -1;  // announced
};

// --dry-run of a URL: fetches block 0 alone (a Range request) into the stream of `input` and
// judges its header and what the server announces, as the download would. Returns false
// (exit 1, or the interruption's) with the cause said.
bool ProbeUrl(const Options& options, Input* input, Report* report, UrlProbe* probe);

}  // namespace fwsend
