/*
 * Tests for ApplyFileBatch, which applies a list of write and edit operations to files as one
 * batch. The tests check that invalid batches are refused before any file changes, how each
 * operation's kind is chosen, the write guards and the line limit, and that a failure part-way
 * through rolls back the files already written. They also check that a successful batch stores one
 * checkpoint per file under one batch ID and gathers syntax diagnostics into one warning. The
 * helpers build operations in code or decode them from JSON the way the tool handler does.
 * FailRenamesTo is handed in through envWith to make renames onto chosen paths fail, which forces
 * the roll-back paths.
 */
#include "localtools/edit/batch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "fixture.h"
#include "localtools/edit/restore.h"
#include "localtools/guard/filehash.h"

namespace kelvor::localtools::edit {
namespace {

using testutil::ResultText;

using fixtures::EditFixture;
namespace fs = std::filesystem;
namespace json = base::json;

// Sets Op to "write" explicitly. The content becomes the file's whole new text.
BatchFileOperation WriteOp(std::string path, std::string content) {
  BatchFileOperation op;
  op.Op = "write";
  op.Path = std::move(path);
  op.Content = std::move(content);
  return op;
}

// Leaves Op unset, so the batch picks the kind from the fields. A non-empty OldString makes it an
// edit, as KindIsChosenFromOpOrFromTheFields shows.
BatchFileOperation EditOp(std::string path, std::string old_string, std::string new_string) {
  BatchFileOperation op;
  op.Path = std::move(path);
  op.OldString = std::move(old_string);
  op.NewString = std::move(new_string);
  return op;
}

std::string Lines(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += fmt::format("line {}\n", i);
  return out;
}

// Renames onto the named targets fail with EIO once each target has had
// `allowed` successful renames (0: the first write fails). Every other
// rename goes to the real file system.
class FailRenamesTo : public base::WriteFs {
 public:
  // Keys are full target paths, matched exactly against the rename's destination. Paths not in the
  // map never fail.
  explicit FailRenamesTo(std::map<std::string, int> allowed) : allowed_(std::move(allowed)) {}
  // Trace with {{a, 1}}: the first rename onto a finds 1, counts it down to 0 and goes through;
  // the second finds 0 and returns EIO without touching the disk. Renames onto any other path are
  // passed straight to the base class.
  int Rename(const base::AtName& from, const base::AtName& to) const override {
    auto it = allowed_.find(to.path);
    if (it != allowed_.end()) {
      if (it->second <= 0) return EIO;
      --it->second;
    }
    return base::WriteFs::Rename(from, to);
  }

