/*
 * Decides whether an update can send only some blocks, and sets up what that takes. Prepare()
 * opens the fallback, then makes a plan: for a URL from the block index and the hashes of the
 * local devices, for a file by comparing it with the fallback. It then joins readers, assembler
 * and source over that plan. A problem met while planning is reported and leads to sending every
 * block; only a header or version refusal ends the update. During the transfer, Pump() and Wait()
 * keep the planned download moving, and Figures() reports the totals.
 */
#include "plan_update.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "broker_link.h"
#include "image/header_rules.h"
#include "on_device.h"
#include "redact.h"

namespace fwsend {

namespace {

const char kWhole[] = "; sending every block";

// Shared by the index and the image downloads; the expected total is set by StartDownloads() for
// the image alone.
RangeFetchOptions FetchOptions(const Options& options, const std::string& url) {
  RangeFetchOptions fetch;
  fetch.url = url;
  fetch.cafile = options.http.cafile;
  fetch.insecure = options.http.insecure;
  fetch.stallMs = options.http.stallMs;
  fetch.maxRedirects = options.http.maxRedirects;
  return fetch;
}

// Reads the regular file at `path`, at most `limit` bytes (more is refused).
bool ReadSmallFile(const std::string& path, size_t limit, std::vector<unsigned char>* out,
                   std::string* error) {
  // O_NONBLOCK keeps open() from waiting for a writer when the path is a FIFO; the fstat() below
  // then refuses it.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error = "cannot open '" + path + "': " + strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = "'" + path + "' is not a regular file";
    close(fd);
    return false;
  }
  // One byte more than the limit is asked for, so a longer file shows itself without being read to
  // its end: with a limit of 10, an 11th byte makes got exceed it.
  out->assign(limit + 1, 0);
  size_t got = 0;
  ssize_t n;
  while (got < out->size() && (n = read(fd, out->data() + got, out->size() - got)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot read '" + path + "': " + strerror(errno);
      close(fd);
      return false;
    }
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got > limit) {
    *error = "'" + path + "' is longer than " + std::to_string(limit) + " bytes";
    return false;
  }
  out->resize(got);
  return true;
}

}  // namespace

// False is no error for the caller: the reason has been said and every block is sent.
bool PlannedUpdate::OpenFallback() {
  const std::string path = CmdlineValue("fallback=");
  if (path.empty()) {
    Say("the kernel command line names no fallback= partition to compare with" +
        std::string(kWhole));
    return false;
  }
  std::string error;
  if (!fallback_.Open(path, "the fallback partition", &error)) {
    Say(error + kWhole);
    return false;
  }
  return true;
}

bool PlannedUpdate::LoadIndex(const Options& options, std::string* why) {
  indexName_ = options.index.empty() ? options.image + ".idx" : options.index;
  std::vector<unsigned char> bytes;
  std::string error;
  if (IsUrl(indexName_)) {
    // The status lets a 404 at the default index name be told apart from other failures; an index
    // the user named gets the general message.
    long status = 0;
    if (!FetchSmallFile(FetchOptions(options, indexName_), wire::kBlockIndexSize + 1, &bytes,
                        &status, &error)) {
      *why = status == 404 && options.index.empty()
                 ? "no block index at " + RedactUrls(indexName_) +
                       " (HTTP 404; fwimage index makes one)"
                 : "cannot fetch the block index: " + error;
      return false;
    }
  } else if (!ReadSmallFile(indexName_, wire::kBlockIndexSize + 1, &bytes, &error)) {
    *why = "cannot read the block index: " + error;
    return false;
  }
  indexBytes_ = bytes.size();
  // The limits above leave room for one byte beyond kBlockIndexSize, so an index that is one byte
  // too long still gets here and is judged by the decoder.
  if (!image::DecodeBlockIndex(bytes.data(), bytes.size(), &index_, &error)) {
    *why = RedactUrls(indexName_) + ": " + error;
    return false;
  }
  return true;
}

