// The harness itself: the page-cache model, the crash outcomes and the oracle. A fault here
// would let the power-loss tests pass without checking anything.
#include <gtest/gtest.h>

#include <memory>

#include "crash_outcomes.h"
#include "powerloss_harness.h"
#include "sim_disk.h"

namespace powerloss {
namespace {

Bytes Filled(size_t size, unsigned char value) { return Bytes(size, value); }

// Four bytes written at position 6 of an 8-byte file extend it to 10, and the cut to 9 drops the
// last of them: six ones and three twos remain in the cache. The medium must keep its eight ones
// until a flush that persists.
TEST(SimDisk, ReadsSeeTheCacheWhileOnlyAPersistingFlushReachesTheMedium) {
  for (bool persists : {true, false}) {
    SCOPED_TRACE(persists ? "flush persists" : "flush persists nothing");
    SimDisk disk(persists);
    disk.SetDurable("f", Filled(8, 1));
    std::unique_ptr<Storage> storage(disk.Open("f"));
    Bytes data = Filled(4, 2);
    ASSERT_TRUE(storage->SetCurrentPosition(6));
    ASSERT_TRUE(storage->Write(data.data(), 4));
    ASSERT_TRUE(storage->Truncate(9));

    Bytes seen(16);
    ASSERT_TRUE(storage->SetCurrentPosition(0));
    // Asks for more than the file holds, so the count must stop at the cached size of 9 rather
    // than the durable 8.
    ASSERT_EQ(storage->Read(seen.data(), 16), 9);
    EXPECT_EQ(Bytes(seen.begin(), seen.begin() + 9), (Bytes{1, 1, 1, 1, 1, 1, 2, 2, 2}));
    EXPECT_EQ(disk.Durable("f"), Filled(8, 1));

    // Succeeds in both modes: a disk that persists nothing still acknowledges the flush, and only
    // the checks below tell them apart.
    ASSERT_TRUE(storage->Flush());
    EXPECT_EQ(disk.Durable("f"), persists ? disk.Cached("f") : Filled(8, 1));
    // The two pending operations are the write and the truncate; seeks and reads queue nothing.
    EXPECT_EQ(disk.State().at("f").pending.size(), persists ? 0u : 2u);
  }
}

TEST(SimDisk, ACreatedFileMayVanishUntilAStorageSyncsItsFolder) {
  auto vanishes = [](const DiskState& state, const std::string& path) {
    bool gone = false;
    ForEachCrashImage(state, [&](const Images& images, const std::string&) {
      // One image without the path is enough, and the flag stays set whatever the later images
      // hold.
      gone = gone || images.count(path) == 0;
      return true;
    });
    return gone;
  };
  for (EntryRule rule : {EntryRule::kEmptyAtOpen, EntryRule::kNever}) {
    SCOPED_TRACE(rule == EntryRule::kNever ? "never synced" : "synced when empty at open");
    SimDisk disk;
    disk.SetEntryRule(rule);
    delete disk.Open("d/a");  // created, nothing written
    // SetDurable marks the entry durable, so this file must survive under both rules.
    disk.SetDurable("e/c", Filled(4, 3));
    EXPECT_TRUE(vanishes(disk.State(), "d/a"));
    // Another file of the same folder, empty when opened, written: its first write syncs the
    // folder, which keeps both entries; a file of another folder is not affected.
    std::unique_ptr<Storage> b(disk.Open("d/b"));
    unsigned char byte = 1;
    ASSERT_TRUE(b->Write(&byte, 1));
    // The default disk persists flushes, so the rule alone decides whether the write to d/b syncs
    // folder "d/".
    bool synced = rule != EntryRule::kNever;
    EXPECT_EQ(vanishes(disk.State(), "d/a"), !synced);
    EXPECT_EQ(vanishes(disk.State(), "d/b"), !synced);
    EXPECT_FALSE(vanishes(disk.State(), "e/c"));
  }
}

// The outcomes are given in the order of the pending operations, write first and cut second. Tear
// and sector positions are file offsets, not offsets into the written data: torn at 1024, a write
// that starts at 16 leaves 1024 - 16 = 1008 new bytes, then 976 old ones up to 2000.
TEST(CrashOutcomes, EachOutcomeLeavesTheBytesItNames) {
  // A 1200-byte write at 16 over a 2000-byte file of 0x11, then a cut to 1500.
  FileState file{std::make_shared<const Bytes>(Filled(2000, 0x11)), {}};
  file.pending.push_back(
      {PendingOp::Kind::kWrite, 16, std::make_shared<const Bytes>(Filled(1200, 0x22))});
  file.pending.push_back({PendingOp::Kind::kTruncate, 1500, nullptr});
  using K = Outcome::Kind;
  // Builds the expected bytes from runs of length and value. The runs of a case with the cut
  // applied add up to 1500, as in 16 + 1200 + 284.
  auto expect = [](std::initializer_list<std::pair<size_t, unsigned char>> runs) {
    Bytes bytes;
    for (auto [length, value] : runs) bytes.insert(bytes.end(), length, value);
    return bytes;
  };
  struct Case {
    const char* what;
    Outcome write, cut;
    Bytes image;
  } cases[] = {
      {"all applied",
       {K::kApplied},
       {K::kApplied},
       expect({{16, 0x11}, {1200, 0x22}, {284, 0x11}})},
      {"all dropped", {K::kDropped}, {K::kDropped}, Filled(2000, 0x11)},
      {"cut only", {K::kDropped}, {K::kApplied}, Filled(1500, 0x11)},
      {"torn at 1024",
       {K::kTorn, 1024},
       {K::kDropped},
       expect({{16, 0x11}, {1008, 0x22}, {976, 0x11}})},
      {"garbled sector 512",
       {K::kGarbled, 512},
       {K::kApplied},
       expect({{16, 0x11}, {496, 0x22}, {512, 0x22 ^ 0x5A}, {192, 0x22}, {284, 0x11}})},
  };
  // In the garbled case the damaged sector covers 512 to 1023, so the write leaves 496 good bytes
  // before it and 192 after it, up to its end at 1216. Each damaged byte is the written one XORed
  // with 0x5A, not the old one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ImageAfterCrash(file, {c.write, c.cut}), c.image);
  }
}

TEST(CrashOutcomes, LongWritesAreTornAtTheEndsAndInTheMiddleOnly) {
  auto count = [](int64_t offset, size_t size, Outcome::Kind kind) {
    PendingOp op{PendingOp::Kind::kWrite, offset, std::make_shared<const Bytes>(size)};
    int n = 0;
    // Adds the comparison as 0 or 1, so n counts the outcomes of the wanted kind.
    for (const Outcome& o : OutcomesFor(op)) n += o.kind == kind;
    return n;
  };
  // 16 + 4080 ends on the eighth sector boundary: boundaries 512..3584, sectors 0..3584.
  EXPECT_EQ(count(16, 4080, Outcome::Kind::kTorn), 7);
  EXPECT_EQ(count(16, 4080, Outcome::Kind::kGarbled), 8);
  // One byte more ends the write at 4097, so 4096 now lies inside it and becomes an eighth place
  // to tear.
  EXPECT_EQ(count(16, 4081, Outcome::Kind::kTorn), 8);
  // This write crosses 128 sector boundaries, yet only three tears and three garbled sectors are
  // tried, which keeps the number of images small when several files are combined.
  EXPECT_EQ(count(16, 65536, Outcome::Kind::kTorn), 3);
  EXPECT_EQ(count(16, 65536, Outcome::Kind::kGarbled), 3);
  // An empty write touches no sector, so there is nothing to garble.
  EXPECT_EQ(count(16, 0, Outcome::Kind::kGarbled), 0);
}

TEST(CrashOutcomes, FilesWithPendingWritesAreCombinedWithEachOther) {
  DiskState state;
  for (const char* path : {"a", "b"}) {
    state[path].durable = std::make_shared<const Bytes>(Filled(600, 0));
    state[path].pending.push_back(
        {PendingOp::Kind::kWrite, 0, std::make_shared<const Bytes>(Filled(600, 1))});
  }
  // Nothing is pending here and the entry is durable by default, so this file has a single outcome
  // and does not multiply the count.
  state["c"].durable = std::make_shared<const Bytes>(Filled(3, 7));
  // Per file: applied, dropped, torn at 512, garbled in either sector.
  int visits = 0;
  ForEachCrashImage(state, [&](const Images& images, const std::string&) {
    ++visits;
    EXPECT_EQ(images.at("c"), Filled(3, 7));
    return true;
  });
  // Five outcomes of one file are paired with each of the other's five, giving 25 images; varying
  // one file at a time would give fewer.
  EXPECT_EQ(visits, 5 * 5);
}

TEST(Oracle, TellsOldNewLostAndWrongApart) {
  Record before = MakeRecord(700, 1, 1);
  Record after = MakeRecord(900, 1, 2);
  Images oldImages = StoredImages(before);
  Images newImages = StoredImages(after);
  Images lost = oldImages;
  // Flipping one bit in both copies leaves no intact one to fall back on, so the verdict is
  // neither old nor new.
  lost[kFirstPath][20] ^= 1;
  lost[kSecondPath][20] ^= 1;
  // Stored intact, but its last argument differs from that of both expected records; finding it
  // must count as wrong, not as lost.
  Images wrong = StoredImages(MakeRecord(900, 1, 3));
  Images mixed{{kFirstPath, oldImages[kFirstPath]}, {kSecondPath, newImages[kSecondPath]}};

  Oracle oracle;
  EXPECT_EQ(oracle.Judge(oldImages, before, after), Verdict::kOld);
  EXPECT_EQ(oracle.Judge(newImages, before, after), Verdict::kNew);
  EXPECT_EQ(oracle.Judge(lost, before, after), Verdict::kNeither);
  EXPECT_EQ(oracle.Judge(wrong, before, after), Verdict::kWrong);
  EXPECT_EQ(oracle.Judge(mixed, before, after), Verdict::kOld);  // the first copy wins
  // Nothing stored before: finding nothing is the old state.
  EXPECT_EQ(oracle.Judge(lost, NoRecord(), after), Verdict::kOld);
  // Another version: the old record is found with the old version.
  EXPECT_EQ(oracle.Judge(oldImages, before, MakeRecord(900, 2, 2)), Verdict::kOld);
}

}  // namespace
}  // namespace powerloss
