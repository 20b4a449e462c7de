/*
 * Tests the in-memory checkpoint ring and the snapshot helpers that fill it. The CheckpointStore
 * tests commit synthetic checkpoints from withBytes and check several things: the assigned
 * "chk_NNNN" identifiers, eviction by count (50 kept) and by total snapshot bytes (32 MiB), lookup
 * of the newest or an exact id, batch grouping, and newest-first listing. SnapshotTest uses
 * EditFixture's P, Write and store_ to check what snapshotPathState and PrepareMove record for
 * several kinds of path: missing paths, regular files at and over the 2 MiB limit, directories,
 * FIFOs, and paths that run through a file.
 */
#include "localtools/edit/checkpoint.h"

#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "fixture.h"

namespace kelvor::localtools::edit {
namespace {

using fixtures::EditFixture;
namespace fs = std::filesystem;

// Makes a checkpoint of an existing file whose prior data is n copies of 'x', so its snapshot
// counts exactly n bytes toward the store's cap; it sets no ID, and tests read the one that Commit
// returns.
FileCheckpoint withBytes(size_t n, std::string path = "/f") {
  FileCheckpoint cp;
  cp.ToolName = "write_file";
  cp.Path = std::move(path);
  cp.ExistedBefore = true;
  cp.priorData.assign(n, 'x');
  return cp;
}

// Fifty-one commits against a cap of fifty: only the oldest goes, and ids count from 1 with four
// zero-padded digits.
TEST(CheckpointStoreTest, FiftyFirstCheckpointEvictsTheFirst) {
  CheckpointStore store;
  for (int i = 1; i <= 51; ++i) {
    // Commit returns the stored copy with its new ID, so the seventh commit yields "chk_0007".
    FileCheckpoint cp = store.Commit(withBytes(1, "/f" + std::to_string(i)));
    EXPECT_EQ(cp.ID, fmt::format("chk_{:04d}", i));
  }
  EXPECT_EQ(store.size(), 50u);
  EXPECT_FALSE(store.Get("chk_0001"));
  ASSERT_TRUE(store.Get("chk_0002"));
  EXPECT_EQ(store.Get("chk_0002")->Path, "/f2");
  // A limit above the count returns every entry newest first, so the front is chk_0051 and the
  // back is the oldest survivor, chk_0002.
  auto all = store.List(100);
  ASSERT_EQ(all.size(), 50u);
  EXPECT_EQ(all.front().ID, "chk_0051");
  EXPECT_EQ(all.back().ID, "chk_0002");
}

TEST(CheckpointStoreTest, SnapshotBytesAreCappedAt32MiBButTheNewestStays) {
  CheckpointStore store;
  for (int i = 0; i < 17; ++i) store.Commit(withBytes(kSnapshotLimitBytes));
  // Seventeen 2 MiB snapshots are 34 MiB: the oldest went until 32 MiB remain.
  EXPECT_EQ(store.size(), 16u);
  // totalBytes sums the prior data of the kept checkpoints: 16 × 2 MiB = 32 MiB, which sits
  // exactly at the cap and is therefore allowed.
  EXPECT_EQ(store.totalBytes(), 16 * kSnapshotLimitBytes);
  EXPECT_FALSE(store.Get("chk_0001"));
  EXPECT_TRUE(store.Get("chk_0002"));

  CheckpointStore single;
  // 40 MiB on its own is over the cap but stays, because eviction never removes the newest entry.
  single.Commit(withBytes(40u << 20));
  EXPECT_EQ(single.size(), 1u) << "a lone checkpoint is never evicted, whatever its size";
  // With 40 MiB + 1 byte over the cap, the older 40 MiB entry goes and only the 1-byte one is
  // left.
  single.Commit(withBytes(1));
  EXPECT_EQ(single.size(), 1u);
  EXPECT_EQ(single.Get("")->ID, "chk_0002");
  EXPECT_EQ(single.totalBytes(), 1u);
}

// After 9999 commits the counter reaches five digits, and the padding grows rather than wraps;
// batch ids have their own counter, which starts at 1 however many checkpoints exist.
TEST(CheckpointStoreTest, IdentifiersGrowPastFourDigitsAndBatchNumbersAreSeparate) {
  CheckpointStore store;
  FileCheckpoint last;
  for (int i = 0; i < 10000; ++i) last = store.Commit(withBytes(0));
  EXPECT_EQ(last.ID, "chk_10000");
  EXPECT_EQ(store.NextBatchID(), "chk_batch_0001");
  EXPECT_EQ(store.NextBatchID(), "chk_batch_0002");
}

// An empty store finds nothing. A blank or whitespace-only id means the newest entry; any other id
// must match exactly, with case counted and no trimming.
TEST(CheckpointStoreTest, GetFindsNewestOrExactIdOnly) {
  CheckpointStore store;
  EXPECT_FALSE(store.Get(""));
  store.Commit(withBytes(1, "/a"));
  store.Commit(withBytes(1, "/b"));
  EXPECT_EQ(store.Get("")->Path, "/b");
  EXPECT_EQ(store.Get("  \t")->Path, "/b") << "a blank identifier means the newest";
  EXPECT_EQ(store.Get("chk_0001")->Path, "/a");
  EXPECT_FALSE(store.Get("CHK_0001"));
  EXPECT_FALSE(store.Get(" chk_0001")) << "Get compares without trimming; callers trim";
}

// Get hands out a copy, so editing it leaves the stored snapshot alone. List(0) returns every
// entry but leaves priorData empty.
TEST(CheckpointStoreTest, CopiesAreIndependentOfTheRing) {
  CheckpointStore store;
  store.Commit(withBytes(4));
  auto copy = store.Get("chk_0001");
  copy->priorData = "changed";
  EXPECT_EQ(store.Get("chk_0001")->priorData, "xxxx");
  auto listed = store.List(0);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].priorData.empty()) << "List copies metadata only";
}

