/*
 * Drives Scanner directly and checks the tokens and errors it gives: semicolon insertion, comment
 * tokens, every literal form, Unicode identifiers, lexical error messages with their columns, and
 * byte order marks. A final test checks LineTable's mapping from byte offset to line and byte
 * column. ScanAll drains a Scanner into one spelled-out token string plus a list of errors
 * gathered by a lambda that captures the result by reference.
 */
#include "goparse/scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvor::goparse {
namespace {

struct Scanned {
  // An inserted semicolon, whose literal is "\n", is written ";nl" and a written one ";".
  // Literals, comments and illegal tokens show their text in parentheses.
  std::string tokens;               // "IDENT(x) ;nl INT(1)"
  std::vector<std::string> errors;  // "col:message" (single-line sources)
};

// The error callback receives a byte offset from the start of the text; adding 1 gives a 1-based
// column only while the source is one line. The guard ends the loop after 10000 tokens, so a
// scanner that never returns kEOF fails the test instead of hanging.
Scanned ScanAll(std::string_view src, bool comments = false) {
  Scanned out;
  Scanner s(src, comments, [&](Pos p, std::string msg) { out.errors.push_back(std::to_string(p + 1) + ":" + msg); });
  for (int guard = 0; guard < 10000; ++guard) {
    ScannedToken t = s.Scan();
    if (t.tok == Token::kEOF) break;
    if (!out.tokens.empty()) out.tokens += ' ';
    if (t.tok == Token::kSemicolon) {
      out.tokens += t.lit == "\n" ? ";nl" : ";";
    } else if (IsLiteral(t.tok) || t.tok == Token::kComment || t.tok == Token::kIllegal) {
      out.tokens += std::string(TokenString(t.tok)) + "(" + std::string(t.lit) + ")";
    } else {
      out.tokens += TokenString(t.tok);
    }
  }
  return out;
}

struct SemiCase {
  const char* src;
  const char* tokens;
};

// A semicolon is inserted after identifiers, literals, closing brackets, ++, -- and the four
// keywords shown, and at the end of the text. It is not inserted after an operator, "func" or
// "...". A block comment that spans lines also ends the line, and ".." scans as two periods.
TEST(ScannerTest, InsertsSemicolonsAtLineEndsAfterTheRightTokens) {
  const SemiCase cases[] = {
      {"x\n", "IDENT(x) ;nl"},
      {"x", "IDENT(x) ;nl"},  // at the end of the text too
      {"return\nbreak\ncontinue\nfallthrough\n", "return ;nl break ;nl continue ;nl fallthrough ;nl"},
      {"f()\na[i]\n}\n", "IDENT(f) ( ) ;nl IDENT(a) [ IDENT(i) ] ;nl } ;nl"},
      {"x++\ny--\n", "IDENT(x) ++ ;nl IDENT(y) -- ;nl"},
      {"1\n2.5\n3i\n'a'\n\"s\"\n`r`\n",
       "INT(1) ;nl FLOAT(2.5) ;nl IMAG(3i) ;nl CHAR('a') ;nl STRING(\"s\") ;nl STRING(`r`) ;nl"},
      {"x +\ny", "IDENT(x) + IDENT(y) ;nl"},  // no semicolon after an operator
      {"func\n(", "func ("},
      {"if x {\n}\n", "if IDENT(x) { } ;nl"},
      {"x;y", "IDENT(x) ; IDENT(y) ;nl"},
      {"x // comment\ny", "IDENT(x) ;nl IDENT(y) ;nl"},
      {"x /* c */ y", "IDENT(x) IDENT(y) ;nl"},
      {"x /* a\nb */ y", "IDENT(x) ;nl IDENT(y) ;nl"},  // a comment spanning lines ends the line
      {"x /* a */ /* b */\ny", "IDENT(x) ;nl IDENT(y) ;nl"},
      {"x /* unterminated", "IDENT(x) ;nl"},
      {"\n\n  \t\r\n", ""},
      {"a := b...", "IDENT(a) := IDENT(b) ..."},
      {"x.y..z", "IDENT(x) . IDENT(y) . . IDENT(z) ;nl"},
      {"<-ch &^= a &&b ||c <<= >>= != <= >= ~", "<- IDENT(ch) &^= IDENT(a) && IDENT(b) || IDENT(c) <<= >>= != <= >= ~"},
      {"break L\n", "break IDENT(L) ;nl"},
  };
  for (const SemiCase& c : cases) {
    Scanned s = ScanAll(c.src);
    EXPECT_EQ(s.tokens, c.tokens) << "source: " << c.src;
    // Only the unterminated-comment case may report an error; every other source must scan
    // cleanly.
    EXPECT_TRUE(s.errors.empty() || std::string(c.src).find("unterminated") != std::string::npos)
        << "source: " << c.src;
  }
}

// The semicolon is placed before the line comment that ends the line even though the comment comes
// first in the text. A comment before "package" is its own token, and "p" at the end of the text
// still gets a semicolon.
TEST(ScannerTest, KeepsCommentsWhenAskedAndPutsTheSemicolonFirst) {
  EXPECT_EQ(ScanAll("x // c\ny /* d */\n", true).tokens, "IDENT(x) ;nl COMMENT(// c) IDENT(y) ;nl COMMENT(/* d */)");
  EXPECT_EQ(ScanAll("/* a */ package p", true).tokens, "COMMENT(/* a */) package IDENT(p) ;nl");
}

TEST(ScannerTest, PositionsOfInsertedSemicolons) {
  // At the line break, or at the start of the comment that ends the line.
  Scanner s("ab\ncd // c\n", false, nullptr);
  std::vector<Pos> semis;
  for (ScannedToken t = s.Scan(); t.tok != Token::kEOF; t = s.Scan()) {
    if (t.tok == Token::kSemicolon) semis.push_back(t.pos);
  }
  EXPECT_EQ(semis, (std::vector<Pos>{2, 6}));
}

struct LiteralCase {
  const char* src;
  Token tok;
};

// Each literal must be one token whose text is the whole source, with no error, followed by an
// inserted semicolon. "08.5" and "089i" are valid even though "08" alone is an octal error, since
// a fraction or an 'i' suffix makes the leading zero decimal.
TEST(ScannerTest, ScansEveryLiteralForm) {
  const LiteralCase cases[] = {
      {"0", Token::kInt},
      {"123", Token::kInt},
      {"1_000_000", Token::kInt},
      {"0b1010", Token::kInt},
      {"0B1_1", Token::kInt},
      {"0o17", Token::kInt},
      {"0O17", Token::kInt},
      {"017", Token::kInt},
      {"0_17", Token::kInt},
      {"0x1F", Token::kInt},
      {"0X_dead_BEEF", Token::kInt},
      {"1.5", Token::kFloat},
      {"1.", Token::kFloat},
      {".5", Token::kFloat},
      {"1e10", Token::kFloat},
      {"1E+10", Token::kFloat},
      {"1.5e-3", Token::kFloat},
      {"08.5", Token::kFloat},
      {"1_0.2_5e1_0", Token::kFloat},
      {"0x1p-2", Token::kFloat},
      {"0x1.8p1", Token::kFloat},
      {"0X.8P0", Token::kFloat},
      {"0x_1p1_0", Token::kFloat},
      {"1i", Token::kImag},
      {"1.5i", Token::kImag},
      {"0x1p2i", Token::kImag},
      {"0123i", Token::kImag},
      {"089i", Token::kImag},
      {"0b11i", Token::kImag},
      {"'a'", Token::kChar},
      {"'\\n'", Token::kChar},
      {"'\\''", Token::kChar},
      {"'\\x41'", Token::kChar},
      {"'\\101'", Token::kChar},
      {"'\\u00e9'", Token::kChar},
      {"'\\U0001F600'", Token::kChar},
      {"'é'", Token::kChar},
      {"'\\\\'", Token::kChar},
      {"\"a\\tb\\\"c\"", Token::kString},
      {"\"\\a\\b\\f\\n\\r\\t\\v\"", Token::kString},
      {"\"\\xff\\377\\u2318\"", Token::kString},
      {"\"é\"", Token::kString},
      {"``", Token::kString},
      {"`raw\\n\"`", Token::kString},
      {"`multi\nline`", Token::kString},
  };
  for (const LiteralCase& c : cases) {
    std::vector<std::string> errors;
    Scanner s(c.src, false, [&](Pos, std::string m) { errors.push_back(m); });
    ScannedToken t = s.Scan();
    EXPECT_EQ(t.tok, c.tok) << "literal: " << c.src;
    EXPECT_EQ(t.lit, c.src) << "literal: " << c.src;
    // The message reads errors.front() only when the check fails, which means errors is not empty.
    EXPECT_TRUE(errors.empty()) << "literal: " << c.src << " error: " << errors.front();
    EXPECT_EQ(s.Scan().tok, Token::kSemicolon) << "literal: " << c.src;
  }
}

TEST(ScannerTest, ScansUnicodeIdentifiersAndRejectsOtherCharacters) {
  // Letters beyond ASCII are accepted, and so are non-ASCII digits after the first character, as
  // in "x١". "×" becomes an ILLEGAL token that keeps its text, with the error at column 3: byte
  // offset 2 plus 1.
  EXPECT_EQ(ScanAll("héllo π x١ _z9").tokens, "IDENT(héllo) IDENT(π) IDENT(x١) IDENT(_z9) ;nl");
  Scanned s = ScanAll("a × b");
  EXPECT_EQ(s.tokens, "IDENT(a) ILLEGAL(×) IDENT(b) ;nl");
  EXPECT_EQ(s.errors, (std::vector<std::string>{"3:illegal character U+00D7 '×'"}));
}

using namespace std::string_view_literals;

struct ErrorCase {
  std::string_view src;
  const char* error;  // "column:message" of the first error
  size_t count;       // number of errors
};

// Columns are byte offsets plus one: in "0b102" the bad '2' is at offset 4, so column 5, and in
// "1_" the trailing '_' at offset 1 gives column 2. Some sources report more than one error, such
// as "'\n'" with two errors and the surrogate in a comment with three.
TEST(ScannerTest, ReportsLexicalErrorsWithTheirColumns) {
  const ErrorCase cases[] = {
      {"08", "2:invalid digit '8' in octal literal", 1},
      {"0b102", "5:invalid digit '2' in binary literal", 1},
      {"0o8", "3:invalid digit '8' in octal literal", 1},
      {"0x", "3:hexadecimal literal has no digits", 1},
      {"0b", "3:binary literal has no digits", 1},
      {"1e", "3:exponent has no digits", 1},
      {"1e+", "4:exponent has no digits", 1},
      {"0x1.0", "6:hexadecimal mantissa requires a 'p' exponent", 1},
      {"0b1.0", "4:invalid radix point in binary literal", 1},
      {"0b1e3", "4:'e' exponent requires decimal mantissa", 1},
      {"1p3", "2:'p' exponent requires hexadecimal mantissa", 1},
      {"1__0", "3:'_' must separate successive digits", 1},
      {"1_", "2:'_' must separate successive digits", 1},
      {"0_x", "2:'_' must separate successive digits", 1},
      {"1._5", "3:'_' must separate successive digits", 1},
      {"'ab'", "1:illegal rune literal", 1},
      {"''", "1:illegal rune literal", 1},
      {"'a", "1:rune literal not terminated", 1},
      {"'\n'", "1:rune literal not terminated", 2},
      {"\"\\q\"", "3:unknown escape sequence", 1},
      {"'\\\"'", "3:unknown escape sequence", 1},
      {"\"\\'\"", "3:unknown escape sequence", 1},
      {"\"\\x4g\"", "5:illegal character U+0067 'g' in escape sequence", 1},
      {"\"\\uD800\"", "3:escape sequence is invalid Unicode code point", 1},
      {"\"\\U00110000\"", "3:escape sequence is invalid Unicode code point", 1},
      {"'\\400'", "3:escape sequence is invalid Unicode code point", 1},
      {"\"\\", "3:escape sequence not terminated", 2},
      {"\"abc", "1:string literal not terminated", 1},
      {"\"abc\ndef\"", "1:string literal not terminated", 2},
      {"`abc", "1:raw string literal not terminated", 1},
      {"/* abc", "1:comment not terminated", 1},
      {"a\0b"sv, "2:illegal character NUL", 1},
      {"\"\0\""sv, "2:illegal character NUL", 1},
      {"\xff", "1:illegal UTF-8 encoding", 1},
      {"\"\xc3\"", "2:illegal UTF-8 encoding", 1},
      {"// \xed\xa0\x80", "4:illegal UTF-8 encoding", 3},  // a surrogate is no rune
      {"a\xef\xbb\xbf", "2:illegal byte order mark", 1},
      {"#", "1:illegal character U+0023 '#'", 1},
      {"$x", "1:illegal character U+0024 '$'", 1},
  };
  for (const ErrorCase& c : cases) {
    Scanned s = ScanAll(c.src);
    ASSERT_FALSE(s.errors.empty()) << "source: " << c.src;
    EXPECT_EQ(s.errors.front(), c.error) << "source: " << c.src;
    EXPECT_EQ(s.errors.size(), c.count) << "source: " << c.src << " first: " << s.errors.front();
  }
}

// A byte order mark at offset 0 is skipped silently, since the callback fails the test on any
// error. It is three bytes, so the identifier starts at pos 3; anywhere else it is an error, as in
// the "a\xef\xbb\xbf" case.
TEST(ScannerTest, AcceptsAByteOrderMarkOnlyAtTheStart) {
  Scanner s("\xef\xbb\xbfx", false, [](Pos, std::string m) { ADD_FAILURE() << m; });
  ScannedToken t = s.Scan();
  EXPECT_EQ(t.tok, Token::kIdent);
  EXPECT_EQ(t.pos, 3);
}

TEST(ScannerTest, LineTableGivesLinesAndByteColumns) {
  LineTable lt("ab\ncdé\n\nx\n");
  EXPECT_EQ(lt.PositionOf(0).line, 1);
  EXPECT_EQ(lt.PositionOf(3).line, 2);
  EXPECT_EQ(lt.PositionOf(6).column, 4);  // byte column: é is two bytes
  EXPECT_EQ(lt.PositionOf(8).line, 3);
  EXPECT_EQ(lt.PositionOf(9).line, 4);
  // The end of a text that ends with a line break is on its last line.
  EXPECT_EQ(lt.PositionOf(11).line, 4);
  EXPECT_EQ(lt.PositionOf(11).column, 3);
  EXPECT_EQ(lt.PositionOf(kNoPos).line, 0);
}

}  // namespace
}  // namespace kelvor::goparse
