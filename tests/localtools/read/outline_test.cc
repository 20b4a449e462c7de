// Source outlines per language, the shared line scanners and the Go
// signature printing.
#include "localtools/read/outline.h"

#include <re2/re2.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "localtools/guard/filehash.h"
#include "search_fixture.h"

namespace kelvor::localtools::read {
namespace {

using fixtures::SearchConfig;
using fixtures::SearchTempDir;
using testutil::ResultText;

// Each line gets a "\n", so the result ends with a newline as the outline inputs do.
std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// One row of the language table. The expected header is rebuilt from these fields and the body
// lines follow it.
struct OutlineCase {
  std::string name;
  std::string file;  // file name, its extension picks the outline
  std::string content;
  int64_t max_symbols;  // 0: the default
  std::string note;     // expected note in the header, "" for none
  int64_t total_lines;
  int64_t symbol_count;
  std::vector<std::string> body;  // expected lines after the header
};

// A block comment or Python triple-quoted string spanning lines hides any definition inside it.
// Comment lines are skipped and CR is dropped. A nested Rust fn keeps its indentation, while a
// trailing comment and trailing spaces are cut from the shown line.
TEST(ReadFileOutlineTest, LanguagesTable) {
  // Go rows show spans as L<start>-L<end>, other languages a start line only. The eight-name const
  // group lists six names with "(+2 more)". Blank names vanish, so "var _" gives nothing and "var
  // X, _, Y" lists X, Y. Each type in a group gets its own line, the method is reprinted in normal
  // form, and the package clause counts among the symbols.
  const std::vector<OutlineCase> cases = {
      {"go const group, blank var, grouped types, method signature",
       "p.go",
       "package p\n"
       "\n"
       "const (\n"
       "\tA = iota\n\tB\n\tC\n\tD\n\tE\n\tF\n\tG\n\tH\n"
       ")\n"
       "\n"
       "var _ = 1\n"
       "\n"
       "type (\n"
       "\tS struct {\n\t\tx int\n\t}\n"
       "\tI interface {\n\t\tM()\n\t}\n"
       "\tN int\n"
       ")\n"
       "\n"
       "func (r*T)M(a,b int)(int) { return 0 }\n",
       0,
       "",
       26,
       6,
       {"L1: package p", "L3-L12: const A, B, C, D, E, F (+2 more)", "L17-L19: type struct S",
        "L20-L22: type interface I", "L23-L23: type N", "L26-L26: func (r *T) M(a, b int) int"}},
      {"go imports give nothing, bodies span their lines",
       "q.go",
       "package q\n\nimport \"fmt\"\n\nvar X, _, Y = 1, 2, 3\n\nfunc F() {\n\tfmt.Println()\n}\n",
       0,
       "",
       9,
       3,
       {"L1: package q", "L5-L5: var X, Y", "L7-L9: func F()"}},
      {"javascript: default async export, arrow, block comment",
       "app.js",
       "/* header\n"
       "function fake() {}\n"
       "*/\n"
       "export default async function main() {\n"
       "}\n"
       "const add = (a, b) => a + b;\n"
       "let x = 5;\n"
       "class Foo { // trailing comment\n",
       0,
       "",
       8,
       3,
       {"L4: export default async function main() {", "L6: const add = (a, b) => a + b;", "L8: class Foo {"}},
      {"typescript with CR LF line ends",
       "types.ts",
       "interface Props {\r\n}\r\nexport type Id = string;\r\n// function commented() {}\r\nenum Color { Red }\r\n",
       0,
       "",
       5,
       3,
       {"L1: interface Props {", "L3: export type Id = string;", "L5: enum Color { Red }"}},
      {"rust impl and nested fn",
       "lib.rs",
       "pub struct Point {\n"
       "    x: i32,\n"
       "}\n"
       "impl Point {\n"
       "    pub fn new() -> Self { Point { x: 0 } }   \n"
       "}\n"
       "// fn hidden() {}\n"
       "mod tests;\n",
       0,
       "",
       8,
       4,
       {"L1: pub struct Point {", "L4: impl Point {", "L5:     pub fn new() -> Self { Point { x: 0 } }",
        "L8: mod tests;"}},
      {"python triple quotes and methods",
       "mod.py",
       "\"\"\"Module doc.\n"
       "def not_listed():\n"
       "\"\"\"\n"
       "class A:\n"
       "    def method(self):\n"
       "        pass\n"
       "\n"
       "async def run():\n"
       "    x = '''\n"
       "def also_not():\n"
       "'''\n"
       "# def comment():\n",
       0,
       "",
       12,
       3,
       {"L4: class A:", "L5:     def method(self):", "L8: async def run():"}},
      {"markdown fences, five hashes, indented heading",
       "README.MD",
       "# Title\n"
       "Some text\n"
       "```\n"
       "## Inside fence\n"
       "```\n"
       "##### Five\n"
       "  ## Indented\n"
       "## Section\n"
       "~~~\n"
       "# tilde fence\n"
       "~~~\n"
       "#### Four\n",
       0,
       "",
       12,
       3,
       {"L1: # Title", "L8: ## Section", "L12: #### Four"}},
      {"no symbols", "empty.py", "x = 1\n", 0, "", 1, 0, {"[No top-level symbols detected]"}},
      {"symbol limit",
       "many.py",
       Join({"def f1():", "def f2():", "def f3():", "def f4():", "def f5():", "def f6():", "def f7():", "def f8():",
             "def f9():", "def f10():", "def f11():", "def f12():"}),
       5,
       "",
       12,
       12,
       {"L1: def f1():", "L2: def f2():", "L3: def f3():", "L4: def f4():", "L5: def f5():",
        "[... truncated: showed 5 of 12 symbol(s); use start_search or read_file(offset, length) ...]"}},
  };
  SearchConfig cfg;
  SearchTempDir dir;
  // In the markdown row, headings inside ``` or ~~~ fences, five-hash headings and indented
  // headings are skipped, and the upper-case .MD still selects markdown. In the limit row Symbols
  // reports all 12 found while only 5 are shown.
  for (const OutlineCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Write(c.file, c.content);
    auto r = ReadFileOutline(cfg.config(), path, c.max_symbols);
    ASSERT_TRUE(r.ok()) << r.error().text();
    // The header is "[Outline: path | Lines: n | Symbols: m | SHA256: digest]", with any note in
    // parentheses after it.
    std::string want = "[Outline: " + path + " | Lines: " + std::to_string(c.total_lines) +
                       " | Symbols: " + std::to_string(c.symbol_count) +
                       " | SHA256: " + guard::sha256ShortHex(c.content) + "]";
    if (!c.note.empty()) want += " (" + c.note + ")";
    for (const auto& line : c.body) want += "\n" + line;
    EXPECT_EQ(ResultText(*r), want);
    EXPECT_EQ(r->StructuredContent["path"].as_string(), path);
    EXPECT_EQ(r->StructuredContent["sha256"].as_string(), guard::sha256ShortHex(c.content));
    EXPECT_EQ(r->StructuredContent["total_lines"].as_int(), c.total_lines);
    EXPECT_EQ(r->StructuredContent["symbol_count"].as_int(), c.symbol_count);
  }
}

TEST(ReadFileOutlineTest, GenericPreviewShowsTwentyLinesWithNote) {
  SearchConfig cfg;
  SearchTempDir dir;
  std::string content;
  for (int i = 1; i <= 25; ++i) content += "line " + std::to_string(i) + "\n";
  content += std::string(150, 'x') + "\n";
  std::string path = dir.Write("notes.txt", content);
  // A .txt file gets the generic preview rather than a language outline.
  auto r = ReadFileOutline(cfg.config(), path, 0);
  ASSERT_TRUE(r.ok()) << r.error().text();
  std::string want = "[Outline: " + path + " | Lines: 26 | Symbols: 20 | SHA256: " + guard::sha256ShortHex(content) +
                     "] (generic preview (first 20 lines))";
  for (int i = 1; i <= 20; ++i) want += "\nL" + std::to_string(i) + ": line " + std::to_string(i);
  EXPECT_EQ(ResultText(*r), want);
  EXPECT_EQ(r->StructuredContent["symbol_count"].as_int(), 20);
}

TEST(ReadFileOutlineTest, GoSyntaxErrorKeepsWhatParsedAndNotesIt) {
  SearchConfig cfg;
  SearchTempDir dir;
  // The parser skips from the bad expression to the next declaration
  // keyword it knows to resume at, here "type".
  std::string path = dir.Write("broken.go",
                               "package p\n\nfunc A() {}\n\nvar x = )\n\ntype B struct{}\n\n"
                               "func C(n int) string { return \"\" }\n");
  auto r = ReadFileOutline(cfg.config(), path, 0);
  ASSERT_TRUE(r.ok()) << r.error().text();
  std::string text = ResultText(*r);
  std::string header = text.substr(0, text.find('\n'));
  EXPECT_NE(header.find("] (partial AST due to syntax error)"), std::string::npos) << header;
  // func A before the error, and type B and func C after it, are all kept with their spans.
  EXPECT_NE(text.find("\nL3-L3: func A()"), std::string::npos) << text;
  EXPECT_NE(text.find("\nL7-L7: type struct B\nL9-L9: func C(n int) string"), std::string::npos) << text;
}

TEST(ReadFileOutlineTest, GoWithoutPackageClauseFailsToParse) {
  SearchConfig cfg;
  SearchTempDir dir;
  // Without a package clause the parse yields nothing, so the note reads "parse failed" and no
  // symbols are listed.
  std::string path = dir.Write("notgo.go", "this is not go\n");
  auto r = ReadFileOutline(cfg.config(), path, 0);
  ASSERT_TRUE(r.ok()) << r.error().text();
  std::string text = ResultText(*r);
  EXPECT_NE(text.find("] (parse failed)\n[No top-level symbols detected]"), std::string::npos) << text;
}

TEST(ReadFileOutlineTest, BinaryMissingAndRefusedFiles) {
  SearchConfig cfg;
  SearchTempDir dir;
  // The NUL at byte 2 marks the file binary, so the result is a one-line notice with the byte
  // count and no structured fields.
  std::string bin = dir.Write("blob.bin", std::string("ab\0cd", 5));
  auto r = ReadFileOutline(cfg.config(), bin, 0);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(ResultText(*r), "[Binary file: " + bin + " (5 bytes)]");
  EXPECT_TRUE(r->StructuredContent.empty());

  auto missing = ReadFileOutline(cfg.config(), dir.Path("nope.go"), 0);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text().find("[ERR_FILE_NOT_FOUND]"), std::string::npos) << missing.error().text();

