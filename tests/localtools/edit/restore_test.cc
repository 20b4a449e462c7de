/*
 * Drives restoring and listing of file checkpoints in an EditFixture sandbox. A write, move or
 * batch records a checkpoint; restoring it puts the recorded state back and records an undo
 * checkpoint of what it replaced. WriteTool goes through the write tool to capture the checkpoint
 * id. Batch mimics a multi-file change: it prepares every snapshot before touching any file and
 * commits them under one batch id. Within a test, ids count up from chk_0001 in recording order,
 * which is why tests name later undo ids such as chk_0002 in advance. The list holds at most fifty
 * entries.
 */
#include "localtools/edit/restore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fixture.h"
#include "localtools/edit/write.h"
#include "localtools/guard/filehash.h"

namespace kelvor::localtools::edit {
namespace {

using testutil::ResultText;

using fixtures::EditFixture;
namespace fs = std::filesystem;

class RestoreTest : public EditFixture {
 protected:
  // Writes through the write_file tool rather than directly, so a checkpoint is recorded. Returns
  // its id, or an empty string after flagging the failure.
  std::string WriteTool(const std::string& path, const std::string& content) {
    WriteFileOptions o;
    o.Path = path;
    o.Content = content;
    auto r = WriteFileEx(env(), o);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? Data(*r, "checkpoint_id")->as_string() : "";
  }
  base::Result<mcp::CallToolResult> Restore(const std::string& id) { return RestoreCheckpoint(env(), id); }

