/*
 * Tests ParseFile on Go source built in each test and checks the File it returns: its errors,
 * decls, imports, comments, name and package_ok. ErrorList and Join turn the errors into one
 * newline-separated string of "line:column: message" entries, so a failing check shows the whole
 * list at once. The tests cover error positions and messages, the ten-error stop of kDefaultMode,
 * the kMaxErrors cap, a broken package clause, a long valid program, comment keeping, recovery
 * around a broken function, and names that must outlive the source text.
 */
#include "goparse/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvor::goparse {
namespace {

// Keeps the order of f.errors, so comparing against a case's sorted list also checks that the
// parser reports its errors in that order, e.g. the three "empty file" errors all at 1:1.
std::vector<std::string> ErrorList(const File& f) {
  std::vector<std::string> out;
  for (const SyntaxError& e : f.errors) {
    out.push_back(std::to_string(e.line) + ":" + std::to_string(e.column) + ": " + e.message);
  }
  return out;
}

// Every entry, the last included, gets a trailing newline: {"a", "b"} gives "a\nb\n" and an empty
// list gives "", so an empty list cannot be mistaken for one empty entry.
std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& x : v) s += x + "\n";
  return s;
}

using namespace std::string_view_literals;

// src is a string_view so that a case written with the sv suffix, such as "NUL byte", keeps its
// embedded zero byte; a plain C string would end there.
struct ErrorCase {
  const char* name;
  std::string_view src;
  std::vector<std::string> errors;  // "line:column: message", sorted
};