 private:
  // Mutable because Rename overrides a const method but still has to count down the allowance.
  mutable std::map<std::string, int> allowed_;
};

class BatchTest : public EditFixture {
 protected:
  // Uses the fixture's default env, so every rename reaches the real file system. Tests that need
  // failures call ApplyFileBatch with envWith instead.
  base::Result<mcp::CallToolResult> Run(const std::vector<BatchFileOperation>& ops) {
    return ApplyFileBatch(env(), ops);
  }
  // Decodes one operation from its JSON arguments, as the tool's handler does.
  static BatchFileOperation Decoded(const std::string& op_json) {
    // Wraps the single operation in an "operations" array so the same decoder that fills
    // ApplyFileBatchOptions parses it. If decoding fails, the test records the error and gets a
    // default operation back, so the remaining checks still run.
    ApplyFileBatchOptions opts;
    base::Error err = json::Decode("{\"operations\":[" + op_json + "]}", opts);
    EXPECT_TRUE(err.ok()) << op_json << ": " << err.text();
    return opts.Operations.empty() ? BatchFileOperation{} : opts.Operations[0];
  }
  // Produces a quoted, escaped JSON string literal, used to splice file paths into hand-written
  // JSON.
  static std::string Q(const std::string& s) { return json::Encode(s); }
  // Returns null instead of failing when "files" is absent, is not an array or has no element at
  // index i. This lets callers ASSERT_NE on the result before they dereference it.
  static const json::Value* FileEntry(const mcp::CallToolResult& r, size_t i, const std::string& key) {
    const json::Value* files = Data(r, "files");
    if (files == nullptr || !files->is_array() || files->as_array().size() <= i) return nullptr;
    return files->as_array()[i].Find(key);
  }
};

// Each batch here is invalid. After each one, the test checks that no file was created or changed
// and that no checkpoint was stored.
TEST_F(BatchTest, ValidationRefusesBeforeTouchingAnyFile) {
  Write(P("a.txt"), "a0\n");
  // alias.txt is a symlink to a.txt, so two operations can reach the same file under different
  // names.
  ASSERT_EQ(::symlink(P("a.txt").c_str(), P("alias.txt").c_str()), 0);
  std::vector<BatchFileOperation> too_many;
  // 33 operations, one more than the maximum of 32 quoted in the expected message.
  for (int i = 0; i < 33; ++i) too_many.push_back(WriteOp(P(fmt::format("f{}.txt", i)), "x"));
  // Both path and file_path hold only blanks, so neither one names a target.
  BatchFileOperation blank_path = WriteOp(" \t", "x");
  blank_path.FilePath = "  ";

  struct Case {
    std::string name;
    std::vector<BatchFileOperation> ops;
    std::string want;  // the whole message, or its start when `prefix`
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {"empty list", {}, "operations[] must contain at least 1 file operation"},
      {"33 operations", too_many, "too many operations in a single batch (33 > max 32)"},
      {"blank path and file_path", {WriteOp(P("a.txt"), "a1"), blank_path}, "operation #2 is missing 'path'"},
      {"same file through .. ",
       {WriteOp(P("a.txt"), "a1"), WriteOp(root_ + "/sub/../a.txt", "a2")},
       fmt::format("operation #1 and #2 both target {}; combine multiple edits to the same file inside a single "
                   "operation's edits[] array",
                   P("a.txt"))},
      {"same file through a link",
       {WriteOp(P("b.txt"), "b"), WriteOp(P("a.txt"), "a1"), EditOp(P("alias.txt"), "a0", "a2")},
       fmt::format("operation #2 and #3 both target {}; combine", P("a.txt")),
       true},
      {"outside the sandbox",
       {WriteOp(P("b.txt"), "b"), WriteOp(Outside("x.txt"), "x")},
       fmt::format("operation #2 ({}): ", Outside("x.txt")),
       true},
  };
  // a.txt, b.txt, f0.txt and the outside file all appear in at least one case. Checking every one
  // of them after every case shows that validation ran before any operation was carried out.
  for (const auto& c : cases) {
    auto r = Run(c.ops);
    ASSERT_FALSE(r.ok()) << c.name;
    if (c.prefix) {
      // rfind(want, 0) == 0 is a starts-with test; it is used where the rest of the message
      // depends on the system.
      EXPECT_EQ(r.error().text().rfind(c.want, 0), 0u) << c.name << ": " << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), c.want) << c.name;
    }
    EXPECT_EQ(Read(P("a.txt")), "a0\n") << c.name;
    EXPECT_FALSE(Exists(P("b.txt"))) << c.name;
    EXPECT_FALSE(Exists(P("f0.txt"))) << c.name;
    EXPECT_FALSE(Exists(Outside("x.txt"))) << c.name;
    EXPECT_EQ(store_.size(), 0u) << c.name;
  }
  // The table fixes only the prefix of the outside-path message, so a lone outside write is run
  // here to check the allowedDirectories wording.
  auto outside = Run({WriteOp(Outside("x.txt"), "x")});
  ASSERT_FALSE(outside.ok());
  EXPECT_NE(outside.error().text().find("outside allowedDirectories"), std::string::npos) << outside.error().text();
}

