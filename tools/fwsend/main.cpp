// fwsend: sends a firmware image (a file, standard input or an HTTP(S) URL) to the Updater
// through a broker, as the image-sender module with its local account or as a named account,
// with a window of 64 KiB chunks in flight.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "broker_link.h"
#include "options.h"
#include "output.h"
#include "session.h"
#include "signals/signals.h"
#include "toolkit/cli.h"

namespace {

// Does no more than store the number, as a handler can run in the middle of an allocation or a
// print. Other code polls the variable, for example the loop in ProbeUrl and JudgeFile after
// CheckImage. Zero means no interruption, which works because signal numbers start at 1.
void OnInterrupt(int signal) { fwsend::g_interruptedBy = signal; }

// The image is mapped: if the file shrinks while it is sent, reading it raises SIGBUS.
void OnImageGone(int) {
  // A fixed text needs no formatting or allocation inside the handler. sizeof counts the
  // terminating zero as well, hence the 1 taken off in the write.
  static const char kText[] = "\nfwsend: the image file was truncated while it was being sent\n";
  // write may be called from a signal handler, while printf may not: the fault can strike while
  // stdio holds its lock. The result is dropped because nothing more could be done if stderr were
  // closed.
  ssize_t ignored = write(STDERR_FILENO, kText, sizeof kText - 1);
  (void)ignored;
  // The handler must not return, as the read that faulted would run again and fault again. _exit
  // skips destructors, exit handlers and the flushing of stdio, none of which may run here; it
  // also means that --json prints no object on this path.
  _exit(1);
}

// Passed to ParseOptions as a callback; it only prints, on stdout, and leaves the exit to its
// caller. The text is a printf format, so a percent sign added to it must be doubled. Defaults and
// sizes are written out by hand and have to be changed along with the code that sets them. The
// partition size is 227 blocks of 65,536 bytes, 14,876,672 in all, so the highest useful
// --from-block is 226.
void Usage() {
  std::printf(
      "Usage: fwsend [OPTION]... SOURCE\n"
      "Sends a firmware image to the Updater through an MQTT broker in 64 KiB chunks, checks\n"
      "each chunk's CRC-32 reply, and waits for the Updater's final status. SOURCE is an image\n"
      "file, '-' for standard input, or an http:// or https:// URL (the scheme in any case).\n"
      "A file is checked as the Updater will before the first chunk: the header, the size (a\n"
      "full partition of 14876672 bytes), the CRC-64 over the partition and, with a key, the\n"
      "signature. A stream is sent while it arrives, with the same checks on the way; its last\n"
      "chunk, which makes the Updater verify and stamp the image, goes out only once the whole\n"
      "image has proven sound.\n"
      "On the device, fwsend first reads the fallback partition: a block it already holds is\n"
      "not sent (a file is compared block by block; a URL needs its block index, see fwimage\n"
      "index), and the pieces of the others that the device holds are not downloaded. A run\n"
      "that is cut carries on when the same command is run again.\n"
      "\n"
      "Broker (as mosquitto_pub):\n"
      "  -h, --host HOST         broker host (default localhost)\n"
      "  -p, --port PORT         broker port (default 1883, 8883 with TLS)\n"
      "  -u, --username USER     log in as the named account USER (see mqtt-accounts)\n"
      "  -P, --pw PASSWORD       its password (visible to other users: prefer --pw-file); a\n"
      "                          password sent to another host without TLS is warned of\n"
      "      --pw-file FILE      read the password from the first line of FILE\n"
      "      --account-key FILE  without -u: the local-account key file (default\n"
      "                          $MQTT_LOCAL_ACCOUNT_KEY_FILE, else /etc/mqtt/local-account.key)\n"
      "      --cafile FILE       TLS to the broker, its certificate checked against FILE\n"
      "      --capath DIR        TLS, with the CA certificates in DIR\n"
      "      --cert FILE         client certificate for TLS (with --key)\n"
      "      --key FILE          client private key for TLS (with --cert)\n"
      "      --tls-version V     tlsv1.3 or tlsv1.2 (default: what both sides support)\n"
      "      --insecure          do not check the broker's host name in its certificate\n"
      "      --connect-timeout S wait S seconds for the broker, at the start and after a lost\n"
      "                          connection (default 10; 0 tries once)\n"
      "Download (URL):\n"
      "      --url-cafile FILE   check the server's certificate against FILE (default: the\n"
      "                          system's CAs)\n"
      "      --url-insecure      do not check the server's certificate (unsafe)\n"
      "      --stall-timeout S   a URL or standard input that delivers fewer than 1024 bytes a\n"
      "                          second over S seconds has stalled (default 30): a download\n"
      "                          is resumed, standard input ends the run\n"
      "Image:\n"
      "      --firmware-key PUB  check the image's signature with the public key PUB (default:\n"
      "                          the device's key, when fwsend runs on it and can read it)\n"
      "      --allow-older       send an image older than the running one (on the device); a\n"
      "                          device that checks firmware signatures also needs the file\n"
      "                          /etc/updater/allow-downgrade while it is sent\n"
      "      --force             send a file that fails the check, or to a fallback partition\n"
      "                          of another size than an image's (on the device)\n"
      "Transfer:\n"
      "      --window N          chunks in flight before their replies (default 2; 1 waits for\n"
      "                          each reply)\n"
      "      --timeout SECONDS   wait for each chunk's reply (default 5)\n"
      "      --final-timeout S   wait for the status after the last chunk (default 120)\n"
      "      --retries N         resends of one chunk before giving up, lost connections\n"
      "                          included (default 3)\n"
      "      --from-block N      carry on at block N (block 0 is always sent again); sends\n"
      "                          every block from there, as --full\n"
      "Adaptive delivery (on the device):\n"
      "      --index URL|FILE    the image's block index (default for a URL: URL.idx)\n"
      "      --no-index          fetch no index: a URL is downloaded and sent whole\n"
      "      --full              send every block, whatever the fallback already holds\n"
      "      --dry-run           check the image (of a URL: block 0, the size the server\n"
      "                          announces and whether it resumes), the broker and the\n"
      "                          account; send nothing\n"
      "Output:\n"
      "      --quiet             no progress output\n"
      "      --stats             print the transfer time and the reply figures at the end\n"
      "                          (on stdout)\n"
      "      --json              print the outcome as one JSON object on stdout\n"
      "      --version           print the version and exit\n"
      "      --help              print this help and exit\n"
      "\n"
      "After a failure that the Updater did not report, or Ctrl-C, fwsend prints the command\n"
      "that carries on where it stopped (--from-block), with a password as PASSWORD and a\n"
      "URL's password as ***, as everywhere in its output.\n"
      "Before it sends anything, fwsend refuses to run when the broker holds a retained message\n"
      "on one of the update topics (the Updater would get it again at each subscription), and\n"
      "prints the mosquitto_pub command that clears it; when chunks or replies of another\n"
      "sender's update pass meanwhile; and on the device, when its fallback partition is not of\n"
      "an image's size.\n"
      "Exit status: 0 the Updater reported Success (or --dry-run found nothing wrong);\n"
      "1 failure (the reason is printed); 2 usage error; 130 interrupted.\n");
}

// Must run before the session loads an image: from then on, a read of the mapping can raise
// SIGBUS, during the check as well as during the transfer. Which signals count as an interruption
// is left to the toolkit, while SIGBUS gets its own handler because it cannot wait for a poll.
void InstallSignals() {
  toolkit::OnInterrupt(OnInterrupt);
  signals::Handle({SIGBUS}, OnImageGone, signals::Calls::kInterrupted);
}

}  // namespace

