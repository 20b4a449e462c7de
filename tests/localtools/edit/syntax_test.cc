/*
 * Tests the checks run on saved content. They cover a Git merge-conflict marker scan, a JSON
 * checker that reports the failing byte offset and a message, a Go parse through goparse, and the
 * warning block added to a tool result. quickSyntaxCheck chooses checks from the path's extension,
 * ignoring case. It reports a marker before any parser finding and skips append writes and content
 * over kSyntaxCheckLimitBytes.
 */
#include "localtools/edit/syntax.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "goparse/parser.h"
#include "localtools/edit/json_check.h"

namespace kelvor::localtools::edit {
namespace {

const std::string kConflict =
    "a\n"
    "<<<<<<< HEAD\n"
    "mine\n"
    "=======\n"
    "theirs\n"
    ">>>>>>> branch\n";

TEST(ConflictMarkerTest, LineOfTheFirstStartMarkerOfACompleteConflict) {
  struct Case {
    std::string name, content;
    int line;
  };
  // A start marker counts only when a separator and then an end marker follow it, and 0 means none
  // was found. Seven '<' or '>' with no space and label after them is not a marker, while CRLF
  // line endings still match.
  const std::vector<Case> cases = {
      {"complete", kConflict, 2},
      {"crlf", "x\r\n<<<<<<< ours\r\nm\r\n=======\r\nt\r\n>>>>>>> theirs\r\n", 2},
      {"no end marker", "<<<<<<< HEAD\nmine\n=======\ntheirs\n", 0},
      {"separator before start", "=======\n<<<<<<< HEAD\n>>>>>>> b\n", 0},
      {"seven < without space", "<<<<<<<\nmine\n=======\n>>>>>>> b\n", 0},
      {"end marker without space", "<<<<<<< a\n=======\n>>>>>>>\n", 0},
      {"two conflicts report the first", "<<<<<<< a\n=======\n>>>>>>> b\nz\n<<<<<<< c\n=======\n>>>>>>> d\n", 1},
      {"no marker at all", "plain text\n", 0},
      {"last line without LF", "<<<<<<< a\n=======\n>>>>>>> b", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(detectMergeConflictMarkerLine(c.content), c.line) << c.name;
}

TEST(QuickSyntaxCheckTest, ConflictMarkersOnlyInSourceAndDataFiles) {
  const std::string diag = "line 2: unresolved Git merge conflict marker ('<<<<<<<' / '=======')";
  // The extension test ignores case, so .PY and .Yml are checked. Markdown, a name without an
  // extension, and a dot only in a directory name are not.
  EXPECT_EQ(quickSyntaxCheck("/w/a.py", kConflict, "rewrite"), std::vector<std::string>{diag});
  EXPECT_EQ(quickSyntaxCheck("/w/A.PY", kConflict, "rewrite"), std::vector<std::string>{diag}) << "upper case";
  EXPECT_EQ(quickSyntaxCheck("/w/b.Yml", kConflict, "rewrite"), std::vector<std::string>{diag}) << "mixed case";
  EXPECT_TRUE(quickSyntaxCheck("/w/notes.md", kConflict, "rewrite").empty());
  EXPECT_TRUE(quickSyntaxCheck("/w/Makefile", kConflict, "rewrite").empty()) << "no extension";
  EXPECT_TRUE(quickSyntaxCheck("/w.py/readme", kConflict, "rewrite").empty()) << "dot in a directory only";
  EXPECT_TRUE(quickSyntaxCheck("/w/a.py", kConflict, "append").empty());
  // Empty content yields nothing, although blank JSON content reports end of input below.
  EXPECT_TRUE(quickSyntaxCheck("/w/a.json", "", "rewrite").empty()) << "empty content";
}

TEST(QuickSyntaxCheckTest, ContentUpToTwoMiBIsExaminedOneByteMoreIsNot) {
  std::string content = kConflict;
  // Padding to exactly kSyntaxCheckLimitBytes still finds the marker; one byte more skips every
  // check.
  content.resize(kSyntaxCheckLimitBytes, ' ');
  EXPECT_EQ(quickSyntaxCheck("/w/a.sh", content, "rewrite").size(), 1u);
  content.push_back(' ');
  EXPECT_TRUE(quickSyntaxCheck("/w/a.sh", content, "rewrite").empty());
}

TEST(QuickSyntaxCheckTest, JsonErrorsCarryLineAndColumn) {
  struct Case {
    std::string name, content, want;
  };
  const std::vector<Case> cases = {
      {"valid", "{\"a\": [1, 2.5e3, true, null, \"x\\u00e9\"]}\n", ""},
      {"two values", "{}\n{}\n", "JSON syntax error at line 2, col 1: invalid character '{' after top-level value"},
      {"cut off", "{\n  \"a\": [1,\n  2", "JSON syntax error at line 3, col 4: unexpected end of JSON input"},
      {"trailing comma", "{\"a\": 1,}",
       "JSON syntax error at line 1, col 9: invalid character '}' looking for beginning of object key string"},
      {"only blanks", "  \n ", "JSON syntax error at line 2, col 2: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto got = quickSyntaxCheck("/w/x.json", c.content, "rewrite");
    if (c.want.empty()) {
      EXPECT_TRUE(got.empty()) << c.name << ": " << (got.empty() ? "" : got[0]);
    } else {
      EXPECT_EQ(got, std::vector<std::string>{c.want}) << c.name;
    }
  }
  // A conflict marker in a JSON file comes before the parser's diagnostic.
  auto both = quickSyntaxCheck("/w/x.json", kConflict, "rewrite");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].rfind("line 2: unresolved", 0), 0u);
  EXPECT_EQ(both[1].rfind("JSON syntax error at line 1, col 1: ", 0), 0u) << both[1];
}

TEST(QuickSyntaxCheckTest, GoErrorsShowThreeAndCountTheRest) {
  const std::string five = "package main\n\nvar a = )\nvar b = )\nvar c = )\nvar d = )\nvar e = )\n";
  goparse::File parsed = goparse::ParseFile(five, goparse::kAllErrors);
  ASSERT_EQ(parsed.errors.size(), 5u) << "the sample must hold five syntax errors";
  auto got = quickSyntaxCheck("/w/five.GO", five, "rewrite");
  // Only the first three errors are listed, in parser order as path:line:column, and a fourth line
  // counts the remaining two.
  ASSERT_EQ(got.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    const auto& e = parsed.errors[i];
    EXPECT_EQ(got[i], "Go syntax error at /w/five.GO:" + std::to_string(e.line) + ":" + std::to_string(e.column) +
                          ": " + e.message);
  }
  EXPECT_EQ(got[0].rfind("Go syntax error at /w/five.GO:3:9: ", 0), 0u) << got[0];
  EXPECT_EQ(got[3], "(+2 more Go syntax errors)");

  auto one = quickSyntaxCheck("/w/x.go", "package main\n\nfunc a() {\n\tx := 1 +\n}\n", "rewrite");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].rfind("Go syntax error at /w/x.go:5:1: ", 0), 0u) << one[0];
  EXPECT_TRUE(quickSyntaxCheck("/w/ok.go", "package main\n\nfunc main() {}\n", "rewrite").empty());

