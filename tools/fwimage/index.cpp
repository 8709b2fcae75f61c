// fwimage index: writes the block index of an image, which lets fwsend fetch only the pieces
// that the device does not hold already.
#include <string>
#include <vector>

#include "command.h"
#include "image.h"
#include "output.h"

namespace fwimage {

namespace {

// The sizes are written out in this text, so a change of the piece size, the hash prefix or the
// partition size must be repeated here.
const char kIndexUsage[] =
    "Usage: fwimage index [-o FILE] IMAGE\n"
    "Writes the block index of a full-partition image: its header block, its CRC-64 and a\n"
    "16-byte SHA-256 prefix of every 4096-byte piece (123716 bytes in all). Served beside\n"
    "the image as IMAGE.idx, it lets fwsend skip the blocks that the device already holds\n"
    "and download only the pieces it cannot find on the device. The index is advisory:\n"
    "fwsend and the Updater still check the whole image it assembles.\n"
    "\n"
    "  -o, --output FILE  the index to write (default: IMAGE.idx)\n"
    "  -h, --help         print this help and exit\n"
    "\n"
    "Exit status: 0 the index was written; 1 an unreadable image, one that is not a full\n"
    "partition, has an invalid header or a CRC-64 that does not match, or a write error;\n"
    "2 usage error.\n";

}  // namespace

// If MakeIndex refuses the image, the && skips WriteOutput, so the output path is not touched;
// `error` then holds the reason of the step that failed.
bool WriteIndexOf(const Bytes& image, const std::string& path, std::string* error) {
  Bytes index;
  return MakeIndex(image, &index, error) && WriteOutput(path, index, error);
}

int Index(int argc, char** argv) {
  struct IndexRequest {
    std::string output;
  };
  using Option = cli::OptionEntry<IndexRequest>;
  // The table can be static because its entries hold functions that pick a field of the request
  // passed in, not pointers to one request.
  static const std::vector<Option> kOptions = {
      Option::Text("output", 'o', [](IndexRequest* r) { return &r->output; }),
      Option::Action("help", 'h', [] { cli::AnswerHelp(kIndexUsage); }),
  };
  IndexRequest request;
  const int first = ParseCommandOptions("index", argc, argv, kOptions, &request);
  std::string output = request.output;
  // The next line reads argv[first], so it counts on UsageError not returning.
  if (argc - first != 1) cli::UsageError(kProgram, "index takes exactly one IMAGE");
  const std::string path = argv[first];
  // The default name derives from IMAGE, so it can be set only once the operand is known.
  if (output.empty()) output = IndexPathOf(path);
  Bytes image;
  std::string error;
  if (!ReadImage(path, &image, &error)) return Failure(error);
  if (!WriteIndexOf(image, output, &error)) return Failure("'" + path + "': " + error);
  return kOk;
}

}  // namespace fwimage