int main(int argc, char** argv) {
  // Comes first because the steps below depend on it. The options are const from here on, so what
  // the session and the JSON output read is the same.
  const fwsend::Options options = fwsend::ParseOptions(argc, argv, Usage);
  // Hands --account-key on through the environment variable that names the key file. The final 1
  // overwrites an inherited value, so the option wins; without the option the variable stays as it
  // was. It is set before the session begins, since changing the environment is not safe while
  // another thread may read it.
  if (!options.keyFile.empty()) setenv("MQTT_LOCAL_ACCOUNT_KEY_FILE", options.keyFile.c_str(), 1);
  InstallSignals();
  // Owned here so that it outlives the session: streams keep a pointer to it, and after a failure
  // it still holds whatever was filled in up to that point.
  fwsend::Report report;
  // Returns the exit status for every outcome that comes back here. A --from-block past the
  // image's end does not: BadUsage ends the process, so the JSON line below is not reached.
  const int status = fwsend::RunSession(options, argc, argv, &report);
  // Printed inside the session while the transfer lives; every other path prints it here.
  if (options.json && !report.printed) fwsend::PrintJson(options, report, status);
  // The status becomes the exit code unchanged. An interruption by Ctrl-C gives 130, by the shell
  // convention of 128 plus the signal number, SIGINT being 2.
  return status;
}