// Content is ignored once old_string or edits[] is present, and a JSON null counts as absent
// content.
TEST_F(BatchTest, KindIsChosenFromOpOrFromTheFields) {
  struct Case {
    std::string name;
    std::string op_json;  // "%s" stands for the quoted target path
    std::string want_kind;
    std::string want_content;  // the file afterwards
  };
  const std::vector<Case> cases = {
      {"no op, content only: write", R"({"path":%s,"content":"new\n"})", "write", "new\n"},
      {"no op, content and old_string: edit",
       R"({"path":%s,"content":"ignored","old_string":"alpha","new_string":"beta"})", "edit", "beta\n"},
      {"no op, content and edits: edit",
       R"({"path":%s,"content":"ignored","edits":[{"old_string":"alpha","new_string":"gamma"}]})", "edit", "gamma\n"},
      {"op with blanks and capitals", R"({"op":" Write ","path":%s,"content":"w\n"})", "write", "w\n"},
      {"file_path when path is missing", R"({"op":"EDIT","file_path":%s,"old_string":"alpha","new_string":"delta"})",
       "edit", "delta\n"},
      {"file_path when path is blank", R"({"path":"  ","file_path":%s,"content":"fp\n"})", "write", "fp\n"},
      {"null content is absent: edit", R"({"path":%s,"content":null,"old_string":"alpha","new_string":"eps"})", "edit",
       "eps\n"},
  };
  // The file is reset to "alpha\n" before each case so that every edit finds its old_string.
  for (const auto& c : cases) {
    const std::string f = P("kind.txt");
    Write(f, "alpha\n");
    std::string op_json = c.op_json;
    // Replaces the placeholder with the JSON-quoted path.
    op_json.replace(op_json.find("%s"), 2, Q(f));
    auto r = Run({Decoded(op_json)});
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    EXPECT_EQ(Read(f), c.want_content) << c.name;
    ASSERT_NE(FileEntry(*r, 0, "op"), nullptr) << c.name;
    // files[0].op reports the kind in lower case, whatever the input's spelling: " Write " becomes
    // "write" and "EDIT" becomes "edit".
    EXPECT_EQ(FileEntry(*r, 0, "op")->as_string(), c.want_kind) << c.name;
  }

  Write(P("kind.txt"), "alpha\n");
  // The op value is trimmed and lower-cased before it is checked, so "Delete " is reported as
  // "delete". The valid first operation still writes nothing, which the Exists check on b.txt
  // confirms.
  auto del = Run({WriteOp(P("b.txt"), "b"), Decoded(R"({"op":"Delete ","path":)" + Q(P("kind.txt")) + "}")});
  ASSERT_FALSE(del.ok());
  EXPECT_EQ(del.error().text(),
            "batch aborted at operation #2: unsupported op \"delete\" (expected 'edit' or 'write')");
  EXPECT_FALSE(Exists(P("b.txt")));

  // With only a path, Content stays empty, so the operation falls to the edit kind.
  auto no_content = Decoded(R"({"path":)" + Q(P("kind.txt")) + "}");
  EXPECT_FALSE(no_content.Content.has_value());
  auto nothing = Run({no_content});
  ASSERT_FALSE(nothing.ok()) << "without content nor edits it is an edit, which needs old_string";
  EXPECT_EQ(nothing.error().text(),
            fmt::format("batch aborted before writing any files (failed at operation #1 on {}):\nold_string must not "
                        "be empty (or supply edits[]); use write_file to create or overwrite an entire file",
                        P("kind.txt")));
}

// Each case puts the guarded file second, after a plain write to first.txt, so a failure must also
// leave that earlier write undone.
TEST_F(BatchTest, WriteGuards) {
  const std::string old = "old\n";
  // The messages quote a 16-character prefix of the full hex digest.
  const std::string full = guard::sha256FullHex(old);
  const std::string short_digest = full.substr(0, 16);
  // A 12-character upper-case prefix, later padded with blanks, shows that the guard trims the
  // value and ignores case before matching a prefix.
  std::string upper = full.substr(0, 12);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    std::string name;
    bool target_exists;
    BatchFileOperation op;   // path filled in below
    std::string want_error;  // "" for success; "%s" stands for the target
    std::string want_content;
  };
  // Builds a write operation and lets each case set only the fields it needs; the path is filled
  // in later.
  auto with = [](auto f) {
    BatchFileOperation op;
    op.Op = "write";
    f(op);
    return op;
  };
  // Per the expected messages: expected_sha256 is trimmed and lower-cased (" DEADBEEF00 " is
  // quoted as "deadbeef00"). 7 characters are too short and 8 is the minimum. Any guard on a
  // missing file fails.
  const std::vector<Case> cases = {
      {"if_not_exists on an existing file", true, with([](auto& o) {
         o.Content = "new";
         o.IfNotExists = true;
       }),
       "batch aborted at operation #2: [ERR_FILE_EXISTS] %s already exists (sha256=" + short_digest + ")", ""},
      {"if_not_exists on a missing file", false, with([](auto& o) {
         o.Content = "new";
         o.IfNotExists = true;
       }),
       "", "new"},
      {"guard on a missing file", false, with([](auto& o) {
         o.Content = "new";
         o.ExpectedSHA256 = "deadbeef";
       }),
       "batch aborted at operation #2: [ERR_HASH_CONFLICT] %s does not exist", ""},
      {"guard mismatch", true, with([](auto& o) {
         o.Content = "new";
         o.ExpectedSHA256 = " DEADBEEF00 ";
       }),
       "batch aborted at operation #2: [ERR_HASH_CONFLICT] expected_sha256 mismatch on %s (expected \"deadbeef00\", "
       "actual sha256=" +
           short_digest + ")",
       ""},
      {"guard seven digits", true, with([&](auto& o) {
         o.Content = "new";
         o.ExpectedSHA256 = full.substr(0, 7);
       }),
       "batch aborted at operation #2: [ERR_HASH_CONFLICT] expected_sha256 \"" + full.substr(0, 7) +
           "\" on %s is too short (7 characters, at least 8 needed; actual sha256=" + short_digest + ")",
       ""},
      {"guard upper case with blanks", true, with([&](auto& o) {
         o.Content = "new";
         o.ExpectedSHA256 = "  " + upper + "\t";
       }),
       "", "new"},
      {"empty content empties", true, with([](auto& o) { o.Content = ""; }), "", ""},
      {"missing content", true, with([](auto&) {}), "batch aborted: operation #2 (op='write' on %s) requires 'content'",
       ""},
  };
  // Both files are removed every round so that no case sees files left by another.
  for (const auto& c : cases) {
    const std::string f = P("guarded.txt");
    fs::remove(f);
    fs::remove(P("first.txt"));
    if (c.target_exists) Write(f, old);
    BatchFileOperation op = c.op;
    op.Path = f;
    // If first.txt is missing after a failure, every guard was checked before the first write.
    auto r = Run({WriteOp(P("first.txt"), "first"), op});
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
      EXPECT_EQ(Read(f), c.want_content) << c.name;
      // The expected total_lines counts LFs plus one for non-empty content; neither content here
      // ends in LF. "new" gives 0+1=1 and "" gives 0.
      EXPECT_EQ(FileEntry(*r, 1, "total_lines")->as_int(),
                static_cast<int64_t>(std::count(c.want_content.begin(), c.want_content.end(), '\n')) +
                    (c.want_content.empty() ? 0 : 1))
          << c.name;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    std::string want = c.want_error;
    // The placeholder gets the plain path here, because the message is not JSON.
    want.replace(want.find("%s"), 2, f);
    EXPECT_EQ(r.error().text(), want) << c.name;
    EXPECT_FALSE(Exists(P("first.txt"))) << c.name << ": nothing is written when a later guard fails";
    EXPECT_EQ(Exists(f), c.target_exists) << c.name;
    if (c.target_exists) {
      EXPECT_EQ(Read(f), old) << c.name;
    }
  }

  fs::create_directories(P("adir"));
  auto dir = Run({WriteOp(P("adir"), "x")});
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().text(), fmt::format("batch aborted at operation #1: {} is a directory", P("adir")));

  // Only the message prefix is checked for the FIFO, since the reason after the colon is not fixed
  // here.
  ASSERT_EQ(::mkfifo(P("pipe").c_str(), 0600), 0);
  auto fifo = Run({WriteOp(P("pipe"), "x")});
  ASSERT_FALSE(fifo.ok()) << "a FIFO is neither read (that would block) nor replaced";
  EXPECT_EQ(fifo.error().text().rfind(fmt::format("batch aborted at operation #1 ({}): ", P("pipe")), 0), 0u)
      << fifo.error().text();
}

