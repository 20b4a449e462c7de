#include "goparse/parser.h"

#include <algorithm>
#include <bitset>
#include <string>
#include <utility>
#include <vector>

#include "goparse/large_stack.h"
#include "goparse/scanner.h"

namespace kelvor::goparse {

namespace {

using TokenSet = std::bitset<static_cast<size_t>(Token::kVar) + 1>;

TokenSet MakeSet(std::initializer_list<Token> toks) {
  TokenSet s;
  for (Token t : toks) s.set(static_cast<size_t>(t));
  return s;
}

// Where recovery resumes after an error inside a statement list, at the top
// level, and inside an expression.
const TokenSet& StmtStart() {
  static const TokenSet s = MakeSet({Token::kBreak, Token::kConst, Token::kContinue, Token::kDefer,
                                     Token::kFallthrough, Token::kFor, Token::kGo, Token::kGoto,
                                     Token::kIf, Token::kReturn, Token::kSelect, Token::kSwitch,
                                     Token::kType, Token::kVar});
  return s;
}
const TokenSet& DeclStart() {
  static const TokenSet s = MakeSet({Token::kConst, Token::kType, Token::kVar});
  return s;
}
const TokenSet& ExprEnd() {
  static const TokenSet s = MakeSet({Token::kComma, Token::kColon, Token::kSemicolon,
                                     Token::kRParen, Token::kRBrack, Token::kRBrace});
  return s;
}

Expr* Unparen(Expr* x) {
  if (x != nullptr && x->kind == NodeKind::kParenExpr) return static_cast<ParenExpr*>(x)->inner;
  return x;
}

// Sets p->x and p->inner (kept so that removing parentheses is O(1)).
void SetParenContent(ParenExpr* p, Expr* x) {
  p->x = x;
  p->inner = x->kind == NodeKind::kParenExpr ? static_cast<ParenExpr*>(x)->inner : x;
}

// Whether x is certainly a type element (a type literal, ~T, or a union or
// parenthesis holding one) rather than something that could be a value.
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
        v = v * static_cast<uint32_t>(base) +
            static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
      }
      if (kind == 'x' || base == 8) {
        path += static_cast<char>(v);
      } else if (v < 0x80) {
        path += static_cast<char>(v);
      } else if (v <= 0xA0 || v == 0xFFFD || v == 0x1680 || (v >= 0x2000 && v <= 0x200A) ||
                 v == 0x2028 || v == 0x2029 || v == 0x202F || v == 0x205F || v == 0x3000) {
        return false;  // a control character or a blank
      } else {
        path += 'a';  // any other rune is a fine path character
      }
    }
  }
  if (path.empty()) return false;
  static constexpr std::string_view kIllegal = "!\"#$%&'()*,:;<=>?[\\]^{|}`";
  for (size_t i = 0; i < path.size();) {
    auto [r, w] = DecodeRune(std::string_view(path).substr(i));
    i += static_cast<size_t>(w);
    if (r < 0x21 || r == 0x7F || (r >= 0x80 && r <= 0xA0) || r == 0xFFFD || r == 0x1680 ||
        (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F ||
        r == 0x205F || r == 0x3000 || r == 0x85) {
      return false;
    }
    if (r < 0x80 && kIllegal.find(static_cast<char>(r)) != std::string_view::npos) return false;
  }
  return true;
}

struct RawError {
  Pos offset;
  std::string message;
  bool lexical;
};

enum class SimpleMode { kBasic, kLabelOk, kRangeOk };

class Parser {
 public:
  Parser(std::string_view src, unsigned mode, int max_nesting, Arena* arena,
         const LineTable& lines)
      : src_(src),
        max_nesting_(max_nesting),
        mode_(mode),
        arena_(arena),
        lines_(lines),
        max_errors_((mode & kAllErrors) ? kMaxErrors : 10),
        // Last: the scanner reads (and may report) the first character now.
        scanner_(src, (mode & kKeepComments) != 0,
                 [this](Pos p, std::string m) { AddError(p, std::move(m), true); }) {}

  void Parse(File* f);

 private:
  // ---- tokens and errors ----
  void Next();
  void AddError(Pos pos, std::string msg, bool lexical);
  void Error(Pos pos, std::string msg);
  void ErrorExpected(Pos pos, std::string_view what);
  Pos Expect(Token tok);
  Pos Expect2(Token tok);
  Pos ExpectClosing(Token tok, std::string_view context);
  void ExpectSemi();
  bool AtComma(std::string_view context, Token follow);
  void Advance(const TokenSet& to);
  Expr* CheckExpr(Expr* x);
  Expr* CheckExprOrType(Expr* x);
  void CheckShortVarDecl(const std::vector<Expr*>& lhs);
  void Bail() {
    bailed_ = true;
    tok_ = Token::kEOF;
    pos_ = static_cast<Pos>(src_.size());
    lit_ = {};
  }
  Pos SafePos(Pos p) const {
    return (p < 0 || static_cast<size_t>(p) > src_.size()) ? static_cast<Pos>(src_.size()) : p;
  }

  // Nesting depth, bounded to keep the recursion finite.
  void Enter(int n = 1) {
    nest_ += n;
    if (nest_ > max_depth_) max_depth_ = nest_;
    if (nest_ > max_nesting_ && !bailed_) {
      AddError(pos_, "exceeded max nesting depth", true);
      Bail();
    }
    if (stack_budget_ > 0 && !bailed_ &&
        stack_base_ - static_cast<const char*>(__builtin_frame_address(0)) > stack_budget_) {
      stack_exhausted_ = true;
      if (report_stack_exhausted_) AddError(pos_, "exceeded max nesting depth", true);
      Bail();
    }
  }

 public:
  // Limits the stack the parse may use below the current frame; when the
  // input needs more, the parse stops (with a nesting error if report) and
  // StackExhausted() says so.
  void SetStackBudget(ptrdiff_t bytes, bool report) {
    stack_base_ = static_cast<const char*>(__builtin_frame_address(0));
    stack_budget_ = bytes;
    report_stack_exhausted_ = report;
  }
  bool StackExhausted() const { return stack_exhausted_; }

 private:
  void Leave(int n = 1) { nest_ -= n; }
  struct Nest {
    explicit Nest(Parser* p) : p(p) { p->Enter(); }
    ~Nest() { p->Leave(); }
    Parser* p;
  };

  template <class T>
  T* New() {
    return arena_->New<T>();
  }
  template <class T>
  List<T> MakeList(const std::vector<T*>& v) {
    return arena_->MakeList(v);
  }
  BadExpr* Bad(Pos from, Pos to) {
    auto* b = New<BadExpr>();
    b->from = from;
    b->to = to;
    return b;
  }
  BadStmt* BadS(Pos from, Pos to) {
    auto* b = New<BadStmt>();
    b->from = from;
    b->to = to;
    return b;
  }
  Ident* NewIdent(Pos pos, std::string_view name) {
    auto* id = New<Ident>();
    id->pos = pos;
    id->name = name;
    return id;
  }

  // ---- identifiers and lists ----
  Ident* ParseIdent();
  std::vector<Ident*> ParseIdentList();
  std::vector<Expr*> ParseExprList();
  std::vector<Expr*> ParseList(bool in_rhs);

  // ---- types ----
  Expr* ParseType();
  Expr* TryIdentOrType();
  Expr* ParseTypeName(Ident* ident);
  Expr* ParseQualifiedIdent(Ident* ident);
  Expr* ParseTypeInstance(Expr* type);
  Expr* ParseArrayType(Pos lbrack, Expr* len);
  std::pair<Ident*, Expr*> ParseArrayFieldOrTypeInstance(Ident* x);
  Field* ParseFieldDecl();
  Expr* ParseStructType();
  Expr* ParsePointerType();
  Expr* ParseDotsType();
  struct ParamField {
    Ident* name = nullptr;
    Expr* type = nullptr;
  };
  ParamField ParseParamDecl(Ident* name, bool type_sets_ok);
  std::vector<Field*> ParseParameterList(Ident* name0, Expr* typ0, Token closing);
  std::pair<FieldList*, FieldList*> ParseParameters(bool accept_tparams);
  FieldList* ParseResult();
  FuncType* ParseFuncType();
  Field* ParseMethodSpec();
  Expr* EmbeddedElem(Expr* x);
  Expr* EmbeddedTerm();
  Expr* ParseInterfaceType();
  Expr* ParseMapType();
  Expr* ParseChanType();
  void ParseGenericType(TypeSpec* spec, Pos lbrack, Ident* name0, Expr* typ0);

