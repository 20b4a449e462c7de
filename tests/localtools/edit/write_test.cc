/*
 * Tests write_file (WriteFileEx), the expected_sha256 guard helpers, CreateDirectory and MoveFile,
 * and also bring in edit_block and batch operations where the guard must behave alike across
 * tools. Each test runs in an EditFixture root and reads back the files and the checkpoint store,
 * to show that a refused or failed call leaves the file as it was and records no checkpoint.
 * Filesystem behaviour is altered by passing base::WriteFs subclasses through envWith. One fails
 * every rename, some act on the target while the temporary file is flushed, and one holds a mutex
 * from a close through the rename so that another writer is kept out of that window.
 */
#include "localtools/edit/write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "fixture.h"
#include "localtools/edit/batch.h"
#include "localtools/edit/edit.h"
#include "localtools/edit/text_util.h"
#include "localtools/guard/filehash.h"

namespace kelvor::localtools::edit {
namespace {

using testutil::ResultText;

using fixtures::EditFixture;
namespace fs = std::filesystem;

// The defaults mean rewrite with no existence check and no guard, because an empty mode rewrites
// and an empty expected digest asks for no check.
WriteFileOptions Opts(std::string path, std::string content, std::string mode = "", bool if_not_exists = false,
                      std::string sha = "") {
  WriteFileOptions o;
  o.Path = std::move(path);
  o.Content = std::move(content);
  o.Mode = std::move(mode);
  o.IfNotExists = if_not_exists;
  o.ExpectedSHA256 = std::move(sha);
  return o;
}

class WriteFileTest : public EditFixture {
 protected:
  // Forwards its arguments to Opts, so W(path, content, mode, if_not_exists, sha) runs write_file
  // in the fixture's environment.
  template <class... A>
  base::Result<mcp::CallToolResult> W(A&&... args) {
    return WriteFileEx(env(), Opts(std::forward<A>(args)...));
  }
};

TEST(HashGuardTest, TrimmedLowerCasedPrefixOfAtLeastEightDigits) {
  const std::string full = guard::sha256FullHex("content");
  std::string upper = full.substr(0, 12);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name, value;
    bool guarded, matches;
  };
  // NormalizeHashGuard trims blanks and lowercases, and an empty result means there is no guard.
  // HashGuardMatches then accepts 8 to 64 hex digits that prefix the full digest, so seven digits,
  // a 65th character and non-hex values all fail.
  const std::vector<Case> cases = {
      {"blank", " \t\n", false, false},
      {"upper case with blanks", "  " + upper + "\t", true, true},
      {"seven digits", full.substr(0, 7), true, false},
      {"eight digits", full.substr(0, 8), true, true},
      {"sixteen (the reported digest)", full.substr(0, 16), true, true},
      {"all 64", full, true, true},
      {"65 characters", full + "0", true, false},
      {"non-hex", "zzzzzzzzzz", true, false},
      {"wrong digest", std::string(16, full[0] == 'a' ? 'b' : 'a'), true, false},
  };
  for (const auto& c : cases) {
    std::string g = NormalizeHashGuard(c.value);
    EXPECT_EQ(!g.empty(), c.guarded) << c.name;
    if (c.guarded) {
      EXPECT_EQ(HashGuardMatches(g, full), c.matches) << c.name;
    }
  }
}

// One rule decides for every tool: a value shorter than eight characters is
// too short, a right prefix or not; any other failure is a mismatch.
TEST(HashGuardTest, ShortValuesAreTooShortRatherThanMismatched) {
  const std::string full = guard::sha256FullHex("content");
  struct Case {
    std::string name, value;
    HashGuardCheck want;
  };
  // A value under eight characters is kTooShort whatever it holds, even a right prefix or a lone
  // "z". From eight characters on, a wrong or overlong value is kMismatch.
  const std::vector<Case> cases = {
      {"right four-digit prefix", full.substr(0, 4), HashGuardCheck::kTooShort},
      {"right seven-digit prefix", full.substr(0, 7), HashGuardCheck::kTooShort},
      {"one wrong character", "z", HashGuardCheck::kTooShort},
      {"eight digits", full.substr(0, 8), HashGuardCheck::kMatch},
      {"all 64", full, HashGuardCheck::kMatch},
      {"eight wrong digits", std::string(8, full[0] == 'a' ? 'b' : 'a'), HashGuardCheck::kMismatch},
      {"65 characters", full + "0", HashGuardCheck::kMismatch},
      {"ten non-hex", "zzzzzzzzzz", HashGuardCheck::kMismatch},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckHashGuard(NormalizeHashGuard(c.value), full), c.want) << c.name;
  // The message repeats the value, the path and the value's length, and shows the actual digest as
  // passed in, 16 characters here.
  EXPECT_EQ(HashGuardTooShortMessage("3e29", "/w/f.txt", "3e2917be5f1c0a9d"),
            "[ERR_HASH_CONFLICT] expected_sha256 \"3e29\" on /w/f.txt is too short (4 characters, at least 8 needed; "
            "actual sha256=3e2917be5f1c0a9d)");
}

TEST_F(WriteFileTest, HashGuardOnWriteFileAndEditBlock) {
  const std::string f = P("g.txt");
  Write(f, "content");
  const std::string full = guard::sha256FullHex("content");
  struct Case {
    std::string value;
    bool passes;
  };
  // An empty value asks for no guard and passes, and ten digits padded with blanks pass after
  // trimming. Seven digits are too short, while 65 characters and a non-hex value are mismatches.
  const std::vector<Case> cases = {{"", true},
                                   {"  " + full.substr(0, 10) + " ", true},
                                   {full.substr(0, 7), false},
                                   {full, true},
                                   {full + "0", false},
                                   {"not-a-hex-digest", false}};
  for (const auto& c : cases) {
    // Rewriting the same content each round keeps the file's digest equal to `full`, so every case
    // is checked against the same value.
    Write(f, "content");
    auto w = W(f, "content", "", false, c.value);
    EXPECT_EQ(w.ok(), c.passes) << "write_file guard " << c.value << ": " << w.error().text();
    // A value too short to compare says so, for every tool alike.
    const std::string guard = NormalizeHashGuard(c.value);
    // The too-short text is the same for both tools and reports the first 16 digits of the digest.
    const std::string too_short = fmt::format(
        "[ERR_HASH_CONFLICT] expected_sha256 \"{}\" on {} is too short ({} characters, at least 8 needed; actual "
        "sha256={})",
        guard, f, guard.size(), full.substr(0, 16));
    if (!c.passes) {
      // write_file's mismatch text calls the guard "expected" and counts 1 line, since "content"
      // has no newline.
      EXPECT_EQ(w.error().text(),
                guard.size() < 8 ? too_short
                                 : fmt::format("[ERR_HASH_CONFLICT] expected_sha256 mismatch on {} (expected \"{}\", "
                                               "actual sha256={}, 1 lines); re-read file before overwriting",
                                               f, guard, full.substr(0, 16)));
    }
    EditBlockOptions e;
    e.FilePath = f;
    e.OldString = "content";
    e.NewString = "content";
    e.ExpectedSHA256 = c.value;
    // edit_block replaces "content" with itself, so only the guard decides whether the call
    // succeeds.
    auto eb = EditBlockEx(env(), e);
    EXPECT_EQ(eb.ok(), c.passes) << "edit_block guard " << c.value << ": " << eb.error().text();
    if (!c.passes && guard.size() < 8) {
      EXPECT_EQ(eb.error().text(), too_short);
    } else if (!c.passes) {
      // edit_block's mismatch text begins "expected prefix", unlike write_file's, so only that
      // opening is compared.
      EXPECT_EQ(
          eb.error().text().rfind("[ERR_HASH_CONFLICT] expected_sha256 mismatch on " + f + " (expected prefix \"", 0),
          0u)
          << eb.error().text();
    }
  }
  // A guard on a file that does not exist yet.
  auto missing = W(P("none.txt"), "x", "", false, "ABCDEF12");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(),
            "[ERR_HASH_CONFLICT] expected_sha256=\"abcdef12\" supplied, but " + P("none.txt") + " does not exist yet");
  EXPECT_FALSE(Exists(P("none.txt")));
}

