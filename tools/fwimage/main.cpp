// fwimage: builds firmware images for the camera unit's Updater and inspects images,
// partitions and header blocks. The commands are fwimage_core's, one file per command
// (build.cpp, info.cpp, keys.cpp; the files they write and Ctrl-C are output.cpp's): this is
// the entry and the usage text.
#include <string>

#include "cli/cli.h"
#include "command.h"
#include "info_render.h"
#include "output.h"
#include "toolkit/cli.h"
#include "toolkit/json.h"

namespace {

const char kUsageText[] =
    "Usage: fwimage COMMAND [OPTION]... [FILE]\n"
    "       fwimage --help | --version | COMMAND --help\n"
    "Builds firmware images for the Updater and inspects images, partitions and header blocks.\n"
    "\n"
    "Commands:\n"
    "  build   write a full fallback-partition image from a payload\n"
    "  header  write only the header block of such an image (a current-header device)\n"
    "  index   write the block index of an image (IMAGE.idx), for adaptive updates\n"
    "  info    print the header of an image, partition or header block and check its CRC-64\n"
    "          and its signature; or show a block index\n"
    "  keygen  make a key pair for signing images\n"
    "  sign    sign an image with a private key\n"
    "\n"
    "  -h, --help     print this help, or a command's with COMMAND --help, and exit\n"
    "  --version      print the version of fwimage and exit\n"
    "\n"
    "Numbers are decimal or 0x-prefixed hexadecimal. An existing output file is replaced\n"
    "only once the new one is complete.\n"
    "Exit status: 0 ok; 1 failure (unreadable or bad input, write error, an image the Updater\n"
    "would refuse); 2 usage error.\n";

// The commands, in the order of the usage text.
struct Command {
  const char* name;
  int (*run)(int argc, char** argv);
};

const Command kCommands[] = {
    {"build", fwimage::Build}, {"header", fwimage::Header}, {"index", fwimage::Index},
    {"info", fwimage::Info},   {"keygen", fwimage::Keygen}, {"sign", fwimage::Sign},
};

}  // namespace

int main(int argc, char** argv) {
  toolkit::OnInterrupt(fwimage::OnStopSignal);
  toolkit::JsonUsageErrors(fwimage::kInfoJsonSchemaVersion, argc, argv);
  const int index = toolkit::CommandWordIndex(fwimage::kProgram, kUsageText, argc, argv);
  const std::string command = argv[index];
  for (const Command& entry : kCommands) {
    if (command == entry.name) return entry.run(argc - index, argv + index);
  }
  cli::UsageError(fwimage::kProgram, "unknown command '%s'", command.c_str());
}