// Each case's errors are those the Go toolchain's formatter reports (with
// -e) for the same text, keeping for each line the errors at its first
// error position (and every lexical error).
TEST(ParserTest, ReportsSyntaxErrorsAtTheirPositions) {
  // Some cases give several messages at one position, e.g. "missing post statement" ends with five
  // errors at 6:3, and several of them report errors at the end of the text rather than where the
  // mistake is.
  const ErrorCase cases[] = {
      {"missing closing brace at the end",
       "package p\n\nfunc f() {\n\tx := 1\n",
       {"4:9: expected ';', found 'EOF'", "4:9: expected '}', found 'EOF'"}},
      {"missing closing brace before the next func",
       "package p\n\nfunc f() {\n\tif x {\n\t\ty()\n}\n\nfunc g() {}\n",
       {"8:1: expected expression"}},
      {"stray token at the top level", "package p\n\nx\nfunc f() {}\n", {"3:1: expected declaration, found x"}},
      {"stray token in a statement",
       "package p\n\nfunc f() {\n\tx := 1 )\n\ty := 2\n}\n",
       {"4:9: expected statement, found ')'", "6:3: expected ';', found 'EOF'", "6:3: expected '}', found 'EOF'"}},
      {"unterminated string", "package p\n\nvar s = \"abc\nvar t = 1\n", {"3:9: string literal not terminated"}},
      {"unterminated raw string", "package p\n\nvar s = `abc\nvar t = 1\n", {"3:9: raw string literal not terminated"}},
      {"unterminated comment", "package p\n\n/* abc\nvar t = 1\n", {"3:1: comment not terminated"}},
      {"missing comma before a newline in a composite literal",
       "package p\n\nvar x = []int{\n\t1,\n\t2\n}\n",
       {"5:3: missing ',' before newline in composite literal"}},
      {"missing comma in a composite literal",
       "package p\n\nvar x = []int{1 2}\n",
       {"3:17: missing ',' in composite literal"}},
      {"one syntax error per line",
       "package p\n\nvar x = []int{1 2 3 4}\n",
       {"3:17: missing ',' in composite literal"}},
      {"declarations without body are legal", "package p\n\nfunc f(int) int\nfunc (T) m()\n", {}},
      {"missing parenthesis of a call",
       "package p\n\nfunc f() {\n\tg(a, b\n}\n",
       {"4:8: missing ',' before newline in argument list", "5:1: expected operand, found '}'"}},
      {"bad else",
       "package p\n\nfunc f() {\n\tif x {\n\t} else y {\n\t}\n}\n",
       {"5:9: expected if statement or block, found y"}},
      {"brace on the next line", "package p\n\nfunc f()\n{\n}\n", {"4:1: unexpected semicolon or newline before {"}},
      {"no package clause", "func f() {}\n", {"1:1: expected 'package', found 'func'"}},
      {"empty file",
       "",
       {"1:1: expected ';', found 'EOF'", "1:1: expected 'IDENT', found 'EOF'",
        "1:1: expected 'package', found 'EOF'"}},
      {"import after a declaration",
       "package p\n\nvar x = 1\n\nimport \"fmt\"\n",
       {"5:1: expected declaration, found 'import'"}},
      {"method with type parameters",
       "package p\n\nfunc (r T) m[P any]() {}\n",
       {"3:13: method must have no type parameters"}},
      {"empty type parameter list", "package p\n\nfunc f[]() {}\n", {"3:8: empty type parameter list"}},
      {"assignment as condition",
       "package p\n\nfunc f() {\n\tif x = 1 {\n\t}\n}\n",
       {"4:5: expected boolean expression, found assignment (missing parentheses around "
        "composite literal?)"}},
      {"composite literal in an if header",
       "package p\n\nfunc f() {\n\tif x == T{} {\n\t}\n}\n",
       {"4:14: expected ';', found '{'", "6:3: expected ';', found 'EOF'", "6:3: expected '}', found 'EOF'"}},
      {"var without type or value", "package p\n\nvar x\n", {"3:5: missing variable type or initialization"}},
      {"const without value", "package p\n\nconst (\n\ta = iota\n\tb\n\tc int\n)\n", {"6:2: missing constant value"}},
      {"label at the end of a block is legal", "package p\n\nfunc f() {\nL:\n}\n", {}},
      {"missing post statement",
       "package p\n\nfunc f() {\n\tfor i := 0; i < 10 {\n\t}\n}\n",
       {"4:21: expected ';', found '{'", "6:3: expected ';', found 'EOF'", "6:3: expected '{', found 'EOF'",
        "6:3: expected '}', found 'EOF'", "6:3: expected operand, found 'EOF'"}},
      {"missing parenthesis of a parameter list",
       "package p\n\nfunc f(a int {\n}\n",
       {"3:14: missing ',' in parameter list", "4:1: expected ')', found '}'", "4:1: missing ',' in parameter list"}},
      {"type used as a value", "package p\n\nvar x = []int\n", {"3:9: expected expression"}},
      {"array of inferred length outside a literal",
       "package p\n\nvar x = f([...]int)\n",
       {"3:12: expected array length, found '...'"}},
      {"short declaration of a field",
       "package p\n\nfunc f() { a.b := 1 }\n",
       {"3:12: expected identifier on left side of :="}},
      {"invalid import path", "package p\n\nimport \"a b\"\n", {"3:8: invalid import path: \"a b\""}},
      {"lexical errors on several lines",
       "package p\n\nvar a = \"\\q\"\nvar b = 'ab'\nvar c = 1 # 2\nvar d = 0x\nvar e = 1__0\n",
       {"3:11: unknown escape sequence", "4:9: illegal rune literal", "5:11: expected ';', found 'ILLEGAL'",
        "5:11: illegal character U+0023 '#'", "6:11: hexadecimal literal has no digits",
        "7:11: '_' must separate successive digits"}},
      {"several lexical errors on one line",
       "package p\n\nvar z = 08 + 0b2 + 0x\n",
       {"3:10: invalid digit '8' in octal literal", "3:16: invalid digit '2' in binary literal",
        "3:22: hexadecimal literal has no digits"}},
      {"NUL byte", "package p\n\nvar a = \"x\0y\"\n"sv, {"3:11: illegal character NUL"}},
      {"byte order mark in the middle",
       "package p\n\nvar a = 1\xef\xbb\xbf\n",
       {"3:10: expected ';', found 'ILLEGAL'", "3:10: illegal byte order mark"}},
      {"byte order mark at the start", "\xef\xbb\xbfpackage p\n", {}},
      {"invalid UTF-8", "package p\n\nvar a = \"\xff\"\n", {"3:10: illegal UTF-8 encoding"}},
  };
  // ParseFile is called without a mode; ErrorsAreCapped shows that this mode is not held to ten
  // errors the way kDefaultMode is, so every case's full error list is compared.
  for (const ErrorCase& c : cases) {
    File f = ParseFile(c.src);
    EXPECT_EQ(Join(ErrorList(f)), Join(c.errors)) << c.name << "\nsource:\n" << c.src;
  }
}