TEST_F(WriteFileTest, RewriteReportsLinesDigestAndCheckpoint) {
  // The missing directory d is created. The content "a\nb\n" is 4 bytes and 2 lines, and the
  // store's first checkpoint is chk_0001.
  auto r = W(P("d/new.txt"), "a\nb\n");
  ASSERT_TRUE(r.ok()) << r.error().text();
  const std::string digest = guard::sha256ShortHex("a\nb\n");
  EXPECT_EQ(ResultText(*r), fmt::format("Successfully wrote 4 bytes to {} (2 lines, sha256={}, checkpoint=chk_0001)",
                                        P("d/new.txt"), digest));
  EXPECT_EQ(Data(*r, "checkpoint_id")->as_string(), "chk_0001");
  EXPECT_EQ(Data(*r, "mode")->as_string(), "rewrite");
  EXPECT_EQ(Data(*r, "total_lines")->as_int(), 2);
  EXPECT_TRUE(Data(*r, "syntax_valid")->as_bool());
  // A valid file reports syntax_valid and carries no syntax_diagnostics entry at all.
  EXPECT_EQ(Data(*r, "syntax_diagnostics"), nullptr);

  // Empty content in "rewrite" mode empties the file. The text reports the change from 2 to 0
  // lines, and a second checkpoint is recorded.
  auto again = W(P("d/new.txt"), "", "rewrite");
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_NE(ResultText(*again).find("(2 -> 0 lines, "), std::string::npos) << ResultText(*again);
  EXPECT_EQ(Read(P("d/new.txt")), "");
  EXPECT_EQ(store_.size(), 2u);
}

