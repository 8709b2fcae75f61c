// fwimage info: inspects an image, a partition or a header block, judges it, and prints the
// text or the JSON object.

#include <cstdio>
#include <string>

#include "command.h"
#include "image.h"
#include "info_render.h"
#include "verdict.h"

namespace fwimage {

namespace {

const char kInfoUsage[] =
    "Usage: fwimage info [--json] [--key KEY] FILE\n"
    "Prints the header fields of an image, a partition or a header block, checks the\n"
    "CRC-64 over the whole file as the Updater verifies a partition, and says whether the\n"
    "image is signed and by which key id. FILE is a regular file or a block device (read up\n"
    "to the length it has when opened); a FIFO or character device is refused. An erased\n"
    "header (all 0xFF) has no version: \"erased\", and null in --json. A block index (see\n"
    "fwimage index) is recognised and shown with the header of its image.\n"
    "\n"
    "  --json      print one JSON object instead of the text, on every path (the keys\n"
    "              are stable; see the manual)\n"
    "  --key KEY   also check the signature as a device with this key does (a public key,\n"
    "              or the private key whose public half is meant)\n"
    "  -h, --help  print this help and exit\n"
    "\n"
    "Exit status: 0 a valid header and a matching CRC-64 (a 65536-byte header block has no\n"
    "partition CRC-64: n/a) and, with --key, a signature that verifies; 1 bad magic, length\n"
    "out of range, CRC-64 mismatch, file too short to check, unreadable, or with --key a\n"
    "signature that does not verify, or a damaged index; 2 usage error.\n";

// Shows the block index in `bytes` (the file at `path`); `keyGiven`: --key was given, which
// an index cannot answer (it holds no signature).
int IndexInfo(const char* path, const Bytes& bytes, bool keyGiven, bool json) {
  // Three outcomes are possible: the bytes do not decode, the index decodes but is refused, or it
  // is sound. subject.refusal carries the reason, and staying empty means success.
  image::TBlockIndex index;
  IndexSubject subject = {path, bytes.size(), nullptr, ""};
  if (image::DecodeBlockIndex(bytes.data(), bytes.size(), &index, &subject.refusal)) {
    // Set only after a successful decode. It stays set when the header or --key leads to a refusal
    // below, so the output can still show the fields that were read.
    subject.index = &index;
    const image::HeaderCheck check = image::CheckHeader(index.header());
    if (check != image::HeaderCheck::kValid) {
      subject.refusal =
          std::string("its header block is refused: ") + image::HeaderCheckText(check);
    } else if (keyGiven) {
      subject.refusal = "a block index holds no signature: check the image itself with --key";
    }
  }
  // The result is printed before the exit status is decided, so a refused index still yields its
  // JSON object or text.
  if (json) {
    printf("%s\n", IndexInfoJson(subject).c_str());
  } else {
    PrintIndexInfoText(subject);
  }
  if (!subject.refusal.empty()) return Failure("'" + std::string(path) + "': " + subject.refusal);
  return kOk;
}

}  // namespace

int Info(int argc, char** argv) {
  struct InfoRequest {
    bool json = false;
    std::string keyPath;
  };
  using Option = cli::OptionEntry<InfoRequest>;
  static const std::vector<Option> kOptions = {
      Option::Switch("json", [](InfoRequest* r) { return &r->json; }),
      Option::Text("key", 0, [](InfoRequest* r) { return &r->keyPath; }),
      Option::Action("help", 'h', [] { cli::AnswerHelp(kInfoUsage); }),
  };
  InfoRequest request;
  int first = ParseCommandOptions("info", argc, argv, kOptions, &request);
  const bool json = request.json;
  const std::string& keyPath = request.keyPath;
  if (argc - first != 1) cli::UsageError(kProgram, "info takes exactly one FILE");
  const char* path = argv[first];
  std::string error;
  bool isIndex = false;
  Bytes indexBytes;
  // This comes before the key is loaded and the file inspected, because an index takes a path of
  // its own through IndexInfo.
  if (!ReadIfIndex(path, &isIndex, &indexBytes, &error)) {
    if (json) printf("%s\n", InfoFailureJson(path, error).c_str());
    return Failure(error);
  }
  // For an index only the presence of --key counts; the key file itself is not opened.
  if (isIndex) return IndexInfo(path, indexBytes, !keyPath.empty(), json);
  signing::Key key;
  // Without --key there is nothing to load and this is true at once. If loading fails, the &&
  // below skips Inspect, so `error` keeps the message about the key.
  bool inspected = keyPath.empty() || LoadCheckingKey(keyPath, &key, &error);
  // Null stands for "no key given" in both Inspect and Judge, so the empty key object must not be
  // passed on by address.
  const signing::Key* checkingKey = key.empty() ? nullptr : &key;
  Report report;
  inspected = inspected && Inspect(path, checkingKey, &report, &error);
  // A key that cannot be loaded and a file that cannot be inspected end here alike: with --json
  // the object comes first, then the failure is reported.
  if (!inspected) {
    if (json) printf("%s\n", InfoFailureJson(path, error).c_str());
    return Failure(error);
  }
  const Verdict verdict = Judge(report, checkingKey);
  // The subject holds references to the report, the verdict and the key path, so these locals must
  // outlive the rendering.
  const InfoSubject subject = {path, report, verdict, checkingKey, keyPath};
  if (json) {
    printf("%s\n", InfoJson(subject).c_str());
  } else {
    PrintInfoText(subject);
  }
  // A refused image was still inspected and printed in full; the refusal shows in the exit status.
  return verdict.ok ? kOk : kFailure;
}

}  // namespace fwimage