// The limit is set to 100 lines. Writes are checked against it, but edits are not, even when they
// grow a file well past it.
TEST_F(BatchTest, LineLimitHoldsOnlyForWrites) {
  ASSERT_TRUE(config_->SetValue("fileWriteLineLimit", json::Value(100.0)).ok());
  Write(P("grow.txt"), "seed\n");
  struct Case {
    std::string name;
    BatchFileOperation op;
    bool ok;
  };
  // Lines(100) + "last" has 100 LFs yet counts as 101 lines, because a final unterminated line
  // still counts.
  const std::vector<Case> cases = {
      {"write of 101 lines", WriteOp(P("w.txt"), Lines(101)), false},
      {"write of 101 lines without a final LF", WriteOp(P("w.txt"), Lines(100) + "last"), false},
      {"write of 100 lines", WriteOp(P("w.txt"), Lines(100)), true},
      {"edit growing a file to 500 lines", EditOp(P("grow.txt"), "seed\n", Lines(500)), true},
  };
  for (const auto& c : cases) {
    // Removing w.txt first lets a refused write be seen as not having created it.
    fs::remove(P("w.txt"));
    auto r = Run({c.op});
    EXPECT_EQ(r.ok(), c.ok) << c.name << ": " << (r.ok() ? "ok" : r.error().text());
    // The error is read only when the result really failed, so a wrongly accepted write does not
    // lead to reading an error from an ok result.
    if (!c.ok && !r.ok()) {
      EXPECT_EQ(r.error().text(), fmt::format("batch aborted at operation #1 ({}): content has 101 lines, exceeding "
                                              "configured fileWriteLineLimit (100)",
                                              P("w.txt")))
          << c.name;
      EXPECT_FALSE(Exists(P("w.txt"))) << c.name;
    }
  }
  // The 500-line edit was applied in full.
  EXPECT_EQ(Read(P("grow.txt")), Lines(500));

  // The limit is always positive: a 0 in the file keeps the default (10000),
  // so the guard never switches off.
  {
    // The temporary ofstream is flushed and closed at the end of this block, before the config is
    // loaded again from disk.
    std::ofstream(config_->ConfigPath()) << R"({"allowedDirectories":[)" << Q(root_) << R"(],"fileWriteLineLimit":0})";
  }
  auto reloaded = guard::NewConfigManager(config_->ConfigDir());
  ASSERT_TRUE(reloaded.ok()) << reloaded.error().text();
  EXPECT_EQ((*reloaded)->Get().FileWriteLineLimit, guard::kDefaultFileWriteLineLimit);
  // The env uses the reloaded config but shares the fixture's checkpoint store and locks.
  EditEnv e{**reloaded, store_, locks_};
  // 10000 lines pass and 10001 fail, so the effective limit is exactly the default.
  EXPECT_TRUE(ApplyFileBatch(e, {WriteOp(P("w.txt"), Lines(10000))}).ok());
  auto over = ApplyFileBatch(e, {WriteOp(P("w.txt"), Lines(10001))});
  ASSERT_FALSE(over.ok());
  EXPECT_NE(over.error().text().find("content has 10001 lines, exceeding configured fileWriteLineLimit (10000)"),
            std::string::npos)
      << over.error().text();
}