TEST_F(WriteFileTest, OnlyExactAppendAppends) {
  const std::string f = P("app.txt");
  Write(f, "a");
  // Appending "b\n" to "a" gives "ab\n". bytes_written counts only the 2 appended bytes, while
  // total_lines counts the whole file, 1 line.
  auto r = W(f, "b\n", "append");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(Read(f), "ab\n");
  EXPECT_EQ(Data(*r, "total_lines")->as_int(), 1);
  EXPECT_EQ(Data(*r, "bytes_written")->as_int(), 2);
  EXPECT_EQ(ResultText(*r),
            fmt::format("Successfully appended 2 bytes to {} (sha256={}, total 1 lines, checkpoint=chk_0001)", f,
                        guard::sha256ShortHex("ab\n")));

  ASSERT_TRUE(W(f, "new", "rewrite").ok());
  EXPECT_EQ(Read(f), "new");

  // Appending to a missing file creates it, and "x\ny" counts 2 lines because a last line without
  // a newline still counts.
  auto created = W(P("fresh.log"), "x\ny", "append");
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(Read(P("fresh.log")), "x\ny");
  EXPECT_EQ(Data(*created, "total_lines")->as_int(), 2);

  // No syntax check in append mode, even for broken JSON.
  auto json = W(P("a.json"), "{", "append");
  ASSERT_TRUE(json.ok());
  EXPECT_TRUE(Data(*json, "syntax_valid")->as_bool());
}

// A mode outside the declared two is refused, the file untouched: a near
// miss of "append" must not destroy what it meant to extend. No mode and the
// empty mode rewrite.
TEST_F(WriteFileTest, AModeOutsideRewriteAndAppendIsRefused) {
  const std::string f = P("modes.txt");
  struct Case {
    std::string mode;
    std::string after;  // the file's content after the call; empty for a refusal
  };
  // Only "", "rewrite" and the exact "append" are accepted; case changes, padding and near words
  // are refused.
  const std::vector<Case> cases = {
      {"", "new\n"},           {"rewrite", "new\n"}, {"append", "old\nnew\n"}, {"Append", ""}, {"APPEND", ""},
      {"add", ""},             {"append ", ""},      {" rewrite", ""},          {"Rewrite", ""},
      {"overwrite", ""},       {"appendx", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mode \"" + c.mode + "\"");
    Write(f, "old\n");
    // Taken before each call so that a refusal can be shown to add no checkpoint.
    const size_t checkpoints = store_.size();
    auto r = W(f, "new\n", c.mode);
    if (!c.after.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(Read(f), c.after);
      continue;
    }
    ASSERT_FALSE(r.ok()) << ResultText(*r);
    EXPECT_EQ(r.error().text(), "unsupported write_file mode \"" + c.mode +
                                    "\" (expected \"rewrite\" or \"append\"); nothing was written");
    EXPECT_EQ(Read(f), "old\n");
    EXPECT_EQ(store_.size(), checkpoints) << "no checkpoint";
  }
  // A refused mode on a missing file leaves no file behind.
  auto missing = W(P("never.txt"), "x", "Append");
  ASSERT_FALSE(missing.ok());
  EXPECT_FALSE(fs::exists(P("never.txt"))) << "nothing created";
}