// Each line holds one stray ')', and the check needs exactly one error per line, 3 through 7, so
// the parser must recover at each line instead of stopping or reporting twice.
TEST(ParserTest, FiveErrorsOnFiveLinesAreFiveErrors) {
  File f = ParseFile("package p\n\nvar a = )\nvar b = )\nvar c = )\nvar d = )\nvar e = )\n");
  std::vector<int> lines;
  for (const SyntaxError& e : f.errors) lines.push_back(e.line);
  EXPECT_EQ(lines, (std::vector<int>{3, 4, 5, 6, 7})) << Join(ErrorList(f));
}

// Each of the 30 lines has an invalid octal literal "08": kDefaultMode stops at 10 errors, while
// kAllErrors reports all 30, one per line.
TEST(ParserTest, WithoutAllErrorsStopsAfterTen) {
  std::string src = "package p\n";
  for (int i = 0; i < 30; ++i) src += "var x = 08\n";
  EXPECT_EQ(ParseFile(src, kDefaultMode).errors.size(), 10u);
  EXPECT_EQ(ParseFile(src, kAllErrors).errors.size(), 30u);
}

// 3000 faulty lines are more than the cap, so the count must come out at exactly kMaxErrors under
// the default mode.
TEST(ParserTest, ErrorsAreCapped) {
  std::string src = "package p\n";
  for (int i = 0; i < 3000; ++i) src += "var x = 08\n";
  File f = ParseFile(src);
  EXPECT_EQ(f.errors.size(), static_cast<size_t>(kMaxErrors));
}

TEST(ParserTest, NoFileWhenThePackageClauseIsBroken) {
  // The sources are an empty text, a missing clause, a missing name, a number as the name, and a
  // bad byte before the clause; each must give package_ok false, no decls and at least one error.
  for (const char* src : {"", "func f() {}\n", "package\n", "package 1\n", "\xff package p\n"}) {
    File f = ParseFile(src);
    EXPECT_FALSE(f.package_ok) << "source: " << src;
    EXPECT_TRUE(f.decls.empty()) << "source: " << src;
    EXPECT_FALSE(f.errors.empty()) << "source: " << src;
  }
}