  // Records a batch the way a multi-file change does: snapshots first, then
  // the new contents, then the commit.
  std::string Batch(const std::vector<std::pair<std::string, std::string>>& changes) {
    // All snapshots are taken before any content changes, so each one holds the pre-batch content
    // of its path.
    std::vector<FileCheckpoint> cps;
    for (const auto& [path, content] : changes) cps.push_back(store_.PrepareFile("apply_file_batch", path));
    for (const auto& [path, content] : changes) Write(path, content);
    // The batch id is taken after the members are prepared, and committing ties them to it. Each
    // member keeps its own chk_ id, in prepare order.
    std::string id = store_.NextBatchID();
    store_.CommitBatch(id, std::move(cps));
    return id;
  }
};

TEST_F(RestoreTest, RestoreOfCreatedFileDeletesIt) {
  std::string id = WriteTool(P("made.txt"), "new");
  auto r = Restore(id);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(Exists(P("made.txt")));
  // Restoring a created file deletes it, and even this restore records an undo checkpoint,
  // chk_0002.
  EXPECT_EQ(ResultText(*r),
            fmt::format("Restored checkpoint {}: removed newly created file {} (undo_checkpoint=chk_0002)", id,
                        P("made.txt")));
  EXPECT_TRUE(Data(*r, "removed_new_file")->as_bool());
  // A second restore of the same id succeeds because a file that is already missing counts as
  // removed. It records its own undo checkpoint, chk_0003.
  auto again = Restore(id);
  ASSERT_TRUE(again.ok()) << "an already missing file counts as removed: " << again.error().text();
  EXPECT_EQ(Data(*again, "undo_checkpoint_id")->as_string(), "chk_0003");
}

TEST_F(RestoreTest, RemovingACreatedFileNeverRemovesADirectory) {
  // A directory tree now sits where the created file was. The restore must fail and leave that
  // tree in place.
  std::string id = WriteTool(P("spot"), "x");
  fs::remove(P("spot"));
  fs::create_directories(P("spot/inner"));
  auto r = Restore(id);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(fs::is_directory(P("spot/inner")));
}

TEST_F(RestoreTest, RestoringTwiceWritesTheBytesTwiceWithTwoUndoCheckpointsAndTheModeBack) {
  const std::string f = P("m.txt");
  Write(f, "v1");
  ::chmod(f.c_str(), 0600);
  std::string id = WriteTool(f, "v2");
  ::chmod(f.c_str(), 0644);
  auto first = Restore(id);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(Read(f), "v1");
  EXPECT_EQ(Mode(f), 0600u);
  EXPECT_EQ(ResultText(*first),
            fmt::format("Restored checkpoint {}: reverted {} to sha256={} (2 bytes, undo_checkpoint=chk_0002)", id, f,
                        guard::sha256ShortHex("v1")));
  Write(f, "v3");
  // Restoring the same checkpoint again writes v1 over v3 and records a second undo checkpoint,
  // chk_0003, which holds v3.
  auto second = Restore(id);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(Read(f), "v1");
  EXPECT_EQ(Data(*second, "undo_checkpoint_id")->as_string(), "chk_0003");
  // The undo checkpoint redoes what the restore replaced.
  ASSERT_TRUE(Restore("chk_0003").ok());
  EXPECT_EQ(Read(f), "v3");
  // The first undo checkpoint is recorded under restore_checkpoint as its tool.
  EXPECT_EQ(store_.Get("chk_0002")->ToolName, "restore_checkpoint");
}

TEST_F(RestoreTest, IdentifiersAreTrimmedButNotCaseFolded) {
  WriteTool(P("a.txt"), "a");
  WriteTool(P("b.txt"), "b");
  // Leading and trailing white space in the id is trimmed.
  EXPECT_TRUE(Restore("  chk_0001\t").ok());
  // Case is kept, so an upper-case id misses. The error lists recent ids newest first, including
  // chk_0003 from the restore just above.
  auto upper = Restore("CHK_0001");
  ASSERT_FALSE(upper.ok());
  EXPECT_EQ(upper.error().text(),
            "[ERR_CHECKPOINT_MISS] checkpoint \"CHK_0001\" not found (recent IDs: [chk_0003 chk_0002 chk_0001])");
  // A store with no checkpoints gives its own error, even for a blank id, which elsewhere selects
  // the most recent checkpoint.
  CheckpointStore empty;
  EditEnv none{*config_, empty, locks_};
  auto miss = RestoreCheckpoint(none, " ");
  ASSERT_FALSE(miss.ok());
  EXPECT_EQ(miss.error().text(), "[ERR_CHECKPOINT_MISS] no checkpoints available to restore");
}

TEST_F(RestoreTest, MoveRestorePutsBothFilesBack) {
  Write(P("src.txt"), "S");
  Write(P("dst.txt"), "D");
  ::chmod(P("dst.txt").c_str(), 0640);
  // Moving onto an existing dst.txt records one checkpoint covering both paths. Restoring it moves
  // the file back and rewrites the overwritten destination.
  auto moved = MoveFile(env(), P("src.txt"), P("dst.txt"));
  ASSERT_TRUE(moved.ok());
  auto r = Restore("chk_0001");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(Read(P("src.txt")), "S");
  EXPECT_EQ(Read(P("dst.txt")), "D");
  EXPECT_EQ(Mode(P("dst.txt")), 0640u);
  EXPECT_EQ(ResultText(*r),
            fmt::format("Restored checkpoint chk_0001: moved {1} back to {0} and restored overwritten {1} "
                        "(undo_checkpoint=chk_0002)",
                        P("src.txt"), P("dst.txt")));
  EXPECT_EQ(Data(*r, "secondary_path")->as_string(), P("dst.txt"));
  // The undo of a move restore is recorded under move_file.
  EXPECT_EQ(store_.Get("chk_0002")->ToolName, "move_file");
}

TEST_F(RestoreTest, MoveRestoreAfterTheMovedFileWasDeletedWritesTheSnapshot) {
  Write(P("s.txt"), "snapshot");
  ASSERT_TRUE(MoveFile(env(), P("s.txt"), P("moved/t.txt")).ok());
  // The moved file is deleted, so the restore has nothing to move back and writes the source
  // snapshot instead.
  fs::remove(P("moved/t.txt"));
  // An empty id selects the most recent checkpoint, here the only one.
  auto r = Restore("");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(Read(P("s.txt")), "snapshot");
  EXPECT_EQ(ResultText(*r), fmt::format("Restored checkpoint chk_0001: moved {} back to {} (undo_checkpoint=chk_0002)",
                                        P("moved/t.txt"), P("s.txt")));
}

TEST_F(RestoreTest, MovedDirectoriesAndLargeFilesCannotBeRestored) {
  // A moved directory gets a checkpoint that restore refuses.
  fs::create_directories(P("d1"));
  ASSERT_TRUE(MoveFile(env(), P("d1"), P("d2")).ok());
  auto r = Restore("chk_0001");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "checkpoint chk_0001 cannot be restored (directory snapshot not supported)");

