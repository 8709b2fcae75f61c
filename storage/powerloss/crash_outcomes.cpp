/*
 * Works out the bytes that a power cut could leave in each file, given its durable content and the
 * operations still pending. OutcomePatterns chooses the outcome lists to try for one file,
 * ImageAfterCrash replays such a list over a copy of the durable bytes, and ForEachCrashImage
 * combines the files' lists and hands each set of images to the visitor. Outcomes are matched to
 * pending operations by index, so a list must be as long as the file's pending list. The disk
 * state passed in is read and not changed.
 */
#include "crash_outcomes.h"

#include <algorithm>
#include <functional>
#include <set>
#include <string_view>

namespace powerloss {
namespace {

using Kind = Outcome::Kind;

// The 512-byte boundaries strictly inside [begin, end).
std::vector<int64_t> BoundariesInside(int64_t begin, int64_t end) {
  std::vector<int64_t> result;
  // Starts one sector past the one holding begin, so a begin on a boundary is left out: [16, 1040)
  // gives 512 and 1024, and [0, 512) gives none.
  for (int64_t b = (begin / kSectorSize + 1) * kSectorSize; b < end; b += kSectorSize) {
    result.push_back(b);
  }
  return result;
}

// The starts of the sectors that [begin, end) touches (none for an empty write).
std::vector<int64_t> SectorsTouched(int64_t begin, int64_t end) {
  std::vector<int64_t> result;
  // Without this check an empty write at 16 would still report sector 0, because its start lies
  // before end.
  if (end <= begin) return result;
  // The first start may lie before begin: [16, 1040) gives 0, 512 and 1024.
  for (int64_t s = begin / kSectorSize * kSectorSize; s < end; s += kSectorSize) {
    result.push_back(s);
  }
  return result;
}

// Past the limit the three kept positions are distinct: 17 positions keep indexes 0, 8 and 16.
std::vector<int64_t> Thin(std::vector<int64_t> positions) {
  if (positions.size() <= kAllPositionsUpTo) return positions;
  return {positions.front(), positions[positions.size() / 2], positions.back()};
}

// One past the last byte written. It reads op.data, so callers rule out truncates first.
int64_t WriteEnd(const PendingOp& op) { return op.offset + static_cast<int64_t>(op.data->size()); }

// The length is passed explicitly, so zero bytes inside an image count towards the hash.
size_t HashOf(const Bytes& image) {
  return std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(image.data()), image.size()));
}

}  // namespace

// A write of 1024 bytes at 16 gets seven outcomes: applied, dropped, torn at 512 and 1024, garbled
// at 0, 512 and 1024.
std::vector<Outcome> OutcomesFor(const PendingOp& op) {
  std::vector<Outcome> result{{Kind::kApplied, 0}, {Kind::kDropped, 0}};
  if (op.kind != PendingOp::Kind::kWrite) return result;
  for (int64_t b : Thin(BoundariesInside(op.offset, WriteEnd(op))))
    result.push_back({Kind::kTorn, b});
  for (int64_t s : Thin(SectorsTouched(op.offset, WriteEnd(op))))
    result.push_back({Kind::kGarbled, s});
  return result;
}

Outcome RandomOutcome(const PendingOp& op, std::mt19937& rng) {
  // Needs a non-empty list, since size() - 1 would wrap round on an empty one; both callers check
  // first.
  auto pick = [&rng](const std::vector<int64_t>& v) {
    return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)];
  };
  if (op.kind != PendingOp::Kind::kWrite) {
    return {std::uniform_int_distribution<int>(0, 1)(rng) ? Kind::kApplied : Kind::kDropped, 0};
  }
  std::vector<int64_t> boundaries = BoundariesInside(op.offset, WriteEnd(op));
  switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
    case 0:
      return {Kind::kApplied, 0};
    case 1:
      return {Kind::kDropped, 0};
    case 2:
      // A write with no boundary inside it cannot stop partway, so the draw falls back to dropped.
      if (!boundaries.empty()) return {Kind::kTorn, pick(boundaries)};
      return {Kind::kDropped, 0};
    default: {
      std::vector<int64_t> sectors = SectorsTouched(op.offset, WriteEnd(op));
      // An empty write touches no sector, so there is nothing to garble and it counts as applied.
      if (!sectors.empty()) return {Kind::kGarbled, pick(sectors)};
      return {Kind::kApplied, 0};
    }
  }
}

void ApplyOutcome(const PendingOp& op, const Outcome& outcome, Bytes* image) {
  if (outcome.kind == Kind::kDropped) return;
  if (op.kind == PendingOp::Kind::kTruncate) {
    // For a truncate, offset is the new length; a file that was shorter grows with zeros.
    image->resize(static_cast<size_t>(op.offset), 0);
    return;
  }
  // A torn write ends at its boundary, and the file grows no further than that: 1024 bytes at 16
  // torn at 512 copy 496 bytes.
  int64_t end = outcome.kind == Kind::kTorn ? outcome.at : WriteEnd(op);
  // Must come before the copy, which needs the room; a gap between the old end and the offset
  // reads as zeros.
  if (static_cast<int64_t>(image->size()) < end) image->resize(static_cast<size_t>(end), 0);
  std::copy(op.data->begin(), op.data->begin() + (end - op.offset), image->begin() + op.offset);
  if (outcome.kind == Kind::kGarbled) {
    // The damage covers the whole sector, including neighbouring bytes the write did not touch: a
    // write at 16 garbled at 0 also spoils bytes 0 to 15. It stops at the end of the file.
    int64_t stop = std::min<int64_t>(outcome.at + kSectorSize, static_cast<int64_t>(image->size()));
    for (int64_t i = outcome.at; i < stop; ++i) (*image)[static_cast<size_t>(i)] ^= 0x5A;
  }
}

