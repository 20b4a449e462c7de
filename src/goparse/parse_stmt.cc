/*
 * Parses Go statements. ParseStmt dispatches on the current token to one method per statement
 * form. Assignments, sends, increments, labels and expression statements all start as an
 * expression list in ParseSimpleStmt, and the token after the list picks the form. The if, switch
 * and for headers set expr_lev_ to -1 while parsing, so a brace ends the header instead of opening
 * a composite literal, and restore it afterwards. MakeExpr then turns a header statement into the
 * needed condition or tag. Malformed input is reported and replaced with BadStmt or BadExpr nodes,
 * so each method still returns a node and parsing continues.
 */
#include "goparse/parser_impl.h"

#include <string>
#include <tuple>

namespace kelvor::goparse::internal {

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
  // Stopping at case and default lets a clause body end where the next clause of a switch or
  // select begins.
  while (tok_ != Token::kCase && tok_ != Token::kDefault && tok_ != Token::kRBrace && tok_ != Token::kEOF) {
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
      // A labeled statement has already parsed, and terminated, the statement it labels, so no
      // second semicolon is expected.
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
      // A newline literal marks a semicolon inserted at a line end rather than one written in the
      // source.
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
      // Tokens are skipped to the next statement start, and the BadStmt covers the skipped span.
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
      // range is accepted only in for headers (kRangeOk) and only after := or =. It is wrapped as
      // a unary kRange expression, and is_range tells ParseForStmt to build a RangeStmt.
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
  // Every remaining form takes a single expression; extra ones are reported, and parsing goes on
  // with x[0].
  if (x.size() > 1) ErrorExpected(StartOf(x[0]), "1 expression");
  switch (tok_) {
    case Token::kColon: {
      Pos colon = pos_;
      Next();
      // Labels are allowed only in statement position and only on a bare identifier; the labeled
      // statement is parsed recursively.
      if (mode == SimpleMode::kLabelOk && x[0]->kind == NodeKind::kIdent) {
        auto* l = New<LabeledStmt>();
        l->label = static_cast<Ident*>(x[0]);
        l->colon = colon;
        l->stmt = ParseStmt();
        return {l, false};
      }
      Error(colon, "illegal label declaration");
      // The BadStmt runs to colon + 1 so that it includes the colon itself.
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
  // Parsing as an operand that may be a type lets (T)(x) conversions through; parentheses around
  // the whole call are reported and then stripped.
  Expr* x = ParseRhsOrType();  // may be a conversion: (T)(x)
  Expr* t = Unparen(x);
  if (t != x) {
    Error(StartOf(x), "expression in " + std::string(call_type) + " must not be parenthesized");
    x = t;
  }
  if (x->kind == NodeKind::kCallExpr) return static_cast<CallExpr*>(x);
  // A BadExpr has already been reported, so only other non-calls, such as go f, get the invoke
  // error at their end.
  if (x->kind != NodeKind::kBadExpr) {
    Error(SafePos(EndOf(x)), "function must be invoked in " + std::string(call_type) + " statement");
  }
  return nullptr;
}

Stmt* Parser::ParseGoStmt() {
  Pos pos = Expect(Token::kGo);
  CallExpr* call = ParseCallExpr("go");
  ExpectSemi();
  // The BadStmt spans the two bytes of the keyword go; ParseDeferStmt uses five for defer.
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
  // Results are parsed only when the statement does not end at once, so return } and a bare return
  // leave them empty.
  if (tok_ != Token::kSemicolon && tok_ != Token::kRBrace) r->results = MakeList(ParseList(true));
  ExpectSemi();
  return r;
}

Stmt* Parser::ParseBranchStmt(Token tok) {
  auto* b = New<BranchStmt>();
  b->tok = tok;
  b->tok_pos = Expect(tok);
  // fallthrough never takes a label; a following identifier is left for ExpectSemi to report.
  if (tok != Token::kFallthrough && tok_ == Token::kIdent) b->label = ParseIdent();
  ExpectSemi();
  return b;
}

Expr* Parser::MakeExpr(Stmt* s, std::string_view want) {
  // A null statement passes through as a null expression, which callers use for an omitted
  // condition or tag.
  if (s == nullptr) return nullptr;
  if (s->kind == NodeKind::kExprStmt) return static_cast<ExprStmt*>(s)->x;
  // In a header a brace after a bare type name ends the header, so a composite literal there
  // leaves a partial statement; hence the hint about parentheses.
  std::string found = s->kind == NodeKind::kAssignStmt ? "assignment" : "simple statement";
  Error(StartOf(s),
        "expected " + std::string(want) + ", found " + found + " (missing parentheses around composite literal?)");
  return Bad(StartOf(s), SafePos(EndOf(s)));
}

std::pair<Stmt*, Expr*> Parser::ParseIfHeader() {
  // if { has neither init nor condition; a zero-width BadExpr stands in for the condition.
  if (tok_ == Token::kLBrace) {
    Error(pos_, "missing condition in if statement");
    return {nullptr, Bad(pos_, pos_)};
  }
  int prev_lev = expr_lev_;
  // -1 keeps bare type names from starting composite literals in the header. It is restored before
  // the final return, and the early return above never changed it.
  expr_lev_ = -1;
  Stmt* init = nullptr;
  if (tok_ != Token::kSemicolon) {
    // if var x = ... is reported, the var is skipped, and the rest is parsed as a simple
    // statement.
    if (tok_ == Token::kVar) {
      Next();
      Error(pos_, "var declaration not allowed in if initializer");
    }
    init = ParseSimpleStmt(SimpleMode::kBasic).first;
  }
  Stmt* cond_stmt = nullptr;
  Pos semi_pos = kNoPos;
  std::string_view semi_lit;
  // A semicolon separates init from condition; when a brace follows the first statement directly,
  // that statement was the condition.
  if (tok_ != Token::kLBrace) {
    if (tok_ == Token::kSemicolon) {
      semi_pos = pos_;
      semi_lit = lit_;
      Next();
    } else {
      // Neither a semicolon nor a brace follows, so Expect reports the error; the condition is
      // still attempted.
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
    // In if ok followed by a newline and {, the newline inserted a semicolon, so ok became the
    // init and the condition is missing; that case gets the newline message.
    if (semi_lit == "\n") {
      Error(semi_pos, "unexpected newline, expecting { after if clause");
    } else {
      Error(semi_pos, "missing condition in if statement");
    }
  }
  // The returned condition is never null: every failure leaves a zero-width BadExpr at the current
  // position.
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
        // Each else if link recurses one level, so the chain is counted for nesting depth.
        Nest nest(this);  // else-if chains recurse
        s->else_stmt = ParseIfStmt();
        break;
      }
      case Token::kLBrace:
        s->else_stmt = ParseBlockStmt();
        // A block else needs its own terminator, while an else if has already consumed one in the
        // recursive call.
        ExpectSemi();
        break;
      default:
        ErrorExpected(pos_, "if statement or block");
        // The BadStmt is zero-width and no token is skipped, so the unexpected token is parsed
        // next as a statement.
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
    // Type switch clauses list types, so each entry is parsed with ParseType instead of as an
    // expression.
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
  // The guard is x.(type), the only type assertion parsed with a null type.
  auto is_type_assert = [](Expr* x) {
    return x->kind == NodeKind::kTypeAssertExpr && static_cast<TypeAssertExpr*>(x)->type == nullptr;
  };
  if (s == nullptr) return false;
  if (s->kind == NodeKind::kExprStmt) return is_type_assert(static_cast<ExprStmt*>(s)->x);
  if (s->kind == NodeKind::kAssignStmt) {
    auto* a = static_cast<AssignStmt*>(s);
    if (a->lhs.size() == 1 && a->rhs.size() == 1 && is_type_assert(a->rhs[0])) {
      // v = x.(type) is reported but still counted as a guard, so the clauses are parsed as types.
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
    // The first statement is taken as the tag until a semicolon shows it was the init. switch x :=
    // f(); x { ends with s1 x := f() and s2 x, while switch x := f(); { leaves s2 null.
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
  // A null s2 gives a null tag, which is a tagless switch.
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
    // case ch <- v: is a send, and the channel must be a single expression.
    if (tok_ == Token::kArrow) {
      if (lhs.size() > 1) ErrorExpected(StartOf(lhs[0]), "1 expression");
      auto* s = New<SendStmt>();
      s->chan = lhs[0];
      s->arrow = pos_;
      Next();
      s->value = ParseRhs();
      c->comm = s;
    } else if (tok_ == Token::kAssign || tok_ == Token::kDefine) {
      // More than two receiving operands are reported and cut to two, so case a, b, c := <-ch
      // keeps a and b.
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
      // The right side is a single expression; whether it is a receive is not checked here.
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
      // for range x has no variables. The AssignStmt gets kIllegal as its token and an empty lhs,
      // so the RangeStmt below leaves its tok unset.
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
    // The three-clause form applies only outside range. For for i := 0; i < n; i++ {, the first
    // statement moves to init, and a brace right after the second semicolon leaves post null.
    if (!is_range && tok_ == Token::kSemicolon) {
      Next();
      s1 = s2;
      s2 = nullptr;
      // for ;; { leaves s2 null, which MakeExpr turns into a null condition.
      if (tok_ != Token::kSemicolon) s2 = ParseSimpleStmt(SimpleMode::kBasic).first;
      ExpectSemi();
      if (tok_ != Token::kLBrace) s3 = ParseSimpleStmt(SimpleMode::kBasic).first;
    }
    expr_lev_ = prev_lev;
  }
  BlockStmt* body = ParseBlockStmt();
  ExpectSemi();
  if (is_range) {
    // is_range holds only when s2 is an AssignStmt whose rhs[0] is the kRange UnaryExpr built
    // above or in ParseSimpleStmt, so both casts match.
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
        // More than two range variables make the whole statement, through the end of its body, a
        // BadStmt.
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
  // Here s2 is the condition of a condition-only or three-clause loop; anything other than an
  // expression statement is reported.
  f->cond = MakeExpr(s2, "boolean or range expression");
  f->post = s3;
  f->body = body;
  return f;
}

}  // namespace kelvor::goparse::internal