bool PlannedUpdate::PlanFromDevices(std::string* why) {
  std::string error;
  if (!HashDevice(&fallback_, &fallbackHashes_, &error)) {
    *why = error;
    return false;
  }
  // A first plan from the fallback alone shows whether anything would have to be downloaded; if
  // not, the second device need not be hashed.
  plan_ = PlanFromIndex(index_, fallbackHashes_, nullptr);
  // The current firmware's device only when pieces are still missing, and only when it
  // holds more than its header.
  const std::string currentPath = CmdlineValue("header=");
  if (plan_.bytesToFetch == 0 || currentPath.empty() || currentPath == fallback_.path() ||
      !current_.Open(currentPath, "the current firmware's device", &error) ||
      current_.blockCount() <= 1) {
    return true;
  }
  // The second device only saves downloads, so failing to hash it leaves the first plan in force.
  if (!HashDevice(&current_, &currentHashes_, &error)) {
    Say(error + "; planning without it");
    return true;
  }
  plan_ = PlanFromIndex(index_, fallbackHashes_, &currentHashes_);
  // Set only with a plan that may name kCurrent pieces; Prepare() hands current_ to the assembler
  // on this flag.
  currentUsed_ = true;
  return true;
}

bool PlannedUpdate::PlanFile(const Image& image, std::string* why) {
  // Blocks start as different, so those beyond the end of a shorter fallback are sent: if it holds
  // 100 blocks, block 100 and up keep their true.
  std::vector<bool> differs(image.blocks(), true);
  std::vector<unsigned char> block(wire::kBlockSize);
  for (uint32_t b = 0; b < image.blocks() && b < fallback_.blockCount(); ++b) {
    std::string error;
    if (!fallback_.ReadAt(uint64_t{b} * wire::kBlockSize, block.data(), block.size(), &error)) {
      *why = error;
      return false;
    }
    differs[b] = memcmp(block.data(), image.block(b), wire::kBlockSize) != 0;
  }
  plan_ = PlanFromComparison(differs);
  return true;
}

bool PlannedUpdate::StartDownloads(const Options& options, std::string* why) {
  RangeFetchOptions fetch = FetchOptions(options, options.image);
  fetch.total = wire::kFallbackPartitionSize;
  planned_.reset(new RangeFetch(fetch));
  extra_.reset(new RangeFetch(fetch));
  // Ranges are queued in the order the pieces are needed, which the planned reader in Prepare()
  // relies on.
  for (const TByteRange& r : plan_.ranges) planned_->Add(r.first, r.length);
  // Without ranges no byte would ever be buffered, and the loop below would not end.
  if (plan_.ranges.empty()) return true;
  // The first range's answer tells whether the server takes ranges, before anything is sent.
  while (planned_->failure().empty() && planned_->buffered() == 0) {
    planned_->Pump();
    planned_->Wait(100);
    if (g_interruptedBy != 0) {
      *why = "interrupted";
      return false;
    }
  }
  if (!planned_->failure().empty()) {
    *why = planned_->failure();
    return false;
  }
  return true;
}

void PlannedUpdate::SayPlan(const Options& options) const {
  if (options.quiet) return;
  const uint32_t sent = plan_.blocksSent();
  std::string text = RedactUrls(options.image) + ": " + std::to_string(sent) +
                     (sent == 1 ? " block to send (block 0 alone: no other differs from the "
                                  "fallback's), "
                                : " blocks to send (block 0 and " + std::to_string(sent - 1) +
                                      " that differ from the fallback's), ") +
                     std::to_string(plan_.blocksSkipped) + " kept as the fallback holds them";
  if (url_) {
    text += "; " + std::to_string(plan_.piecesFromDevice) + " pieces from the device" +
            (currentUsed_ ? " (the fallback and the current firmware's)" : "") + ", " +
            std::to_string(plan_.bytesToFetch) + " bytes to download (and the " +
            std::to_string(indexBytes_) + "-byte index)";
  }
  Say(text);
}