Bytes ImageAfterCrash(const FileState& file, const std::vector<Outcome>& outcomes) {
  Bytes image = *file.durable;
  for (size_t i = 0; i < file.pending.size(); ++i)
    ApplyOutcome(file.pending[i], outcomes[i], &image);
  return image;
}

std::string Describe(const PendingOp& op, const Outcome& outcome) {
  std::string text = op.kind == PendingOp::Kind::kWrite ? "write " + std::to_string(op.offset) +
                                                              "+" + std::to_string(op.data->size())
                                                        : "truncate " + std::to_string(op.offset);
  switch (outcome.kind) {
    case Kind::kApplied:
      return text + " applied";
    case Kind::kDropped:
      return text + " dropped";
    case Kind::kTorn:
      return text + " torn@" + std::to_string(outcome.at);
    case Kind::kGarbled:
      return text + " garbled@" + std::to_string(outcome.at);
  }
  return text;
}

std::string Describe(const FileState& file, const std::vector<Outcome>& outcomes) {
  std::string text;
  for (size_t i = 0; i < file.pending.size(); ++i) {
    if (!text.empty()) text += ", ";
    text += Describe(file.pending[i], outcomes[i]);
  }
  return text.empty() ? "nothing pending" : text;
}

std::vector<std::vector<Outcome>> OutcomePatterns(const FileState& file) {
  const size_t n = file.pending.size();
  std::vector<std::vector<Outcome>> options(n);
  size_t product = 1;
  for (size_t i = 0; i < n; ++i) {
    options[i] = OutcomesFor(file.pending[i]);
    // Capped at one above the limit, so a long pending list cannot overflow the product, and once
    // over the limit it stays over.
    product = std::min(product * options[i].size(), kFullProductLimit + 1);
  }

  std::vector<std::vector<Outcome>> candidates;
  const std::vector<Outcome> applied(n, Outcome{Kind::kApplied, 0});
  const std::vector<Outcome> dropped(n, Outcome{Kind::kDropped, 0});
  if (product <= kFullProductLimit) {
    std::vector<size_t> index(n, 0);
    for (;;) {
      std::vector<Outcome> pattern(n);
      for (size_t i = 0; i < n; ++i) pattern[i] = options[i][index[i]];
      candidates.push_back(pattern);
      // Advances index like a counter whose fastest digit is operation 0; i reaches n when every
      // digit has wrapped. With nothing pending, the one empty pattern is added and the loop ends,
      // so the durable bytes are still tried.
      size_t i = 0;
      while (i < n && ++index[i] == options[i].size()) index[i++] = 0;
      if (i == n) break;
    }
  } else {
    candidates.push_back(applied);
    candidates.push_back(dropped);
    // Prefixes of length 0 and n are left out because they are the dropped and applied patterns
    // added above.
    for (size_t j = 1; j < n; ++j) {
      std::vector<Outcome> prefix = dropped;
      std::fill(prefix.begin(), prefix.begin() + static_cast<std::ptrdiff_t>(j), applied[0]);
      candidates.push_back(prefix);
    }
    for (size_t i = 0; i < n; ++i) {
      for (const Outcome& o : options[i]) {
        for (const auto* rest : {&applied, &dropped}) {
          std::vector<Outcome> pattern = *rest;
          pattern[i] = o;
          candidates.push_back(pattern);
        }
      }
    }
  }

  std::vector<std::vector<Outcome>> distinct;
  std::set<size_t> seen;
  for (auto& pattern : candidates) {
    // The first pattern that gives an image is the one kept, so candidate order decides which
    // description a failure shows.
    if (seen.insert(HashOf(ImageAfterCrash(file, pattern))).second)
      distinct.push_back(std::move(pattern));
  }
  return distinct;
}

namespace {

// Borrows path and file from the DiskState, which must stay unchanged until the visits end.
struct FilePatterns {
  const std::string* path;
  const FileState* file;
  std::vector<std::vector<Outcome>> patterns;
};

// Each level of the recursion settles one file, and the visitor runs once all are settled. images
// and how are shared by all levels, so each level sets its own entry and cuts its own text off
// again.
bool VisitFrom(const std::vector<FilePatterns>& files, size_t next, Images& images,
               std::string& how,
               const std::function<bool(const Images&, const std::string&)>& visit) {
  if (next == files.size()) return visit(images, how);
  const std::string& path = *files[next].path;
  const FileState& file = *files[next].file;
  size_t mark = how.size();
  for (const auto& pattern : files[next].patterns) {
    images[path] = ImageAfterCrash(file, pattern);
    how += path + ": " + Describe(file, pattern) + "; ";
    bool more = VisitFrom(files, next + 1, images, how, visit);
    how.resize(mark);
    if (!more) return false;
  }
  if (!file.entryDurable) {  // the folder entry never reached the medium: the file is gone
    // Comes after the patterns; when an outer file moves to its next pattern, the assignment in
    // the loop puts this entry back.
    images.erase(path);
    how += path + ": vanished (folder never synced); ";
    bool more = VisitFrom(files, next + 1, images, how, visit);
    how.resize(mark);
    if (!more) return false;
  }
  return true;
}

}  // namespace

bool ForEachCrashImage(const DiskState& state,
                       const std::function<bool(const Images&, const std::string&)>& visit) {
  std::vector<FilePatterns> files;
  // Patterns are worked out once per file here, since the recursion walks a later file's list
  // again for each choice made for the earlier files.
  for (const auto& [path, file] : state) files.push_back({&path, &file, OutcomePatterns(file)});
  Images images;
  std::string how;
  return VisitFrom(files, 0, images, how, visit);
}

}  // namespace powerloss