// CommitBatch numbers its members in input order (/x gets chk_0001), while GetBatch returns them
// newest first. Each member carries the batch id and a batchSize of 3; an empty or unknown batch
// id gives an empty list.
TEST(CheckpointStoreTest, BatchMembersKeepTheBatchSizeAndComeBackNewestFirst) {
  CheckpointStore store;
  std::string batch = store.NextBatchID();
  auto stored = store.CommitBatch(batch, {withBytes(1, "/x"), withBytes(1, "/y"), withBytes(1, "/z")});
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].ID, "chk_0001");
  EXPECT_EQ(stored[2].ID, "chk_0003");
  auto members = store.GetBatch(batch);
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].Path, "/z");
  EXPECT_EQ(members[2].Path, "/x");
  for (const auto& m : members) {
    EXPECT_EQ(m.BatchID, batch);
    EXPECT_EQ(m.batchSize, 3u);
  }
  EXPECT_TRUE(store.GetBatch("").empty());
  EXPECT_TRUE(store.GetBatch("chk_batch_0009").empty());
}

// Limits of zero or below, or above the count, all mean every entry; List(2) gives the two newest,
// chk_0005 and then chk_0004.
TEST(CheckpointStoreTest, ListLimitsBelowOneOrAboveTheCountMeanAll) {
  CheckpointStore store;
  for (int i = 0; i < 5; ++i) store.Commit(withBytes(1));
  EXPECT_EQ(store.List(0).size(), 5u);
  EXPECT_EQ(store.List(-3).size(), 5u);
  EXPECT_EQ(store.List(99).size(), 5u);
  auto two = store.List(2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].ID, "chk_0005");
  EXPECT_EQ(two[1].ID, "chk_0004");
}

class SnapshotTest : public EditFixture {};

