// Symbol search: extraction per language, kind filters, ranking and ties,
// the walk's skipping rules, limits and the result texts.
#include "localtools/read/symbols.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "localtools/guard/filehash.h"
#include "search_fixture.h"

namespace kelvor::localtools::read {
namespace {

using fixtures::SearchConfig;
using fixtures::SearchTempDir;
using testutil::ResultText;

// Tests for the symbol search tool: each case writes source files into a temporary directory,
// calls SearchSymbols through the fixture's Run helper, and checks the returned symbols, the
// total_found count and the rendered text. Symbols unpacks the "symbols" array of the structured
// result into Found records, and Names flattens those to "kind name" strings, so a whole ranking
// can be compared in one equality check. Query builds options from a query and a kind. Run uses
// the temporary directory as the path when none is set, so tests aimed at a single file or another
// directory must set Path first. Two table tests at the end call the scoring and test-filename
// helpers directly.
struct Found {
  std::string name, kind, file;
  int64_t start, end;
};

// A result without a "symbols" key gives an empty list, so a failed call (for which Run returns a
// default result) shows up as a list mismatch rather than a crash.
std::vector<Found> Symbols(const mcp::CallToolResult& r) {
  std::vector<Found> out;
  auto it = r.StructuredContent.find("symbols");
  if (it == r.StructuredContent.end()) return out;
  for (const auto& v : it->second.as_array()) {
    auto m = v.ToMap();
    out.push_back(Found{m["name"].as_string(), m["kind"].as_string(), m["file"].as_string(), m["start_line"].as_int(),
                        m["end_line"].as_int()});
  }
  return out;
}

std::vector<std::string> Names(const mcp::CallToolResult& r) {
  std::vector<std::string> out;
  // Kind comes first, so a Go struct named Handler becomes "struct Handler".
  for (const Found& f : Symbols(r)) out.push_back(f.kind + " " + f.name);
  return out;
}

class SymbolsTest : public ::testing::Test {
 protected:
  // A failed call is recorded by the EXPECT without stopping the test, and the empty result
  // returned then yields no symbols.
  mcp::CallToolResult Run(SearchSymbolsOptions o) {
    if (o.Path.empty()) o.Path = dir_.path();
    auto r = SearchSymbols(cfg_.config(), base::Context::Background(), o);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : mcp::CallToolResult{};
  }
  SearchSymbolsOptions Query(std::string q, std::string kind = "") {
    SearchSymbolsOptions o;
    o.Query = std::move(q);
    o.Kind = std::move(kind);
    return o;
  }