// Valid code exercising the corners of the grammar: none of it may give an
// error.
TEST(ParserTest, AcceptsTheWholeGrammar) {
  // Among other things, the type block checks both readings of "[P *C]": with no trailing comma it
  // is an array length, and with a trailing comma or an interface constraint it is a type
  // parameter list.
  const char* src = R"go(package p

import (
	"fmt"
	. "math"
	_ "embed"
	str "strings"
)

type (
	Number interface {
		~int | ~int64 | float64
	}
	Pair[K comparable, V any] struct {
		Key K
		Val V `json:"val,omitempty"`
	}
	Tree[T interface{ Less(T) bool }] struct {
		left, right *Tree[T]
		*Pair[string, T]
		fmt.Stringer
	}
	A[P *C] struct{}    // an array type: A [P*C]struct{}
	G[P *C,] struct{}   // a generic type
	H[P interface{ *C }] struct{}
	Arr [N]int
	Fn func(int, ...string) (bool, error)
	Ch chan<- <-chan int
	Alias = map[string][]*Pair[int, string]
)

const big = 1 << 62

func Sum[T Number](xs ...T) (s T) {
	for _, x := range xs {
		s += x
	}
	return
}

func (t *Tree[T]) Walk(fn func(T) bool) bool {
	if t == nil {
		return true
	}
	return t.left.Walk(fn) && fn(t.Pair.Val) && t.right.Walk(fn)
}

func control(ch chan int, m map[string]int) (err error) {
	defer func() {
		if r := recover(); r != nil {
			err = fmt.Errorf("%v", r)
		}
	}()
	if v, ok := m["x"]; ok && v > 0 {
	} else if v := (Pair[int, int]{1, 2}); v.Key == 1 {
	} else {
	}
	for i := 0; i < 10; i++ {
		if i%2 == 0 {
			continue
		}
	}
	for range ch {
		break
	}
	for k := range m {
		_ = k
	}
	for struct{}{} == (struct{}{}) {
	}
	switch x := 5; {
	case x > 3, x < 1:
		fallthrough
	default:
	}
	switch v := interface{}(m).(type) {
	case map[string]int, nil:
		_ = v
	case func() (int, error):
	}
	select {
	case v := <-ch:
		_ = v
	case ch <- 1:
	case <-ch:
	default:
	}
outer:
	for {
		go func() {}()
		goto done
	}
done:
	x := []int{1, 2, 3}[1:2:3]
	y := [...]string{2: "a", 5: "b"}
	z := map[Pair[int, int]][]int{{1, 2}: {3}}
	p := &struct{ a, b int }{1, 2}
	var q interface{} = x
	_, _ = q.([]int)
	_ = Sum[int](1, 2) + Sum(1.5)
	_ = y[len(y)-1] + str.Repeat("a", 2)
	_ = <-ch
	_ = -(-1) + ^2 &^ 3
	_ = 'x' + '\u00e9' + 0x1p-2 + 1_000i
	*p = struct{ a, b int }{}
	_, _ = z, Pi
	var f = func(a, b int, c ...string) {}
	f(1, 2, []string{"x"}...)
	type local[T any] []T
	var _ local[int]
	return nil
	break outer
}
)go";
  File f = ParseFile(src);
  EXPECT_EQ(Join(ErrorList(f)), "");
  EXPECT_TRUE(f.package_ok);
  // The count of four includes the dot import, the blank import and the renamed import, so none of
  // these forms may be dropped.
  EXPECT_EQ(f.imports.size(), 4u);
}

TEST(ParserTest, KeepsCommentsWhenAsked) {
  const char* src = "// doc\npackage p // name\n\n/* block */\nvar x = 1\n";
  File with = ParseFile(src, kAllErrors | kKeepComments);
  ASSERT_EQ(with.comments.size(), 3u);
  EXPECT_EQ(with.comments[0].text, "// doc");
  EXPECT_EQ(with.comments[2].text, "/* block */");
  EXPECT_EQ(with.Line(with.comments[2].pos), 4);
  EXPECT_TRUE(ParseFile(src).comments.empty());
}

// The missing comma in broken() must not lose that function or the ones after it; each name comes
// from a FuncDecl, or from the first TypeSpec of a GenDecl, a cast that holds only because the
// single GenDecl here is "type T".
TEST(ParserTest, PartialFileKeepsDeclarationsAroundAnError) {
  const char* src =
      "package p\n\nfunc before() {}\n\nfunc broken() {\n\tx := []int{1 2}\n}\n\nfunc after() {}\n"
      "\ntype T struct{}\n";
  File f = ParseFile(src);
  EXPECT_FALSE(f.errors.empty());
  std::vector<std::string> names;
  for (Decl* d : f.decls) {
    if (d->kind == NodeKind::kFuncDecl) names.emplace_back(static_cast<FuncDecl*>(d)->name->name);
    if (d->kind == NodeKind::kGenDecl) {
      names.emplace_back(static_cast<TypeSpec*>(static_cast<GenDecl*>(d)->specs[0])->name->name);
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"before", "broken", "after", "T"}));
}

// f is assigned, then src is overwritten and destroyed before any name is read, so the checks pass
// only if the names in the File do not point into src.
TEST(ParserTest, SourceNeedNotOutliveTheFile) {
  File f;
  {
    std::string src = "package p\n\nfunc Name() {}\n";
    f = ParseFile(src);
    src.assign(src.size(), 'x');
  }
  ASSERT_EQ(f.decls.size(), 1u);
  EXPECT_EQ(static_cast<FuncDecl*>(f.decls[0])->name->name, "Name");
  EXPECT_EQ(f.name->name, "p");
}

}  // namespace
}  // namespace kelvor::goparse
