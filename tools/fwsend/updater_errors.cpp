#include "updater_errors.h"

#include "wire/status.h"

namespace fwsend {
namespace {

struct Row {
  const char* reason;
  ErrorSubject subject;
  const char* what;
  const char* advice;
};

// "%s" in `what` stands for the block (or blocks) the error refers to.
const Row kRows[] = {
    {wire::kReasonBadChunkSize, ErrorSubject::kChunkReceived,
     "the Updater received %s with the wrong size",
     "fwsend always sends whole chunks: check that the broker's message_size_limit allows "
     "65544-byte messages and that no other program publishes on updater/camera/chunk/put"},
    {wire::kReasonOutOfRange, ErrorSubject::kChunkReceived,
     "the Updater refused %s: it lies beyond its fallback partition of 227 blocks",
     "check that no other program publishes on updater/camera/chunk/put"},
    {wire::kReasonBlockInvalid, ErrorSubject::kChunkReceived,
     "the Updater refused the image's header in %s (its magic or its length fields)",
     "build the image with 'fwimage build' and check it with 'fwimage info IMAGE'"},
    {wire::kReasonReflashFailed, ErrorSubject::kBlockWritten,
     "the device could not write %s into its fallback partition, or has none configured",
     "check 'fallback=' on the device's kernel command line (/proc/cmdline) and the Updater's "
     "log (its '[E]' lines name the cause); the partition may be missing, read-only, or of "
     "another size than an image's 14876672 bytes"},
    {wire::kReasonFinalizeFailed, ErrorSubject::kWholeImage,
     "the device wrote every block but could not stamp the update counter into block 0 of its "
     "fallback partition",
     "check 'header=' and 'fallback=' on the device's kernel command line (/proc/cmdline): the "
     "current firmware header must be readable there; the Updater's log names the cause"},
    {wire::kReasonBadCrc, ErrorSubject::kWholeImage,
     "the fallback partition's CRC-64 does not match the one in the image's header",
     "a block was lost or damaged on the way or in the flash, or the partition holds blocks of "
     "another image (after --from-block, or another sender): send the whole image again; if "
     "it fails again, check the image with 'fwimage info IMAGE', and check that the fallback "
     "partition is exactly 14876672 bytes (the Updater's log says so at the first block): a "
     "partition of another size fails every update this way"},
    {wire::kReasonBadSignature, ErrorSubject::kWholeImage,
     "the device has a signing key installed and the image's signature does not verify with it",
     "the Updater's log says why (not signed, another key, or changed since signing): sign "
     "the image with the private key of the device's key ('fwimage sign --key KEY IMAGE'), "
     "check it with 'fwimage info --key KEY.pub IMAGE' and send it again"},
    {wire::kReasonOlderVersion, ErrorSubject::kChunkReceived,
     "the Updater refused the image in %s: its version is older than the running firmware's, "
     "and the device checks firmware signatures",
     "send an image of the running version or newer ('fwimage info IMAGE' shows its version); "
     "a downgrade on purpose needs the file /etc/updater/allow-downgrade on the device while "
     "it is sent (see Updater(8)); nothing was written"},
};

}  // namespace

UpdaterError ExplainUpdaterError(const std::string& reason) {
  for (const Row& row : kRows) {
    if (reason == row.reason) return {row.subject, row.what, row.advice};
  }
  return {ErrorSubject::kUnknown, "the Updater reported \"" + reason + "\" at %s",
          "see the Updater's log on the device"};
}

}  // namespace fwsend
