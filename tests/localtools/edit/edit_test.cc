/*
 * Tests EditBlockEx, the edit_block tool, end to end against EditFixture files. It covers argument
 * checks in prepareEditBuffer, the success report and its data fields, replacement counts, overlap
 * detection, matching against unedited text, and line-ending preservation. It also covers the
 * fuzzy tiers, binary refusal, the closest-lines failure report and post-write syntax warnings.
 * EditBlockTest only fills EditBlockOptions; each test writes a file, runs one edit through env(),
 * then checks the file on disk, the result text, the structured data and the fixture's store_.
 */
#include "localtools/edit/edit.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/text.h"
#include "fixture.h"
#include "localtools/guard/filehash.h"

namespace kelvor::localtools::edit {
namespace {

using testutil::ResultText;

using fixtures::EditFixture;

// Builds one edits[] entry; n is its expected replacement count, which defaults to 0.
EditItem Item(std::string old_s, std::string new_s, int64_t n = 0) { return EditItem{old_s, new_s, n}; }

class EditBlockTest : public EditFixture {
 protected:
  // Edit uses the single old_string/new_string form and Edits the edits[] form; every other option
  // keeps its default.
  base::Result<mcp::CallToolResult> Edit(const std::string& path, std::string old_s, std::string new_s,
                                         int64_t expected = 0) {
    EditBlockOptions o;
    o.FilePath = path;
    o.OldString = std::move(old_s);
    o.NewString = std::move(new_s);
    o.ExpectedReplacements = expected;
    return EditBlockEx(env(), o);
  }
  base::Result<mcp::CallToolResult> Edits(const std::string& path, std::vector<EditItem> edits) {
    EditBlockOptions o;
    o.FilePath = path;
    o.Edits = std::move(edits);
    return EditBlockEx(env(), o);
  }
};

// Malformed argument sets fail with fixed messages before the file is touched, so the missing path
// never shows up in them. The first two cases show that a non-empty old_string or new_string next
// to edits[] counts as both forms. Edit numbers are 1-based, so the empty second item is "edit
// #2".
TEST_F(EditBlockTest, ArgumentFormsAreCheckedBeforeTheFileIsRead) {
  const std::string missing = P("missing.txt");
  struct Case {
    std::string old_s, new_s;
    std::vector<EditItem> edits;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a", "", {Item("x", "y")}, "provide either old_string/new_string OR edits[], not both"},
      {"", "b", {Item("x", "y")}, "provide either old_string/new_string OR edits[], not both"},
      {"",
       "b",
       {},
       "old_string must not be empty (or supply edits[]); use write_file to create or overwrite an "
       "entire file"},
      {"", "", {Item("x", "y"), Item("", "z")}, "edit #2 has empty old_string"},
  };
  for (const auto& c : cases) {
    auto r = prepareEditBuffer(missing, c.old_s, c.new_s, 0, c.edits, "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.error);
  }
  // Only a well-formed call gets as far as reading, and reading a missing file reports
  // ERR_FILE_NOT_FOUND.
  auto r = prepareEditBuffer(missing, "x", "y", 0, {}, "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("[ERR_FILE_NOT_FOUND] read file for edit: " + missing + " does not exist", 0), 0u)
      << r.error().text();
}

// The success line states the edit and block counts, the path, the short sha256 of the new
// contents, the line count and the checkpoint id. Each edit line then gives the tier, the 1-based
// line span it matched and its replacements. The 0750 mode survives the write, and the checkpoint
// keeps the old contents.
TEST_F(EditBlockTest, SingleEditReportsTierLinesAndCheckpoint) {
  const std::string f = P("a.txt");
  Write(f, "one\ntwo\nthree\n");
  ::chmod(f.c_str(), 0750);
  auto r = Edit(f, "two", "TWO");
  ASSERT_TRUE(r.ok()) << r.error().text();
  const std::string digest = guard::sha256ShortHex("one\nTWO\nthree\n");
  EXPECT_EQ(ResultText(*r),
            fmt::format("Successfully applied 1 edit(s) across 1 block(s) to {} (sha256={}, total 3 lines, "
                        "checkpoint=chk_0001):\n- edit #1 (tier=exact, lines 2-2, replacements=1)",
                        f, digest));
  EXPECT_EQ(Read(f), "one\nTWO\nthree\n");
  EXPECT_EQ(Mode(f), 0750u) << "the file's mode is kept";
  EXPECT_EQ(Data(*r, "applied_edits")->as_int(), 1);
  EXPECT_EQ(Data(*r, "applied_blocks")->as_int(), 1);
  EXPECT_TRUE(Data(*r, "syntax_valid")->as_bool());
  EXPECT_EQ(store_.Get("chk_0001")->priorData, "one\ntwo\nthree\n");
}

// An expected count of 0 or -4 is treated as 1, so three matches fail. The message lists their
// lines [1 3 5] and suggests expected_replacements=3.
TEST_F(EditBlockTest, ExpectedReplacementsBelowOneCountAsOneAndManyReplaceAll) {
  const std::string f = P("r.txt");
  for (int64_t n : {0, -4}) {
    Write(f, "x\ny\nx\nz\nx\n");
    auto r = Edit(f, "x", "q", n);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find("expected 1 occurrence(s) of old_string, found 3 at lines [1 3 5]; add surrounding "
                                    "context or set expected_replacements=3"),
              std::string::npos)
        << r.error().text();
    // The failure header names the edit, the path and the file's line count, so 5 lines here.
    EXPECT_EQ(r.error().text().rfind("edit_block failed at edit #1 on " + f + " (total 5 lines, sha256=", 0), 0u);
  }
  auto all = Edit(f, "x", "q", 3);
  ASSERT_TRUE(all.ok()) << all.error().text();
  EXPECT_EQ(Read(f), "q\ny\nq\nz\nq\n");
  EXPECT_NE(ResultText(*all).find("- edit #1 (tier=exact, lines 1-1, replacements=3)"), std::string::npos);
  EXPECT_EQ(Data(*all, "applied_edits")->as_int(), 3);
}

TEST_F(EditBlockTest, OverlapsFailTouchingSpansApply) {
  const std::string f = P("o.txt");
  const std::string text = "alpha\nbeta\ngamma\ndelta\n";
  Write(f, text);
  auto same = Edits(f, {Item("beta", "B"), Item("beta", "C")});
  ASSERT_FALSE(same.ok());
  EXPECT_EQ(same.error().text(),
            "[ERR_EDIT_OVERLAP] overlapping edits on " + f +
                ": edit #1 (lines 2-2) overlaps with edit #2 (lines 2-2); merge overlapping blocks into a single edit "
                "item");
  auto crossing = Edits(f, {Item("gamma\ndelta", "x"), Item("beta\ngamma", "y")});
  ASSERT_FALSE(crossing.ok());
  EXPECT_NE(crossing.error().text().find("edit #2 (lines 2-3) overlaps with edit #1 (lines 3-4)"), std::string::npos)
      << crossing.error().text();
  EXPECT_EQ(Read(f), text) << "nothing is written when any edit fails";
  EXPECT_EQ(store_.size(), 0u);

  // "beta\n" and "gamma\n" meet at a line boundary without sharing bytes, so both apply as two
  // separate blocks.
  auto touching = Edits(f, {Item("gamma\n", "G\n"), Item("beta\n", "B\n")});
  ASSERT_TRUE(touching.ok()) << touching.error().text();
  EXPECT_EQ(Read(f), "alpha\nB\nG\ndelta\n");
  EXPECT_EQ(Data(*touching, "applied_blocks")->as_int(), 2);
}

// Every old_string is searched for in the original text, so text that an earlier edit inserts is
// never found; the whole call fails at edit #2 and writes nothing.
TEST_F(EditBlockTest, EditsMatchTheUneditedText) {
  const std::string f = P("u.txt");
  Write(f, "start\n");
  auto r = Edits(f, {Item("start", "start middle"), Item("middle", "end")});
  ASSERT_FALSE(r.ok()) << "the second edit cannot see text the first one inserts";
  EXPECT_NE(r.error().text().find("edit_block failed at edit #2"), std::string::npos);
  EXPECT_NE(r.error().text().find("[ERR_EDIT_NO_MATCH] old_string not found"), std::string::npos);
  EXPECT_EQ(Read(f), "start\n");
}

// The file mixes two CRLF endings with one LF. The quote's LF still matches, and after the edit
// every line, including the replacement's, ends in CRLF; the replacement's "B\nC\r\nD" becomes
// three CRLF lines, for 4 lines in total.
TEST_F(EditBlockTest, CrlfFilesStayCrlfAndLfFilesStayLf) {
  const std::string crlf = P("win.txt");
  Write(crlf, "a\r\nb\nc\r\n");
  auto r = Edit(crlf, "b\r\nc", "B\nC\r\nD");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(Read(crlf), "a\r\nB\r\nC\r\nD\r\n") << "every line ends in CRLF, also the one that had LF";
  EXPECT_EQ(Data(*r, "total_lines")->as_int(), 4);

  const std::string lf = P("unix.txt");
  Write(lf, "a\nb\n");
  // In an LF-only file the replacement's CRLF is turned into LF.
  ASSERT_TRUE(Edit(lf, "b", "x\r\ny").ok());
  EXPECT_EQ(Read(lf), "a\nx\ny\n");
}

// Each case quotes whole lines whose line endings, indentation or trailing spaces differ from the
// file, so an exact match fails and the named fuzzy tier applies. Removing a whole line leaves no
// blank line, and a file without a final newline stays without one.
TEST_F(EditBlockTest, WholeLineQuotesKeepTheLineStructureOfCrlfAndLfFiles) {
  struct Case {
    std::string name, file, old_s, new_s, result, tier;
  };
  const std::vector<Case> cases = {
      {"CRLF file, CRLF quote", "def f():\r\n    if x:\r\n        y()\r\n    return 1\r\n", "if x:\r\n    y()\r\n",
       "if x:\r\n    z()\r\n", "def f():\r\n    if x:\r\n        z()\r\n    return 1\r\n", "indent_aligned"},
      {"CRLF file, LF quote", "a\r\n  b  \r\nc\r\n", "  b\n", "  B\n", "a\r\n  B\r\nc\r\n", "trailing_ws_normalized"},
      {"CRLF file, lines removed", "a\r\n  b  \r\nc\r\n", "  b\r\n", "", "a\r\nc\r\n", "trailing_ws_normalized"},
      {"LF file, CRLF quote", "a\n  b  \nc", "  b\r\nc \r\n", "B\r\nC\r\n", "a\nB\nC", "trailing_ws_normalized"},
  };
  for (const auto& c : cases) {
    const std::string f = P("whole.txt");
    Write(f, c.file);
    auto r = Edit(f, c.old_s, c.new_s);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    EXPECT_EQ(Read(f), c.result) << c.name;
    EXPECT_NE(ResultText(*r).find("(tier=" + c.tier + ", "), std::string::npos) << c.name << ": " << ResultText(*r);
    // total_lines agrees with countLogicalLinesBytes of the expected contents.
    EXPECT_EQ(Data(*r, "total_lines")->as_int(), base::countLogicalLinesBytes(c.result)) << c.name;
  }
}

TEST_F(EditBlockTest, BinaryFilesAreRefused) {
  const std::string f = P("blob.bin");
  // A NUL byte marks the file as binary, and the refusal quotes its size, 5 bytes.
  Write(f, std::string("ab\0cd", 5));
  auto r = Edit(f, "ab", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "[ERR_BINARY_FILE] " + f + " appears to be a binary file (5 bytes)");
}

TEST_F(EditBlockTest, FailureReportShowsTheClosestLines) {
  const std::string f = P("near.py");
  Write(f, "def f():\n    value = compute(1)\n    return value\n");
  auto r = Edit(f, "value = compute(2)", "x");
  ASSERT_FALSE(r.ok());
  const std::string want = "edit_block failed at edit #1 on " + f +
                           " (total 3 lines, sha256=" + guard::sha256ShortHex(Read(f)) +
                           "):\n[ERR_EDIT_NO_MATCH] old_string not found\nClosest match around line 2:\n   1 | def "
                           "f():\n   2 |     value = compute(1)\n   3 |     return value";
  EXPECT_EQ(r.error().text(), want);
}

TEST_F(EditBlockTest, IndentAlignedEditReindentsTheReplacement) {
  const std::string f = P("cls.py");
  Write(f, "class A:\n    def m(self):\n        if x:\n            y()\n        return 1\n");
  auto r = Edit(f, "if x:\n    y()", "if x:\n    y()\n    z()");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(Read(f), "class A:\n    def m(self):\n        if x:\n            y()\n            z()\n        return 1\n");
  EXPECT_NE(ResultText(*r).find("(tier=indent_aligned, lines 3-4, replacements=1)"), std::string::npos)
      << ResultText(*r);
}

// The trailing comma fails the post-write JSON check, but the file is still saved; syntax_valid
// turns false and the warning names the checkpoint so the change can be undone.
TEST_F(EditBlockTest, BrokenJsonIsStillWrittenWithAWarning) {
  const std::string f = P("cfg.json");
  Write(f, "{\"a\": 1}\n");
  auto r = Edit(f, "1}", "1,}");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(Read(f), "{\"a\": 1,}\n");
  EXPECT_FALSE(Data(*r, "syntax_valid")->as_bool());
  EXPECT_NE(ResultText(*r).find("\n[SYNTAX WARNING] File saved (checkpoint=chk_0001)"), std::string::npos);
}

// Go source gets a post-write syntax check too; the warning lists a Go syntax error that names the
// file's path.
TEST_F(EditBlockTest, EditingGoSourceIntoInvalidCodeWarns) {
  const std::string f = P("main.go");
  Write(f, "package main\n\nfunc main() {\n\tprintln(1)\n}\n");
  auto r = Edit(f, "println(1)", "println(1");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(Read(f), "package main\n\nfunc main() {\n\tprintln(1\n}\n");
  EXPECT_FALSE(Data(*r, "syntax_valid")->as_bool());
  EXPECT_NE(
      ResultText(*r).find("\n[SYNTAX WARNING] File saved (checkpoint=chk_0001), but post-write check reported:\n  - Go "
                          "syntax error at " +
                          f + ":"),
      std::string::npos)
      << ResultText(*r);
}

}  // namespace
}  // namespace kelvor::localtools::edit
