// The lexical tokens of Go and the positions that refer to them. A position
// is a byte offset into the source; a LineTable turns it into a line and a
// 1-based byte column. All types here are plain values, safe to share.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace kelvor::goparse {

// A byte offset into the source text; kNoPos when a position is absent.
using Pos = int32_t;
inline constexpr Pos kNoPos = -1;

enum class Token : uint8_t {
  kIllegal,
  kEOF,
  kComment,

  // Literals.
  kIdent,
  kInt,
  kFloat,
  kImag,
  kChar,
  kString,

  // Operators and delimiters.
  kAdd,     // +
  kSub,     // -
  kMul,     // *
  kQuo,     // /
  kRem,     // %
  kAnd,     // &
  kOr,      // |
  kXor,     // ^
  kShl,     // <<
  kShr,     // >>
  kAndNot,  // &^

  kAddAssign,     // +=
  kSubAssign,     // -=
  kMulAssign,     // *=
  kQuoAssign,     // /=
  kRemAssign,     // %=
  kAndAssign,     // &=
  kOrAssign,      // |=
  kXorAssign,     // ^=
  kShlAssign,     // <<=
  kShrAssign,     // >>=
  kAndNotAssign,  // &^=

  kLAnd,   // &&
  kLOr,    // ||
  kArrow,  // <-
  kInc,    // ++
  kDec,    // --

  kEql,     // ==
  kLss,     // <
  kGtr,     // >
  kAssign,  // =
  kNot,     // !

  kNeq,       // !=
  kLeq,       // <=
  kGeq,       // >=
  kDefine,    // :=
  kEllipsis,  // ...

  kLParen,  // (
  kLBrack,  // [
  kLBrace,  // {
  kComma,   // ,
  kPeriod,  // .

  kRParen,     // )
  kRBrack,     // ]
  kRBrace,     // }
  kSemicolon,  // ;
  kColon,      // :
  kTilde,      // ~

  // Keywords.
  kBreak,
  kCase,
  kChan,
  kConst,
  kContinue,
  kDefault,
  kDefer,
  kElse,
  kFallthrough,
  kFor,
  kFunc,
  kGo,
  kGoto,
  kIf,
  kImport,
  kInterface,
  kMap,
  kPackage,
  kRange,
  kReturn,
  kSelect,
  kStruct,
  kSwitch,
  kType,
  kVar,
};

// The token's source spelling ("+", "func") or its class name ("IDENT").
std::string_view TokenString(Token t);

// Binary operator precedence, 1 (||) to 5 (* / ...); 0 for other tokens.
int Precedence(Token t);
inline constexpr int kLowestPrec = 0;
inline constexpr int kUnaryPrec = 6;
inline constexpr int kHighestPrec = 7;

inline bool IsLiteral(Token t) { return t >= Token::kIdent && t <= Token::kString; }
inline bool IsKeyword(Token t) { return t >= Token::kBreak; }
// The keyword token for an identifier spelling, or kIdent.
Token LookupKeyword(std::string_view ident);

// A line and a 1-based byte column.
struct Position {
  int line = 0;
  int column = 0;
};

// Offsets of line starts, for turning offsets into line and column.
class LineTable {
 public:
  LineTable() = default;
  // Records the start offsets of every line of src.
  explicit LineTable(std::string_view src);

  // Line (1-based) and byte column (1-based) of offset; {0, 0} for kNoPos.
  // Offsets past the end map onto the last line.
  Position PositionOf(Pos offset) const;
  int Line(Pos offset) const { return PositionOf(offset).line; }
  int LineCount() const { return static_cast<int>(starts_.size()); }

 private:
  std::vector<Pos> starts_{0};
};

}  // namespace kelvor::goparse