TEST_F(SnapshotTest, ReasonsForPathsThatCannotBeSnapshotted) {
  Write(P("two.bin"), std::string(kSnapshotLimitBytes, 'a'));
  Write(P("big.bin"), std::string(3u << 20, 'a'));
  Write(P("small.txt"), "hi");
  ::chmod(P("small.txt").c_str(), 0640);
  fs::create_directories(P("dir"));
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);

  // A missing path is not an error: it reports existed=false, a default perm of 0644 and no skip
  // reason.
  auto missing = snapshotPathState(P("missing"));
  EXPECT_FALSE(missing.existed);
  EXPECT_EQ(missing.perm, 0644u);
  EXPECT_EQ(missing.skipReason, "");

  auto small = snapshotPathState(P("small.txt"));
  EXPECT_TRUE(small.existed);
  EXPECT_EQ(small.perm, 0640u);
  EXPECT_EQ(small.data, "hi");
  // The sha256 field holds a 16-character short digest rather than the full 64-character hex
  // string.
  EXPECT_EQ(small.sha256.size(), 16u);

  auto two = snapshotPathState(P("two.bin"));
  EXPECT_EQ(two.skipReason, "") << "exactly 2 MiB is still taken";
  EXPECT_EQ(two.data.size(), kSnapshotLimitBytes);

  // 3 MiB is 3145728 bytes, over the limit, so tooLarge is set, the reason quotes the byte count,
  // and no data is kept.
  auto big = snapshotPathState(P("big.bin"));
  EXPECT_TRUE(big.existed);
  EXPECT_TRUE(big.tooLarge);
  EXPECT_EQ(big.skipReason, "file exceeds 2 MiB snapshot limit (3145728 bytes)");
  EXPECT_TRUE(big.data.empty());

  auto dir = snapshotPathState(P("dir"));
  EXPECT_TRUE(dir.existed);
  EXPECT_EQ(dir.skipReason, "directory snapshot not supported");

  // A FIFO must not block the snapshot (nothing ever writes to it).
  auto fut = std::async(std::launch::async, [&] { return snapshotPathState(P("fifo")); });
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "snapshot of a FIFO blocked";
  auto fifo = fut.get();
  EXPECT_TRUE(fifo.existed);
  EXPECT_FALSE(fifo.tooLarge);
  EXPECT_EQ(fifo.skipReason.rfind("read failed: ", 0), 0u) << fifo.skipReason;

  // "small.txt/x" treats a regular file as a directory, so the snapshot fails at stat and says so
  // in its reason.
  auto through_file = snapshotPathState(P("small.txt/x"));
  EXPECT_EQ(through_file.skipReason.rfind("stat failed: ", 0), 0u) << through_file.skipReason;
}

TEST_F(SnapshotTest, MoveCheckpointTakesBothSidesAndPrefixesDestinationReasons) {
  Write(P("src.txt"), "source");
  Write(P("dst.txt"), "dest");
  ::chmod(P("dst.txt").c_str(), 0600);
  // PrepareMove snapshots both sides: the source fills the primary fields and the existing
  // destination fills the Secondary ones. memBytes counts both, 6 bytes of "source" plus 4 of
  // "dest", giving 10.
  FileCheckpoint cp = store_.PrepareMove(P("src.txt"), P("dst.txt"));
  EXPECT_EQ(cp.ToolName, "move_file");
  EXPECT_EQ(cp.priorData, "source");
  EXPECT_TRUE(cp.SecondaryExisted);
  EXPECT_EQ(cp.SecondaryPerm, 0600u);
  EXPECT_EQ(cp.secondaryPriorData, "dest");
  EXPECT_EQ(cp.memBytes(), 10u);
  EXPECT_EQ(cp.SkippedReason, "");

  fs::create_directories(P("dstdir"));
  // A directory destination gives the same reason as a directory source, with "destination " put
  // in front.
  FileCheckpoint onto_dir = store_.PrepareMove(P("src.txt"), P("dstdir"));
  EXPECT_EQ(onto_dir.SkippedReason, "destination directory snapshot not supported");

  fs::create_directories(P("srcdir"));
  // A directory source is reported without the prefix, and since "nowhere" does not exist,
  // SecondaryExisted stays false.
  FileCheckpoint dir = store_.PrepareMove(P("srcdir"), P("nowhere"));
  EXPECT_EQ(dir.SkippedReason, "directory snapshot not supported");
  EXPECT_FALSE(dir.SecondaryExisted);
}

}  // namespace
}  // namespace kelvor::localtools::edit