// Operations 1 and 2 are valid and operation 4 would create a new file. Because edits are prepared
// before anything is written, the no-match at operation 3 must leave all four paths as they were.
TEST_F(BatchTest, EditFailingAtOperationThreeLeavesEveryFileUnchanged) {
  Write(P("a.txt"), "a0\n");
  Write(P("b.txt"), "b0\n");
  Write(P("c.txt"), "c0\n");
  auto r = Run({WriteOp(P("a.txt"), "a1\n"), EditOp(P("b.txt"), "b0", "b1"), EditOp(P("c.txt"), "missing", "x"),
                WriteOp(P("d.txt"), "d1\n")});
  ASSERT_FALSE(r.ok());
  const std::string& msg = r.error().text();
  const std::string head =
      fmt::format("batch aborted before writing any files (failed at operation #3 on {}):\n", P("c.txt"));
  EXPECT_EQ(msg.rfind(head, 0), 0u) << msg;
  // The edit_block detail has to start right after the header line, not just somewhere in the
  // message.
  EXPECT_EQ(msg.find(fmt::format("edit_block failed at edit #1 on {}", P("c.txt")), head.size()), head.size()) << msg;
  EXPECT_NE(msg.find("[ERR_EDIT_NO_MATCH] old_string not found"), std::string::npos) << msg;
  EXPECT_EQ(Read(P("a.txt")), "a0\n");
  EXPECT_EQ(Read(P("b.txt")), "b0\n");
  EXPECT_EQ(Read(P("c.txt")), "c0\n");
  EXPECT_FALSE(Exists(P("d.txt")));
  // The batch leaves no temporary files behind in the root.
  EXPECT_TRUE(TempFiles(root_).empty());
  EXPECT_EQ(store_.size(), 0u);
  EXPECT_EQ(store_.NextBatchID(), "chk_batch_0001") << "a failed batch uses no batch number";
}

// second.txt refuses its first rename, so first.txt is the only file written before the failure
// and the only one rolled back. third.txt is never reached.
TEST_F(BatchTest, FailedWriteRollsBackEarlierFiles) {
  struct Case {
    std::string name;
    bool first_exists;
  };
  for (const Case& c : std::vector<Case>{{"first file existed", true}, {"first file was created", false}}) {
    fs::remove(P("first.txt"));
    if (c.first_exists) {
      Write(P("first.txt"), "first0\n");
      // The unusual mode 0751 shows that roll-back restores permissions as well as content.
      ASSERT_EQ(::chmod(P("first.txt").c_str(), 0751), 0);
    }
    Write(P("second.txt"), "second0\n");
    FailRenamesTo failing({{P("second.txt"), 0}});
    // If first.txt exists it is edited; otherwise a write creates it, and roll-back must then
    // delete it.
    auto r = ApplyFileBatch(envWith(failing), {c.first_exists ? EditOp(P("first.txt"), "first0", "first1")
                                                              : WriteOp(P("first.txt"), "first1\n"),
                                               WriteOp(P("second.txt"), "second1\n"), WriteOp(P("third.txt"), "3")});
    ASSERT_FALSE(r.ok()) << c.name;
    const std::string want =
        fmt::format("batch write failed at {} (rolled back 1 prior file(s)): atomic rename: rename ", P("second.txt"));
    EXPECT_EQ(r.error().text().rfind(want, 0), 0u) << c.name << ": " << r.error().text();
    // All roll-backs succeeded, so the message has no "could not roll back" part.
    EXPECT_EQ(r.error().text().find("could not roll back"), std::string::npos) << c.name << ": " << r.error().text();
    if (c.first_exists) {
      EXPECT_EQ(Read(P("first.txt")), "first0\n") << c.name;
      EXPECT_EQ(Mode(P("first.txt")), 0751u) << c.name;
    } else {
      EXPECT_FALSE(Exists(P("first.txt"))) << c.name << ": the file the batch created is deleted";
    }
    EXPECT_EQ(Read(P("second.txt")), "second0\n") << c.name;
    EXPECT_FALSE(Exists(P("third.txt"))) << c.name;
    EXPECT_TRUE(TempFiles(root_).empty()) << c.name;
    EXPECT_EQ(store_.size(), 0u) << c.name << ": no checkpoint is committed";
  }
}

