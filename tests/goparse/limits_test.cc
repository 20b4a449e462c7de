// Nesting depth, error counts and large inputs.
#include <gtest/gtest.h>

#include <string>

#include "goparse/parser.h"
#include "goparse/printer.h"

namespace kelvor::goparse {
namespace {

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string FirstError(const File& f) {
  if (f.errors.empty()) return "";
  const SyntaxError& e = f.errors.front();
  return std::to_string(e.line) + ":" + std::to_string(e.column) + ": " + e.message;
}

TEST(LimitsTest, AcceptsTenThousandLevelsOfNesting) {
  const std::string prefix = "package p\nvar x = ";
  File f = ParseFile(prefix + Repeat("(", kMaxNesting) + "1" + Repeat(")", kMaxNesting) + "\n");
  EXPECT_EQ(FirstError(f), "");
  EXPECT_EQ(f.decls.size(), 1u);
}

TEST(LimitsTest, RefusesOneLevelMoreAtThatLevel) {
  const std::string prefix = "package p\nvar x = ";
  File f = ParseFile(prefix + Repeat("(", kMaxNesting + 1) + "1" + Repeat(")", kMaxNesting + 1));
  ASSERT_EQ(f.errors.size(), 1u) << FirstError(f);
  // The column of the parenthesis one past the limit.
  EXPECT_EQ(FirstError(f),
            "2:" + std::to_string(prefix.size() - 10 + kMaxNesting + 1) + ": exceeded max nesting depth");
}

TEST(LimitsTest, RefusesEveryKindOfDeepNestingWithOneError) {
  const size_t n = 2u << 20;  // a 2 MiB line
  struct Case {
    const char* name;
    std::string src;
  };
  const Case cases[] = {
      {"parentheses", "package p\nvar x = " + Repeat("(", n)},
      {"blocks", "package p\nfunc f() " + Repeat("{", n)},
      {"slice types", "package p\nvar x " + Repeat("[]", n / 2) + "int\n"},
      {"pointer types", "package p\nvar x " + Repeat("*", n) + "int\n"},
      {"composite literals", "package p\nvar x = T" + Repeat("{", n)},
      {"unary operators", "package p\nvar x = " + Repeat("!", n) + "1\n"},
      {"receive operators", "package p\nvar x = " + Repeat("<-", n / 2) + "c\n"},
      {"calls", "package p\nvar x = " + Repeat("f(", n / 2)},
      {"index expressions", "package p\nvar x = " + Repeat("a[", n / 2)},
      {"selectors", "package p\nvar x = a" + Repeat(".b", n / 2) + "\n"},
      {"binary operators", "package p\nvar x = 1" + Repeat("+1", n / 2) + "\n"},
      {"func types", "package p\nvar x " + Repeat("func() ", n / 7) + "\n"},
      {"else-if chains", "package p\nfunc f() {\n" + Repeat("if a {} else ", n / 13) + "{}\n}\n"},
      {"labels", "package p\nfunc f() {\n" + Repeat("L: ", n / 3) + "\n}\n"},
      {"function literals", "package p\nvar x = " + Repeat("func() { _ = ", n / 13)},
      {"struct types", "package p\nvar x " + Repeat("struct{ a ", n / 10)},
      {"parenthesised types", "package p\nvar x " + Repeat("(", n) + "int\n"},
      {"array lengths", "package p\nvar x " + Repeat("[", n) + "\n"},
  };
  for (const Case& c : cases) {
    File f = ParseFile(c.src);
    ASSERT_EQ(f.errors.size(), 1u) << c.name << ": " << FirstError(f);
    EXPECT_EQ(f.errors[0].message, "exceeded max nesting depth") << c.name;
    EXPECT_EQ(f.errors[0].line, 2 + (c.src.find("{\n") != std::string::npos ? 1 : 0)) << c.name;
  }
}

TEST(LimitsTest, LongLinesThatAreNotGoStopAtOnce) {
  File f = ParseFile(Repeat("(", 2u << 20));
  EXPECT_FALSE(f.package_ok);
  EXPECT_EQ(FirstError(f), "1:1: expected 'package', found '('");
}

TEST(LimitsTest, PrintsDeeplyNestedTypes) {
  const size_t n = kMaxNesting - 10;
  File f = ParseFile("package p\nfunc f(x " + Repeat("*", n) + "int) " + Repeat("[]", n) + "T\n");
  ASSERT_EQ(FirstError(f), "");
  auto* fd = static_cast<FuncDecl*>(f.decls[0]);
  EXPECT_EQ(PrintSignature(f, *fd), "func f(x " + Repeat("*", n) + "int) " + Repeat("[]", n) + "T");
  EXPECT_EQ(f.EndLine(fd), 2);
}

// A file as a generator writes it: many functions, a long table.
std::string GeneratedFile(size_t min_size, size_t* funcs) {
  std::string src = "// Code generated for a test. DO NOT EDIT.\n\npackage gen\n\nimport \"fmt\"\n\n";
  size_t i = 0;
  while (src.size() < min_size) {
    std::string n = std::to_string(i++);
    src += "type Rec" + n + " struct {\n\tID   int    `json:\"id\"`\n\tName string `json:\"name\"`\n}\n\n";
    src += "func (r *Rec" + n +
           ") String() string {\n\tif r == nil {\n\t\treturn \"<nil>\"\n\t}\n"
           "\tfor i := 0; i < r.ID; i++ {\n\t\tswitch {\n\t\tcase i%2 == 0:\n\t\t\tcontinue\n\t\t}\n\t}\n"
           "\treturn fmt.Sprintf(\"%d:%s\", r.ID, r.Name)\n}\n\n";
    src += "var table" + n + " = map[string][]int{\n\t\"a\": {1, 2, 3},\n\t\"b\": {0x1F, 0o17, 1_000},\n}\n\n";
  }
  *funcs = i;
  return src;
}

TEST(LimitsTest, ParsesALargeGeneratedFile) {
  size_t n = 0;
  std::string src = GeneratedFile(2u << 20, &n);
  File f = ParseFile(src);
  EXPECT_EQ(FirstError(f), "");
  EXPECT_EQ(f.decls.size(), 1 + 3 * n);
  auto* last = static_cast<GenDecl*>(f.decls.back());
  EXPECT_EQ(f.EndLine(last), f.Line(static_cast<Pos>(src.rfind('}'))));
}

TEST(LimitsTest, ReportsErrorsThroughoutALargeFile) {
  size_t n = 0;
  std::string src = GeneratedFile(1u << 20, &n);
  // Break every thousandth line.
  std::string broken;
  size_t line = 0, start = 0;
  for (size_t i = 0; i < src.size(); ++i) {
    if (src[i] != '\n') continue;
    std::string_view l(src.data() + start, i - start);
    ++line;
    broken += l;
    if (line % 1000 == 0 && l.find("return fmt") != std::string_view::npos) broken += " )";
    broken += '\n';
    start = i + 1;
  }
  File f = ParseFile(broken);
  EXPECT_FALSE(f.errors.empty());
  EXPECT_LE(f.errors.size(), static_cast<size_t>(kMaxErrors));
  for (size_t i = 1; i < f.errors.size(); ++i) {
    EXPECT_LE(f.errors[i - 1].offset, f.errors[i].offset);
  }
}

}  // namespace
}  // namespace kelvor::goparse