  // An empty path is refused, and the test leaves its message unchecked.
  auto empty = ReadFileOutline(cfg.config(), "", 0);
  EXPECT_FALSE(empty.ok());

  // A FIFO is refused without blocking on it.
  std::string fifo = dir.Path("pipe.py");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto piped = ReadFileOutline(cfg.config(), fifo, 0);
  ASSERT_FALSE(piped.ok());
  EXPECT_EQ(piped.error().text().rfind("read file for outline: ", 0), 0u) << piped.error().text();
}

TEST(OutlineScannersTest, StripCStyleLineComments) {
  struct Case {
    std::string line;
    bool in_block;
    std::string want;
    bool want_block;
  };
  // A block comment closed on the same line becomes one space. One left open ends the line with
  // nothing added and sets the flag. Text in double, single or back quotes keeps any comment
  // markers in it, including after an escaped quote or in an unterminated string.
  const std::vector<Case> cases = {
      {"int a; // note", false, "int a; ", false},
      {"a /* b */ c", false, "a   c", false},
      {"a /* open", false, "a ", true},
      {"still inside", true, "", true},
      {"end */ x", true, "  x", false},
      {"s = \"// not a comment\"", false, "s = \"// not a comment\"", false},
      {"s = 'a\\'b' // c", false, "s = 'a\\'b' ", false},
      {"t = `/* raw */`", false, "t = `/* raw */`", false},
      {"\"unterminated // string", false, "\"unterminated // string", false},
  };
  for (const Case& c : cases) {
    bool block = c.in_block;
    EXPECT_EQ(stripCStyleLineComments(c.line, &block), c.want) << c.line;
    EXPECT_EQ(block, c.want_block) << c.line;
  }
}

TEST(OutlineScannersTest, AdvancePythonTripleState) {
  struct Case {
    std::string line;
    std::string open;
    std::string want;
  };
  // The state is the triple-quote delimiter still open after the line, "" when none. An escaped
  // quote does not close it. Triple quotes inside a one-line string or after "#" do not open one.
  // In the last row ''' opens and closes before """ opens.
  const std::vector<Case> cases = {
      {"x = 1", "", ""},        {"\"\"\"doc", "", "\"\"\""},       {"\"\"\"doc\"\"\"", "", ""},
      {"end '''", "'''", ""},   {"no end here", "'''", "'''"},     {"still \\\"\"\" escaped", "\"\"\"", "\"\"\""},
      {"s = '\"\"\"'", "", ""}, {"# \"\"\" in a comment", "", ""}, {"x = ''' a ''' + \"\"\"", "", "\"\"\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(advancePythonTripleState(c.line, c.open), c.want) << c.line << " (open " << c.open << ")";
  }
}

TEST(OutlineTextTest, CutRunesCountsCharactersNotBytes) {
  std::string e_acute = "\xC3\xA9";
  std::string s140, s141;
  for (int i = 0; i < 140; ++i) s140 += e_acute;
  s141 = s140 + e_acute;
  EXPECT_EQ(CutRunes(s140, 140), s140);  // 280 bytes but 140 characters
  // One character over the limit is cut back to exactly 140 characters and the marker appended.
  EXPECT_EQ(CutRunes(s141, 140), s140 + "...[line truncated]");
  // An invalid byte counts as one character and becomes U+FFFD when cut.
  EXPECT_EQ(CutRunes("\xFF"
                     "bcd",
                     2),
            "\xEF\xBF\xBD"
            "b...[line truncated]");
  // Text exactly at the limit is left unchanged, with no marker.
  EXPECT_EQ(CutRunes("abc", 3), "abc");
}

// The trims these outlines use are base::TrimSpace and base::TrimRight, with
// their cases in tests/base/text_test.cc.
TEST(OutlineTextTest, ExtensionIsLowerCasedFromTheLastDot) {
  EXPECT_EQ(OutlineExtension("/a/b.GO"), ".go");
  // Only the last path component is looked at, so a dot in a directory name gives "".
  EXPECT_EQ(OutlineExtension("/a.d/b"), "");
  EXPECT_EQ(OutlineExtension("/a/b"), "");
}

}  // namespace
}  // namespace kelvor::localtools::read