TEST_F(BatchTest, RollbackRestoresAFileTooLargeForItsSnapshot) {
  // 3 MiB: over the snapshot limit, so only preparation's copy can put it back.
  std::string big(3u << 20, 'x');
  // An LF every 64 bytes gives the file lines; "MARKER" at the start occurs nowhere else, so the
  // edit matches exactly once.
  for (size_t i = 64; i < big.size(); i += 64) big[i] = '\n';
  big.replace(0, 6, "MARKER");
  Write(P("big.txt"), big);
  ASSERT_EQ(::chmod(P("big.txt").c_str(), 0600), 0);
  // This confirms, before the batch runs, that the store skips snapshotting this file for its
  // size.
  ASSERT_TRUE(store_.PrepareFile("apply_file_batch", P("big.txt")).SkippedForSize);
  Write(P("small.txt"), "small0");

  FailRenamesTo failing({{P("small.txt"), 0}});
  // big.txt is changed first and then small.txt's write fails, so roll-back has to restore the
  // large file.
  auto r = ApplyFileBatch(envWith(failing), {EditOp(P("big.txt"), "MARKER", "CHANGED"), WriteOp(P("small.txt"), "s1")});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind(
                fmt::format("batch write failed at {} (rolled back 1 prior file(s)): ", P("small.txt")), 0),
            0u)
      << r.error().text();
  // Compared with == inside EXPECT_TRUE, so a failure does not print both 3 MiB strings.
  EXPECT_TRUE(Read(P("big.txt")) == big) << "the large file has its old bytes back";
  EXPECT_EQ(Mode(P("big.txt")), 0600u);
  EXPECT_EQ(Read(P("small.txt")), "small0");
}

TEST_F(BatchTest, FileThatCannotBeRolledBackIsNamedAndNotCounted) {
  Write(P("a.txt"), "a0");
  Write(P("b.txt"), "b0");
  // a.txt takes the batch's write, then refuses the roll-back's; the created
  // n.txt is deleted; b.txt's write fails.
  FailRenamesTo failing({{P("a.txt"), 1}, {P("b.txt"), 0}});
  // a.txt is written (1 rename allowed), n.txt is created and b.txt fails. Roll-back then deletes
  // n.txt but cannot rename a.txt back, because its allowance is used up.
  auto r = ApplyFileBatch(envWith(failing),
                          {WriteOp(P("a.txt"), "a1"), WriteOp(P("n.txt"), "n1"), WriteOp(P("b.txt"), "b1")});
  ASSERT_FALSE(r.ok());
  const std::string& msg = r.error().text();
  // "rolled back 1" counts only n.txt; a.txt is reported separately in the tail.
  EXPECT_EQ(
      msg.rfind(fmt::format("batch write failed at {} (rolled back 1 prior file(s)): atomic rename: ", P("b.txt")), 0),
      0u)
      << msg;
  const std::string tail = fmt::format(
      "; could not roll back 1 file(s), which keep the batch's new content: {} "
      "(atomic rename: rename ",
      P("a.txt"));
  EXPECT_NE(msg.find(tail), std::string::npos) << msg;
  // A file that was rolled back is not named in the message.
  EXPECT_EQ(msg.find(P("n.txt")), std::string::npos) << "n.txt was rolled back: " << msg;
  EXPECT_EQ(Read(P("a.txt")), "a1");
  EXPECT_FALSE(Exists(P("n.txt")));
  EXPECT_EQ(Read(P("b.txt")), "b0");
  EXPECT_TRUE(TempFiles(root_).empty());
}