  SearchConfig cfg_;
  // gtest builds a new fixture for each test, so files written by one test never reach another.
  SearchTempDir dir_{"w"};
};

TEST_F(SymbolsTest, RankingByQuery) {
  dir_.Write("h.go",
             "package p\n\n"
             "func Serve(handler int) {}\n"
             "func NewHandler() *Handler { return nil }\n"
             "type HandlerFunc func()\n"
             "type Handler struct{}\n"
             "func Unrelated() {}\n");
  // Query padding is ignored and matching ignores case: Handler is an exact name match (100),
  // HandlerFunc a prefix (85), NewHandler contains it (70), and Serve matches only through
  // "handler" in its signature (40). Unrelated does not match and is dropped.
  auto r = Run(Query(" Handler "));
  EXPECT_EQ(Names(r),
            (std::vector<std::string>{"struct Handler", "type HandlerFunc", "func NewHandler", "func Serve"}));
  std::string f = dir_.Path("h.go");
  // The hash is taken over the whole file, so every symbol from h.go carries the same sha256.
  std::string sha = guard::sha256ShortHex(
      "package p\n\nfunc Serve(handler int) {}\nfunc NewHandler() *Handler { return nil }\ntype HandlerFunc "
      "func()\ntype Handler struct{}\nfunc Unrelated() {}\n");
  // Each line gives the kind, the path with a 1-based line, and the signature. The Go type
  // declarations are shown as "type Name struct" and "type Name type" rather than as their source
  // text.
  EXPECT_EQ(ResultText(r), "Found 4 symbol definition(s) in " + dir_.path() + " (showing 4):\n" + "- [struct] " + f +
                               ":L6 | type Handler struct (sha256=" + sha + ")\n" + "- [type] " + f +
                               ":L5 | type HandlerFunc type (sha256=" + sha + ")\n" + "- [func] " + f +
                               ":L4 | func NewHandler() *Handler (sha256=" + sha + ")\n" + "- [func] " + f +
                               ":L3 | func Serve(handler int) (sha256=" + sha + ")");
  EXPECT_EQ(r.StructuredContent["total_found"].as_int(), 4);
  EXPECT_EQ(r.StructuredContent["path"].as_string(), dir_.path());
}

TEST_F(SymbolsTest, NoQueryOrdersByFileThenLineAndTiesKeepThatOrder) {
  dir_.Write("b.py", "def beta():\n    pass\ndef alpha():\n    pass\n");
  dir_.Write("a.rs", "fn zed() {}\nstruct Middle;\n");
  auto r = Run(Query(""));
  // With no query, results are ordered by file path (a.rs before b.py) and then by line.
  EXPECT_EQ(Names(r), (std::vector<std::string>{"func zed", "struct Middle", "func beta", "func alpha"}));
  // Equal scores for a query too: file a before file b, lower line first;
  // alpha matches by its signature only and ranks last.
  auto q = Run(Query("e"));
  // zed, Middle and beta all contain "e" and score 70. alpha only matches through the "e" in "def"
  // in its signature and scores 40.
  EXPECT_EQ(Names(q), (std::vector<std::string>{"func zed", "struct Middle", "func beta", "func alpha"}));
}

TEST_F(SymbolsTest, KindFilters) {
  dir_.Write("k.go",
             "package k\n"
             "type S struct{}\n"
             "type I interface{}\n"
             "type N int\n"
             "func (s *S) M() {}\n"
             "func F() {}\n"
             "const C = 1\n"
             "var V = 2\n");
  dir_.Write("t.ts",
             "export enum Color { Red }\n"
             "interface Props {}\n"
             "type Id = string;\n"
             "class Widget {}\n"
             "export const run = async () => 1;\n"
             "function helper() {}\n");
  // The headings come out only under the heading kind; " ALL " returns every code kind but no
  // headings.
  dir_.Write("doc.md", "# Guide\n## Usage\n");
  struct Case {
    std::string kind;
    std::vector<std::string> want;
  };
  // Kind matching ignores case and surrounding spaces. "func" also takes methods and the arrow
  // function bound to a const. "type" takes structs, interfaces, enums and aliases but not
  // classes.
  const std::vector<Case> cases = {
      {" ALL ",
       {"struct S", "interface I", "type N", "method M", "func F", "const C", "var V", "enum Color", "interface Props",
        "type Id", "class Widget", "func run", "func helper"}},
      {"func", {"method M", "func F", "func run", "func helper"}},
      {"method", {"method M"}},
      {"type", {"struct S", "interface I", "type N", "enum Color", "interface Props", "type Id"}},
      {"Heading", {"heading Guide", "heading Usage"}},
      {"class", {"class Widget"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Names(Run(Query("", c.kind))), c.want) << "kind " << c.kind;
  }
}

TEST_F(SymbolsTest, ExtractorsPerLanguage) {
  // The def written inside the docstring and the commented-out def must not be reported; the
  // nested def and the async def are reported as func.
  dir_.Write("m.py",
             "class Base:\n"
             "    async def fetch(self):\n"
             "        \"\"\"\n"
             "        def in_doc(): pass\n"
             "        \"\"\"\n"
             "        def nested():\n"
             "            pass\n"
             "# def commented():\n");
  // The fn inside the block comment and the impl block yield nothing. The pub(crate) async fn,
  // trait, enum and mod declaration are all found.
  dir_.Write("r.rs",
             "pub(crate) async fn go_fast() {}\n"
             "/* fn in_comment() {}\n"
             "*/\n"
             "impl Base {}\n"
             "pub trait Shape {}\n"
             "enum Kind { A }\n"
             "mod inner;\n");
  // An arrow function assigned with let counts as func; a class in a line comment is skipped.
  dir_.Write("j.jsx", "export default function App() {}\nlet cb = x => x;\n// class Gone {}\n");
  auto r = Run(Query(""));
  std::string py = dir_.Path("m.py");
  // Files come in path order (j.jsx, m.py, r.rs), with symbols in line order within each.
  EXPECT_EQ(Names(r), (std::vector<std::string>{"func App", "func cb", "class Base", "func fetch", "func nested",
                                                "func go_fast", "trait Shape", "enum Kind", "mod inner"}));
  std::string text = ResultText(r);
  // The Python signature is the trimmed source line, colon included, shown with its start line
  // only.
  EXPECT_NE(text.find("- [func] " + py + ":L2 | async def fetch(self): (sha256="), std::string::npos) << text;
  EXPECT_NE(text.find("| export default function App() {} (sha256="), std::string::npos) << text;
}

TEST_F(SymbolsTest, LineSpansAndSignatureCut) {
  std::string body = "package p\n\n";
  for (int i = 3; i < 12; ++i) body += "// line " + std::to_string(i) + "\n";
  body += "func Long() {\n";  // line 12
  for (int i = 13; i < 30; ++i) body += "\t_ = " + std::to_string(i) + "\n";
  body += "}\n";  // line 30
  dir_.Write("span.go", body);
  dir_.Write("wide.ts", "function " + std::string(200, 'w') + "() {}\n");
  auto r = Run(Query("long"));
  EXPECT_NE(ResultText(r).find(dir_.Path("span.go") + ":L12-L30 | func Long()"), std::string::npos) << ResultText(r);
  auto w = Run(Query("www"));
  // "function " is 9 characters, so 9 + 131 = 140 characters are kept before the truncation
  // marker.
  std::string sig = "function " + std::string(131, 'w') + "...[line truncated]";
  EXPECT_NE(ResultText(w).find(dir_.Path("wide.ts") + ":L1 | " + sig + " (sha256="), std::string::npos)
      << ResultText(w);
}

TEST_F(SymbolsTest, WalkSkipsTestsHiddenIgnoredAndLargeFiles) {
  dir_.Write("lib.go", "package p\nfunc Real() {}\n");
  std::string test_file = dir_.Write("lib_test.go", "package p\nfunc TestReal() {}\n");
  dir_.Write("test_util.py", "def real_helper(): pass\n");
  dir_.Write(".hidden/h.go", "package h\nfunc RealHidden() {}\n");
  dir_.Write(".github/gh.py", "def real_ci(): pass\n");
  dir_.Write("node_modules/m/index.js", "function realModule() {}\n");
  // 2 << 20 appends 2 MiB of '#', a size at which the walk leaves the file out.
  dir_.Write("big.py", "def real_big(): pass\n" + std::string(2 << 20, '#'));
  // By default, _test.go and test_*.py files, the .hidden directory, node_modules and the large
  // file are all skipped, but .github is searched. Real scores 100 and real_ci 85.
  EXPECT_EQ(Names(Run(Query("real"))), (std::vector<std::string>{"func Real", "func real_ci"}));
  SearchSymbolsOptions with_tests = Query("real");
  with_tests.IncludeTests = true;
  // real_ci and real_helper both score 85 and keep path order (.github/gh.py before test_util.py).
  // TestReal contains "real" and scores 70.
  EXPECT_EQ(Names(Run(with_tests)),
            (std::vector<std::string>{"func Real", "func real_ci", "func real_helper", "func TestReal"}));
  // A test file named directly is searched.
  SearchSymbolsOptions direct = Query("real");
  direct.Path = test_file;
  EXPECT_EQ(Names(Run(direct)), (std::vector<std::string>{"func TestReal"}));
}

TEST_F(SymbolsTest, ResultLimitsAndCollectionCap) {
  std::string many = "package p\n";
  for (int i = 0; i < 300; ++i) many += "func Sym" + std::to_string(i) + "() {}\n";
  dir_.Write("many.go", many);
  auto dflt = Run(Query("sym"));
  // By default, 50 symbols are shown while total_found still counts all 300.
  EXPECT_EQ(Symbols(dflt).size(), 50u);
  EXPECT_EQ(dflt.StructuredContent["total_found"].as_int(), 300);
  EXPECT_NE(ResultText(dflt).find("Found 300 symbol definition(s) in " + dir_.path() + " (showing 50):"),
            std::string::npos);
  SearchSymbolsOptions big = Query("sym");
  big.MaxResults = 500;
  // A MaxResults of 500 still returns no more than 200 symbols.
  EXPECT_EQ(Symbols(Run(big)).size(), 200u);

  SearchTempDir capped("c");
  for (int f = 0; f < 5; ++f) {
    std::string text = "package p\n";
    // With 500 symbols per file, the running count goes 500, 1000, 1500, 2000, so the fifth file
    // is never read and total_found is 2000 rather than 2500.
    for (int i = 0; i < 500; ++i) text += "var V" + std::to_string(f) + "_" + std::to_string(i) + " = 1\n";
    capped.Write("f" + std::to_string(f) + ".go", text);
  }
  SearchSymbolsOptions o = Query("");
  o.Path = capped.path();
  auto r = Run(o);
  // The walk stops after the file that brought the count to 1600 or more.
  EXPECT_EQ(r.StructuredContent["total_found"].as_int(), 2000);
}

TEST_F(SymbolsTest, NoMatchAndErrors) {
  dir_.Write("a.go", "package p\nfunc A() {}\n");
  // A func named A cannot pass the struct kind filter. The message echoes query and kind
  // untrimmed, with the inner quote escaped.
  SearchSymbolsOptions o = Query(" Nothing\"Here ", " Struct ");
  auto r = Run(o);
  EXPECT_EQ(ResultText(r), "No matching symbol definitions found in " + dir_.path() +
                               " (query=\" Nothing\\\"Here \", kind=\" Struct \", include_tests=false).");
  // With no match, "symbols" is still present as an empty array.
  ASSERT_TRUE(r.StructuredContent["symbols"].is_array());
  EXPECT_TRUE(r.StructuredContent["symbols"].as_array().empty());
  EXPECT_EQ(r.StructuredContent["total_found"].as_int(), 0);

  SearchSymbolsOptions missing;
  missing.Path = dir_.Path("missing");
  // SearchSymbols is called directly because Run would record the expected error as a test
  // failure.
  auto m = SearchSymbols(cfg_.config(), base::Context::Background(), missing);
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error().text().find("[ERR_FILE_NOT_FOUND]"), std::string::npos) << m.error().text();
}

TEST_F(SymbolsTest, GoSyntaxErrorStillYieldsWhatParsed) {
  dir_.Write("broken.go", "package p\n\nfunc Before() {}\n\nvar x = )\n\ntype After struct{}\n\nfunc Last() {}\n");
  std::vector<std::string> names = Names(Run(Query("")));
  auto before = std::find(names.begin(), names.end(), "func Before");
  auto after = std::find(names.begin(), names.end(), "struct After");
  auto last = std::find(names.begin(), names.end(), "func Last");
  EXPECT_TRUE(before != names.end() && after != names.end() && last != names.end() && before < after && after < last)
      << ::testing::PrintToString(names);
}

// A query in any letter case finds names beyond ASCII.
TEST_F(SymbolsTest, QueryFindsNamesBeyondAscii) {
  dir_.Write("u.go", "package u\n\nfunc Über() {}\n\nfunc other() {}\n");
  // Lower-case, upper-case and padded queries all find only Über; "other" never matches.
  for (const std::string query : {"über", "ÜBER", "  Über "}) {
    auto r = Run(Query(query));
    EXPECT_EQ(Names(r), std::vector<std::string>{"func Über"}) << query;
  }
}

// Each symbol record keeps its fields in declaration order on the wire.
TEST_F(SymbolsTest, RecordsKeepTheirFieldOrder) {
  dir_.Write("a.go", "package a\n\nfunc Handler() {}\n");
  auto r = Run(Query("handler"));
  ASSERT_EQ(Symbols(r).size(), 1u);
  const std::string encoded = base::json::Encode(r.StructuredContent);
  size_t at = encoded.find("\"symbols\":[{");
  ASSERT_NE(at, std::string::npos) << encoded;
  // Each key is searched from where the previous one was found, so a key that comes before its
  // predecessor in the single record is not found.
  for (const char* key : {"name", "kind", "file", "start_line", "end_line", "signature", "sha256"}) {
    const size_t next = encoded.find(fmt::format("\"{}\":", key), at);
    EXPECT_NE(next, std::string::npos) << key << " after byte " << at << " in " << encoded;
    if (next != std::string::npos) at = next;
  }
}

TEST(SymbolScoreTest, Table) {
  struct Case {
    std::string name, signature, query;
    int64_t score;
    bool ok;
  };
  // Scores: 100 for an exact name, 85 for a name prefix, 70 for a name containing the query, 40
  // for a match in the signature only, and 10 for anything when the query is empty. A match
  // nowhere gives ok false.
  const std::vector<Case> cases = {
      {"Handler", "", "handler", 100, true},
      {"HandlerFunc", "", "handler", 85, true},
      {"NewHandler", "", "handler", 70, true},
      {"Serve", "func Serve(handler int)", "handler", 40, true},
      {"Other", "func Other()", "handler", 0, false},
      {"Anything", "", "", 10, true},
      // Names and signatures are lower-cased beyond ASCII, as the query is.
      {"Über", "", "über", 100, true},
      {"ÜberHandler", "", "über", 85, true},
      {"ΣΟΦΙΑ", "", "σοφ", 85, true},
      {"NewПРИ", "", "при", 70, true},
      {"Run", "func Run(Ärger int)", "ärger", 40, true},
      {"Ⱥtom", "", "ⱥtom", 100, true},  // the lower case is a byte longer
  };
  for (const Case& c : cases) {
    auto [score, ok] = scoreSymbolMatch(c.name, c.signature, c.query);
    EXPECT_EQ(ok, c.ok) << c.name;
    // The score is compared only when ok is true; for a non-match, only the flag is checked.
    if (ok) {
      EXPECT_EQ(score, c.score) << c.name;
    }
  }
}

TEST(SymbolTestFilesTest, Table) {
  // The matches are case-insensitive ("A.TEST.TS"). A test_ prefix counts even on a .rs file, but
  // a _test suffix does not (a_test.rs fails). A prefix must start the name (mytest_a.py fails),
  // and spec needs a leading name and dot (spec.js fails).
  for (const char* name : {"a_test.go", "A.TEST.TS", "b.spec.ts", "c.test.tsx", "d.spec.tsx", "e.test.js", "f.spec.js",
                           "g_test.py", "test_h.py", "Test_x.rs"}) {
    EXPECT_TRUE(isTestSourceFilename(name)) << name;
  }
  for (const char* name : {"testing.go", "a_test.rs", "contest.py", "spec.js", "mytest_a.py"}) {
    EXPECT_FALSE(isTestSourceFilename(name)) << name;
  }
}

}  // namespace
}  // namespace kelvor::localtools::read
