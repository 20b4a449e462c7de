#include "goparse/parser_impl.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/utf8.h"
#include "goparse/large_stack.h"

namespace kelvor::goparse {
namespace internal {

namespace {

TokenSet MakeSet(std::initializer_list<Token> toks) {
  TokenSet s;
  for (Token t : toks) s.set(static_cast<size_t>(t));
  return s;
}

}  // namespace

const TokenSet& StmtStart() {
  static const TokenSet s = MakeSet({Token::kBreak, Token::kConst, Token::kContinue, Token::kDefer, Token::kFallthrough,
                                     Token::kFor, Token::kGo, Token::kGoto, Token::kIf, Token::kReturn, Token::kSelect,
                                     Token::kSwitch, Token::kType, Token::kVar});
  return s;
}
const TokenSet& DeclStart() {
  static const TokenSet s = MakeSet({Token::kConst, Token::kType, Token::kVar});
  return s;
}
const TokenSet& ExprEnd() {
  static const TokenSet s =
      MakeSet({Token::kComma, Token::kColon, Token::kSemicolon, Token::kRParen, Token::kRBrack, Token::kRBrace});
  return s;
}

Expr* Unparen(Expr* x) {
  if (x != nullptr && x->kind == NodeKind::kParenExpr) return static_cast<ParenExpr*>(x)->inner;
  return x;
}

void SetParenContent(ParenExpr* p, Expr* x) {
  p->x = x;
  p->inner = x->kind == NodeKind::kParenExpr ? static_cast<ParenExpr*>(x)->inner : x;
}

bool IsTypeElem(const Expr* x) {
  switch (x->kind) {
    case NodeKind::kArrayType:
    case NodeKind::kStructType:
    case NodeKind::kFuncType:
    case NodeKind::kInterfaceType:
    case NodeKind::kMapType:
    case NodeKind::kChanType:
      return true;
    case NodeKind::kBinaryExpr: {
      auto* b = static_cast<const BinaryExpr*>(x);
      return IsTypeElem(b->x) || IsTypeElem(b->y);
    }
    case NodeKind::kUnaryExpr:
      return static_cast<const UnaryExpr*>(x)->op == Token::kTilde;
    case NodeKind::kParenExpr:
      return IsTypeElem(static_cast<const ParenExpr*>(x)->x);
    default:
      return false;
  }
}

// Whether an import path literal names a plausible package: not empty, no
// blanks, control characters or punctuation that paths never hold.
bool IsValidImportPath(std::string_view lit) {
  if (lit.size() < 2 || lit.back() != lit[0]) return false;  // not terminated
  std::string path;
  if (lit[0] == '`') {
    path = std::string(lit.substr(1, lit.size() - 2));
  } else {
    for (size_t i = 1; i + 1 < lit.size(); ++i) {
      if (lit[i] != '\\') {
        path += lit[i];
        continue;
      }
      // Simple escapes stand for characters no path may hold; numeric ones
      // are decoded (a byte escape as that byte, a rune escape as UTF-8).
      char kind = lit[++i];
      int digits = kind == 'x' ? 2 : kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
      int base = 16;
      if (kind >= '0' && kind <= '7') digits = 3, base = 8, --i;
      if (digits == 0) return false;
      uint32_t v = 0;
      for (int d = 0; d < digits && i + 1 < lit.size() - 1; ++d) {
        char c = lit[++i];
        v = v * static_cast<uint32_t>(base) + static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
      }
      if (kind == 'x' || base == 8) {
        path += static_cast<char>(v);
      } else if (v < 0x80) {
        path += static_cast<char>(v);
      } else if (v <= 0xA0 || v == 0xFFFD || base::IsSpace(v)) {
        return false;  // a control character or a blank
      } else {
        path += 'a';  // any other rune is a fine path character
      }
    }
  }
  if (path.empty()) return false;
  static constexpr std::string_view kIllegal = "!\"#$%&'()*,:;<=>?[\\]^{|}`";
  for (size_t i = 0; i < path.size();) {
    const base::utf8::Rune rune = base::utf8::Decode(path, i);
    const char32_t r = rune.value;
    i += rune.size;
    if (r < 0x21 || r == 0x7F || (r >= 0x80 && r <= 0xA0) || r == 0xFFFD || base::IsSpace(r)) {
      return false;
    }
    if (r < 0x80 && kIllegal.find(static_cast<char>(r)) != std::string_view::npos) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Tokens and errors

void Parser::Next() {
  if (bailed_) {
    Bail();
    return;
  }
  while (true) {
    ScannedToken t = scanner_.Scan();
    if (t.tok == Token::kComment) {
      comments_.push_back({t.pos, t.lit});
      continue;
    }
    tok_ = t.tok;
    pos_ = t.pos;
    lit_ = t.lit;
    return;
  }
}

void Parser::AddError(Pos pos, std::string msg, bool lexical) {
  if (bailed_) return;
  errors_.push_back({pos, std::move(msg), lexical});
  if (errors_.size() >= max_errors_) Bail();
}

// A syntax error. Without kAllErrors one is dropped when the last error is
// on the same line, where it is almost always a consequence of that one;
// with it, the final list keeps the first syntax error of each line.
void Parser::Error(Pos pos, std::string msg) {
  if (bailed_) return;
  if (!(mode_ & kAllErrors) && !errors_.empty() && lines_.Line(errors_.back().offset) == lines_.Line(pos)) {
    return;
  }
  AddError(pos, std::move(msg), false);
}

// x must be a value, not a type.
Expr* Parser::CheckExpr(Expr* x) {
  switch (Unparen(x)->kind) {
    case NodeKind::kBadExpr:
    case NodeKind::kIdent:
    case NodeKind::kBasicLit:
    case NodeKind::kFuncLit:
    case NodeKind::kCompositeLit:
    case NodeKind::kSelectorExpr:
    case NodeKind::kIndexExpr:
    case NodeKind::kSliceExpr:
    case NodeKind::kTypeAssertExpr:
    case NodeKind::kCallExpr:
    case NodeKind::kStarExpr:
    case NodeKind::kUnaryExpr:
    case NodeKind::kBinaryExpr:
      return x;
    default:
      ErrorExpected(StartOf(x), "expression");
      return Bad(StartOf(x), SafePos(EndOf(x)));
  }
}

// x may be a value or a type, but not an array type of inferred length.
Expr* Parser::CheckExprOrType(Expr* x) {
  Expr* t = Unparen(x);
  if (t->kind == NodeKind::kArrayType) {
    Expr* len = static_cast<ArrayType*>(t)->len;
    if (len != nullptr && len->kind == NodeKind::kEllipsis) {
      Error(StartOf(len), "expected array length, found '...'");
      return Bad(StartOf(x), SafePos(EndOf(x)));
    }
  }
  return x;
}

void Parser::ErrorExpected(Pos pos, std::string_view what) {
  std::string msg = "expected ";
  msg += what;
  if (pos == pos_) {
    if (tok_ == Token::kSemicolon && lit_ == "\n") {
      msg += ", found newline";
    } else if (IsLiteral(tok_)) {
      msg += ", found ";
      if (lit_.size() > 40) {
        msg += lit_.substr(0, 37);
        msg += "...";
      } else {
        msg += lit_;
      }
    } else {
      msg += ", found '";
      msg += TokenString(tok_);
      msg += "'";
    }
  }
  Error(pos, std::move(msg));
}

Pos Parser::Expect(Token tok) {
  Pos pos = pos_;
  if (tok_ != tok) ErrorExpected(pos, "'" + std::string(TokenString(tok)) + "'");
  Next();  // always make progress
  return pos;
}

// Like Expect, but kNoPos when the token is missing.
Pos Parser::Expect2(Token tok) {
  Pos pos = kNoPos;
  if (tok_ == tok) {
    pos = pos_;
  } else {
    ErrorExpected(pos_, "'" + std::string(TokenString(tok)) + "'");
  }
  Next();
  return pos;
}

Pos Parser::ExpectClosing(Token tok, std::string_view context) {
  if (tok_ != tok && tok_ == Token::kSemicolon && lit_ == "\n") {
    Error(pos_, "missing ',' before newline in " + std::string(context));
    Next();
  }
  return Expect(tok);
}

void Parser::ExpectSemi() {
  if (tok_ == Token::kRParen || tok_ == Token::kRBrace) return;  // optional before a closer
  switch (tok_) {
    case Token::kComma:
      ErrorExpected(pos_, "';'");
      [[fallthrough]];
    case Token::kSemicolon:
      Next();
      break;
    default:
      ErrorExpected(pos_, "';'");
      Advance(StmtStart());
  }
}

bool Parser::AtComma(std::string_view context, Token follow) {
  if (tok_ == Token::kComma) return true;
  if (tok_ != follow) {
    std::string msg = "missing ','";
    if (tok_ == Token::kSemicolon && lit_ == "\n") msg += " before newline";
    Error(pos_, msg + " in " + std::string(context));
    return true;  // as if the comma were there
  }
  return false;
}

// Skips to the next token of the set. Stops without progress at most ten
// times at the same position, so that recovery never loops.
void Parser::Advance(const TokenSet& to) {
  for (; tok_ != Token::kEOF; Next()) {
    if (to.test(static_cast<size_t>(tok_))) {
      if (pos_ == sync_pos_ && sync_cnt_ < 10) {
        sync_cnt_++;
        return;
      }
      if (pos_ > sync_pos_) {
        sync_pos_ = pos_;
        sync_cnt_ = 0;
        return;
      }
    }
  }
}

// Every name declared with := must be an identifier.
void Parser::CheckShortVarDecl(const std::vector<Expr*>& lhs) {
  for (Expr* x : lhs) {
    if (x->kind != NodeKind::kIdent) ErrorExpected(StartOf(x), "identifier on left side of :=");
  }
}

// ---------------------------------------------------------------------------
// Identifiers and lists

Ident* Parser::ParseIdent() {
  Ident* id = NewIdent(pos_, "_");
  if (tok_ == Token::kIdent) {
    id->name = lit_;
    Next();
  } else {
    Expect(Token::kIdent);
  }
  return id;
}

std::vector<Ident*> Parser::ParseIdentList() {
  std::vector<Ident*> list{ParseIdent()};
  while (tok_ == Token::kComma) {
    Next();
    list.push_back(ParseIdent());
  }
  return list;
}

std::vector<Expr*> Parser::ParseExprList() {
  std::vector<Expr*> list{CheckExpr(ParseExpr())};
  while (tok_ == Token::kComma) {
    Next();
    list.push_back(CheckExpr(ParseExpr()));
  }
  return list;
}

std::vector<Expr*> Parser::ParseList(bool in_rhs) {
  bool old = in_rhs_;
  in_rhs_ = in_rhs;
  std::vector<Expr*> list = ParseExprList();
  in_rhs_ = old;
  return list;
}

Expr* Parser::ParseRhs() {
  bool old = in_rhs_;
  in_rhs_ = true;
  Expr* x = CheckExpr(ParseExpr());
  in_rhs_ = old;
  return x;
}

Expr* Parser::ParseRhsOrType() {
  bool old = in_rhs_;
  in_rhs_ = true;
  Expr* x = CheckExprOrType(ParseExpr());
  in_rhs_ = old;
  return x;
}

}  // namespace internal

namespace {

using internal::Parser;

// Most files nest only a few dozen levels deep and are parsed on the caller's
// stack within a small budget. A file that needs more is parsed again on a
// thread whose stack holds the deepest nesting the parser accepts.

constexpr ptrdiff_t kInlineStackBudget = 256 << 10;
// The stack a parse may use when no large stack could be had.
constexpr ptrdiff_t kFallbackStackBudget = 1 << 20;

File NewFile(std::string_view src) {
  File f;
  f.arena = std::make_shared<Arena>();
  std::string_view text = f.arena->Keep(src);
  f.lines = LineTable(text);
  return f;
}

// Parses f's text; false when the stack budget ran out.
bool RunParse(unsigned mode, ptrdiff_t stack_budget, bool report, File* f) {
  std::string_view text = f->arena->Kept();
  Parser p(text, mode, kMaxNesting, f->arena.get(), f->lines);
  if (stack_budget > 0) p.SetStackBudget(stack_budget, report);
  p.Parse(f);
  return !p.StackExhausted();
}

}  // namespace

File ParseFile(std::string_view src, unsigned mode) {
  if (src.size() >= static_cast<size_t>(INT32_MAX)) {
    File f;
    f.arena = std::make_shared<Arena>();
    f.errors.push_back({0, 1, 1, "source text too large"});
    return f;
  }
  File f = NewFile(src);
  if (RunParse(mode, kInlineStackBudget, false, &f)) return f;
  File deep = NewFile(src);
  if (!internal::RunOnLargeStack([&] { RunParse(mode, 0, false, &deep); })) {
    // No thread to be had: parse here, refusing what the stack cannot hold.
    deep = NewFile(src);
    RunParse(mode, kFallbackStackBudget, true, &deep);
  }
  return deep;
}

}  // namespace kelvor::goparse