  // The prior content is 3 MiB (3u << 20 = 3145728 bytes), over the 2 MiB snapshot limit, so this
  // checkpoint cannot be restored either.
  Write(P("big.bin"), std::string(3u << 20, 'b'));
  std::string id = WriteTool(P("big.bin"), "small");
  auto big = Restore(id);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().text(),
            "checkpoint " + id + " cannot be restored (file exceeds 2 MiB snapshot limit (3145728 bytes))");
}

TEST_F(RestoreTest, UnreadableCurrentContentIsNotOverwritten) {
  const std::string f = P("fifo");
  std::string id = WriteTool(f, "was a file");
  fs::remove(f);
  // A FIFO now stands where the file was. Reading it for the undo snapshot fails, so the restore
  // refuses rather than overwrite content it cannot keep.
  ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
  auto r = Restore(id);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("checkpoint " + id + " not restored: the current content of " + f +
                                       " cannot be kept for undo (read failed: ",
                                   0),
            0u)
      << r.error().text();
  struct stat st;
  ASSERT_EQ(::lstat(f.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
}

TEST_F(RestoreTest, ContentTooLargeForUndoIsRestoredOverAndTheResultSaysSo) {
  const std::string f = P("grown.txt");
  Write(f, "small");
  // Here the snapshot is small but the content the restore replaces is 3 MiB. The restore goes
  // ahead, records no undo checkpoint, leaves undo_checkpoint_id empty and explains why in the
  // text.
  std::string id = WriteTool(f, std::string(3u << 20, 'g'));
  const size_t before = store_.size();
  auto r = Restore(id);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(Read(f), "small");
  EXPECT_EQ(store_.size(), before) << "no unrestorable undo checkpoint is recorded";
  EXPECT_EQ(Data(*r, "undo_checkpoint_id")->as_string(), "");
  EXPECT_NE(
      ResultText(*r).find("undo_checkpoint=none)\nNo undo checkpoint exists for " + f +
                          ": its replaced content was not kept (file exceeds 2 MiB snapshot limit (3145728 bytes))."),
      std::string::npos)
      << ResultText(*r);
}

TEST_F(RestoreTest, CheckpointPathLeavingTheSandboxIsRefused) {
  std::string id = WriteTool(P("x.txt"), "x");
  // The allowed directories are narrowed to a place outside the checkpoint's file. The restore
  // then fails the sandbox check and the file stays.
  ASSERT_TRUE(config_->SetValue("allowedDirectories", std::vector<std::string>{Outside("elsewhere")}).ok());
  auto r = Restore(id);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("checkpoint path denied by sandbox: access denied", 0), 0u) << r.error().text();
  EXPECT_TRUE(Exists(P("x.txt")));
}