// over.txt's mode and new/made.txt's new directory both have to survive the batch and be undone by
// the restore.
TEST_F(BatchTest, SuccessfulBatchIsOneCheckpointPerFileUnderOneBatchID) {
  Write(P("edit.txt"), "one\ntwo\n");
  Write(P("over.txt"), "over0\n");
  ASSERT_EQ(::chmod(P("over.txt").c_str(), 0640), 0);
  auto r = Run({EditOp(P("edit.txt"), "two", "TWO"), WriteOp(P("over.txt"), "over1\nover2\n"),
                WriteOp(P("new/made.txt"), "made")});
  ASSERT_TRUE(r.ok()) << r.error().text();
  // Line counts follow the content: "one\nTWO\n" has 2 lines and "made" has 1.
  EXPECT_EQ(ResultText(*r),
            fmt::format("Successfully applied atomic batch across 3 file(s) (batch_checkpoint=chk_batch_0001):\n"
                        "- {} (edit, 2 lines, sha256={})\n- {} (write, 2 lines, sha256={})\n- {} (write, 1 lines, "
                        "sha256={})",
                        P("edit.txt"), guard::sha256ShortHex("one\nTWO\n"), P("over.txt"),
                        guard::sha256ShortHex("over1\nover2\n"), P("new/made.txt"), guard::sha256ShortHex("made")));
  EXPECT_EQ(Mode(P("over.txt")), 0640u);
  // For a batch, checkpoint_id carries the batch ID too.
  EXPECT_EQ(Data(*r, "batch_checkpoint_id")->as_string(), "chk_batch_0001");
  EXPECT_EQ(Data(*r, "checkpoint_id")->as_string(), "chk_batch_0001");
  EXPECT_EQ(Data(*r, "files_modified")->as_int(), 3);
  EXPECT_TRUE(Data(*r, "syntax_valid")->as_bool());
  EXPECT_EQ(Data(*r, "syntax_diagnostics"), nullptr);

  std::vector<FileCheckpoint> held = store_.List(0);
  ASSERT_EQ(held.size(), 3u);
  // Newest first, so the last operation's file comes first.
  const std::vector<std::string> paths = {P("new/made.txt"), P("over.txt"), P("edit.txt")};  // newest first
  for (size_t i = 0; i < held.size(); ++i) {
    // IDs run chk_0003, chk_0002, chk_0001 for i = 0, 1, 2.
    EXPECT_EQ(held[i].ID, fmt::format("chk_{:04d}", 3 - i));
    EXPECT_EQ(held[i].BatchID, "chk_batch_0001");
    EXPECT_EQ(held[i].ToolName, "apply_file_batch");
    EXPECT_EQ(held[i].Path, paths[i]);
  }

  // Restoring by the batch ID undoes all three files: content, mode and the created file.
  auto restored = RestoreCheckpoint(env(), "chk_batch_0001");
  ASSERT_TRUE(restored.ok()) << restored.error().text();
  EXPECT_EQ(Read(P("edit.txt")), "one\ntwo\n");
  EXPECT_EQ(Read(P("over.txt")), "over0\n");
  EXPECT_EQ(Mode(P("over.txt")), 0640u);
  EXPECT_FALSE(Exists(P("new/made.txt")));
  EXPECT_EQ(Data(*restored, "restored_count")->as_int(), 3);
}

TEST_F(BatchTest, DiagnosticsOfSeveralFilesShareOneWarningBlock) {
  Write(P("main.go"), "package main\n\nfunc main() {}\n");
  // data.json has a trailing comma, fine.txt is not checked, and the edit drops main.go's closing
  // brace.
  auto r = Run({WriteOp(P("data.json"), "{\"a\": 1,}"), WriteOp(P("fine.txt"), "fine"),
                EditOp(P("main.go"), "func main() {}", "func main() {")});
  ASSERT_TRUE(r.ok()) << r.error().text();
  const std::string text = ResultText(*r);
  const std::string block =
      "\n[SYNTAX WARNING] File saved (checkpoint=chk_batch_0001), but post-write check reported:\n"
      "  - " +
      P("data.json") + ": JSON syntax error at line 1, col ";
  EXPECT_NE(text.find(block), std::string::npos) << text;
  EXPECT_NE(text.find("\n  - " + P("main.go") + ": Go syntax error at "), std::string::npos) << text;
  // find and rfind agree only if "[SYNTAX WARNING]" occurs exactly once.
  EXPECT_EQ(text.find("[SYNTAX WARNING]"), text.rfind("[SYNTAX WARNING]")) << "one block: " << text;
  EXPECT_LT(text.find(P("data.json") + ": JSON"), text.find(P("main.go") + ": Go")) << "operation order";
  // The hint ends the text, because its last occurrence lies exactly its own length before the
  // end.
  EXPECT_EQ(text.size() - text.rfind("\nFix immediately with edit_block or revert cleanly via restore_checkpoint."),
            std::string_view("\nFix immediately with edit_block or revert cleanly via restore_checkpoint.").size());

  std::vector<std::string> keys;
  // The expected key list is in alphabetical order, the order this iteration is asserted to yield.
  for (const auto& [k, v] : r->StructuredContent) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"batch_checkpoint_id", "checkpoint_id", "files", "files_modified",
                                            "syntax_diagnostics", "syntax_valid"}));
  EXPECT_FALSE(Data(*r, "syntax_valid")->as_bool());
  const auto& diags = Data(*r, "syntax_diagnostics")->as_array();
  ASSERT_GE(diags.size(), 2u);
  EXPECT_EQ(diags.front().as_string().rfind(P("data.json") + ": ", 0), 0u) << diags.front().as_string();
  EXPECT_EQ(diags.back().as_string().rfind(P("main.go") + ": ", 0), 0u) << diags.back().as_string();
  // Per-file validity follows operation order: the JSON fails, the text file passes and the Go
  // file fails.
  const std::vector<bool> valid = {false, true, false};
  for (size_t i = 0; i < valid.size(); ++i) {
    ASSERT_NE(FileEntry(*r, i, "syntax_valid"), nullptr);
    EXPECT_EQ(FileEntry(*r, i, "syntax_valid")->as_bool(), valid[i]) << "file " << i;
    std::vector<std::string> file_keys;
    for (const auto& [k, v] : Data(*r, "files")->as_array()[i].as_object()) file_keys.push_back(k);
    // The keys are sorted so the check does not depend on the order of the object's keys.
    std::sort(file_keys.begin(), file_keys.end());
    EXPECT_EQ(file_keys, (std::vector<std::string>{"op", "path", "sha256", "syntax_valid", "total_lines"}));
  }
}

}  // namespace
}  // namespace kelvor::localtools::edit