  // ---- expressions ----
  Expr* ParseExpr() { return ParseBinaryExpr(nullptr, kLowestPrec + 1, true); }
  Expr* ParseRhs();
  Expr* ParseRhsOrType();
  // check: operands must be values (not while splitting "type T[P C]").
  Expr* ParseBinaryExpr(Expr* x, int prec1, bool check);
  Expr* ParseUnaryExpr();
  Expr* ParsePrimaryExpr(Expr* x);
  Expr* ParseOperand();
  Expr* ParseSelector(Expr* x);
  Expr* ParseTypeAssertion(Expr* x);
  Expr* ParseIndexOrSliceOrInstance(Expr* x);
  Expr* ParseCallOrConversion(Expr* fun);
  Expr* ParseValue();
  Expr* ParseElement();
  Expr* ParseLiteralValue(Expr* type);
  Expr* ParseFuncTypeOrLit();

  // ---- statements ----
  BlockStmt* ParseBody();
  BlockStmt* ParseBlockStmt();
  std::vector<Stmt*> ParseStmtList();
  Stmt* ParseStmt();
  std::pair<Stmt*, bool> ParseSimpleStmt(SimpleMode mode);
  CallExpr* ParseCallExpr(std::string_view call_type);
  Stmt* ParseGoStmt();
  Stmt* ParseDeferStmt();
  Stmt* ParseReturnStmt();
  Stmt* ParseBranchStmt(Token tok);
  Expr* MakeExpr(Stmt* s, std::string_view want);
  std::pair<Stmt*, Expr*> ParseIfHeader();
  Stmt* ParseIfStmt();
  Stmt* ParseCaseClause(bool type_switch);
  bool IsTypeSwitchGuard(Stmt* s);
  Stmt* ParseSwitchStmt();
  Stmt* ParseCommClause();
  Stmt* ParseSelectStmt();
  Stmt* ParseForStmt();

  // ---- declarations ----
  Spec* ParseImportSpec(Token keyword, int iota);
  Spec* ParseValueSpec(Token keyword, int iota);
  Spec* ParseTypeSpec(Token keyword, int iota);
  GenDecl* ParseGenDecl(Token keyword, Spec* (Parser::*f)(Token, int));
  Decl* ParseFuncDecl();
  Decl* ParseDecl(const TokenSet& sync);

  std::string_view src_;
  int max_nesting_;
  unsigned mode_;
  Arena* arena_;
  const LineTable& lines_;

  Token tok_ = Token::kEOF;
  Pos pos_ = 0;
  std::string_view lit_;

  int expr_lev_ = 0;
  bool in_rhs_ = false;
  Pos sync_pos_ = -1;
  int sync_cnt_ = 0;
  int nest_ = 0;
  int max_depth_ = 0;
  bool bailed_ = false;
  size_t max_errors_;
  const char* stack_base_ = nullptr;
  ptrdiff_t stack_budget_ = 0;  // 0: no limit
  bool stack_exhausted_ = false;
  bool report_stack_exhausted_ = false;