// kWhole leaves the caller to send every block, kRefused means nothing may be sent, and kPlanned
// means source_ is ready.
PlannedUpdate::Outcome PlannedUpdate::Prepare(const Options& options, const Reference& reference,
                                              const Input& input, Report* report) {
  url_ = input.url;
  // --force sends a file as it is, whatever its checks say: every block of it.
  if (options.full || options.force || options.transfer.firstBlock > 0 ||
      (input.stream && !input.url) || (input.url && options.noIndex) ||
      !LocalBroker(options.broker.host)) {
    // The comparison uses this machine's partitions, so a broker that LocalBroker() does not
    // accept gets the whole image.
    return Outcome::kWhole;
  }
  if (!OpenFallback()) return Outcome::kWhole;
  std::string why;
  if (url_) {
    if (!LoadIndex(options, &why)) {
      Say(why + kWhole);
      return Outcome::kWhole;
    }
    // The index carries block 0, so header and version are judged before any device is hashed or
    // any part of the image is fetched.
    const wire::FirmwareHeaderData header = index_.header();
    report->header = header;
    report->haveHeader = true;
    report->blocks = wire::kFallbackBlockCount;
    const image::HeaderCheck check = image::CheckHeader(header);
    std::string refusal =
        check == image::HeaderCheck::kValid
            ? CheckVersion(options, reference, header)
            : std::string("the index's header block is refused: ") + image::HeaderCheckText(check);
    if (!refusal.empty()) {
      report->result = Result::kRefused;
      Fail(report, RedactUrls(indexName_) + ": " + refusal + "; nothing was sent");
      return Outcome::kRefused;
    }
    // The order matters: StartDownloads() queues the ranges of the plan that PlanFromDevices() has
    // just made.
    if (!PlanFromDevices(&why) || !StartDownloads(options, &why)) {
      Say(why + kWhole);
      return Outcome::kWhole;
    }
  } else if (!PlanFile(input.image, &why)) {
    Say(why + kWhole);
    return Outcome::kWhole;
  }
  for (const TBlockPlan& b : plan_.blocks) order_.push_back(b.block);
  const Image* image = url_ ? nullptr : &input.image;
  ImageBytesReader planned, extra;
  if (url_) {
    // The offset is ignored because the bytes come out in the order the ranges were queued. Pieces
    // must therefore be read strictly in plan order; one fetched out of turn goes through extra.
    planned = [this](uint64_t, unsigned char* out, size_t size, std::string* error) {
      if (planned_->Read(out, size)) return true;
      *error = planned_->failure();
      return false;
    };
    // Each call queues its range and reads it at once, so the next bytes of extra_ are the ones
    // asked for.
    extra = [this](uint64_t offset, unsigned char* out, size_t size, std::string* error) {
      extra_->Add(offset, size);
      if (extra_->Read(out, size)) return true;
      *error = extra_->failure();
      return false;
    };
  } else {
    planned = [image](uint64_t offset, unsigned char* out, size_t size, std::string*) {
      memcpy(out, image->data() + offset, size);
      return true;
    };
    // A file's bytes can be copied from any offset, so one reader serves both purposes.
    extra = planned;
  }
  assembler_.reset(new BlockAssembler(url_ ? &index_ : nullptr, &fallback_,
                                      currentUsed_ ? &current_ : nullptr, planned, extra));
  // A file was checked whole already (its signature too); a download is proven here.
  const signing::Key* key = url_ && !reference.key.empty() ? &reference.key : nullptr;
  // The source keeps a reference to plan_ and pointers to the assembler, the fallback and the key,
  // so plan_ must not be replaced and the caller's reference must outlive the source.
  source_.reset(
      new PlannedSource(plan_, assembler_.get(), &fallback_, key, options.transfer.window));
  SayPlan(options);
  return Outcome::kPlanned;
}

// For a URL this needs a Prepare() that got as far as StartDownloads(), which creates both
// fetchers.
void PlannedUpdate::Figures(DeliveryFigures* out) const {
  out->planned = true;
  out->blocksSkipped = plan_.blocksSkipped;
  out->downloadKnown = url_;
  out->bytesDownloaded =
      url_ ? indexBytes_ + planned_->bytesReceived() + extra_->bytesReceived() : 0;
  out->bytesFromDevice = assembler_ ? assembler_->counts().bytesFromDevice : 0;
}

// Waiting on the download and on fd together lets either one end the wait. Without a download only
// fd is polled, and with a negative fd this is a plain sleep.
void PlannedUpdate::Wait(int fd, bool wantWrite, int timeoutMs) {
  if (planned_) {
    planned_->Wait(timeoutMs, fd, wantWrite);
  } else if (fd >= 0) {
    // POLLOUT is asked for only when there is something to write; a writable socket would
    // otherwise end each wait at once.
    pollfd one = {fd, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0};
    poll(&one, 1, timeoutMs);
  } else {
    poll(nullptr, 0, timeoutMs);
  }
}

// Only the planned download is driven here; extra_ is queued and read within a single reader call.
void PlannedUpdate::Pump(double) {
  if (planned_) planned_->Pump();
}

}  // namespace fwsend