  // Markers come first, then the parser's findings.
  auto marked = quickSyntaxCheck("/w/m.go", "package main\n" + kConflict, "rewrite");
  ASSERT_GE(marked.size(), 2u);
  EXPECT_EQ(marked[0].rfind("line 3: unresolved Git merge conflict marker", 0), 0u) << marked[0];
  EXPECT_EQ(marked[1].rfind("Go syntax error at /w/m.go:", 0), 0u) << marked[1];
}

TEST(JsonCheckTest, AcceptsValidTextAndPointsAtTheFirstBadByte) {
  struct Case {
    std::string text;
    bool valid;
    size_t offset;
    std::string message;
  };
  // Offsets are 0-based. "1." fails at 2, the end of input. "01" fails at 1 because a leading zero
  // ends the number and "1" is then a second top-level value.
  const std::vector<Case> cases = {
      {"0", true, 0, ""},
      {" -12.5E+3 ", true, 0, ""},
      {"[[],{}]", true, 0, ""},
      {"\"tab\\tquote\\\"\"", true, 0, ""},
      {"{\"k\" 1}", false, 5, "invalid character '1' after object key"},
      {"{\"k\":1 2}", false, 7, "invalid character '2' after object key:value pair"},
      {"[1 2]", false, 3, "invalid character '2' after array element"},
      {"01", false, 1, "invalid character '1' after top-level value"},
      {"1.", false, 2, "unexpected end of JSON input"},
      {"1.x", false, 2, "invalid character 'x' after decimal point in numeric literal"},
      {"1e", false, 2, "unexpected end of JSON input"},
      {"-", false, 1, "unexpected end of JSON input"},
      {"tru", false, 3, "unexpected end of JSON input"},
      {"nul!", false, 3, "invalid character '!' in literal null (expecting 'l')"},
      {"\"a\nb\"", false, 2, "invalid character '\\n' in string literal"},
      {"\"\\x\"", false, 2, "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", false, 5, "invalid character 'g' in \\u hexadecimal character escape"},
      {"'a'", false, 0, "invalid character '\\'' looking for beginning of value"},
      {"", false, 0, "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto err = CheckJsonSyntax(c.text);
    EXPECT_EQ(!err.has_value(), c.valid) << c.text;
    if (!err || c.valid) continue;
    EXPECT_EQ(err->offset, c.offset) << c.text;
    EXPECT_EQ(err->message, c.message) << c.text;
  }
}

TEST(JsonCheckTest, DeepNestingIsRefusedWithoutRecursion) {
  // 2 MiB of '[' (2u << 20 bytes). The checker stops with "exceeded max depth" at offset
  // kJsonMaxNesting, the first bracket past the limit, while exactly kJsonMaxNesting levels are
  // accepted.
  std::string deep(2u << 20, '[');
  auto err = CheckJsonSyntax(deep);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "exceeded max depth");
  EXPECT_EQ(err->offset, kJsonMaxNesting);
  std::string ok = std::string(kJsonMaxNesting, '[') + std::string(kJsonMaxNesting, ']');
  EXPECT_FALSE(CheckJsonSyntax(ok));
}

TEST(SyntaxWarningBlockTest, ExactLayout) {
  // No diagnostics gives an empty string. Otherwise the block has a leading newline, the
  // checkpoint in parentheses when an id is given, one "  - " line per diagnostic and a fixed
  // closing hint.
  EXPECT_EQ(formatSyntaxWarningBlock({}, "chk_0007"), "");
  EXPECT_EQ(formatSyntaxWarningBlock({"bad thing"}, "chk_0007"),
            "\n[SYNTAX WARNING] File saved (checkpoint=chk_0007), but post-write check reported:\n  - bad thing\n"
            "Fix immediately with edit_block or revert cleanly via restore_checkpoint.");
  EXPECT_EQ(formatSyntaxWarningBlock({"one", "two"}, ""),
            "\n[SYNTAX WARNING] File saved, but post-write check reported:\n  - one\n  - two\n"
            "Fix immediately with edit_block or revert cleanly via restore_checkpoint.");
}

}  // namespace
}  // namespace kelvor::localtools::edit