TEST_F(WriteFileTest, IfNotExistsComesBeforeTheHashGuard) {
  const std::string f = P("exists.txt");
  Write(f, "one\ntwo");
  // if_not_exists is checked first, so the existing file is refused with ERR_FILE_EXISTS even
  // though "deadbeef" would not match its digest either.
  auto r = W(f, "x", "", true, "deadbeef");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), fmt::format("[ERR_FILE_EXISTS] {} already exists (2 lines, 7 bytes, sha256={}); omit "
                                          "if_not_exists or use edit_block",
                                          f, guard::sha256ShortHex("one\ntwo")));
  EXPECT_TRUE(W(P("brand-new.txt"), "x", "", true).ok());
  // On a new file if_not_exists passes, and the guard then fails because a digest was supplied for
  // a file that does not exist.
  auto both = W(P("other-new.txt"), "x", "", true, "deadbeef");
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().text().rfind("[ERR_HASH_CONFLICT] expected_sha256=\"deadbeef\" supplied", 0), 0u);
  // Only the brand-new write succeeded, so the store holds exactly one checkpoint.
  EXPECT_EQ(store_.size(), 1u) << "failed calls record no checkpoint";
}

TEST_F(WriteFileTest, InvalidJsonIsWrittenWithAWarning) {
  // Column 7 is the closing brace of {"a": }, where a value was expected. The file is saved
  // anyway, and the warning is added to the result text.
  auto r = W(P("conf.json"), "{\"a\": }");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Read(P("conf.json")), "{\"a\": }");
  EXPECT_FALSE(Data(*r, "syntax_valid")->as_bool());
  ASSERT_EQ(Data(*r, "syntax_diagnostics")->as_array().size(), 1u);
  const std::string text = ResultText(*r);
  EXPECT_NE(text.find("\n[SYNTAX WARNING] File saved (checkpoint=chk_0001), but post-write check reported:\n  - "
                      "JSON syntax error at line 1, col 7: "),
            std::string::npos)
      << text;
  // The result text must end with this advice line, which is checked as a suffix.
  const std::string tail = "\nFix immediately with edit_block or revert cleanly via restore_checkpoint.";
  ASSERT_GT(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST_F(WriteFileTest, RefusalsChangeNothing) {
  fs::create_directories(P("adir"));
  // None of the three refusals here (a directory, a path outside the allowed directories, a FIFO)
  // records a checkpoint, as the final store check shows.
  auto dir = W(P("adir"), "x");
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().text(), "target path is a directory: " + P("adir"));

  auto outside = W(Outside("x.txt"), "x");
  ASSERT_FALSE(outside.ok());
  EXPECT_NE(outside.error().text().find("outside allowedDirectories"), std::string::npos);
  EXPECT_FALSE(Exists(Outside("x.txt")));

  // mkfifo makes a named pipe, and write_file fails while inspecting it rather than reading or
  // replacing it.
  ASSERT_EQ(::mkfifo(P("pipe").c_str(), 0600), 0);
  auto fifo = W(P("pipe"), "x");
  ASSERT_FALSE(fifo.ok()) << "a FIFO is not read (that would block) nor replaced";
  EXPECT_EQ(fifo.error().text().rfind("inspect existing file: ", 0), 0u) << fifo.error().text();
  EXPECT_EQ(store_.size(), 0u);
}

