// fwimage build and header: a full fallback-partition image, or its header block alone.

#include <cstdio>
#include <string>
#include <vector>

#include "command.h"
#include "image.h"
#include "output.h"

namespace fwimage {

namespace {

// The sizes are typed out, so they must be changed by hand along with the constants: 227 * 65536 =
// 14876672, and less 4096 for the trailer and 48 for the header that leaves 14872528.
const char kBuildUsage[] =
    "Usage: fwimage build --payload FILE --version MAJOR.MINOR.PATCH [--length1 N]\n"
    "                     [--length2 N] [--counter N] [--force] [--sign KEY] [--index]\n"
    "                     -o IMAGE\n"
    "Writes a full fallback-partition image of 14876672 bytes (227 blocks of 65536): the\n"
    "48-byte header (magic 0xA694F08E, version, lengths, CRC-64, update counter), the payload\n"
    "right behind it (at most 14872528 bytes: the last 4096 bytes are kept free for a\n"
    "signature trailer), padding 0xFF, and the CRC-64 over the whole image with header bytes\n"
    "32..47 counted as 0xFF.\n"
    "\n"
    "  --payload FILE     the firmware payload: any file of the firmware's bytes (to try it,\n"
    "                     head -c 100000 /dev/urandom >payload)\n"
    "  --version X.Y.Z    the image's version (MINOR is shown with two digits: 1.05.0)\n"
    "  --length1 N        header length fields; default: header + payload rounded up to whole\n"
    "  --length2 N        blocks (at least 65536). The Updater accepts 65536..134217728\n"
    "  --counter N        the update counter (default 0; the Updater stamps its own)\n"
    "  --force            write an image the Updater would refuse (a length out of range)\n"
    "  --sign KEY         sign the image with the private KEY (see fwimage sign --help)\n"
    "  --index            also write the image's block index as IMAGE.idx (see fwimage index\n"
    "                     --help)\n"
    "  -o, --output IMAGE the image file (or device) to write\n"
    "  -h, --help         print this help and exit\n"
    "\n"
    "Exit status: 0 the image was written; 1 an unreadable or too large payload, an image\n"
    "the Updater would refuse (without --force), a key that cannot sign, or a write error;\n"
    "2 usage error.\n";

const char kHeaderUsage[] =
    "Usage: fwimage header --version MAJOR.MINOR.PATCH [--counter N] [--payload FILE]\n"
    "                      [--length1 N] [--length2 N] -o FILE\n"
    "Writes only the first 65536-byte block of the image that build would write: a\n"
    "current-header device for the Updater (its update counter is the one an update\n"
    "increments). The options are those of build; lengths out of range get a warning.\n"
    "\n"
    "  --version X.Y.Z  --counter N  --payload FILE  --length1 N  --length2 N\n"
    "  -o, --output FILE  the file (or device) to write\n"
    "  -h, --help         print this help and exit\n"
    "\n"
    "Exit status: 0 the header block was written; 1 an unreadable payload or a write error;\n"
    "2 usage error.\n";

// What build and header are asked to write.
struct BuildRequest {
  // A length left at 0 means that BuildImage works it out from the payload.
  HeaderFields fields;
  std::string payloadPath;
  std::string output;
  // Empty means unsigned; MakeImage then loads no key and skips signing.
  std::string signKey;
  // Kept apart from the numbers because 0.0.0 is a version one may ask for, so zeros cannot stand
  // for a missing option.
  bool haveVersion = false;
  bool force = false;
  bool headerOnly = false;  // the header command: --sign and --index are refused
  bool index = false;
};

// Keeps an unsigned 32-bit `value` of `option` in `out`; false refuses it. Zero is a usage
// error unless `zeroAllowed`.
bool SetNumber(const char* option, const char* value, bool zeroAllowed, uint32_t* out) {
  if (!ParseU32(value, out)) return false;
  // A length of 0 is the mark for "use the default", so a typed 0 would otherwise be replaced
  // silently. The counter has no such mark and may be 0.
  if (!zeroAllowed && *out == 0) cli::UsageError(kProgram, "%s must not be 0", option);
  return true;
}

using BuildOption = cli::OptionEntry<BuildRequest>;

// The options of build and header, with `help` answering --help.
std::vector<BuildOption> BuildOptions(void (*help)()) {
  // clang-format off
  return {
      BuildOption::Text("payload", 0, [](BuildRequest* r) { return &r->payloadPath; }),
      BuildOption::Value("version", 0, [](BuildRequest* r, const char* v) {
                           // ParseVersion writes the fields only when all three parts are good, so
                           // a refused text leaves them as they were.
                           r->haveVersion = ParseVersion(v, &r->fields);
                           return r->haveVersion;
                         }, "--version needs MAJOR.MINOR.PATCH of decimal numbers"),
      BuildOption::Value("length1", 0, [](BuildRequest* r, const char* v) {
                           return SetNumber("--length1", v, false, &r->fields.length1);
                         }, "--length1 needs an unsigned 32-bit number"),
      BuildOption::Value("length2", 0, [](BuildRequest* r, const char* v) {
                           return SetNumber("--length2", v, false, &r->fields.length2);
                         }, "--length2 needs an unsigned 32-bit number"),
      BuildOption::Value("counter", 0, [](BuildRequest* r, const char* v) {
                           return SetNumber("--counter", v, true, &r->fields.updateCounter);
                         }, "--counter needs an unsigned 32-bit number"),
      BuildOption::Switch("force", [](BuildRequest* r) { return &r->force; }),
      BuildOption::Value("sign", 0, [](BuildRequest* r, const char* v) {
                           // Refused as soon as it is met, unlike --index: a switch only hands out
                           // the address of its flag and has no place for a check, so ParseRequest
                           // looks at that one afterwards.
                           if (r->headerOnly) cli::UsageError(kProgram, "header: --sign is for build only");
                           r->signKey = v;
                           return true;
                         }, nullptr),
      BuildOption::Switch("index", [](BuildRequest* r) { return &r->index; }),
      BuildOption::Text("output", 'o', [](BuildRequest* r) { return &r->output; }),
      BuildOption::Action("help", 'h', help),
  };
  // clang-format on
}

// Reads the options and operands of build (or header); what is missing is a usage error.
BuildRequest ParseRequest(int argc, char** argv, bool headerOnly) {
  const char* command = headerOnly ? "header" : "build";
  // Each command has its own table because the help action is a plain function pointer and cannot
  // carry which text to print. Both are built once, on the first call.
  static const std::vector<BuildOption> kBuild = BuildOptions([] { cli::AnswerHelp(kBuildUsage); });
  static const std::vector<BuildOption> kHeader =
      BuildOptions([] { cli::AnswerHelp(kHeaderUsage); });
  BuildRequest request;
  request.headerOnly = headerOnly;
  int first = ParseCommandOptions(command, argc, argv, headerOnly ? kHeader : kBuild, &request);
  // Neither command takes operands, so the first leftover word is named and refused.
  if (first < argc) cli::UsageError(kProgram, "%s: unexpected argument '%s'", command, argv[first]);
  if (headerOnly && request.index) cli::UsageError(kProgram, "header: --index is for build only");
  if (!request.haveVersion) cli::UsageError(kProgram, "%s: --version is required", command);
  if (request.output.empty()) cli::UsageError(kProgram, "%s: -o FILE is required", command);
  // The header command may go without a payload: its block is then the header followed by 0xFF,
  // with both default lengths worked out for 0 payload bytes.
  if (!headerOnly && request.payloadPath.empty()) {
    cli::UsageError(kProgram, "build: --payload FILE is required");
  }
  return request;
}

// The length fields against the Updater's bounds: false (said) if the Updater would refuse
// the image; a warning only for a header block, which the Updater never checks, or with --force.
bool LengthsAccepted(const BuildRequest& request, bool headerOnly) {
  const char* names[] = {"length1", "length2"};
  const uint32_t lengths[] = {request.fields.length1, request.fields.length2};
  for (int i = 0; i < 2; ++i) {
    // A 0 was not given by the user and is filled in later by DefaultLength, which clamps to these
    // same bounds, so it needs no check.
    if (lengths[i] == 0 || wire::IsFirmwareLengthInRange(lengths[i])) continue;
    if (headerOnly || request.force) {
      fprintf(stderr,
              "fwimage: warning: %s %u is outside %u..%u; the Updater refuses an image with it\n",
              names[i], lengths[i], wire::kMinFirmwareLength, wire::kMaxFirmwareLength);
    } else {
      // Failure is called for its message alone; the status it returns is dropped, and MakeImage
      // returns kFailure when it sees false.
      Failure(std::string(names[i]) + " " + std::to_string(lengths[i]) + " is outside " +
              std::to_string(wire::kMinFirmwareLength) + ".." +
              std::to_string(wire::kMaxFirmwareLength) +
              ": the Updater would refuse the image "
              "(\"Block is invalid!\"); nothing written (--force writes it anyway)");
      return false;
    }
  }
  return true;
}

// build and header share their options; header keeps only block 0.
int MakeImage(int argc, char** argv, bool headerOnly) {
  const BuildRequest request = ParseRequest(argc, argv, headerOnly);
  // Checked before any file is read or written, so a refused length costs nothing and leaves the
  // output as it was.
  if (!LengthsAccepted(request, headerOnly)) return kFailure;
  Bytes payload;
  std::string error;
  signing::Key key;
  // The key is loaded ahead of the payload, so an unusable key ends the command before the image
  // is built. Without --sign the key stays empty, which the signing step below tests.
  if (!request.signKey.empty() && !LoadSigningKey(request.signKey, &key, &error)) {
    return Failure(error);
  }
  if (!request.payloadPath.empty() && !ReadPayload(request.payloadPath, &payload, &error)) {
    return Failure(error);
  }
  Bytes image;
  if (!BuildImage(request.fields, payload, &image, &error)) {
    // The payload's name is put in front because its size is the one thing BuildImage refuses.
    return Failure("'" + request.payloadPath + "': " + error);
  }
  // Signing must come before the cut below and before the write: it needs the full partition, and
  // it changes the CRC-64 in the header.
  if (!key.empty() && !SignImage(&image, key, &error)) return Failure(error);
  // The block keeps the CRC-64 of the whole image, so it equals the first block of an unsigned
  // build with the same options. Cutting any earlier would give another sum.
  if (headerOnly) image.resize(kBlockSize);
  if (!WriteOutput(request.output, image, &error)) return Failure(error);
  // The index is made from the finished image, after signing, so that it describes the bytes just
  // written. If this step fails the image stays in place, and the message says so.
  if (request.index && !WriteIndexOf(image, IndexPathOf(request.output), &error)) {
    return Failure(error + " (the image '" + request.output + "' was written)");
  }
  return kOk;
}

}  // namespace

int Build(int argc, char** argv) { return MakeImage(argc, argv, false); }

int Header(int argc, char** argv) { return MakeImage(argc, argv, true); }

}  // namespace fwimage