namespace kelvor::localtools::edit {
namespace {

// A failed batch must remove the directories it created for new files, but not ones that existed
// before.
TEST_F(BatchTest, FailedBatchRemovesTheDirectoriesItCreated) {
  struct Case {
    std::string name;
    std::string existing;           // a directory there before the batch ("": none)
    std::vector<std::string> gone;  // directories the roll-back removes
    std::vector<std::string> kept;  // directories that stay
  };
  // In the second case "new" already exists, so only its two subdirectories were created by the
  // batch.
  const std::vector<Case> cases = {
      {"whole chain created", "", {"new", "new/deep", "new/other"}, {}},
      {"part of the chain existed", "new", {"new/deep", "new/other"}, {"new"}},
  };
  for (const Case& c : cases) {
    // Clears directories left by the previous case.
    fs::remove_all(P("new"));
    if (!c.existing.empty()) fs::create_directories(P(c.existing));
    Write(P("last.txt"), "last0\n");
    FailRenamesTo failing({{P("last.txt"), 0}});
    auto r = ApplyFileBatch(
        envWith(failing),
        {WriteOp(P("new/deep/c.txt"), "c\n"), WriteOp(P("new/other/d.txt"), "d\n"), WriteOp(P("last.txt"), "last1\n")});
    ASSERT_FALSE(r.ok()) << c.name;
    // Both new files count as rolled back, and deleting them leaves their directories empty for
    // removal.
    EXPECT_EQ(r.error().text().rfind(
                  fmt::format("batch write failed at {} (rolled back 2 prior file(s)): ", P("last.txt")), 0),
              0u)
        << c.name << ": " << r.error().text();
    for (const std::string& d : c.gone) EXPECT_FALSE(Exists(P(d))) << c.name << ": " << d << " is left behind";
    for (const std::string& d : c.kept) EXPECT_TRUE(fs::is_directory(P(d))) << c.name << ": " << d << " was removed";
    EXPECT_EQ(Read(P("last.txt")), "last0\n") << c.name;
  }

  // A directory that holds something else by the roll-back stays; so do its parents.
  fs::remove_all(P("new"));
  Write(P("last.txt"), "last0\n");
  // When a rename fails, drops a foreign file into new/deep, so that directory is no longer empty
  // when the roll-back reaches it.
  class PutsAFileInTheNewDirectory : public FailRenamesTo {
   public:
    PutsAFileInTheNewDirectory(std::map<std::string, int> allowed, std::string other)
        : FailRenamesTo(std::move(allowed)), other_(std::move(other)) {}
    int Rename(const base::AtName& from, const base::AtName& to) const override {
      const int e = FailRenamesTo::Rename(from, to);
      // Only last.txt's rename fails, so the file appears after c.txt is written and before the
      // roll-back.
      if (e != 0) std::ofstream(other_) << "someone else's\n";
      return e;
    }

   private:
    std::string other_;
  };
  PutsAFileInTheNewDirectory failing({{P("last.txt"), 0}}, P("new/deep/theirs.txt"));
  auto r = ApplyFileBatch(envWith(failing), {WriteOp(P("new/deep/c.txt"), "c\n"), WriteOp(P("last.txt"), "last1\n")});
  ASSERT_FALSE(r.ok());
  // c.txt itself is removed, but theirs.txt and therefore new/deep remain.
  EXPECT_FALSE(Exists(P("new/deep/c.txt")));
  EXPECT_EQ(Read(P("new/deep/theirs.txt")), "someone else's\n");
}

}  // namespace
}  // namespace kelvor::localtools::edit
