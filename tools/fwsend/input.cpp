/*
 * Gets the image's bytes ready for sending and records in the report what is known of them. A file
 * is loaded whole by LoadFile. For a stream, OpenStream builds the StreamImage that checks the
 * bytes and then the reader that feeds it. A dry run stops short of that reader, and ProbeUrl
 * drives a short-lived one of its own into the same StreamImage, so OpenStream has to come first.
 */
#include "input.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "broker_link.h"
#include "redact.h"
#include "signing/image_signature.h"
#include "wire/signature_trailer.h"

namespace fwsend {

bool LoadFile(const Options& options, Input* source, Report* report) {
  std::string error;
  Image& image = source->image;
  if (!LoadImage(options.image, &image, &error)) {
    Fail(report, error);
    return false;
  }
  source->blocks = image.blocks();
  report->blocks = image.blocks();
  // A bad header does not fail the load: haveHeader stays false, and the verdict is left to the
  // check of the whole image.
  if (image.blocks() > 0 && CheckHeaderBlock(image, &error)) {
    std::memcpy(&report->header, image.block(0), sizeof report->header);
    report->haveHeader = true;
  }
  // The size is tested first so that the read at the trailer's offset stays inside the image.
  if (image.size() >= wire::kSignedPartitionSize) {
    wire::TSignatureTrailer trailer;
    if (wire::ReadSignatureTrailer(image.data() + wire::kSignatureTrailerOffset, &trailer)) {
      report->keyId = wire::SignatureKeyIdText(trailer.keyId);
    }
  }
  // Blocks count from 0: an image of 227 blocks ends with block 226, so --from-block 227 is
  // refused. LoadImage accepts no empty file, so the subtraction below does not wrap.
  if (options.transfer.firstBlock >= image.blocks()) {
    BadUsage("--from-block %u is past the image's last block %u", options.transfer.firstBlock,
             image.blocks() - 1);
  }
  return true;
}

void OpenStream(const Options& options, const Reference& reference, Input* source, Report* report) {
  // The stream's real size is not known yet, so the limit is the block count already set in
  // `source`.
  if (options.transfer.firstBlock >= source->blocks) {
    BadUsage("--from-block %u is past the image's last block %u", options.transfer.firstBlock,
             source->blocks - 1);
  }
  report->blocks = source->blocks;
  StreamOptions streamOptions;
  streamOptions.firstBlock = options.transfer.firstBlock;
  streamOptions.window = options.transfer.window;
  streamOptions.key = reference.key.empty() ? nullptr : &reference.key;
  streamOptions.name = source->url ? RedactUrls(options.image) : "standard input";
  // Stores the header before judging it, so the report has it even after a refusal. The lambda
  // refers to `options` as well, which must therefore live as long as the stream.
  streamOptions.headerCheck = [&options, &reference, report](const wire::FirmwareHeaderData& h) {
    report->header = h;
    report->haveHeader = true;
    const std::string why = CheckVersion(options, reference, h);
    if (!why.empty()) report->result = Result::kRefused;
    return why;
  };
  source->streamImage.reset(new StreamImage(streamOptions));
  if (options.dryRun) return;  // a dry run reads block 0 of a URL alone (ProbeUrl)
  if (source->url) {
    HttpOptions httpOptions = options.http;
    httpOptions.url = options.image;
    source->http = new HttpReader(httpOptions, source->streamImage.get());
    // `reader` takes ownership; `http` is a second pointer to the same object and must not be
    // deleted.
    source->reader.reset(source->http);
  } else {
    source->reader.reset(new FdReader(STDIN_FILENO, "standard input", source->streamImage.get(),
                                      options.http.stallMs));
  }
  if (!options.quiet) {
    const signing::Key& key = reference.key;
    Say(options.image + ": sent while it arrives" +
        (key.empty()
             ? std::string(", checked on the way (no firmware key: the signature is "
                           "left to the device)")
             : ", checked on the way, the signature with key id " + signing::KeyIdText(key.id())) +
        "; its last chunk waits until the whole image proved sound");
  }
}

bool ProbeUrl(const Options& options, Input* source, Report* report, UrlProbe* probe) {
  HttpOptions httpOptions = options.http;
  httpOptions.url = options.image;
  httpOptions.blockZeroOnly = true;
  StreamImage* image = source->streamImage.get();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  {
    // The inner scope destroys the reader before curl_global_cleanup runs, since curl handles must
    // not outlive it. What the probe needs is copied out before the scope ends.
    HttpReader reader(httpOptions, image);
    reader.SetNotice([](const std::string& text) { Say(text); });
    bool running = reader.Start(SenderClockMs());
    while (running && !reader.done() && image->failure().empty() && g_interruptedBy == 0) {
      reader.Wait(-1, false, 100);
      reader.Pump(SenderClockMs());
    }
    probe->takesRanges = reader.takesRanges();
    probe->size = reader.announcedSize();
  }
  curl_global_cleanup();
  // Comes before the failure test, so that an interrupted fetch is reported as an interruption
  // even if the stream has recorded a failure too.
  if (g_interruptedBy != 0) {
    report->result = Result::kInterrupted;
    Fail(report, "interrupted; nothing was sent");
    return false;
  }
  if (!image->failure().empty()) {
    // Block 0 came and was refused: the image, not the download, failed.
    if (image->refused()) report->result = Result::kRefused;
    std::string text = image->failure();
    if (text.find("nothing was sent") == std::string::npos) text += "; nothing was sent";
    Fail(report, text);
    return false;
  }
  return true;
}

}  // namespace fwsend
