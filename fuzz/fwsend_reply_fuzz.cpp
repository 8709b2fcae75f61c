// Drives fwsend's Transfer over a 4-block image with arbitrary replies, status texts, clock
// steps and lost links, and checks what it makes of them: a block is acknowledged only by a
// reply of exactly 4 bytes holding that block's CRC-32, one block per reply; the count never
// goes back; no more than the window is in flight; the run succeeds only on the exact text
// "Success" after the last chunk, and fails on a status only for one that starts "Error: ";
// any other text changes nothing. The Updater's error texts are looked up without a crash, and
// only the known ones are known.
//
// Input: a sequence of operations, each a byte followed by its arguments: 0 a reply of N bytes
// (N from the next byte, 0..7, then the bytes); 1 the right reply for the oldest chunk in
// flight, 2 that reply with a bit flipped, a byte short or a byte long (by the next byte); 3 a
// status text of N bytes; 4 "Success"; 5 "Error: " and one of the known reasons (next byte), or the
// next N bytes; 6 the clock steps by the next byte times 100 ms; 7 the link goes down, 8 it comes
// back. At most 64 operations.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image.h"
#include "transfer.h"
#include "updater_errors.h"
#include "wire/chunk.h"
#include "wire/status.h"

namespace {

using fwsend::Transfer;

constexpr uint32_t kBlocks = 4;

[[noreturn]] void Violation(const char* what) {
  std::fprintf(stderr, "fwsend_reply_fuzz: %s\n", what);
  std::abort();
}

class Link : public fwsend::ChunkLink {
 public:
  bool SendChunk(const std::vector<uint8_t>& payload) override {
    if (!up) return false;
    sent.push_back(payload);
    return true;
  }
  bool up = true;
  std::vector<std::vector<uint8_t>> sent;
};

const fwsend::Image& TheImage() {
  static const fwsend::Image image = [] {
    std::vector<uint8_t> bytes(size_t{kBlocks} * fwsend::kBlockSize);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31 / 7);
    return fwsend::Image::FromBytes(std::move(bytes));
  }();
  return image;
}

// The CRC-32 reply each block is owed, computed once.
uint32_t BlockReply(uint32_t block) {
  static const std::vector<uint32_t> crcs = [] {
    std::vector<uint32_t> out;
    for (uint32_t b = 0; b < kBlocks; ++b) out.push_back(fwsend::BlockCrc(TheImage(), b));
    return out;
  }();
  return crcs[block];
}

const char* const kReasons[] = {
    wire::kReasonBadChunkSize,  wire::kReasonOutOfRange,     wire::kReasonBlockInvalid,
    wire::kReasonReflashFailed, wire::kReasonFinalizeFailed, wire::kReasonBadCrc,
    wire::kReasonBadSignature,  wire::kReasonOlderVersion,
};

// Reads the next byte of the input, 0 past its end.
struct Input {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool more() const { return at < size; }
  uint8_t next() { return at < size ? data[at++] : 0; }
  std::string text(size_t n) {
    std::string out;
    while (n-- > 0 && at < size) out += static_cast<char>(data[at++]);
    return out;
  }
};

void CheckExplanation(const std::string& reason) {
  const fwsend::UpdaterError error = fwsend::ExplainUpdaterError(reason);
  bool known = false;
  for (const char* row : kReasons) known = known || reason == row;
  if (known != (error.subject != fwsend::ErrorSubject::kUnknown)) {
    Violation("an error text known or unknown against the table");
  }
  const size_t first = error.what.find("%s");
  if (first != std::string::npos && error.what.find("%s", first + 2) != std::string::npos &&
      known) {
    Violation("a known error text with two places for the block");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Link link;
  fwsend::TransferOptions options;
  options.window = 2;
  options.retries = 2;
  Transfer transfer(TheImage(), &link, options, nullptr);
  double now = 0;
  transfer.LinkUp(now);
  Input in{data, size};
  uint32_t acked = transfer.ackedBlocks();
  // Enough operations for every path; more only slow each run down (each send is a CRC-32
  // over a block).
  for (int ops = 0; ops < 64 && in.more() && !transfer.done(); ++ops) {
    const uint8_t op = in.next() % 9;
    const Transfer::State before = transfer.state();
    bool reply = false;
    std::vector<uint8_t> payload;
    std::string status;
    bool isStatus = false;
    // The CRC owed by the oldest chunk in flight: the first sent chunk of the first block not
    // yet acknowledged.
    const uint32_t owed = BlockReply(acked < kBlocks ? acked : kBlocks - 1);
    switch (op) {
      case 0:
        payload.resize(in.next() % 8);
        for (uint8_t& b : payload) b = in.next();
        reply = true;
        break;
      case 1:
      case 2: {
        uint32_t crc = owed;
        const uint8_t how = op == 2 ? in.next() : 0;
        if (how & 1) crc ^= 1u << (how / 2 % 32);
        payload = {uint8_t(crc), uint8_t(crc >> 8), uint8_t(crc >> 16), uint8_t(crc >> 24)};
        if (how & 64) payload.pop_back();       // one byte short
        if (how & 128) payload.push_back(how);  // one byte long
        reply = true;
        break;
      }
      case 3:
        status = in.text(in.next() % 24);
        isStatus = true;
        break;
      case 4:
        status = "Success";
        isStatus = true;
        break;
      case 5: {
        const uint8_t which = in.next();
        status = std::string("Error: ") +
                 (which < 8 * 16 ? kReasons[which % 8] : in.text(which % 32).c_str());
        isStatus = true;
        CheckExplanation(status.substr(7));
        break;
      }
      case 6:
        now += 100.0 * in.next();
        transfer.Tick(now);
        break;
      case 7:
        link.up = false;
        transfer.LinkDown(now);
        break;
      case 8:
        link.up = true;
        transfer.LinkUp(now);
        break;
    }
    if (reply) {
      transfer.OnReply(payload.data(), static_cast<int>(payload.size()), now);
      const uint32_t after = transfer.ackedBlocks();
      if (after != acked) {
        if (after != acked + 1) Violation("one reply acknowledged more than one block");
        if (payload.size() != wire::kChunkReplySize ||
            wire::LoadLe32(payload.data()) != BlockReply(acked)) {
          Violation("a block acknowledged by a reply that is not its CRC-32");
        }
      }
    }
    if (isStatus) {
      const bool lastSent = !link.sent.empty() && wire::IsLastChunk(link.sent.back().data());
      transfer.OnStatus(status, now);
      if (transfer.done()) {
        if (transfer.exitCode() == 0 && (status != "Success" || !lastSent)) {
          Violation("success without \"Success\" after the last chunk");
        }
        if (transfer.exitCode() != 0 && status.compare(0, 7, "Error: ") != 0) {
          Violation("a failure on a status that is no error");
        }
        if (transfer.outcome().empty()) Violation("an end without an outcome");
      } else if (status.compare(0, 7, "Error: ") == 0 && transfer.sentAny()) {
        Violation("an error status that did not end the run");
      } else if (transfer.state() != before && before != Transfer::State::kDone) {
        Violation("a status that is neither success nor error changed the state");
      }
    }
    if (transfer.ackedBlocks() < acked) Violation("the acknowledged blocks went back");
    if (transfer.ackedBlocks() > kBlocks) Violation("more blocks acknowledged than exist");
    if (transfer.inFlight() > static_cast<size_t>(options.window)) Violation("window overrun");
    acked = transfer.ackedBlocks();
  }
  return 0;
}
