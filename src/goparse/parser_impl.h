// Internal to the parser: its state and grammar functions, whose
// definitions are split by part of the grammar over parser.cc (tokens,
// errors, the file), parse_type.cc, parse_expr.cc, parse_stmt.cc and
// parse_decl.cc. One Parser reads one text once; not safe for concurrent use.
#pragma once

#include <bitset>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "goparse/ast.h"
#include "goparse/parser.h"
#include "goparse/scanner.h"

namespace kelvor::goparse::internal {

using TokenSet = std::bitset<static_cast<size_t>(Token::kVar) + 1>;

// Where recovery resumes after an error inside a statement list, at the top
// level, and inside an expression.
const TokenSet& StmtStart();
const TokenSet& DeclStart();
const TokenSet& ExprEnd();

// x without its parentheses (O(1): parenthesised expressions keep it).
Expr* Unparen(Expr* x);
// Sets p->x and p->inner.
void SetParenContent(ParenExpr* p, Expr* x);
// Whether x is certainly a type element (a type literal, ~T, or a union or
// parenthesis holding one) rather than something that could be a value.
bool IsTypeElem(const Expr* x);
// Whether an import path literal names a plausible package.
bool IsValidImportPath(std::string_view lit);

struct RawError {
  Pos offset;
  std::string message;
  bool lexical;
};

enum class SimpleMode { kBasic, kLabelOk, kRangeOk };

class Parser {
 public:
  Parser(std::string_view src, unsigned mode, int max_nesting, Arena* arena, const LineTable& lines)
      : src_(src),
        max_nesting_(max_nesting),
        mode_(mode),
        arena_(arena),
        lines_(lines),
        max_errors_((mode & kAllErrors) ? kMaxErrors : 10),
        // Last: the scanner reads (and may report) the first character now.
        scanner_(src, (mode & kKeepComments) != 0, [this](Pos p, std::string m) { AddError(p, std::move(m), true); }) {}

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
  void ParseGenericType(TypeSpec* entry, Pos lbrack, Ident* name0, Expr* typ0);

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

}  // namespace kelvor::goparse::internal