TEST_F(WriteFileTest, AFailedWriteLeavesNoCheckpointAndNoTemporaryFile) {
  // Every rename fails with EIO, so the write gets as far as its final rename and fails only
  // there.
  class FailingRename : public base::WriteFs {
    int Rename(const base::AtName&, const base::AtName&) const override { return EIO; }
  } failing;
  Write(P("keep.txt"), "keep");
  auto r = WriteFileEx(envWith(failing), Opts(P("keep.txt"), "lost"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("write file: atomic rename: rename ", 0), 0u) << r.error().text();
  EXPECT_EQ(Read(P("keep.txt")), "keep");
  // An empty TempFiles(root_) shows that the temporary file was removed after the failed rename.
  EXPECT_TRUE(TempFiles(root_).empty());
  EXPECT_EQ(store_.size(), 0u);
  // Appending also goes through the atomic rename, so it fails the same way and names "append
  // file" in its error.
  auto app = WriteFileEx(envWith(failing), Opts(P("keep.txt"), "more", "append"));
  ASSERT_FALSE(app.ok());
  EXPECT_EQ(app.error().text().rfind("append file: atomic rename: ", 0), 0u) << app.error().text();
}

TEST_F(WriteFileTest, ConcurrentGuardedWritesSerialise) {
  // Each thread reads the counter, then writes counter+1 guarded by the digest
  // it read; a lost update would need two writes to pass the same guard.
  const std::string f = P("counter.txt");
  Write(f, "0");
  std::atomic<int> conflicts{0};
  std::vector<std::thread> threads;
  // Eight threads each make ten successful increments, so the file ends at 80 whatever the
  // interleaving.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int done = 0; done < 10;) {
        std::string cur = Read(f);
        if (cur.empty()) continue;  // never: the write is atomic
        // The guard is the full digest of the value just read. If the file changed since then, the
        // write fails, is counted as a conflict, and the loop reads again.
        auto r = WriteFileEx(env(), Opts(f, std::to_string(std::stoi(cur) + 1), "", false, guard::sha256FullHex(cur)));
        if (r.ok()) {
          ++done;
        } else {
          ++conflicts;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Read(f), "80");
}

class DirMoveTest : public EditFixture {};

TEST_F(DirMoveTest, CreateDirectoryMakesTheChainAndAcceptsAnExistingOne) {
  // CreateDirectory creates the whole chain, and repeating it on the existing directory gives the
  // same success text.
  auto r = CreateDirectory(env(), P("x/y/z"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(ResultText(*r), "Successfully created directory " + P("x/y/z"));
  EXPECT_TRUE(fs::is_directory(P("x/y/z")));
  auto again = CreateDirectory(env(), P("x/y/z"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(ResultText(*again), ResultText(*r));
  Write(P("file"), "x");
  // A regular file inside the path makes mkdir fail on that file's path, and creating directories
  // records no checkpoint.
  auto file = CreateDirectory(env(), P("file/sub"));
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().text(), "create directory: mkdir " + P("file") + ": not a directory");
  EXPECT_EQ(store_.size(), 0u);
}

TEST_F(DirMoveTest, MoveReplacesTheDestinationAndRecordsBoth) {
  Write(P("a.txt"), "A");
  Write(P("b.txt"), "B");
  // Moving onto an existing file replaces it. The checkpoint keeps the source's prior content "A"
  // and the replaced destination's "B".
  auto r = MoveFile(env(), P("a.txt"), P("b.txt"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(ResultText(*r), fmt::format("Successfully moved {} to {} (checkpoint=chk_0001)", P("a.txt"), P("b.txt")));
  EXPECT_FALSE(Exists(P("a.txt")));
  EXPECT_EQ(Read(P("b.txt")), "A");
  auto cp = store_.Get("chk_0001");
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->priorData, "A");
  EXPECT_EQ(cp->secondaryPriorData, "B");

  ASSERT_TRUE(MoveFile(env(), P("b.txt"), P("deep/er/c.txt")).ok()) << "missing parents are created";
  EXPECT_EQ(Read(P("deep/er/c.txt")), "A");
}

TEST_F(DirMoveTest, MissingSourceAndSameFileAreRefusedWithoutACheckpoint) {
  // A missing source fails at the rename, and the error carries the system's error text.
  auto missing = MoveFile(env(), P("nope"), P("dst"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "move file: rename " + P("nope") + " " + P("dst") + ": no such file or directory");

  Write(P("same.txt"), "S");
  auto self = MoveFile(env(), P("same.txt"), P("same.txt"));
  ASSERT_FALSE(self.ok());
  EXPECT_EQ(self.error().text().rfind("move file: ", 0), 0u);
  // A hard link shares the source's inode, so moving onto it is refused as the same file and both
  // names remain.
  ASSERT_EQ(::link(P("same.txt").c_str(), P("hard.txt").c_str()), 0);
  auto hard = MoveFile(env(), P("same.txt"), P("hard.txt"));
  ASSERT_FALSE(hard.ok()) << "a hard link of the source is the same file";
  EXPECT_NE(hard.error().text().find("are the same file"), std::string::npos) << hard.error().text();
  EXPECT_TRUE(Exists(P("same.txt")));
  EXPECT_TRUE(Exists(P("hard.txt")));

  // An empty destination fails path validation, and the store is still empty after all four
  // refusals.
  auto empty = MoveFile(env(), P("same.txt"), "");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), "path must not be empty");
  EXPECT_EQ(store_.size(), 0u);
}

}  // namespace
}  // namespace kelvor::localtools::edit

namespace kelvor::localtools::edit {
namespace {

// Appends one line to `target` the way another program would (opening it
// for appending), while the atomic write is flushing its temporary file:
// after the tool read and checked the file, before its rename.
class AppendsWhileWriting : public base::WriteFs {
 public:
  // Keeps base::WriteFs behaviour for every call and adds one extra action on the first Sync.
  explicit AppendsWhileWriting(std::string target) : target_(std::move(target)) {}
  // The first Sync runs Change on the target and then disarms, so the target changes exactly once
  // while the temporary file is flushed. Each Sync then performs the real flush.
  int Sync(int fd) const override {
    if (armed) {
      Change(target_);
      armed = false;
    }
    return WriteFs::Sync(fd);
  }
  // Mutable because Sync is const; tests read it back to prove that the other writer actually ran.
  mutable bool armed = true;

 private:
  // The temporary stream opened for appending adds "appended\n" at the end and closes when the
  // statement ends.
  virtual void Change(const std::string& target) const { std::ofstream(target, std::ios::app) << "appended\n"; }
  std::string target_;
};

using GuardedRun = std::function<base::Result<mcp::CallToolResult>(const EditEnv&)>;

// The guarded changes of `f` ("head 0" replaced, or the file rewritten or
// appended to) under the guard `want`, by tool: edit_block, write_file,
// write_file appending, a batch edit and a batch write.
std::vector<std::pair<std::string, GuardedRun>> GuardedChanges(const std::string& f, const std::string& want) {
  // Both batch operations are built once and captured by value in the lambdas, as are f and want.
  BatchFileOperation edit_op;
  edit_op.Path = f;
  edit_op.OldString = "head 0";
  edit_op.NewString = "head 1";
  edit_op.ExpectedSHA256 = want;
  BatchFileOperation write_op;
  write_op.Op = "write";
  write_op.Path = f;
  write_op.Content = "rewritten\n";
  write_op.ExpectedSHA256 = want;
  // The tests' lists of expected errors follow this order: edit_block, write_file, write_file
  // appending, batch edit, batch write.
  return {
      {"edit_block",
       [=](const EditEnv& e) {
         EditBlockOptions o;
         o.FilePath = f;
         o.OldString = "head 0";
         o.NewString = "head 1";
         o.ExpectedSHA256 = want;
         return EditBlockEx(e, o);
       }},
      {"write_file", [=](const EditEnv& e) { return WriteFileEx(e, Opts(f, "rewritten\n", "", false, want)); }},
      {"write_file appending", [=](const EditEnv& e) { return WriteFileEx(e, Opts(f, "mine\n", "append", false, want)); }},
      {"batch edit", [=](const EditEnv& e) { return ApplyFileBatch(e, {edit_op}); }},
      {"batch write", [=](const EditEnv& e) { return ApplyFileBatch(e, {write_op}); }},
  };
}

// A guarded change is made only to the file whose digest was checked: a
// change that lands after the check and before the rename refuses it with
// the hash-conflict error of its tool, and the other writer's line stays.
TEST_F(WriteFileTest, GuardedChangesRefuseAFileChangedAfterTheirCheck) {
  const std::string f = P("log.txt");
  // After the append the file has 3 lines. want is the first 16 digits of the full digest of
  // before, so it no longer matches the file once the line lands.
  const std::string before = "head 0\nline 1\n";
  const std::string after = before + "appended\n";
  const std::string now = guard::sha256ShortHex(after);
  const std::string want = guard::sha256FullHex(before).substr(0, 16);
  auto q = [](const std::string& s) { return "\"" + s + "\""; };
  // The texts differ by tool. edit_block and the batch edit say "expected prefix" and "total 3
  // lines", write_file says "3 lines", and the batch write gives no line count. The batch errors
  // wrap the message with the path and a rollback count of 0.
  const std::vector<std::string> errors = {
      fmt::format("[ERR_HASH_CONFLICT] expected_sha256 mismatch on {} (expected prefix {}, actual sha256={}, total 3 "
                  "lines); re-read file before editing",
                  f, q(want), now),
      fmt::format("[ERR_HASH_CONFLICT] expected_sha256 mismatch on {} (expected {}, actual sha256={}, 3 lines); "
                  "re-read file before overwriting",
                  f, q(want), now),
      fmt::format("[ERR_HASH_CONFLICT] expected_sha256 mismatch on {} (expected {}, actual sha256={}, 3 lines); "
                  "re-read file before overwriting",
                  f, q(want), now),
      fmt::format("batch write failed at {} (rolled back 0 prior file(s)): [ERR_HASH_CONFLICT] expected_sha256 "
                  "mismatch on {} (expected prefix {}, actual sha256={}, total 3 lines); re-read file before editing",
                  f, f, q(want), now),
      fmt::format("batch write failed at {} (rolled back 0 prior file(s)): [ERR_HASH_CONFLICT] expected_sha256 "
                  "mismatch on {} (expected {}, actual sha256={})",
                  f, f, q(want), now),
  };
  const auto changes = GuardedChanges(f, want);
  ASSERT_EQ(changes.size(), errors.size());
  for (size_t k = 0; k < changes.size(); ++k) {
    const auto& [name, run] = changes[k];
    Write(f, before);
    // A new appender is made each round so that armed starts true and the append happens once per
    // run.
    AppendsWhileWriting appender(f);
    auto r = run(envWith(appender));
    ASSERT_FALSE(appender.armed) << name << ": the other writer never ran";
    ASSERT_FALSE(r.ok()) << name << ": " << ResultText(*r);
    EXPECT_EQ(r.error().text(), errors[k]) << name;
    // The file ends as after: the change was refused and the other writer's line remains.
    EXPECT_EQ(Read(f), after) << name << ": the appended line is kept";
    EXPECT_TRUE(TempFiles(root_).empty()) << name;
    EXPECT_EQ(store_.size(), 0u) << name << ": no checkpoint for a change not made";
  }

  // Without a guard the caller asked for no such check: the write goes ahead.
  Write(f, before);
  AppendsWhileWriting appender(f);
  // With no guard, the rewrite replaces the whole file, including the appended line.
  ASSERT_TRUE(WriteFileEx(envWith(appender), Opts(f, "rewritten\n")).ok());
  EXPECT_EQ(Read(f), "rewritten\n");
}

// Sets the times of `target` an hour on, the way `touch` would, while the
// atomic write is flushing its temporary file: the content stays the same.
class TouchesWhileWriting : public AppendsWhileWriting {
 public:
  using AppendsWhileWriting::AppendsWhileWriting;

 private:
  // Reads the current times and writes them back an hour later; if stat fails, nothing is changed.
  void Change(const std::string& target) const override {
    struct stat st;
    if (::stat(target.c_str(), &st) != 0) return;
    // utimensat takes the access time first, then the modification time.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    times[0].tv_sec += 3600;
    times[1].tv_sec += 3600;
    ::utimensat(AT_FDCWD, target.c_str(), times, 0);
  }
};

// A guarded change refused because its file was touched after the check
// says that the file changed on disk, not that two equal digests differ.
TEST_F(WriteFileTest, GuardedChangesOfATouchedFileSayItChangedOnDisk) {
  const std::string f = P("touched.txt");
  const std::string before = "head 0\nline 1\n";
  const std::string want = guard::sha256FullHex(before).substr(0, 16);
  const std::string changed =
      fmt::format("[ERR_HASH_CONFLICT] {} changed on disk after it was read (its content still matches "
                  "expected_sha256, sha256={}); re-read file before overwriting",
                  f, guard::sha256ShortHex(before));
  // The batch operations wrap the same message with the failing path and a rollback count of 0.
  const std::string in_batch = fmt::format("batch write failed at {} (rolled back 0 prior file(s)): {}", f, changed);
  const std::vector<std::string> errors = {changed, changed, changed, in_batch, in_batch};
  const auto changes = GuardedChanges(f, want);
  ASSERT_EQ(changes.size(), errors.size());
  for (size_t k = 0; k < changes.size(); ++k) {
    SCOPED_TRACE(changes[k].first);
    Write(f, before);
    TouchesWhileWriting toucher(f);
    auto r = changes[k].second(envWith(toucher));
    ASSERT_FALSE(toucher.armed) << "the file was never touched";
    ASSERT_FALSE(r.ok()) << ResultText(*r);
    EXPECT_EQ(r.error().text(), errors[k]);
    // The file keeps its content, since only its times changed and the change itself was refused.
    EXPECT_EQ(Read(f), before);
    EXPECT_EQ(store_.size(), 0u) << "no checkpoint for a change not made";
  }
}

// The other writer's appends are serialised with the check and the rename
// (the one window that a check before the rename cannot close) and land
// anywhere else in the guarded edits: while files are read, snapshotted,
// written and flushed. Every appended line survives; edits that would have
// lost one are refused.
class RenamesUnderALock : public base::WriteFs {
 public:
  // Holds a reference to the test's mutex, which the appender thread also takes for each line it
  // writes.
  explicit RenamesUnderALock(std::mutex& mu) : mu_(mu) {}
  // Closes first, then locks, so the tool's check before its rename and the rename itself run
  // while the appender is held off.
  int Close(int fd) const override {
    const int e = WriteFs::Close(fd);
    mu_.lock();  // the check before the rename, and the rename, under the lock
    held = true;
    return e;
  }
  // Renames and then releases the lock, which lets the next append in.
  int Rename(const base::AtName& from, const base::AtName& to) const override {
    const int e = WriteFs::Rename(from, to);
    Release();
    return e;
  }
  // Unlocks only if this object took the lock. The test also calls it after each edit, so an edit
  // that stops after a close without renaming does not leave the mutex locked.
  void Release() const {
    if (held) {
      held = false;
      mu_.unlock();
    }
  }

 private:
  std::mutex& mu_;
  // Mutable because Close and Rename are const.
  mutable bool held = false;
};

TEST_F(WriteFileTest, GuardedEditsBesideAConcurrentAppenderLoseNoLine) {
  const std::string f = P("appended.log");
  Write(f, "head 0\n");
  constexpr int kLines = 300;
  std::mutex mu;
  std::atomic<bool> done{false};
  std::atomic<int> rounds{0};
  // About two lines per edit, so that they keep falling into edits rather
  // than all into the first one; the waits are bounded by the edits' own pace.
  std::thread appender([&] {
    // Line i waits until the editing loop has finished i/2 rounds, or has ended, so about two
    // lines fall between consecutive edits.
    for (int i = 1; i <= kLines; ++i) {
      while (rounds.load() < i / 2 && !done) std::this_thread::yield();
      // Holding the lock keeps each append out of the window between an edit's check and its
      // rename.
      std::lock_guard<std::mutex> lock(mu);
      std::ofstream(f, std::ios::app) << "line " << i << "\n";
    }
    done = true;
  });
  int applied = 0, refused = 0;
  std::string other;  // the first failure that is not a conflict
  RenamesUnderALock fs(mu);
  // Runs at least five rounds and continues until the appender has finished; rounds is published
  // after each round to pace the appender.
  for (int round = 0; !done || round < 5; rounds = ++round) {
    const std::string cur = Read(f);
    // The first line is "head N\n", and skipping the five characters of "head " reads N; for "head
    // 12\n", substr(5, 2) gives "12".
    const int head = std::stoi(cur.substr(5, cur.find('\n') - 5));
    EditBlockOptions o;
    o.FilePath = f;
    o.OldString = fmt::format("head {}\n", head);
    o.NewString = fmt::format("head {}\n", head + 1);
    // The guard is the full digest of the text just read, so any append since then makes the edit
    // fail with a hash conflict.
    o.ExpectedSHA256 = guard::sha256FullHex(cur);
    auto r = EditBlockEx(envWith(fs), o);
    // Frees the mutex if the edit took it but never reached its rename.
    fs.Release();
    if (r.ok()) {
      ++applied;
    } else if (r.error().text().rfind("[ERR_HASH_CONFLICT] ", 0) == 0) {
      ++refused;
    } else if (other.empty()) {
      other = r.error().text();
    }
  }
  appender.join();
  RecordProperty("applied", applied);
  RecordProperty("refused", refused);
  EXPECT_EQ(other, "");
  // Each applied edit raised the head by one from 0, and every appended line must follow it, in
  // order.
  std::string want = fmt::format("head {}\n", applied);
  for (int i = 1; i <= kLines; ++i) want += fmt::format("line {}\n", i);
  const std::string got = Read(f);
  EXPECT_TRUE(got == want) << applied << " edit(s) applied, " << refused
                           << " refused; lines kept: " << std::count(got.begin(), got.end(), '\n') - 1 << " of "
                           << kLines;
}

}  // namespace
}  // namespace kelvor::localtools::edit