TEST_F(RestoreTest, ListShowsNewestFirstWithStateAndMoves) {
  // With no checkpoints the list is a fixed message.
  auto empty = ListCheckpoints(env(), 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(ResultText(*empty),
            "No file checkpoints recorded in this session (note: checkpoints are stored in-memory for the active local "
            "MCP process).");
  // The steps below build one entry per listed state. They are an overwritten file (chk_0001), a
  // new file (chk_0002), a move (chk_0003), an unrestorable large file (chk_0004) and a one-member
  // batch (chk_0005).
  Write(P("old.txt"), "o");
  WriteTool(P("old.txt"), "n");
  WriteTool(P("fresh.txt"), "f");
  ASSERT_TRUE(MoveFile(env(), P("fresh.txt"), P("moved.txt")).ok());
  Write(P("big.bin"), std::string(3u << 20, 'b'));
  WriteTool(P("big.bin"), "x");
  Batch({{P("old.txt"), "batch"}});

  auto r = ListCheckpoints(env(), 0);
  ASSERT_TRUE(r.ok());
  // Timestamps vary, so each is matched as a UTC pattern; the rest of want is regex-escaped
  // literal text.
  const std::string ts = "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ";
  // Each line shows id, optional batch tag, time, tool, path (source -> destination for a move)
  // and state. The hash is of the content before the change, so chk_0005 shows that of "n", which
  // the batch overwrote.
  const std::string want =
      "Recent file checkpoints \\(5, in-memory session ring\\):\n"
      "- chk_0005 \\[batch=chk_batch_0001\\] \\| " +
      ts + " \\| apply_file_batch \\| " + P("old.txt") + " \\| existed sha256=" + guard::sha256ShortHex("n") +
      "\n"
      "- chk_0004 \\| " +
      ts + " \\| write_file \\| " + P("big.bin") +
      " \\| unrestorable: file exceeds 2 MiB snapshot limit \\(3145728 bytes\\)\n"
      "- chk_0003 \\| " +
      ts + " \\| move_file \\| " + P("fresh.txt") + " -> " + P("moved.txt") +
      " \\| existed sha256=" + guard::sha256ShortHex("f") +
      "\n"
      "- chk_0002 \\| " +
      ts + " \\| write_file \\| " + P("fresh.txt") +
      " \\| new_file \\(restore deletes file\\)\n"
      "- chk_0001 \\| " +
      ts + " \\| write_file \\| " + P("old.txt") + " \\| existed sha256=" + guard::sha256ShortHex("o");
  EXPECT_TRUE(std::regex_match(ResultText(*r), std::regex(want))) << ResultText(*r);
  // A limit of 2 shows only the two newest entries, and the header's count is 2.
  auto two = ListCheckpoints(env(), 2);
  EXPECT_EQ(ResultText(*two).rfind("Recent file checkpoints (2, in-memory session ring):\n- chk_0005", 0), 0u);
}

TEST_F(RestoreTest, FiftyFirstCheckpointLeavesFiftyListed) {
  // Fifty-one writes overflow the fifty-entry list, so chk_0001 is evicted and chk_0051 is the
  // newest.
  for (int i = 0; i < 51; ++i) WriteTool(P("ring.txt"), std::to_string(i));
  auto r = ListCheckpoints(env(), 100);
  ASSERT_TRUE(r.ok());
  const std::string text = ResultText(*r);
  // Fifty newlines mean the header plus fifty entries, since the last entry has no trailing
  // newline.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 50) << "header plus 50 lines";
  EXPECT_EQ(text.find("chk_0001 "), std::string::npos);
  EXPECT_NE(text.find("chk_0051 "), std::string::npos);
}

TEST_F(RestoreTest, BlankIdentifierAfterABatchRestoresTheWholeBatch) {
  Write(P("a.txt"), "a0");
  std::string batch = Batch({{P("a.txt"), "a1"}, {P("new.txt"), "n1"}});
  // A blank id picks the most recent record, here the batch, so both members are restored. The
  // existing a.txt gets a0 back and the newly created new.txt is deleted.
  auto r = Restore("");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(Read(P("a.txt")), "a0");
  EXPECT_FALSE(Exists(P("new.txt")));
  // Members are reported newest first, new.txt before a.txt, and the undo is itself a batch with
  // two members.
  EXPECT_EQ(ResultText(*r),
            fmt::format("Restored batch checkpoint {} (2 file(s), undo_checkpoint=chk_batch_0002):\n- {} "
                        "(deleted)\n- {} (sha256={})",
                        batch, P("new.txt"), P("a.txt"), guard::sha256ShortHex("a0")));
  EXPECT_EQ(Data(*r, "restored_count")->as_int(), 2);
  EXPECT_EQ(store_.GetBatch("chk_batch_0002").size(), 2u);
  // The undo batch puts the batch's content back.
  ASSERT_TRUE(Restore("chk_batch_0002").ok());
  EXPECT_EQ(Read(P("a.txt")), "a1");
  EXPECT_EQ(Read(P("new.txt")), "n1");
}

TEST_F(RestoreTest, OneBatchMemberRestoresAlone) {
  Write(P("a.txt"), "a0");
  Write(P("b.txt"), "b0");
  Batch({{P("a.txt"), "a1"}, {P("b.txt"), "b1"}});
  // chk_0001 is the a.txt member alone, so b.txt keeps the batch's content.
  ASSERT_TRUE(Restore("chk_0001").ok());
  EXPECT_EQ(Read(P("a.txt")), "a0");
  EXPECT_EQ(Read(P("b.txt")), "b1");
}

TEST_F(RestoreTest, PartlyEvictedBatchSaysHowManyOfHowMany) {
  std::vector<std::pair<std::string, std::string>> changes;
  for (int i = 0; i < 4; ++i) {
    Write(P(fmt::format("f{}.txt", i)), "old");
    changes.push_back({P(fmt::format("f{}.txt", i)), "new"});
  }
  std::string batch = Batch(changes);
  // Four members plus forty-eight commits make fifty-two entries against fifty kept. The two
  // oldest members, for f0 and f1, are evicted and two remain.
  for (int i = 0; i < 48; ++i) store_.Commit(store_.PrepareFile("write_file", P("other.txt")));
  ASSERT_EQ(store_.GetBatch(batch).size(), 2u);
  auto r = Restore(batch);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(
      ResultText(*r).rfind(fmt::format("Restored batch checkpoint {} (2 of 4 file(s); 2 older member(s) were already "
                                       "evicted and not restored, undo_checkpoint=chk_batch_0002):",
                                       batch),
                           0),
      0u)
      << ResultText(*r);
  EXPECT_EQ(Data(*r, "restored_count")->as_int(), 2);
  EXPECT_EQ(Data(*r, "batch_size")->as_int(), 4);
  // f3's member survived and is restored; f0's was evicted, so f0 keeps the batch's content.
  EXPECT_EQ(Read(P("f3.txt")), "old");
  EXPECT_EQ(Read(P("f0.txt")), "new");

  // A batch id that was never issued reports the same miss as an evicted one.
  auto gone = Restore("chk_batch_0042");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().text(),
            "[ERR_CHECKPOINT_MISS] batch checkpoint \"chk_batch_0042\" not found or already evicted");
}

