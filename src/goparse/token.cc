/*
 * Holds the spelling table, binary operator precedence, keyword lookup and offset-to-line mapping
 * for Go tokens. kNames is indexed by the Token value, so its entries must follow the enum's order
 * exactly; LookupKeyword relies on the keywords being its tail from kBreak on. LineTable records
 * where lines start once, then answers each position query with a binary search.
 */
#include "goparse/token.h"

#include <algorithm>
#include <array>
#include <utility>

namespace kelvor::goparse {

namespace {

constexpr std::array<std::string_view, static_cast<size_t>(Token::kVar) + 1> kNames = {
    "ILLEGAL", "EOF",      "COMMENT",   "IDENT", "INT",     "FLOAT",       "IMAG",   "CHAR",   "STRING", "+",
    "-",       "*",        "/",         "%",     "&",       "|",           "^",      "<<",     ">>",     "&^",
    "+=",      "-=",       "*=",        "/=",    "%=",      "&=",          "|=",     "^=",     "<<=",    ">>=",
    "&^=",     "&&",       "||",        "<-",    "++",      "--",          "==",     "<",      ">",      "=",
    "!",       "!=",       "<=",        ">=",    ":=",      "...",         "(",      "[",      "{",      ",",
    ".",       ")",        "]",         "}",     ";",       ":",           "~",      "break",  "case",   "chan",
    "const",   "continue", "default",   "defer", "else",    "fallthrough", "for",    "func",   "go",     "goto",
    "if",      "import",   "interface", "map",   "package", "range",       "return", "select", "struct", "switch",
    "type",    "var",
};

}  // namespace

std::string_view TokenString(Token t) { return kNames[static_cast<size_t>(t)]; }

int Precedence(Token t) {
  switch (t) {
    case Token::kLOr:
      return 1;
    case Token::kLAnd:
      return 2;
    case Token::kEql:
    case Token::kNeq:
    case Token::kLss:
    case Token::kLeq:
    case Token::kGtr:
    case Token::kGeq:
      return 3;
    case Token::kAdd:
    case Token::kSub:
    case Token::kOr:
    case Token::kXor:
      return 4;
    case Token::kMul:
    case Token::kQuo:
    case Token::kRem:
    case Token::kShl:
    case Token::kShr:
    case Token::kAnd:
    case Token::kAndNot:
      return 5;
    default:
      return 0;
  }
}

Token LookupKeyword(std::string_view ident) {
  // A quick filter before the scan: keywords are 2 ("go", "if") to 11 ("fallthrough") characters
  // long, and they start with letters from 'b' (break) to 'v' (var).
  if (ident.size() < 2 || ident.size() > 11 || ident[0] < 'b' || ident[0] > 'v') {
    return Token::kIdent;
  }
  // A linear scan over the keyword entries only; the index found is the Token value.
  for (size_t i = static_cast<size_t>(Token::kBreak); i < kNames.size(); ++i) {
    if (kNames[i] == ident) return static_cast<Token>(i);
  }
  return Token::kIdent;
}

LineTable::LineTable(std::string_view src) {
  // starts_ already holds 0 for the first line, and the reserve assumes about one line per 32
  // bytes. For "a\nb\n" the result is {0, 2}, so LineCount is 2.
  starts_.reserve(src.size() / 32 + 1);
  for (size_t i = 0; i < src.size(); ++i) {
    // A line break that ends the text starts no line of its own.
    if (src[i] == '\n' && i + 1 < src.size()) starts_.push_back(static_cast<Pos>(i + 1));
  }
}

Position LineTable::PositionOf(Pos offset) const {
  if (offset < 0) return {};
  // upper_bound finds the first start past offset, so the distance from begin is the number of
  // lines starting at or before offset. With starts {0, 2} and offset 3, the line is 2 and the
  // column is 3-2+1=2.
  auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
  size_t line = static_cast<size_t>(it - starts_.begin());  // >= 1, starts_[0] == 0
  return {static_cast<int>(line), static_cast<int>(offset - starts_[line - 1]) + 1};
}

}  // namespace kelvor::goparse
