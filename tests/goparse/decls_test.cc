// The declaration tree: kinds and the lines an outline and a symbol search
// show for each declaration.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "goparse/parser.h"
#include "goparse/printer.h"

namespace kelvor::goparse {
namespace {

// One line per top-level declaration (one per declared type), in the form
// "kind name start-end".
std::vector<std::string> Describe(const File& f) {
  std::vector<std::string> out;
  auto span = [&](const Node* n, Pos start) {
    return " " + std::to_string(f.Line(start)) + "-" + std::to_string(f.EndLine(n));
  };
  for (const Decl* d : f.decls) {
    if (d->kind == NodeKind::kFuncDecl) {
      auto* fd = static_cast<const FuncDecl*>(d);
      // A receiver list that is present but empty still counts as a plain function.
      bool method = fd->recv != nullptr && !fd->recv->list.empty();
      out.push_back(std::string(method ? "method " : "func ") + std::string(fd->name->name) +
                    span(fd, fd->type->func_pos));
      continue;
    }
    // Any other top-level declaration kind appears as "bad" with no span.
    if (d->kind != NodeKind::kGenDecl) {
      out.push_back("bad");
      continue;
    }
    auto* g = static_cast<const GenDecl*>(d);
    if (g->tok == Token::kType) {
      for (const Spec* s : g->specs) {
        auto* ts = static_cast<const TypeSpec*>(s);
        // An alias such as `type Alias = struct{...}` is reported by the kind of its right-hand
        // side, which is why it appears as "struct Alias".
        const char* kind = KindOf(*ts) == TypeSpecKind::kStruct      ? "struct "
                           : KindOf(*ts) == TypeSpecKind::kInterface ? "interface "
                                                                     : "type ";
        out.push_back(kind + std::string(ts->name->name) + " " + std::to_string(f.StartLine(ts->name)) + "-" +
                      std::to_string(f.EndLine(ts->type)));
      }
      continue;
    }
    std::string names;
    for (const Spec* s : g->specs) {
      if (s->kind == NodeKind::kImportSpec) {
        // Imports show the path literal with its quotes, as in "\"fmt\"", and never the local
        // name, so `str "strings"` shows as "strings".
        names += (names.empty() ? "" : ",") + std::string(static_cast<const ImportSpec*>(s)->path->value);
        continue;
      }
      for (const Ident* id : static_cast<const ValueSpec*>(s)->names) {
        names += (names.empty() ? "" : ",") + std::string(id->name) + "@" + std::to_string(f.StartLine(id));
      }
    }
    // Import, const and var groups span from their keyword to the closing parenthesis, for example
    // const 10-19.
    out.push_back(std::string(TokenString(g->tok)) + " " + names + span(g, g->tok_pos));
  }
  return out;
}

const char* kSource = R"go(package demo

import (
	"fmt"
	str "strings"
)

import _ "embed"

const (
	A = iota
	B
	C
	D
	E
	F
	G
	H
)

var _ = fmt.Sprint

var x, y int = 1,
	2

type (
	S struct {
		a int
		b string
	}
	I interface {
		M() error
	}
	N int
)

type List[T any] struct {
	head *node[T]
}

func (l *List[T]) Push(v T) {
	l.head = &node[T]{v: v}
}

func Keys[K comparable, V any](m map[K]V) []K

func init() {
	_ = str.ToUpper
}

func multi(
	a int,
) (
	err error,
)

type Alias = struct{ a int }

type Fn func(
	a int,
) error
)go";

TEST(DeclsTest, GivesKindsAndLinesOfEveryDeclaration) {
  File f = ParseFile(kSource);
  // The streamed message is built only when the assertion fails, so front() is reached only when
  // at least one error exists.
  ASSERT_TRUE(f.errors.empty()) << f.errors.front().line << ": " << f.errors.front().message;
  ASSERT_TRUE(f.package_ok);
  EXPECT_EQ(f.Line(f.package_pos), 1);
  EXPECT_EQ(f.name->name, "demo");
  const std::vector<std::string> want = {
      "import \"fmt\",\"strings\" 3-6",
      "import \"embed\" 8-8",
      "const A@11,B@12,C@13,D@14,E@15,F@16,G@17,H@18 10-19",
      "var _@21 21-21",
      "var x@23,y@23 23-24",
      "struct S 27-30",
      "interface I 31-33",
      "type N 34-34",
      "struct List 37-39",
      "method Push 41-43",
      "func Keys 45-45",
      "func init 47-49",
      "func multi 51-55",
      "struct Alias 57-57",
      "type Fn 59-61",
  };
  EXPECT_EQ(Describe(f), want);
  // The three specs come from two import declarations: [0] fmt with no name, [1] the "str" alias,
  // and [2] the blank import of embed.
  ASSERT_EQ(f.imports.size(), 3u);
  EXPECT_EQ(f.imports[1]->name->name, "str");
  EXPECT_EQ(f.imports[2]->name->name, "_");
}

TEST(DeclsTest, FunctionsHoldReceiverTypeParametersParametersAndResults) {
  File f = ParseFile(kSource);
  // The indices follow kSource: 0 and 1 are the imports, 2 the const group, 3 and 4 the vars, 5
  // the type group, 6 List, 7 Push, 8 Keys, 9 init and 10 multi.
  auto* push = static_cast<FuncDecl*>(f.decls[7]);
  ASSERT_EQ(push->name->name, "Push");
  ASSERT_NE(push->recv, nullptr);
  ASSERT_EQ(push->recv->list.size(), 1u);
  const Field* recv = push->recv->list[0];
  EXPECT_EQ(recv->names[0]->name, "l");
  ASSERT_EQ(recv->type->kind, NodeKind::kStarExpr);
  // The receiver `*List[T]` is a StarExpr whose operand is an IndexExpr with one index.
  const Expr* base = static_cast<const StarExpr*>(recv->type)->x;
  ASSERT_EQ(base->kind, NodeKind::kIndexExpr);  // List[T]
  EXPECT_EQ(static_cast<const IndexExpr*>(base)->indices.size(), 1u);
  EXPECT_EQ(PrintSignature(f, *push), "func (l *List[T]) Push(v T)");

  auto* keys = static_cast<FuncDecl*>(f.decls[8]);
  ASSERT_NE(keys->type->type_params, nullptr);
  EXPECT_EQ(keys->type->type_params->NumFields(), 2u);
  // A function declared without a body keeps a null body.
  EXPECT_EQ(keys->body, nullptr);
  ASSERT_NE(keys->type->results, nullptr);
  EXPECT_EQ(keys->type->results->list[0]->type->kind, NodeKind::kArrayType);
  const Field* m = keys->type->params->list[0];
  EXPECT_EQ(m->type->kind, NodeKind::kMapType);

  auto* multi = static_cast<FuncDecl*>(f.decls[10]);
  EXPECT_EQ(multi->type->results->list[0]->names[0]->name, "err");
}

TEST(DeclsTest, ConstGroupOfEightNamesEndsAtItsParenthesis) {
  File f = ParseFile(kSource);
  auto* g = static_cast<GenDecl*>(f.decls[2]);
  ASSERT_EQ(g->tok, Token::kConst);
  EXPECT_EQ(g->specs.size(), 8u);
  EXPECT_EQ(f.Line(g->lparen), 10);
  EXPECT_EQ(f.Line(g->rparen), 19);
  auto* a = static_cast<ValueSpec*>(g->specs[0]);
  // Only A has an explicit value (iota); B through H repeat it implicitly and carry no values.
  EXPECT_EQ(a->values.size(), 1u);
  EXPECT_TRUE(static_cast<ValueSpec*>(g->specs[7])->values.empty());
}

TEST(DeclsTest, BlankVarDeclaresTheBlankName) {
  File f = ParseFile("package p\n\nvar _ = x\nvar _, _ = 1, 2\n");
  ASSERT_EQ(f.decls.size(), 2u);
  auto* v = static_cast<ValueSpec*>(static_cast<GenDecl*>(f.decls[0])->specs[0]);
  ASSERT_EQ(v->names.size(), 1u);
  EXPECT_EQ(v->names[0]->name, "_");
  EXPECT_EQ(v->values[0]->kind, NodeKind::kIdent);
  EXPECT_EQ(static_cast<ValueSpec*>(static_cast<GenDecl*>(f.decls[1])->specs[0])->names.size(), 2u);
}

TEST(DeclsTest, TypeParameterOrArrayLengthIsDecidedAsTheLanguageSays) {
  struct Case {
    const char* decl;
    bool generic;
  };
  // `[P *C]` with no comma is read as the array length P*C, while a trailing comma, a composite
  // type or a constraint makes it a parameter list. `[P (C)]` is a parenthesized array length.
  // `[]` and `[...]` give array types with no parameters.
  const Case cases[] = {
      {"type A[N]int", false},
      {"type A[N * 2]int", false},
      {"type A[P *C] struct{}", false},  // an array length P*C
      {"type A[P *C,] struct{}", true},
      {"type A[P *[]int] struct{}", true},
      {"type A[P interface{}] struct{}", true},
      {"type A[P any] struct{}", true},
      {"type A[P ~int | string] int", true},
      {"type A[P, Q any] int", true},
      {"type A[P []E] int", true},
      {"type A[P (C)] int", false},
      {"type A[P(C),] int", true},
      {"type A[] int", false},
      {"type A[...]int", false},
  };
  for (const Case& c : cases) {
    File f = ParseFile(std::string("package p\n") + c.decl + "\n");
    ASSERT_EQ(f.decls.size(), 1u) << c.decl;
    auto* ts = static_cast<TypeSpec*>(static_cast<GenDecl*>(f.decls[0])->specs[0]);
    EXPECT_EQ(ts->type_params != nullptr, c.generic) << c.decl;
    if (!c.generic) {
      EXPECT_EQ(ts->type->kind, NodeKind::kArrayType) << c.decl;
    }
    // Only `[...]int` may report errors, since `...` is not a valid length in a type declaration;
    // its node must still be an array type.
    EXPECT_TRUE(f.errors.empty() || std::string(c.decl) == "type A[...]int") << c.decl;
  }
}

// Inside a control clause `T{` would start the block, so the composite literal is accepted only in
// parentheses or after a type that starts with a bracket, such as []T{{}} or []int{1}.
TEST(DeclsTest, CompositeLiteralOrBlockInControlClauses) {
  // T{} in a header is the block; in parentheses it is a literal.
  File ok = ParseFile(
      "package p\nfunc f() {\n\tif x := (T{}); x == y {\n\t}\n\tfor _, v := range []T{{}} {\n\t}\n"
      "\tswitch T := 1; T {\n\t}\n\tif []int{1}[0] == 1 {\n\t}\n}\n");
  EXPECT_TRUE(ok.errors.empty()) << ok.errors.front().line << ": " << ok.errors.front().message;
  File body = ParseFile("package p\nfunc f() {\n\tif v {\n\t}\n\tfor x {\n\t}\n}\n");
  EXPECT_TRUE(body.errors.empty());
}

}  // namespace
}  // namespace kelvor::goparse
