/*
 * Checks PrintSignature and PrintType by wrapping each snippet in "package p" source, parsing it,
 * and comparing the printed text with Go's formatting. CollapseSpace is tested on a printed
 * signature and on a plain string. Each case needs the parse to give exactly one declaration of
 * the expected kind before it is cast and printed.
 */
#include "goparse/printer.h"

#include <gtest/gtest.h>

#include <string>

#include "goparse/parser.h"

namespace kelvor::goparse {
namespace {

// Each decl is placed after "package p\n\n" and must parse as a single FuncDecl.
struct SigCase {
  const char* decl;  // one function declaration
  const char* want;  // as Go's printer writes it
};

// The expected texts are what the Go toolchain's formatter writes for the
// same declarations (but for alignment padding, which is one blank here).
TEST(PrinterTest, PrintsSignaturesAsGoFormatsThem) {
  // Redundant parentheses are dropped around a single result, even doubled ones, but kept where
  // they change meaning, as in "chan (<-chan int)". Array-length operators are spaced by
  // precedence: "2*N" becomes "2 * N", but "N+1*2" becomes "N + 1*2". Line breaks in parameter
  // lists are kept, with three blank lines reduced to one. A struct or interface with several
  // members is broken over lines. A single long-named field stays on one line, but the nested-map
  // field is broken, so the length of the field name alone does not decide.
  const SigCase cases[] = {
      {"func (r*T)M(a,b int)(int)", "func (r *T) M(a, b int) int"},
      {"func f()", "func f()"},
      {"func f() (int)", "func f() int"},
      {"func f() ((int))", "func f() int"},
      {"func f() (n int)", "func f() (n int)"},
      {"func f() (int, error)", "func f() (int, error)"},
      {"func f() (a, b int, err error)", "func f() (a, b int, err error)"},
      {"func f(int, string)", "func f(int, string)"},
      {"func f(a (int))", "func f(a int)"},
      {"func f(a ...interface{})", "func f(a ...interface{})"},
      {"func f(format string, args ...any)", "func f(format string, args ...any)"},
      {"func f(ch chan<- int, d <-chan int, e chan (<-chan int), g chan<- chan int)",
       "func f(ch chan<- int, d <-chan int, e chan (<-chan int), g chan<- chan int)"},
      {"func f(c <-chan <-chan int)", "func f(c <-chan <-chan int)"},
      {"func f(fn func(int) error, g func() (int, bool), h func(func()) func())",
       "func f(fn func(int) error, g func() (int, bool), h func(func()) func())"},
      {"func f() (func())", "func f() func()"},
      {"func f(m map[string][]*T, a [4]byte, p *[]map[K]V, q pkg.Type, r **int)",
       "func f(m map[string][]*T, a [4]byte, p *[]map[K]V, q pkg.Type, r **int)"},
      {"func f(a [2*N]int, b [len(x)+1]byte, c [N+1*2]int, d [(N)]int)",
       "func f(a [2 * N]int, b [len(x) + 1]byte, c [N + 1*2]int, d [(N)]int)"},
      {"func f(a struct{}, b interface{}, c struct{ a int }, d interface{ M() })",
       "func f(a struct{}, b interface{}, c struct{ a int }, d interface{ M() })"},
      {"func f(a struct{a,b int}, b struct{io.Reader}, c interface{~int|~string})",
       "func f(a struct{ a, b int }, b struct{ io.Reader }, c interface{ ~int | ~string })"},
      {"func Map[T any, U ~int|~string](xs []T, f func(T) U) []U",
       "func Map[T any, U ~int | ~string](xs []T, f func(T) U) []U"},
      {"func F[K comparable, V any, M ~map[K]V](m M) (keys []K)",
       "func F[K comparable, V any, M ~map[K]V](m M) (keys []K)"},
      {"func (l *List[T]) Push(v T)", "func (l *List[T]) Push(v T)"},
      {"func (m Map[K,V]) Get(k K) (V, bool)", "func (m Map[K, V]) Get(k K) (V, bool)"},
      {"func (List[T]) Len() int", "func (List[T]) Len() int"},
      {"func f(x List[map[string]int], y pkg.Pair[int,string])",
       "func f(x List[map[string]int], y pkg.Pair[int, string])"},
      {"func f(a, b int,\n\tc string) error", "func f(a, b int,\n\tc string) error"},
      {"func f(\n\ta int,\n\tb string,\n) error", "func f(\n\ta int,\n\tb string,\n) error"},
      {"func f(\n\ta int) (\n\tx int,\n)", "func f(\n\ta int) (\n\tx int,\n)"},
      {"func f(a int,\n\n\n\tb int)", "func f(a int,\n\n\tb int)"},
      {"func f(x struct{ a int; b int })", "func f(x struct {\n\ta int\n\tb int\n})"},
      {"func f(x interface{ M(); N() }) error", "func f(x interface {\n\tM()\n\tN()\n}) error"},
      {"func f(x struct {\n})", "func f(x struct {\n})"},
      {"func f(x struct{ a int `json:\"a\"` })", "func f(x struct {\n\ta int `json:\"a\"`\n})"},
      {"func f(x struct{ aVeryLongFieldNameThatIsLongerThanThirty int })",
       "func f(x struct{ aVeryLongFieldNameThatIsLongerThanThirty int })"},
      {"func f(x struct{ a map[string]map[string]map[string]int })",
       "func f(x struct {\n\ta map[string]map[string]map[string]int\n})"},
  };
  // ASSERT ends the test at the first snippet that does not give exactly one FuncDecl, before the
  // static_cast could act on the wrong node kind.
  for (const SigCase& c : cases) {
    File f = ParseFile(std::string("package p\n\n") + c.decl + "\n");
    ASSERT_EQ(f.decls.size(), 1u) << c.decl;
    ASSERT_EQ(f.decls[0]->kind, NodeKind::kFuncDecl) << c.decl;
    EXPECT_EQ(PrintSignature(f, *static_cast<FuncDecl*>(f.decls[0])), c.want) << c.decl;
  }
}

// Each run of blanks, tabs, CR and LF becomes one space: "a \t\n\r b  c" gives "a b c", and the
// multi-line signature becomes "func f( a int, ...", with a space left where the line break
// followed "(".
TEST(PrinterTest, CollapsedSignaturesAreOneLine) {
  File f = ParseFile("package p\n\nfunc f(\n\ta int,\n\tx interface{ M(); N() },\n) error\n");
  std::string sig = PrintSignature(f, *static_cast<FuncDecl*>(f.decls[0]));
  EXPECT_EQ(CollapseSpace(sig), "func f( a int, x interface { M() N() }, ) error");
  EXPECT_EQ(CollapseSpace("a \t\n\r b  c"), "a b c");
}

// PrintType prints a type on its own. "(int)" keeps its parentheses here, while a parameter typed
// "(int)" is printed without them. An index expression inside an array length stays unspaced, as
// in "a[i+1]", while a top-level "1 << 10" is spaced.
TEST(PrinterTest, PrintsTypeExpressions) {
  struct TypeCase {
    const char* type;
    const char* want;
  };
  const TypeCase cases[] = {
      {"struct{}", "struct{}"},
      {"interface{}", "interface{}"},
      {"struct{a int}", "struct{ a int }"},
      {"struct {\n\ta int\n\tb, c []string `tag`\n\t*Embedded\n\tpkg.Other\n}",
       "struct {\n\ta int\n\tb, c []string `tag`\n\t*Embedded\n\tpkg.Other\n}"},
      {"interface {\n\tio.Reader\n\tClose() error\n\t~int | ~string\n}",
       "interface {\n\tio.Reader\n\tClose() error\n\t~int | ~string\n}"},
      {"map[string]func(int) (int, error)", "map[string]func(int) (int, error)"},
      {"[]chan<- *T", "[]chan<- *T"},
      {"func(...int)", "func(...int)"},
      {"List[List[int]]", "List[List[int]]"},
      {"(int)", "(int)"},
      {"[1 << 10]byte", "[1 << 10]byte"},
      {"[len(a[i+1])]int", "[len(a[i+1])]int"},
      {"[-N]int", "[-N]int"},
  };
  for (const TypeCase& c : cases) {
    File f = ParseFile(std::string("package p\n\ntype T ") + c.type + "\n");
    // gtest evaluates the streamed message only when the assertion fails, that is when errors is
    // not empty, so front() is never called on an empty list.
    ASSERT_TRUE(f.errors.empty()) << c.type << ": " << f.errors.front().message;
    // Each source begins with "type T", so decls[0] is a GenDecl whose first spec is the TypeSpec
    // being printed.
    auto* ts = static_cast<TypeSpec*>(static_cast<GenDecl*>(f.decls[0])->specs[0]);
    EXPECT_EQ(PrintType(f, *ts->type), c.want) << c.type;
  }
}

}  // namespace
}  // namespace kelvor::goparse
