/*
 * Parses Go expressions by recursive descent. ParseBinaryExpr climbs operator precedence over
 * ParseUnaryExpr, which handles prefix operators and otherwise falls through to ParsePrimaryExpr.
 * That loop appends selectors, type assertions, indexes, slices, calls and composite literals to
 * the operand from ParseOperand. The methods share the token cursor (tok_, pos_, lit_) and
 * expr_lev_, which is raised inside parentheses, brackets, arguments, literals and function bodies
 * and set to -1 by control statement headers; its sign decides whether a brace after a bare type
 * name opens a composite literal. Nesting depth is counted with Nest guards, or with paired Enter
 * calls and one Leave(n).
 */
#include "goparse/parser_impl.h"

namespace kelvor::goparse::internal {

// ---------------------------------------------------------------------------
// Expressions

Expr* Parser::ParseBinaryExpr(Expr* x, int prec1, bool check) {
  // A null x means the left operand is still to be read; ParseTypeSpec instead passes a primary
  // expression it has already parsed.
  if (x == nullptr) x = ParseUnaryExpr();
  int n = 0;  // each operator nests the tree one level deeper
  while (true) {
    Token op = tok_;
    if (in_rhs_ && op == Token::kAssign) op = Token::kEql;  // "=" where "==" was meant
    int oprec = Precedence(op);
    // Only operators binding at least as tightly as prec1 are taken here, and the right operand is
    // parsed at oprec + 1, so operators of equal precedence associate left: in a-b-c the inner
    // call stops at the second -, giving (a-b)-c.
    if (oprec < prec1) break;
    Enter();
    // n counts the Enter calls so that the single Leave(n) after the loop undoes all of them
    // together.
    n++;
    Pos pos = Expect(op);
    Expr* y = ParseBinaryExpr(nullptr, oprec + 1, check);
    auto* b = New<BinaryExpr>();
    // ParseTypeSpec passes check false because x may turn out to be a constraint such as ~int |
    // string rather than an expression.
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
    // ~ is taken as a prefix operator so that constraint terms such as ~int parse as unary
    // expressions.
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
      // After <-, a parsed channel type means the arrow belongs to the type. Each send-only chan
      // met becomes receive-only and hands its own arrow to the next inner chan, so <-chan<- chan
      // int becomes <-chan (<-chan int).
      if (x->kind == NodeKind::kChanType) {
        // <-chan T: the arrow belongs to the channel type(s) parsed already.
        auto* typ = static_cast<ChanType*>(x);
        ChanDir dir = ChanDir::kSend;
        while (typ != nullptr && dir == ChanDir::kSend) {
          // <-<-chan int reaches here: the inner type is already receive-only, so the extra arrow
          // has no chan to attach to.
          if (typ->dir == ChanDir::kRecv) ErrorExpected(typ->arrow, "'chan'");
          Pos old_arrow = typ->arrow;
          typ->begin = arrow;
          typ->arrow = arrow;
          arrow = old_arrow;
          dir = typ->dir;
          typ->dir = ChanDir::kRecv;
          typ = typ->value->kind == NodeKind::kChanType ? static_cast<ChanType*>(typ->value) : nullptr;
        }
        // The chain ended while the arrow was still unplaced, as in <-chan<- int, whose element is
        // not a channel.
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
      // The operand of * may be a type (pointer type) or a value (dereference), so it is checked
      // as either.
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
    // Only the tokens that extend x enter a nesting level; anything else ends the loop with
    // nothing to undo.
    if (tok_ == Token::kPeriod || tok_ == Token::kLBrack || tok_ == Token::kLParen || tok_ == Token::kLBrace) {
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
            // A closing brace is left in place so the enclosing block can still close; the
            // placeholder selector _ keeps a SelectorExpr in the tree.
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
            // A bare name may equally be a value followed by a block, so it starts a literal only
            // when expr_lev_ >= 0. In if x {, expr_lev_ is -1 and the brace opens the body. Array,
            // struct and map types cannot be followed by a block, so they always start a literal.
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
        // This break leaves the switch only; the break after it ends the loop and leaves the brace
        // to the caller.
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
      // Raising expr_lev_ lets a parenthesized operand hold composite literals even in a control
      // header, as in if x == (T{}) {.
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
  // The skipped tokens are covered by a BadExpr from the error position up to where scanning
  // resumed.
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
  // x[] is reported, and the IndexExpr still gets one zero-width BadExpr index, so consumers
  // always see a non-empty index list.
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
  // The first index may be a type, as in a generic instance m[int]; a leading colon leaves the low
  // index null.
  if (tok_ != Token::kColon) index[0] = ParseRhsOrType();
  int ncolons = 0;
  if (tok_ == Token::kColon) {
    // At most two colons are taken. index[ncolons] is filled after the increment, so s[a:b:c]
    // yields index {a, b, c} with ncolons 2, and s[:] yields no indexes with ncolons 1.
    while (tok_ == Token::kColon && ncolons < 2) {
      colons[ncolons++] = pos_;
      Next();
      if (tok_ != Token::kColon && tok_ != Token::kRBrack && tok_ != Token::kEOF) {
        index[ncolons] = ParseRhs();
      }
    }
  } else if (tok_ == Token::kComma) {
    // A comma makes this a type argument list. The remaining entries are parsed as types, and a
    // trailing comma before ] is accepted.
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
        // For s[a::c] the missing middle index becomes a BadExpr spanning from just after the
        // first colon to the second.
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
  // A plain index is stored as a one-element list, so IndexExpr always holds its operands in
  // indices.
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
  // Arguments stop after an ellipsis, so f(xs...) can only end the list; AtComma returning false
  // also ends it when no comma follows.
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
  // A brace with no type before it is an element literal whose type is elided, as in the inner {1}
  // of [][]int{{1}}.
  if (tok_ == Token::kLBrace) return ParseLiteralValue(nullptr);
  return ParseExpr();
}

Expr* Parser::ParseElement() {
  // A key may itself be a braced literal, so both sides go through ParseValue.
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
  // Without a following brace this is a function type, for example a conversion or parameter type,
  // not a literal.
  if (tok_ != Token::kLBrace) return type;
  auto* lit = New<FuncLit>();
  lit->type = type;
  // The body's statements are parsed at a raised level, so that x := T{} inside a function literal
  // within an if header is still read as a composite literal.
  expr_lev_++;
  lit->body = ParseBody();
  expr_lev_--;
  return lit;
}

}  // namespace kelvor::goparse::internal