TEST_F(RestoreTest, BatchStoppingPartWayKeepsTheNewerContentOfRestoredFiles) {
  Write(P("a.txt"), "a0");
  Write(P("b.txt"), "b0");
  std::string batch = Batch({{P("a.txt"), "a1"}, {P("b.txt"), "b1"}});
  // Members restore newest first: b.txt, then a.txt, whose write fails.
  class FailFor : public base::WriteFs {
   public:
    explicit FailFor(std::string target) : target_(std::move(target)) {}
    // Fails with EIO only for a rename onto the target path and hands every other rename to the
    // base filesystem, so only a.txt's restore fails.
    int Rename(const base::AtName& from, const base::AtName& to) const override {
      return to.path == target_ ? EIO : base::WriteFs::Rename(from, to);
    }

   private:
    std::string target_;
  } failing(P("a.txt"));
  auto r = RestoreCheckpoint(envWith(failing), batch);
  ASSERT_FALSE(r.ok());
  // The error names the failing path and step, then says how many files were restored and which
  // undo batch keeps what they replaced.
  EXPECT_EQ(r.error().text().rfind("restore " + P("a.txt") + ": atomic rename: rename ", 0), 0u) << r.error().text();
  EXPECT_NE(r.error().text().find("; 1 file(s) were restored before the failure; their replaced content is kept as "
                                  "undo checkpoint chk_batch_0002 (1 file(s))"),
            std::string::npos)
      << r.error().text();
  // b.txt was restored before the failure and stays at b0, while a.txt keeps a1. No temporary file
  // is left, and undo batch chk_batch_0002 holds the b1 that was replaced.
  EXPECT_EQ(Read(P("b.txt")), "b0");
  EXPECT_EQ(Read(P("a.txt")), "a1");
  EXPECT_TRUE(TempFiles(root_).empty());
  ASSERT_TRUE(Restore("chk_batch_0002").ok());
  EXPECT_EQ(Read(P("b.txt")), "b1") << "the newer content came back from the undo checkpoint";
}

}  // namespace
}  // namespace kelvor::localtools::edit
