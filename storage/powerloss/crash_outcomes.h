#pragma once

// What a power cut leaves of the operations still pending in the cache, and which of these
// outcomes the tests try.
//
// Each pending write is applied, dropped, torn (the sectors before some 512-byte boundary
// inside it reach the medium, the rest does not) or garbled (applied, but one 512-byte sector
// it touches reads back as garbage: a sector the device was rewriting when the power went).
// Each pending truncate is applied or dropped. Outcomes are applied in the order the
// operations were issued.

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "sim_disk.h"

namespace powerloss {

constexpr int64_t kSectorSize = 512;

struct Outcome {
  enum class Kind { kApplied, kDropped, kTorn, kGarbled };
  Kind kind = Kind::kApplied;
  int64_t at = 0;  // torn: the boundary the write reached; garbled: first byte of the sector
};

// The outcomes tried for `op`: applied and dropped, and for a write also torn at every sector
// boundary inside it and garbled in every sector it touches. When a write spans more than
// kAllPositionsUpTo such positions, only the first, middle and last are tried: a record's
// sectors all go through the same code, so the ends and one inner position show what a tear
// can do while 4 MiB writes stay affordable.
constexpr size_t kAllPositionsUpTo = 16;
std::vector<Outcome> OutcomesFor(const PendingOp& op);

// One outcome for `op`, each kind and position drawn uniformly.
Outcome RandomOutcome(const PendingOp& op, std::mt19937& rng);

// Applies `op` to `image` as `outcome` says.
void ApplyOutcome(const PendingOp& op, const Outcome& outcome, Bytes* image);

// The bytes `file` holds on the medium after a power cut in which its pending operations had
// the given outcomes (one per pending operation, in order).
Bytes ImageAfterCrash(const FileState& file, const std::vector<Outcome>& outcomes);

// "write 16+4080 torn@2048"-style text for failure messages.
std::string Describe(const PendingOp& op, const Outcome& outcome);
std::string Describe(const FileState& file, const std::vector<Outcome>& outcomes);

// Outcome patterns (one outcome per pending operation) tried for one file, each giving a
// different image. Every combination of OutcomesFor() when there are at most
// kFullProductLimit; otherwise all applied, all dropped, every in-order prefix applied with
// the rest dropped, and each outcome of each operation with all others applied, or with all
// others dropped.
//
// Why this is enough: one copy write issues three operations before its flush (data,
// truncate, header), so the full product stays in the low hundreds for every record size once
// long writes are thinned as above; the fallback only guards against longer pending lists.
// Images that come out the same are checked once.
constexpr size_t kFullProductLimit = 256;
std::vector<std::vector<Outcome>> OutcomePatterns(const FileState& file);

// Calls visit(images, how) for every combination of the files' OutcomePatterns (files are
// independent in the cache, so each file's pattern is combined with each of the others'), with
// `how` describing the outcomes. A file whose folder entry is not durable is also left out of
// `images` altogether, as a power cut may remove it. While flushes work, at most one file has
// pending operations at a time, so the product is that file's patterns; with flushes ignored both
// copies have them, and the product is what finds a cut that damages both. Stops early when visit
// returns false; returns false then.
bool ForEachCrashImage(const DiskState& state,
                       const std::function<bool(const Images&, const std::string&)>& visit);

}  // namespace powerloss