  std::vector<RawError> errors_;
  std::vector<Comment> comments_;
  std::vector<ImportSpec*> imports_;
  Scanner scanner_;  // declared last: constructed after everything it reports into
};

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
  if (!(mode_ & kAllErrors) && !errors_.empty() &&
      lines_.Line(errors_.back().offset) == lines_.Line(pos)) {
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

// ---------------------------------------------------------------------------
// Types

Expr* Parser::ParseType() {
  Expr* t = TryIdentOrType();
  if (t == nullptr) {
    Pos pos = pos_;
    ErrorExpected(pos, "type");
    Advance(ExprEnd());
    return Bad(pos, pos_);
  }
  return t;
}

Expr* Parser::ParseTypeName(Ident* ident) {
  if (ident == nullptr) ident = ParseIdent();
  if (tok_ == Token::kPeriod) {
    Next();
    auto* sel = New<SelectorExpr>();
    sel->x = ident;
    sel->sel = ParseIdent();
    return sel;
  }
  return ident;
}

Expr* Parser::ParseQualifiedIdent(Ident* ident) {
  Expr* t = ParseTypeName(ident);
  if (tok_ == Token::kLBrack) t = ParseTypeInstance(t);
  return t;
}

Expr* Parser::ParseTypeInstance(Expr* type) {
  Pos opening = Expect(Token::kLBrack);
  expr_lev_++;
  std::vector<Expr*> list;
  while (tok_ != Token::kRBrack && tok_ != Token::kEOF) {
    list.push_back(ParseType());
    if (!AtComma("type argument list", Token::kRBrack)) break;
    Next();
  }
  expr_lev_--;
  Pos closing = ExpectClosing(Token::kRBrack, "type argument list");
  auto* ix = New<IndexExpr>();
  ix->x = type;
  ix->lbrack = opening;
  ix->rbrack = closing;
  if (list.empty()) {
    ErrorExpected(closing, "type argument list");
    list.push_back(Bad(opening + 1, closing));
  }
  ix->indices = MakeList(list);
  return ix;
}

Expr* Parser::ParseArrayType(Pos lbrack, Expr* len) {
  if (len == nullptr) {
    expr_lev_++;
    if (tok_ == Token::kEllipsis) {
      auto* e = New<Ellipsis>();
      e->pos = pos_;
      len = e;
      Next();
    } else if (tok_ != Token::kRBrack) {
      len = ParseRhs();
    }
    expr_lev_--;
  }
  if (tok_ == Token::kComma) {
    // Trailing commas belong to type parameter lists, not array lengths.
    Error(pos_, "unexpected comma; expecting ]");
    Next();
  }
  Expect(Token::kRBrack);
  auto* a = New<ArrayType>();
  a->lbrack = lbrack;
  a->len = len;
  a->elt = ParseType();
  return a;
}

// After a field or parameter name and "[": an array or slice type (the name
// names the field) or a generic instantiation (the "name" is the type).
std::pair<Ident*, Expr*> Parser::ParseArrayFieldOrTypeInstance(Ident* x) {
  Pos lbrack = Expect(Token::kLBrack);
  Pos trailing_comma = kNoPos;
  std::vector<Expr*> args;
  if (tok_ != Token::kRBrack) {
    expr_lev_++;
    args.push_back(ParseRhsOrType());
    while (tok_ == Token::kComma) {
      Pos comma = pos_;
      Next();
      if (tok_ == Token::kRBrack) {
        trailing_comma = comma;
        break;
      }
      args.push_back(ParseRhsOrType());
    }
    expr_lev_--;
  }
  Pos rbrack = Expect(Token::kRBrack);
  if (args.empty()) {
    auto* a = New<ArrayType>();
    a->lbrack = lbrack;
    a->elt = ParseType();
    return {x, a};
  }
  if (args.size() == 1) {
    if (Expr* elt = TryIdentOrType()) {
      if (trailing_comma != kNoPos) Error(trailing_comma, "unexpected comma; expecting ]");
      auto* a = New<ArrayType>();
      a->lbrack = lbrack;
      a->len = args[0];
      a->elt = elt;
      return {x, a};
    }
  }
  auto* ix = New<IndexExpr>();
  ix->x = x;
  ix->lbrack = lbrack;
  ix->indices = MakeList(args);
  ix->rbrack = rbrack;
  return {nullptr, ix};
}

Field* Parser::ParseFieldDecl() {
  auto* f = New<Field>();
  std::vector<Ident*> names;
  Expr* type = nullptr;
  switch (tok_) {
    case Token::kIdent: {
      Ident* name = ParseIdent();
      if (tok_ == Token::kPeriod || tok_ == Token::kString || tok_ == Token::kSemicolon ||
          tok_ == Token::kRBrace) {
        // An embedded type.
        type = name;
        if (tok_ == Token::kPeriod) type = ParseQualifiedIdent(name);
      } else {
        names.push_back(name);
        while (tok_ == Token::kComma) {
          Next();
          names.push_back(ParseIdent());
        }
        if (names.size() == 1 && tok_ == Token::kLBrack) {
          auto [n, t] = ParseArrayFieldOrTypeInstance(name);
          type = t;
          if (n == nullptr) names.clear();  // an embedded instantiated type
        } else {
          type = ParseType();
        }
      }
      break;
    }
    case Token::kMul: {
      Pos star = pos_;
      Next();
      if (tok_ == Token::kLParen) {
        Error(pos_, "cannot parenthesize embedded type");
        Next();
        type = ParseQualifiedIdent(nullptr);
        if (tok_ == Token::kRParen) Next();
      } else {
        type = ParseQualifiedIdent(nullptr);
      }
      auto* s = New<StarExpr>();
      s->star = star;
      s->x = type;
      type = s;
      break;
    }
    case Token::kLParen: {
      Error(pos_, "cannot parenthesize embedded type");
      Next();
      if (tok_ == Token::kMul) {
        auto* s = New<StarExpr>();
        s->star = pos_;
        Next();
        s->x = ParseQualifiedIdent(nullptr);
        type = s;
      } else {
        type = ParseQualifiedIdent(nullptr);
      }
      if (tok_ == Token::kRParen) Next();
      break;
    }
    default: {
      Pos pos = pos_;
      ErrorExpected(pos, "field name or embedded type");
      Advance(ExprEnd());
      type = Bad(pos, pos_);
    }
  }
  if (tok_ == Token::kString) {
    auto* tag = New<BasicLit>();
    tag->pos = pos_;
    tag->tok = Token::kString;
    tag->value = lit_;
    f->tag = tag;
    Next();
  }
  ExpectSemi();
  f->names = MakeList(names);
  f->type = type;
  return f;
}

Expr* Parser::ParseStructType() {
  auto* st = New<StructType>();
  st->struct_pos = Expect(Token::kStruct);
  auto* fl = New<FieldList>();
  fl->opening = Expect(Token::kLBrace);
  std::vector<Field*> list;
  while (tok_ == Token::kIdent || tok_ == Token::kMul || tok_ == Token::kLParen) {
    list.push_back(ParseFieldDecl());
  }
  fl->closing = Expect(Token::kRBrace);
  fl->list = MakeList(list);
  st->fields = fl;
  return st;
}

Expr* Parser::ParsePointerType() {
  auto* s = New<StarExpr>();
  s->star = Expect(Token::kMul);
  s->x = ParseType();
  return s;
}

Expr* Parser::ParseDotsType() {
  auto* e = New<Ellipsis>();
  e->pos = Expect(Token::kEllipsis);
  e->elt = ParseType();
  return e;
}

Parser::ParamField Parser::ParseParamDecl(Ident* name, bool type_sets_ok) {
  ParamField f;
  Token ptok = tok_;
  if (name != nullptr) {
    tok_ = Token::kIdent;  // take the identifier branch below
  } else if (type_sets_ok && tok_ == Token::kTilde) {
    f.type = EmbeddedElem(nullptr);
    return f;
  }

  switch (tok_) {
    case Token::kIdent:
      if (name != nullptr) {
        f.name = name;
        tok_ = ptok;
      } else {
        f.name = ParseIdent();
      }
      switch (tok_) {
        case Token::kIdent:
        case Token::kMul:
        case Token::kArrow:
        case Token::kFunc:
        case Token::kChan:
        case Token::kMap:
        case Token::kStruct:
        case Token::kInterface:
        case Token::kLParen:
          f.type = ParseType();  // name type
          break;
        case Token::kLBrack: {
          auto [n, t] = ParseArrayFieldOrTypeInstance(f.name);
          f.name = n;
          f.type = t;
          break;
        }
        case Token::kEllipsis:
          f.type = ParseDotsType();
          return f;  // no union after ...T
        case Token::kPeriod:
          f.type = ParseQualifiedIdent(f.name);
          f.name = nullptr;
          break;
        case Token::kTilde:
          if (type_sets_ok) {
            f.type = EmbeddedElem(nullptr);
            return f;
          }
          break;
        case Token::kOr:
          if (type_sets_ok) {
            f.type = EmbeddedElem(f.name);
            f.name = nullptr;
            return f;
          }
          break;
        default:
          break;
      }
      break;
    case Token::kMul:
    case Token::kArrow:
    case Token::kFunc:
    case Token::kLBrack:
    case Token::kChan:
    case Token::kMap:
    case Token::kStruct:
    case Token::kInterface:
    case Token::kLParen:
      f.type = ParseType();
      break;
    case Token::kEllipsis:
      f.type = ParseDotsType();
      return f;
    default:
      ErrorExpected(pos_, "')'");
      Advance(ExprEnd());
  }
  if (type_sets_ok && tok_ == Token::kOr && f.type != nullptr) f.type = EmbeddedElem(f.type);
  return f;
}

std::vector<Field*> Parser::ParseParameterList(Ident* name0, Expr* typ0, Token closing) {
  const bool tparams = closing == Token::kRBrack;
  Pos pos = name0 ? name0->pos : pos_;
  std::vector<ParamField> list;
  size_t named = 0;  // parameters with both a name and a type

  while (name0 != nullptr || (tok_ != closing && tok_ != Token::kEOF)) {
    ParamField par;
    if (typ0 != nullptr) {
      if (tparams) typ0 = EmbeddedElem(typ0);
      par = {name0, typ0};
    } else {
      par = ParseParamDecl(name0, tparams);
    }
    name0 = nullptr;
    typ0 = nullptr;
    if (par.name != nullptr || par.type != nullptr) {
      list.push_back(par);
      if (par.name != nullptr && par.type != nullptr) named++;
    }
    if (!AtComma("parameter list", closing)) break;
    Next();
  }

  std::vector<Field*> params;
  if (list.empty()) return params;

  if (named == 0) {
    // No parameter has both: the lone names are types.
    for (ParamField& par : list) {
      if (par.name != nullptr) {
        par.type = par.name;
        par.name = nullptr;
      }
    }
    if (tparams) Error(pos, "all type parameters must be named");
  } else if (named != list.size()) {
    // Some are named: each name takes the type that follows it.
    bool ok = true;
    Expr* type = nullptr;
    Pos missing_name = pos;
    for (size_t i = list.size(); i-- > 0;) {
      ParamField& par = list[i];
      if (par.type != nullptr) {
        type = par.type;
        if (par.name == nullptr) {
          ok = false;
          missing_name = StartOf(par.type);
          par.name = NewIdent(StartOf(type), "_");
        }
      } else if (type != nullptr) {
        par.type = type;
      } else {
        ok = false;
        missing_name = par.name->pos;
        par.type = Bad(par.name->pos, pos_);
      }
    }
    if (!ok) {
      if (tparams) {
        Error(missing_name, "all type parameters must be named");
      } else {
        Error(pos, "mixed named and unnamed parameters");
      }
    }
  }

  if (named == 0) {
    for (const ParamField& par : list) {
      auto* f = New<Field>();
      f->type = par.type;
      params.push_back(f);
    }
    return params;
  }
  // Group consecutive names sharing one type: a, b int.
  std::vector<Ident*> names;
  Expr* type = nullptr;
  auto flush = [&] {
    auto* f = New<Field>();
    f->names = MakeList(names);
    f->type = type;
    params.push_back(f);
    names.clear();
  };
  for (const ParamField& par : list) {
    if (par.type != type) {
      if (!names.empty()) flush();
      type = par.type;
    }
    names.push_back(par.name);
  }
  if (!names.empty()) flush();
  return params;
}

std::pair<FieldList*, FieldList*> Parser::ParseParameters(bool accept_tparams) {
  FieldList* tparams = nullptr;
  if (accept_tparams && tok_ == Token::kLBrack) {
    tparams = New<FieldList>();
    tparams->opening = pos_;
    Next();
    tparams->list = MakeList(ParseParameterList(nullptr, nullptr, Token::kRBrack));
    tparams->closing = Expect(Token::kRBrack);
    if (tparams->NumFields() == 0) {
      Error(tparams->closing, "empty type parameter list");
      tparams = nullptr;
    }
  }
  auto* params = New<FieldList>();
  params->opening = Expect(Token::kLParen);
  if (tok_ != Token::kRParen) {
    params->list = MakeList(ParseParameterList(nullptr, nullptr, Token::kRParen));
  }
  params->closing = Expect(Token::kRParen);
  return {tparams, params};
}

FieldList* Parser::ParseResult() {
  if (tok_ == Token::kLParen) return ParseParameters(false).second;
  if (Expr* t = TryIdentOrType()) {
    auto* f = New<Field>();
    f->type = t;
    auto* fl = New<FieldList>();
    fl->list = MakeList(std::vector<Field*>{f});
    return fl;
  }
  return nullptr;
}

FuncType* Parser::ParseFuncType() {
  auto* ft = New<FuncType>();
  ft->func_pos = Expect(Token::kFunc);
  auto [tparams, params] = ParseParameters(true);
  if (tparams != nullptr) Error(tparams->opening, "function type must have no type parameters");
  ft->params = params;
  ft->results = ParseResult();
  return ft;
}

Field* Parser::ParseMethodSpec() {
  auto* f = New<Field>();
  Expr* x = ParseTypeName(nullptr);
  if (x->kind == NodeKind::kIdent) {
    auto* ident = static_cast<Ident*>(x);
    if (tok_ == Token::kLBrack) {
      // A method with (invalid) type parameters or an embedded instance.
      Pos lbrack = pos_;
      Next();
      expr_lev_++;
      Expr* arg = ParseExpr();
      expr_lev_--;
      if (arg->kind == NodeKind::kIdent && tok_ != Token::kComma && tok_ != Token::kRBrack) {
        ParseParameterList(static_cast<Ident*>(arg), nullptr, Token::kRBrack);
        Expect(Token::kRBrack);
        Error(lbrack, "interface method must have no type parameters");
        auto* ft = New<FuncType>();
        ft->params = ParseParameters(false).second;
        ft->results = ParseResult();
        f->names = MakeList(std::vector<Ident*>{ident});
        f->type = ft;
      } else {
        std::vector<Expr*> list{arg};
        if (AtComma("type argument list", Token::kRBrack)) {
          expr_lev_++;
          Next();
          while (tok_ != Token::kRBrack && tok_ != Token::kEOF) {
            list.push_back(ParseType());
            if (!AtComma("type argument list", Token::kRBrack)) break;
            Next();
          }
          expr_lev_--;
        }
        auto* ix = New<IndexExpr>();
        ix->x = ident;
        ix->lbrack = lbrack;
        ix->indices = MakeList(list);
        ix->rbrack = ExpectClosing(Token::kRBrack, "type argument list");
        f->type = ix;
      }
    } else if (tok_ == Token::kLParen) {
      auto* ft = New<FuncType>();
      ft->params = ParseParameters(false).second;
      ft->results = ParseResult();
      f->names = MakeList(std::vector<Ident*>{ident});
      f->type = ft;
    } else {
      f->type = x;  // embedded type
    }
  } else {
    f->type = x;
    if (tok_ == Token::kLBrack) f->type = ParseTypeInstance(f->type);
  }
  return f;
}

Expr* Parser::EmbeddedElem(Expr* x) {
  if (x == nullptr) x = EmbeddedTerm();
  while (tok_ == Token::kOr) {
    auto* b = New<BinaryExpr>();
    b->x = x;
    b->op_pos = pos_;
    b->op = Token::kOr;
    Next();
    b->y = EmbeddedTerm();
    x = b;
  }
  return x;
}

Expr* Parser::EmbeddedTerm() {
  if (tok_ == Token::kTilde) {
    auto* u = New<UnaryExpr>();
    u->op_pos = pos_;
    u->op = Token::kTilde;
    Next();
    u->x = ParseType();
    return u;
  }
  Expr* t = TryIdentOrType();
  if (t == nullptr) {
    Pos pos = pos_;
    ErrorExpected(pos, "~ term or type");
    Advance(ExprEnd());
    return Bad(pos, pos_);
  }
  return t;
}

Expr* Parser::ParseInterfaceType() {
  auto* it = New<InterfaceType>();
  it->interface_pos = Expect(Token::kInterface);
  auto* fl = New<FieldList>();
  fl->opening = Expect(Token::kLBrace);
  std::vector<Field*> list;
  while (true) {
    if (tok_ == Token::kIdent) {
      Field* f = ParseMethodSpec();
      if (f->names.empty()) f->type = EmbeddedElem(f->type);
      ExpectSemi();
      list.push_back(f);
    } else if (tok_ == Token::kTilde) {
      auto* f = New<Field>();
      f->type = EmbeddedElem(nullptr);
      ExpectSemi();
      list.push_back(f);
    } else if (Expr* t = TryIdentOrType()) {
      auto* f = New<Field>();
      f->type = EmbeddedElem(t);
      ExpectSemi();
      list.push_back(f);
    } else {
      break;
    }
  }
  fl->closing = Expect(Token::kRBrace);
  fl->list = MakeList(list);
  it->methods = fl;
  return it;
}

Expr* Parser::ParseMapType() {
  auto* m = New<MapType>();
  m->map_pos = Expect(Token::kMap);
  Expect(Token::kLBrack);
  m->key = ParseType();
  Expect(Token::kRBrack);
  m->value = ParseType();
  return m;
}

Expr* Parser::ParseChanType() {
  auto* c = New<ChanType>();
  c->begin = pos_;
  if (tok_ == Token::kChan) {
    Next();
    if (tok_ == Token::kArrow) {
      c->arrow = pos_;
      Next();
      c->dir = ChanDir::kSend;
    }
  } else {
    c->arrow = Expect(Token::kArrow);
    Expect(Token::kChan);
    c->dir = ChanDir::kRecv;
  }
  c->value = ParseType();
  return c;
}

Expr* Parser::TryIdentOrType() {
  Nest nest(this);
  switch (tok_) {
    case Token::kIdent: {
      Expr* t = ParseTypeName(nullptr);
      if (tok_ == Token::kLBrack) t = ParseTypeInstance(t);
      return t;
    }
    case Token::kLBrack: {
      Pos lbrack = Expect(Token::kLBrack);
      return ParseArrayType(lbrack, nullptr);
    }
    case Token::kStruct:
      return ParseStructType();
    case Token::kMul:
      return ParsePointerType();
    case Token::kFunc:
      return ParseFuncType();
    case Token::kInterface:
      return ParseInterfaceType();
    case Token::kMap:
      return ParseMapType();
    case Token::kChan:
    case Token::kArrow:
      return ParseChanType();
    case Token::kLParen: {
      auto* p = New<ParenExpr>();
      p->lparen = pos_;
      Next();
      SetParenContent(p, ParseType());
      p->rparen = Expect(Token::kRParen);
      return p;
    }
    default:
      return nullptr;
  }
}

void Parser::ParseGenericType(TypeSpec* spec, Pos lbrack, Ident* name0, Expr* typ0) {
  auto* fl = New<FieldList>();
  fl->opening = lbrack;
  fl->list = MakeList(ParseParameterList(name0, typ0, Token::kRBrack));
  fl->closing = Expect(Token::kRBrack);
  spec->type_params = fl;
  if (tok_ == Token::kAssign) {
    spec->assign = pos_;
    Next();
  }
  spec->type = ParseType();
}

// ---------------------------------------------------------------------------
// Expressions

Expr* Parser::ParseBinaryExpr(Expr* x, int prec1, bool check) {
  if (x == nullptr) x = ParseUnaryExpr();
  int n = 0;  // each operator nests the tree one level deeper
  while (true) {
    Token op = tok_;
    if (in_rhs_ && op == Token::kAssign) op = Token::kEql;  // "=" where "==" was meant
    int oprec = Precedence(op);
    if (oprec < prec1) break;
    Enter();
    n++;
    Pos pos = Expect(op);
    Expr* y = ParseBinaryExpr(nullptr, oprec + 1, check);
    auto* b = New<BinaryExpr>();
    b->x = check ? CheckExpr(x) : x;
    b->op_pos = pos;
    b->op = op;
    b->y = check ? CheckExpr(y) : y;
    x = b;
  }
  Leave(n);
  return x;
}

Expr* Parser::ParseUnaryExpr() {
  switch (tok_) {
    case Token::kAdd:
    case Token::kSub:
    case Token::kNot:
    case Token::kXor:
    case Token::kAnd:
    case Token::kTilde: {
      Nest nest(this);
      auto* u = New<UnaryExpr>();
      u->op_pos = pos_;
      u->op = tok_;
      Next();
      u->x = CheckExpr(ParseUnaryExpr());
      return u;
    }
    case Token::kArrow: {
      Nest nest(this);
      Pos arrow = pos_;
      Next();
      Expr* x = ParseUnaryExpr();
      if (x->kind == NodeKind::kChanType) {
        // <-chan T: the arrow belongs to the channel type(s) parsed already.
        auto* typ = static_cast<ChanType*>(x);
        ChanDir dir = ChanDir::kSend;
        while (typ != nullptr && dir == ChanDir::kSend) {
          if (typ->dir == ChanDir::kRecv) ErrorExpected(typ->arrow, "'chan'");
          Pos old_arrow = typ->arrow;
          typ->begin = arrow;
          typ->arrow = arrow;
          arrow = old_arrow;
          dir = typ->dir;
          typ->dir = ChanDir::kRecv;
          typ = typ->value->kind == NodeKind::kChanType ? static_cast<ChanType*>(typ->value)
                                                        : nullptr;
        }
        if (dir == ChanDir::kSend) ErrorExpected(arrow, "channel type");
        return x;
      }
      auto* u = New<UnaryExpr>();
      u->op_pos = arrow;
      u->op = Token::kArrow;
      u->x = CheckExpr(x);
      return u;
    }
    case Token::kMul: {
      Nest nest(this);
      auto* s = New<StarExpr>();
      s->star = pos_;
      Next();
      s->x = CheckExprOrType(ParseUnaryExpr());
      return s;
    }
    default:
      return ParsePrimaryExpr(nullptr);
  }
}

Expr* Parser::ParsePrimaryExpr(Expr* x) {
  if (x == nullptr) x = ParseOperand();
  int n = 0;  // each selector, index, call or literal nests one level deeper
  while (true) {
    if (tok_ == Token::kPeriod || tok_ == Token::kLBrack || tok_ == Token::kLParen ||
        tok_ == Token::kLBrace) {
      Enter();
      n++;
    }
    switch (tok_) {
      case Token::kPeriod:
        Next();
        switch (tok_) {
          case Token::kIdent:
            x = ParseSelector(x);
            break;
          case Token::kLParen:
            x = ParseTypeAssertion(CheckExpr(x));
            break;
          default: {
            Pos pos = pos_;
            ErrorExpected(pos, "selector or type assertion");
            if (tok_ != Token::kRBrace) Next();
            auto* sel = New<SelectorExpr>();
            sel->x = x;
            sel->sel = NewIdent(pos, "_");
            x = sel;
          }
        }
        continue;
      case Token::kLBrack:
        x = ParseIndexOrSliceOrInstance(CheckExpr(x));
        continue;
      case Token::kLParen:
        x = ParseCallOrConversion(CheckExprOrType(x));
        continue;
      case Token::kLBrace: {
        // A composite literal, or the block of an if/for/switch header.
        Expr* t = Unparen(x);
        bool literal = false;
        switch (t->kind) {
          case NodeKind::kBadExpr:
          case NodeKind::kIdent:
          case NodeKind::kSelectorExpr:
          case NodeKind::kIndexExpr:
            literal = expr_lev_ >= 0;
            break;
          case NodeKind::kArrayType:
          case NodeKind::kStructType:
          case NodeKind::kMapType:
            literal = true;
            break;
          default:
            break;
        }
        if (!literal) break;
        if (t != x) Error(StartOf(t), "cannot parenthesize type in composite literal");
        x = ParseLiteralValue(x);
        continue;
      }
      default:
        break;
    }
    break;
  }
  Leave(n);
  return x;
}

Expr* Parser::ParseOperand() {
  switch (tok_) {
    case Token::kIdent:
      return ParseIdent();
    case Token::kInt:
    case Token::kFloat:
    case Token::kImag:
    case Token::kChar:
    case Token::kString: {
      auto* b = New<BasicLit>();
      b->pos = pos_;
      b->tok = tok_;
      b->value = lit_;
      Next();
      return b;
    }
    case Token::kLParen: {
      Nest nest(this);
      auto* p = New<ParenExpr>();
      p->lparen = pos_;
      Next();
      expr_lev_++;
      SetParenContent(p, ParseRhsOrType());  // types may be parenthesized too
      expr_lev_--;
      p->rparen = Expect(Token::kRParen);
      return p;
    }
    case Token::kFunc:
      return ParseFuncTypeOrLit();
    default:
      break;
  }
  if (Expr* t = TryIdentOrType()) return t;  // a type for a literal or conversion
  Pos pos = pos_;
  ErrorExpected(pos, "operand");
  Advance(StmtStart());
  return Bad(pos, pos_);
}

Expr* Parser::ParseSelector(Expr* x) {
  auto* s = New<SelectorExpr>();
  s->x = x;
  s->sel = ParseIdent();
  return s;
}

Expr* Parser::ParseTypeAssertion(Expr* x) {
  auto* ta = New<TypeAssertExpr>();
  ta->x = x;
  ta->lparen = Expect(Token::kLParen);
  if (tok_ == Token::kType) {
    Next();  // x.(type) of a type switch
  } else {
    ta->type = ParseType();
  }
  ta->rparen = Expect(Token::kRParen);
  return ta;
}

Expr* Parser::ParseIndexOrSliceOrInstance(Expr* x) {
  Pos lbrack = Expect(Token::kLBrack);
  if (tok_ == Token::kRBrack) {
    ErrorExpected(pos_, "operand");
    Pos rbrack = pos_;
    Next();
    auto* ix = New<IndexExpr>();
    ix->x = x;
    ix->lbrack = lbrack;
    ix->indices = MakeList(std::vector<Expr*>{Bad(rbrack, rbrack)});
    ix->rbrack = rbrack;
    return ix;
  }
  expr_lev_++;
  Expr* index[3] = {nullptr, nullptr, nullptr};
  Pos colons[2] = {kNoPos, kNoPos};
  std::vector<Expr*> args;
  if (tok_ != Token::kColon) index[0] = ParseRhsOrType();
  int ncolons = 0;
  if (tok_ == Token::kColon) {
    while (tok_ == Token::kColon && ncolons < 2) {
      colons[ncolons++] = pos_;
      Next();
      if (tok_ != Token::kColon && tok_ != Token::kRBrack && tok_ != Token::kEOF) {
        index[ncolons] = ParseRhs();
      }
    }
  } else if (tok_ == Token::kComma) {
    args.push_back(index[0]);
    while (tok_ == Token::kComma) {
      Next();
      if (tok_ != Token::kRBrack && tok_ != Token::kEOF) args.push_back(ParseType());
    }
  }
  expr_lev_--;
  Pos rbrack = Expect(Token::kRBrack);
  if (ncolons > 0) {
    auto* s = New<SliceExpr>();
    s->x = x;
    s->lbrack = lbrack;
    s->rbrack = rbrack;
    if (ncolons == 2) {
      s->slice3 = true;
      if (index[1] == nullptr) {
        Error(colons[0], "middle index required in 3-index slice");
        index[1] = Bad(colons[0] + 1, colons[1]);
      }
      if (index[2] == nullptr) {
        Error(colons[1], "final index required in 3-index slice");
        index[2] = Bad(colons[1] + 1, rbrack);
      }
    }
    s->low = index[0];
    s->high = index[1];
    s->max = index[2];
    return s;
  }
  auto* ix = New<IndexExpr>();
  ix->x = x;
  ix->lbrack = lbrack;
  ix->indices = MakeList(args.empty() ? std::vector<Expr*>{index[0]} : args);
  ix->rbrack = rbrack;
  return ix;
}

Expr* Parser::ParseCallOrConversion(Expr* fun) {
  auto* c = New<CallExpr>();
  c->fun = fun;
  c->lparen = Expect(Token::kLParen);
  expr_lev_++;
  std::vector<Expr*> list;
  while (tok_ != Token::kRParen && tok_ != Token::kEOF && c->ellipsis == kNoPos) {
    list.push_back(ParseRhsOrType());  // may be a type: make(T, n)
    if (tok_ == Token::kEllipsis) {
      c->ellipsis = pos_;
      Next();
    }
    if (!AtComma("argument list", Token::kRParen)) break;
    Next();
  }
  expr_lev_--;
  c->rparen = ExpectClosing(Token::kRParen, "argument list");
  c->args = MakeList(list);
  return c;
}

Expr* Parser::ParseValue() {
  if (tok_ == Token::kLBrace) return ParseLiteralValue(nullptr);
  return ParseExpr();
}

Expr* Parser::ParseElement() {
  Expr* x = CheckExpr(ParseValue());
  if (tok_ == Token::kColon) {
    auto* kv = New<KeyValueExpr>();
    kv->key = x;
    kv->colon = pos_;
    Next();
    kv->value = CheckExpr(ParseValue());
    return kv;
  }
  return x;
}

Expr* Parser::ParseLiteralValue(Expr* type) {
  Nest nest(this);
  auto* c = New<CompositeLit>();
  c->type = type;
  c->lbrace = Expect(Token::kLBrace);
  std::vector<Expr*> elts;
  expr_lev_++;
  while (tok_ != Token::kRBrace && tok_ != Token::kEOF) {
    elts.push_back(ParseElement());
    if (!AtComma("composite literal", Token::kRBrace)) break;
    Next();
  }
  expr_lev_--;
  c->rbrace = ExpectClosing(Token::kRBrace, "composite literal");
  c->elts = MakeList(elts);
  return c;
}

Expr* Parser::ParseFuncTypeOrLit() {
  FuncType* type = ParseFuncType();
  if (tok_ != Token::kLBrace) return type;
  auto* lit = New<FuncLit>();
  lit->type = type;
  expr_lev_++;
  lit->body = ParseBody();
  expr_lev_--;
  return lit;
}

// ---------------------------------------------------------------------------
// Statements

BlockStmt* Parser::ParseBody() { return ParseBlockStmt(); }

BlockStmt* Parser::ParseBlockStmt() {
  auto* b = New<BlockStmt>();
  b->lbrace = Expect(Token::kLBrace);
  b->list = MakeList(ParseStmtList());
  b->rbrace = Expect2(Token::kRBrace);
  return b;
}

std::vector<Stmt*> Parser::ParseStmtList() {
  std::vector<Stmt*> list;
  while (tok_ != Token::kCase && tok_ != Token::kDefault && tok_ != Token::kRBrace &&
         tok_ != Token::kEOF) {
    list.push_back(ParseStmt());
  }
  return list;
}

Stmt* Parser::ParseStmt() {
  Nest nest(this);
  switch (tok_) {
    case Token::kConst:
    case Token::kType:
    case Token::kVar: {
      auto* d = New<DeclStmt>();
      d->decl = ParseDecl(StmtStart());
      return d;
    }
    case Token::kIdent:
    case Token::kInt:
    case Token::kFloat:
    case Token::kImag:
    case Token::kChar:
    case Token::kString:
    case Token::kFunc:
    case Token::kLParen:
    case Token::kLBrack:
    case Token::kStruct:
    case Token::kMap:
    case Token::kChan:
    case Token::kInterface:
    case Token::kAdd:
    case Token::kSub:
    case Token::kMul:
    case Token::kAnd:
    case Token::kXor:
    case Token::kArrow:
    case Token::kNot: {
      Stmt* s = ParseSimpleStmt(SimpleMode::kLabelOk).first;
      if (s->kind != NodeKind::kLabeledStmt) ExpectSemi();
      return s;
    }
    case Token::kGo:
      return ParseGoStmt();
    case Token::kDefer:
      return ParseDeferStmt();
    case Token::kReturn:
      return ParseReturnStmt();
    case Token::kBreak:
    case Token::kContinue:
    case Token::kGoto:
    case Token::kFallthrough:
      return ParseBranchStmt(tok_);
    case Token::kLBrace: {
      Stmt* s = ParseBlockStmt();
      ExpectSemi();
      return s;
    }
    case Token::kIf:
      return ParseIfStmt();
    case Token::kSwitch:
      return ParseSwitchStmt();
    case Token::kSelect:
      return ParseSelectStmt();
    case Token::kFor:
      return ParseForStmt();
    case Token::kSemicolon: {
      auto* e = New<EmptyStmt>();
      e->semicolon = pos_;
      e->implicit = lit_ == "\n";
      Next();
      return e;
    }
    case Token::kRBrace: {
      // An empty statement before a closing brace.
      auto* e = New<EmptyStmt>();
      e->semicolon = pos_;
      e->implicit = true;
      return e;
    }
    default: {
      Pos pos = pos_;
      ErrorExpected(pos, "statement");
      Advance(StmtStart());
      return BadS(pos, pos_);
    }
  }
}

std::pair<Stmt*, bool> Parser::ParseSimpleStmt(SimpleMode mode) {
  std::vector<Expr*> x = ParseList(false);
  switch (tok_) {
    case Token::kDefine:
    case Token::kAssign:
    case Token::kAddAssign:
    case Token::kSubAssign:
    case Token::kMulAssign:
    case Token::kQuoAssign:
    case Token::kRemAssign:
    case Token::kAndAssign:
    case Token::kOrAssign:
    case Token::kXorAssign:
    case Token::kShlAssign:
    case Token::kShrAssign:
    case Token::kAndNotAssign: {
      auto* a = New<AssignStmt>();
      a->tok_pos = pos_;
      a->tok = tok_;
      Next();
      bool is_range = false;
      std::vector<Expr*> y;
      if (mode == SimpleMode::kRangeOk && tok_ == Token::kRange &&
          (a->tok == Token::kDefine || a->tok == Token::kAssign)) {
        auto* u = New<UnaryExpr>();
        u->op_pos = pos_;
        u->op = Token::kRange;
        Next();
        u->x = ParseRhs();
        y.push_back(u);
        is_range = true;
      } else {
        y = ParseList(true);
      }
      if (a->tok == Token::kDefine) CheckShortVarDecl(x);
      a->lhs = MakeList(x);
      a->rhs = MakeList(y);
      return {a, is_range};
    }
    default:
      break;
  }
  if (x.size() > 1) ErrorExpected(StartOf(x[0]), "1 expression");
  switch (tok_) {
    case Token::kColon: {
      Pos colon = pos_;
      Next();
      if (mode == SimpleMode::kLabelOk && x[0]->kind == NodeKind::kIdent) {
        auto* l = New<LabeledStmt>();
        l->label = static_cast<Ident*>(x[0]);
        l->colon = colon;
        l->stmt = ParseStmt();
        return {l, false};
      }
      Error(colon, "illegal label declaration");
      return {BadS(StartOf(x[0]), colon + 1), false};
    }
    case Token::kArrow: {
      auto* s = New<SendStmt>();
      s->chan = x[0];
      s->arrow = pos_;
      Next();
      s->value = ParseRhs();
      return {s, false};
    }
    case Token::kInc:
    case Token::kDec: {
      auto* s = New<IncDecStmt>();
      s->x = x[0];
      s->tok_pos = pos_;
      s->tok = tok_;
      Next();
      return {s, false};
    }
    default: {
      auto* s = New<ExprStmt>();
      s->x = x[0];
      return {s, false};
    }
  }
}

CallExpr* Parser::ParseCallExpr(std::string_view call_type) {
  Expr* x = ParseRhsOrType();  // may be a conversion: (T)(x)
  Expr* t = Unparen(x);
  if (t != x) {
    Error(StartOf(x), "expression in " + std::string(call_type) + " must not be parenthesized");
    x = t;
  }
  if (x->kind == NodeKind::kCallExpr) return static_cast<CallExpr*>(x);
  if (x->kind != NodeKind::kBadExpr) {
    Error(SafePos(EndOf(x)), "function must be invoked in " + std::string(call_type) + " statement");
  }
  return nullptr;
}

Stmt* Parser::ParseGoStmt() {
  Pos pos = Expect(Token::kGo);
  CallExpr* call = ParseCallExpr("go");
  ExpectSemi();
  if (call == nullptr) return BadS(pos, pos + 2);
  auto* s = New<GoStmt>();
  s->go_pos = pos;
  s->call = call;
  return s;
}

Stmt* Parser::ParseDeferStmt() {
  Pos pos = Expect(Token::kDefer);
  CallExpr* call = ParseCallExpr("defer");
  ExpectSemi();
  if (call == nullptr) return BadS(pos, pos + 5);
  auto* s = New<DeferStmt>();
  s->defer_pos = pos;
  s->call = call;
  return s;
}

Stmt* Parser::ParseReturnStmt() {
  auto* r = New<ReturnStmt>();
  r->return_pos = Expect(Token::kReturn);
  if (tok_ != Token::kSemicolon && tok_ != Token::kRBrace) r->results = MakeList(ParseList(true));
  ExpectSemi();
  return r;
}

Stmt* Parser::ParseBranchStmt(Token tok) {
  auto* b = New<BranchStmt>();
  b->tok = tok;
  b->tok_pos = Expect(tok);
  if (tok != Token::kFallthrough && tok_ == Token::kIdent) b->label = ParseIdent();
  ExpectSemi();
  return b;
}

Expr* Parser::MakeExpr(Stmt* s, std::string_view want) {
  if (s == nullptr) return nullptr;
  if (s->kind == NodeKind::kExprStmt) return static_cast<ExprStmt*>(s)->x;
  std::string found = s->kind == NodeKind::kAssignStmt ? "assignment" : "simple statement";
  Error(StartOf(s), "expected " + std::string(want) + ", found " + found +
                        " (missing parentheses around composite literal?)");
  return Bad(StartOf(s), SafePos(EndOf(s)));
}

std::pair<Stmt*, Expr*> Parser::ParseIfHeader() {
  if (tok_ == Token::kLBrace) {
    Error(pos_, "missing condition in if statement");
    return {nullptr, Bad(pos_, pos_)};
  }
  int prev_lev = expr_lev_;
  expr_lev_ = -1;
  Stmt* init = nullptr;
  if (tok_ != Token::kSemicolon) {
    if (tok_ == Token::kVar) {
      Next();
      Error(pos_, "var declaration not allowed in if initializer");
    }
    init = ParseSimpleStmt(SimpleMode::kBasic).first;
  }
  Stmt* cond_stmt = nullptr;
  Pos semi_pos = kNoPos;
  std::string_view semi_lit;
  if (tok_ != Token::kLBrace) {
    if (tok_ == Token::kSemicolon) {
      semi_pos = pos_;
      semi_lit = lit_;
      Next();
    } else {
      Expect(Token::kSemicolon);
    }
    if (tok_ != Token::kLBrace) cond_stmt = ParseSimpleStmt(SimpleMode::kBasic).first;
  } else {
    cond_stmt = init;
    init = nullptr;
  }
  Expr* cond = nullptr;
  if (cond_stmt != nullptr) {
    cond = MakeExpr(cond_stmt, "boolean expression");
  } else if (semi_pos != kNoPos) {
    if (semi_lit == "\n") {
      Error(semi_pos, "unexpected newline, expecting { after if clause");
    } else {
      Error(semi_pos, "missing condition in if statement");
    }
  }
  if (cond == nullptr) cond = Bad(pos_, pos_);
  expr_lev_ = prev_lev;
  return {init, cond};
}

Stmt* Parser::ParseIfStmt() {
  auto* s = New<IfStmt>();
  s->if_pos = Expect(Token::kIf);
  auto [init, cond] = ParseIfHeader();
  s->init = init;
  s->cond = cond;
  s->body = ParseBlockStmt();
  if (tok_ == Token::kElse) {
    Next();
    switch (tok_) {
      case Token::kIf: {
        Nest nest(this);  // else-if chains recurse
        s->else_stmt = ParseIfStmt();
        break;
      }
      case Token::kLBrace:
        s->else_stmt = ParseBlockStmt();
        ExpectSemi();
        break;
      default:
        ErrorExpected(pos_, "if statement or block");
        s->else_stmt = BadS(pos_, pos_);
    }
  } else {
    ExpectSemi();
  }
  return s;
}

Stmt* Parser::ParseCaseClause(bool type_switch) {
  auto* c = New<CaseClause>();
  c->case_pos = pos_;
  if (tok_ == Token::kCase) {
    Next();
    std::vector<Expr*> list;
    if (type_switch) {
      list.push_back(ParseType());
      while (tok_ == Token::kComma) {
        Next();
        list.push_back(ParseType());
      }
    } else {
      list = ParseList(true);
    }
    c->list = MakeList(list);
  } else {
    Expect(Token::kDefault);
  }
  c->colon = Expect(Token::kColon);
  c->body = MakeList(ParseStmtList());
  return c;
}

bool Parser::IsTypeSwitchGuard(Stmt* s) {
  auto is_type_assert = [](Expr* x) {
    return x->kind == NodeKind::kTypeAssertExpr &&
           static_cast<TypeAssertExpr*>(x)->type == nullptr;
  };
  if (s == nullptr) return false;
  if (s->kind == NodeKind::kExprStmt) return is_type_assert(static_cast<ExprStmt*>(s)->x);
  if (s->kind == NodeKind::kAssignStmt) {
    auto* a = static_cast<AssignStmt*>(s);
    if (a->lhs.size() == 1 && a->rhs.size() == 1 && is_type_assert(a->rhs[0])) {
      if (a->tok == Token::kAssign) {
        Error(a->tok_pos, "expected ':=', found '='");
        return true;
      }
      return a->tok == Token::kDefine;
    }
  }
  return false;
}

Stmt* Parser::ParseSwitchStmt() {
  Pos pos = Expect(Token::kSwitch);
  Stmt* s1 = nullptr;
  Stmt* s2 = nullptr;
  if (tok_ != Token::kLBrace) {
    int prev_lev = expr_lev_;
    expr_lev_ = -1;
    if (tok_ != Token::kSemicolon) s2 = ParseSimpleStmt(SimpleMode::kBasic).first;
    if (tok_ == Token::kSemicolon) {
      Next();
      s1 = s2;
      s2 = nullptr;
      if (tok_ != Token::kLBrace) s2 = ParseSimpleStmt(SimpleMode::kBasic).first;
    }
    expr_lev_ = prev_lev;
  }
  bool type_switch = IsTypeSwitchGuard(s2);
  auto* body = New<BlockStmt>();
  body->lbrace = Expect(Token::kLBrace);
  std::vector<Stmt*> list;
  while (tok_ == Token::kCase || tok_ == Token::kDefault) list.push_back(ParseCaseClause(type_switch));
  body->rbrace = Expect(Token::kRBrace);
  ExpectSemi();
  body->list = MakeList(list);
  if (type_switch) {
    auto* ts = New<TypeSwitchStmt>();
    ts->switch_pos = pos;
    ts->init = s1;
    ts->assign = s2;
    ts->body = body;
    return ts;
  }
  auto* sw = New<SwitchStmt>();
  sw->switch_pos = pos;
  sw->init = s1;
  sw->tag = MakeExpr(s2, "switch expression");
  sw->body = body;
  return sw;
}

Stmt* Parser::ParseCommClause() {
  auto* c = New<CommClause>();
  c->case_pos = pos_;
  if (tok_ == Token::kCase) {
    Next();
    std::vector<Expr*> lhs = ParseList(false);
    if (tok_ == Token::kArrow) {
      if (lhs.size() > 1) ErrorExpected(StartOf(lhs[0]), "1 expression");
      auto* s = New<SendStmt>();
      s->chan = lhs[0];
      s->arrow = pos_;
      Next();
      s->value = ParseRhs();
      c->comm = s;
    } else if (tok_ == Token::kAssign || tok_ == Token::kDefine) {
      if (lhs.size() > 2) {
        ErrorExpected(StartOf(lhs[0]), "1 or 2 expressions");
        lhs.resize(2);
      }
      auto* a = New<AssignStmt>();
      a->tok = tok_;
      a->tok_pos = pos_;
      Next();
      if (a->tok == Token::kDefine) CheckShortVarDecl(lhs);
      a->lhs = MakeList(lhs);
      a->rhs = MakeList(std::vector<Expr*>{ParseRhs()});
      c->comm = a;
    } else {
      if (lhs.size() > 1) ErrorExpected(StartOf(lhs[0]), "1 expression");
      auto* e = New<ExprStmt>();
      e->x = lhs[0];
      c->comm = e;
    }
  } else {
    Expect(Token::kDefault);
  }
  c->colon = Expect(Token::kColon);
  c->body = MakeList(ParseStmtList());
  return c;
}

Stmt* Parser::ParseSelectStmt() {
  auto* s = New<SelectStmt>();
  s->select_pos = Expect(Token::kSelect);
  auto* body = New<BlockStmt>();
  body->lbrace = Expect(Token::kLBrace);
  std::vector<Stmt*> list;
  while (tok_ == Token::kCase || tok_ == Token::kDefault) list.push_back(ParseCommClause());
  body->rbrace = Expect(Token::kRBrace);
  ExpectSemi();
  body->list = MakeList(list);
  s->body = body;
  return s;
}

Stmt* Parser::ParseForStmt() {
  Pos pos = Expect(Token::kFor);
  Stmt* s1 = nullptr;
  Stmt* s2 = nullptr;
  Stmt* s3 = nullptr;
  bool is_range = false;
  if (tok_ != Token::kLBrace) {
    int prev_lev = expr_lev_;
    expr_lev_ = -1;
    if (tok_ != Token::kSemicolon) {
      if (tok_ == Token::kRange) {
        // for range x
        auto* a = New<AssignStmt>();
        a->tok = Token::kIllegal;
        auto* u = New<UnaryExpr>();
        u->op_pos = pos_;
        u->op = Token::kRange;
        a->tok_pos = pos_;
        Next();
        u->x = ParseRhs();
        a->rhs = MakeList(std::vector<Expr*>{u});
        s2 = a;
        is_range = true;
      } else {
        std::tie(s2, is_range) = ParseSimpleStmt(SimpleMode::kRangeOk);
      }
    }
    if (!is_range && tok_ == Token::kSemicolon) {
      Next();
      s1 = s2;
      s2 = nullptr;
      if (tok_ != Token::kSemicolon) s2 = ParseSimpleStmt(SimpleMode::kBasic).first;
      ExpectSemi();
      if (tok_ != Token::kLBrace) s3 = ParseSimpleStmt(SimpleMode::kBasic).first;
    }
    expr_lev_ = prev_lev;
  }
  BlockStmt* body = ParseBlockStmt();
  ExpectSemi();
  if (is_range) {
    auto* a = static_cast<AssignStmt*>(s2);
    auto* r = New<RangeStmt>();
    r->for_pos = pos;
    switch (a->lhs.size()) {
      case 0:
        break;
      case 1:
        r->key = a->lhs[0];
        break;
      case 2:
        r->key = a->lhs[0];
        r->value = a->lhs[1];
        break;
      default:
        ErrorExpected(StartOf(a->lhs.back()), "at most 2 expressions");
        return BadS(pos, SafePos(EndOf(body)));
    }
    auto* u = static_cast<UnaryExpr*>(a->rhs[0]);
    if (!a->lhs.empty()) {
      r->tok_pos = a->tok_pos;
      r->tok = a->tok;
    }
    r->range_pos = u->op_pos;
    r->x = u->x;
    r->body = body;
    return r;
  }
  auto* f = New<ForStmt>();
  f->for_pos = pos;
  f->init = s1;
  f->cond = MakeExpr(s2, "boolean or range expression");
  f->post = s3;
  f->body = body;
  return f;
}

// ---------------------------------------------------------------------------
// Declarations

Spec* Parser::ParseImportSpec(Token, int) {
  auto* s = New<ImportSpec>();
  if (tok_ == Token::kIdent) {
    s->name = ParseIdent();
  } else if (tok_ == Token::kPeriod) {
    s->name = NewIdent(pos_, ".");
    Next();
  }
  auto* path = New<BasicLit>();
  path->pos = pos_;
  path->tok = Token::kString;
  if (tok_ == Token::kString) {
    path->value = lit_;
    if (!IsValidImportPath(lit_)) Error(pos_, "invalid import path: " + std::string(lit_));
    Next();
  } else {
    Expect(Token::kString);
  }
  s->path = path;
  ExpectSemi();
  imports_.push_back(s);
  return s;
}

Spec* Parser::ParseValueSpec(Token keyword, int iota) {
  auto* s = New<ValueSpec>();
  Pos pos = pos_;
  s->names = MakeList(ParseIdentList());
  if (keyword == Token::kConst) {
    if (tok_ != Token::kEOF && tok_ != Token::kSemicolon && tok_ != Token::kRParen) {
      s->type = TryIdentOrType();
      if (tok_ == Token::kAssign) {
        Next();
        s->values = MakeList(ParseList(true));
      }
    }
    // Later specs of a group may repeat the previous values, but only
    // without a type of their own.
    if (s->values.empty() && (iota == 0 || s->type != nullptr)) {
      Error(pos, "missing constant value");
    }
  } else {
    if (tok_ != Token::kAssign) s->type = TryIdentOrType();
    if (tok_ == Token::kAssign) {
      Next();
      s->values = MakeList(ParseList(true));
    }
    if (s->type == nullptr && s->values.empty()) {
      Error(pos, "missing variable type or initialization");
    }
  }
  ExpectSemi();
  return s;
}

// Splits x, read after "type T[", into a type parameter name and its
// constraint when x can be read as "name constraint"; force says a comma
// follows, which settles it for a type parameter list. Returns
// {nullptr, x} when x cannot be split, {name, nullptr} for a lone name.
std::pair<Ident*, Expr*> ExtractName(Arena* arena, Expr* x, bool force) {
  switch (x->kind) {
    case NodeKind::kIdent:
      return {static_cast<Ident*>(x), nullptr};
    case NodeKind::kBinaryExpr: {
      auto* b = static_cast<BinaryExpr*>(x);
      if (b->op == Token::kMul) {
        if (b->x->kind == NodeKind::kIdent && (force || IsTypeElem(b->y))) {
          auto* star = arena->New<StarExpr>();
          star->star = b->op_pos;
          star->x = b->y;
          return {static_cast<Ident*>(b->x), star};
        }
      } else if (b->op == Token::kOr) {
        auto [name, lhs] = ExtractName(arena, b->x, force || IsTypeElem(b->y));
        if (name != nullptr && lhs != nullptr) {
          auto* op = arena->New<BinaryExpr>();
          *op = *b;
          op->x = lhs;
          return {name, op};
        }
      }
      break;
    }
    case NodeKind::kCallExpr: {
      auto* c = static_cast<CallExpr*>(x);
      if (c->fun->kind == NodeKind::kIdent && c->args.size() == 1 && c->ellipsis == kNoPos &&
          (force || IsTypeElem(c->args[0]))) {
        return {static_cast<Ident*>(c->fun), c->args[0]};
      }
      break;
    }
    default:
      break;
  }
  return {nullptr, x};
}

Spec* Parser::ParseTypeSpec(Token, int) {
  auto* spec = New<TypeSpec>();
  spec->name = ParseIdent();
  if (tok_ == Token::kLBrack) {
    // An array or slice type, or a type parameter list.
    Pos lbrack = pos_;
    Next();
    if (tok_ == Token::kIdent) {
      Expr* x = ParseIdent();
      if (tok_ != Token::kLBrack) {
        // "P []E" cannot be an array length; anything else is read as an
        // expression first and split afterwards.
        expr_lev_++;
        Expr* lhs = ParsePrimaryExpr(x);
        x = ParseBinaryExpr(lhs, kLowestPrec + 1, false);
        expr_lev_--;
      }
      auto [pname, ptype] = ExtractName(arena_, x, tok_ == Token::kComma);
      if (pname != nullptr && (ptype != nullptr || tok_ != Token::kRBrack)) {
        ParseGenericType(spec, lbrack, pname, ptype);
      } else {
        spec->type = ParseArrayType(lbrack, x);
      }
    } else {
      spec->type = ParseArrayType(lbrack, nullptr);
    }
  } else {
    if (tok_ == Token::kAssign) {
      spec->assign = pos_;
      Next();
    }
    spec->type = ParseType();
  }
  ExpectSemi();
  return spec;
}

GenDecl* Parser::ParseGenDecl(Token keyword, Spec* (Parser::*f)(Token, int)) {
  auto* d = New<GenDecl>();
  d->tok = keyword;
  d->tok_pos = Expect(keyword);
  std::vector<Spec*> specs;
  if (tok_ == Token::kLParen) {
    d->lparen = pos_;
    Next();
    for (int iota = 0; tok_ != Token::kRParen && tok_ != Token::kEOF; ++iota) {
      specs.push_back((this->*f)(keyword, iota));
    }
    d->rparen = Expect(Token::kRParen);
    ExpectSemi();
  } else {
    specs.push_back((this->*f)(keyword, 0));
  }
  d->specs = MakeList(specs);
  return d;
}

Decl* Parser::ParseFuncDecl() {
  auto* d = New<FuncDecl>();
  auto* type = New<FuncType>();
  type->func_pos = Expect(Token::kFunc);
  if (tok_ == Token::kLParen) d->recv = ParseParameters(false).second;
  d->name = ParseIdent();
  auto [tparams, params] = ParseParameters(true);
  if (d->recv != nullptr && tparams != nullptr) {
    Error(tparams->opening, "method must have no type parameters");
    tparams = nullptr;
  }
  type->type_params = tparams;
  type->params = params;
  type->results = ParseResult();
  d->type = type;
  switch (tok_) {
    case Token::kLBrace:
      d->body = ParseBody();
      ExpectSemi();
      break;
    case Token::kSemicolon:
      Next();
      if (tok_ == Token::kLBrace) {
        Error(pos_, "unexpected semicolon or newline before {");
        d->body = ParseBody();
        ExpectSemi();
      }
      break;
    default:
      ExpectSemi();
  }
  return d;
}

Decl* Parser::ParseDecl(const TokenSet& sync) {
  switch (tok_) {
    case Token::kConst:
    case Token::kVar:
      return ParseGenDecl(tok_, &Parser::ParseValueSpec);
    case Token::kType:
      return ParseGenDecl(tok_, &Parser::ParseTypeSpec);
    case Token::kFunc:
      return ParseFuncDecl();
    default: {
      Pos pos = pos_;
      ErrorExpected(pos, "declaration");
      Advance(sync);
      auto* b = New<BadDecl>();
      b->from = pos;
      b->to = pos_;
      return b;
    }
  }
}

void Parser::Parse(File* f) {
  Next();
  // Errors in the very first token: most likely not Go source at all.
  bool ok = errors_.empty();
  Pos package_pos = kNoPos;
  Ident* name = nullptr;
  if (ok) {
    package_pos = Expect(Token::kPackage);
    name = ParseIdent();
    ExpectSemi();
    ok = errors_.empty();
  }
  if (ok) {
    f->package_ok = true;
    f->package_pos = package_pos;
    f->name = name;
    while (tok_ == Token::kImport) {
      f->decls.push_back(ParseGenDecl(Token::kImport, &Parser::ParseImportSpec));
    }
    while (tok_ != Token::kEOF) f->decls.push_back(ParseDecl(DeclStart()));
  }
  f->imports = std::move(imports_);
  f->comments = std::move(comments_);
  f->max_depth = max_depth_;
  // By position, then by text, so that the first error of a line does not
  // depend on the order in which recovery happened to find them.
  std::stable_sort(errors_.begin(), errors_.end(), [](const RawError& a, const RawError& b) {
    return a.offset != b.offset ? a.offset < b.offset : a.message < b.message;
  });
  f->errors.reserve(errors_.size());
  // Syntax errors: those at the first position of a line that has any; the
  // rest of the line holds consequences of those.
  int syntax_line = 0;
  Pos syntax_pos = kNoPos;
  for (RawError& e : errors_) {
    Position p = lines_.PositionOf(e.offset);
    if (!e.lexical) {
      if (p.line == syntax_line && e.offset != syntax_pos) continue;
      syntax_line = p.line;
      syntax_pos = e.offset;
    }
    if (!f->errors.empty() && f->errors.back().offset == e.offset &&
        f->errors.back().message == e.message) {
      continue;
    }
    f->errors.push_back({e.offset, p.line, p.column, std::move(e.message)});
  }
}

// ---------------------------------------------------------------------------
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
