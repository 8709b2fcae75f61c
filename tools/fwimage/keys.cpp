// fwimage keygen and sign: the key pair, and signing an image in place.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "command.h"
#include "image.h"
#include "output.h"

namespace fwimage {

namespace {

const char kKeygenUsage[] =
    "Usage: fwimage keygen -o KEY\n"
    "Makes an Ed25519 key pair for signing images: KEY, the private key (PEM, mode 0600; keep\n"
    "it secret, sign with it), and KEY.pub, the public key to install on the device as\n"
    "/etc/updater/firmware.pub. Prints the key id that names the pair. An existing KEY or\n"
    "KEY.pub (a link there too) is never replaced. Ctrl-C waits until both files are\n"
    "written or neither is.\n"
    "\n"
    "  -o, --output KEY  the private key file to create\n"
    "  -h, --help        print this help and exit\n"
    "\n"
    "Exit status: 0 both files were written; 1 KEY or KEY.pub exists, or a write error;\n"
    "2 usage error.\n";

const char kSignUsage[] =
    "Usage: fwimage sign --key KEY IMAGE\n"
    "Signs a full-partition IMAGE in place with the private KEY: writes the signature trailer\n"
    "(format, key id, Ed25519 signature over the SHA-256 of the image) into its last 4096\n"
    "bytes and stores the new CRC-64. An earlier signature is replaced. Refuses an image whose\n"
    "CRC-64 does not match (it would vouch for a damaged image) or whose last 4096 bytes hold\n"
    "data. A device with a firmware key accepts only images signed with it; one without a key\n"
    "accepts signed and unsigned images alike. IMAGE may be a symbolic link: the file it\n"
    "points to is signed and the link stays.\n"
    "\n"
    "  --key KEY   the private key that fwimage keygen wrote\n"
    "  -h, --help  print this help and exit\n"
    "\n"
    "Exit status: 0 the image was signed; 1 an unusable key, an image that cannot be signed\n"
    "(see above), or a read or write error; 2 usage error.\n";
}  // namespace

// Anything but kLoaded counts as a failure, and the hint is appended to what LoadPrivate left in
// `error`.
bool LoadSigningKey(const std::string& path, signing::Key* key, std::string* error) {
  if (key->LoadPrivate(path.c_str(), error) == signing::KeyFileStatus::kLoaded) return true;
  *error += "; sign with the private key that 'fwimage keygen' wrote";
  return false;
}

// Accepts either half of a pair: the public key is tried first, then the private one. When both
// fail, `error` keeps what the first try left there. It may hold that text after a success with
// the private key too, so callers must go by the return value.
bool LoadCheckingKey(const std::string& path, signing::Key* key, std::string* error) {
  if (key->LoadPublic(path.c_str(), error) == signing::KeyFileStatus::kLoaded) return true;
  std::string ignored;
  return key->LoadPrivate(path.c_str(), &ignored) == signing::KeyFileStatus::kLoaded;
}

// The one value that keygen (-o KEY) or sign (--key KEY) takes.
struct KeyRequest {
  // Empty means that the option was not given; both commands refuse that before they use the path.
  std::string path;
};
using KeyOption = cli::OptionEntry<KeyRequest>;

int Keygen(int argc, char** argv) {
  static const std::vector<KeyOption> kOptions = {
      KeyOption::Text("output", 'o', [](KeyRequest* r) { return &r->path; }),
      KeyOption::Action("help", 'h', [] { cli::AnswerHelp(kKeygenUsage); }),
  };
  KeyRequest request;
  int first = ParseCommandOptions("keygen", argc, argv, kOptions, &request);
  const std::string& output = request.path;
  if (first < argc) cli::UsageError(kProgram, "keygen: unexpected argument '%s'", argv[first]);
  // An empty name must not get past this line: the public key's name would become just \".pub\".
  if (output.empty()) cli::UsageError(kProgram, "keygen: -o KEY is required");
  // With -o fw.key this is fw.key.pub, and both names must be free.
  const std::string publicPath = output + ".pub";
  std::string error;
  if (!KeyPairNamesFree(output, publicPath, &error)) return Failure(error);
  signing::Key key;
  if (!key.Generate()) return Failure("cannot generate a key (OpenSSL failed)");
  // Ctrl-C and SIGTERM wait until both files are written or neither is: no temporary file with
  // the private key is left behind, and what is said afterwards is what happened.
  const std::string id = signing::KeyIdText(key.id());
  bool written;
  {
    StopSignalsHeld held;  // a Ctrl-C that comes meanwhile ends fwimage at the scope's end
    written = WriteNewKeyPair(key, output, publicPath, &error);
    // Must come before the scope ends: a signal held back until then is delivered there, and the
    // handler says the text stored last. GuardOutput holds the signals itself too, but restores
    // the mask it found, in which they are still blocked, so nothing gets through early.
    GuardOutput("", written ? "interrupted after '" + output + "' and '" + publicPath +
                                  "' were written (key id " + id + "); both are complete"
                            : "interrupted; nothing was written");
  }
  // Reached only after the scope, so a signal that was waiting ends the program with its own
  // message first.
  if (!written) return Failure(error);
  printf("key id:      %s\n", id.c_str());
  printf("private key: %s (mode 0600; keep it secret, sign with it)\n", output.c_str());
  printf("public key:  %s (install it on the device as /etc/updater/firmware.pub)\n",
         publicPath.c_str());
  return kOk;
}

// Loads the key, follows a link, reads the image, signs it in memory and writes it back. The file
// is not touched before WriteOutput, so a failure in an earlier step leaves it as it was.
int Sign(int argc, char** argv) {
  static const std::vector<KeyOption> kOptions = {
      KeyOption::Text("key", 0, [](KeyRequest* r) { return &r->path; }),
      KeyOption::Action("help", 'h', [] { cli::AnswerHelp(kSignUsage); }),
  };
  KeyRequest request;
  int first = ParseCommandOptions("sign", argc, argv, kOptions, &request);
  const std::string& keyPath = request.path;
  if (keyPath.empty()) cli::UsageError(kProgram, "sign: --key KEY is required");
  // argv[0] is the command word, and `first` is the index of the first argument after the options.
  // For \"sign --key K a.img\" argc is 4 and first is 3, which leaves exactly one.
  if (argc - first != 1) cli::UsageError(kProgram, "sign takes exactly one IMAGE");
  const std::string given = argv[first];
  signing::Key key;
  Bytes image;
  std::string error;
  if (!LoadSigningKey(keyPath, &key, &error)) return Failure(error);
  // A symbolic link names the image it points to: that file is signed, the link stays.
  std::string path = given;
  struct stat st;
  // lstat looks at the link itself, where stat would look through it. The link has to be resolved
  // here because WriteOutput renames over the name it gets and would put a regular file in the
  // link's place. If lstat fails, the name is kept and ReadImage reports the error.
  if (lstat(given.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // With a null buffer realpath allocates the result, so it is copied into `path` and then
    // freed.
    char* target = realpath(given.c_str(), nullptr);
    if (target == nullptr) {
      return Failure("cannot follow the link '" + given + "': " + strerror(errno));
    }
    path = target;
    free(target);
  }
  if (!ReadImage(path, &image, &error)) return Failure(error);
  // SignImage does not get the path, so its message is given the name here.
  if (!SignImage(&image, key, &error)) return Failure("'" + path + "': " + error);
  if (!WriteOutput(path, image, &error)) return Failure(error);
  // The names differ only when a link was followed; both are then shown, so that it is clear which
  // file changed.
  if (path != given) {
    printf("%s -> %s: signed with key id %s\n", given.c_str(), path.c_str(),
           signing::KeyIdText(key.id()).c_str());
  } else {
    printf("%s: signed with key id %s\n", path.c_str(), signing::KeyIdText(key.id()).c_str());
  }
  return kOk;
}

}  // namespace fwimage
