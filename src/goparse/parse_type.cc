/*
 * Parses Go type syntax (names, qualified and instantiated names, arrays, slices, structs,
 * pointers, functions, interfaces, maps, channels, parameter lists and type-set unions) into AST
 * nodes, reading the shared current token (tok_, pos_, lit_) and consuming it with Next and
 * Expect. TryIdentOrType turns the current token into the matching type parser or null, and
 * ParseType adds error recovery on top of it. Parameter lists are read one entry at a time by
 * ParseParamDecl; ParseParameterList then decides, once the whole list is known, whether lone
 * identifiers are names or types. Bracketed contents raise expr_lev_ and lower it again before the
 * closing bracket is expected. Constraints and interface elements build '|' unions through
 * EmbeddedElem and EmbeddedTerm.
 */
#include "goparse/parser_impl.h"

namespace kelvor::goparse::internal {

// ---------------------------------------------------------------------------
// Types

Expr* Parser::ParseType() {
  // When nothing here can start a type, the error is reported and tokens up to the next comma,
  // colon, semicolon or closing bracket are skipped, so the caller gets a BadExpr spanning the
  // skipped text instead of null.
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
  // A caller that has already consumed the name passes it in; only one period is taken, so "pkg.T"
  // becomes a SelectorExpr.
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
  // A '[' right after the name makes it a generic instantiation such as "pkg.List[int]".
  if (tok_ == Token::kLBrack) t = ParseTypeInstance(t);
  return t;
}

Expr* Parser::ParseTypeInstance(Expr* type) {
  Pos opening = Expect(Token::kLBrack);
  expr_lev_++;
  std::vector<Expr*> list;
  while (tok_ != Token::kRBrack && tok_ != Token::kEOF) {
    list.push_back(ParseType());
    // AtComma also returns true after reporting a missing comma, so the loop keeps reading
    // arguments until ']' or end of file.
    if (!AtComma("type argument list", Token::kRBrack)) break;
    Next();
  }
  expr_lev_--;
  Pos closing = ExpectClosing(Token::kRBrack, "type argument list");
  auto* ix = New<IndexExpr>();
  ix->x = type;
  ix->lbrack = opening;
  ix->rbrack = closing;
  // For "T[]" an IndexExpr is still built, holding one BadExpr that starts just after '[', so
  // indices are never empty.
  if (list.empty()) {
    ErrorExpected(closing, "type argument list");
    list.push_back(Bad(opening + 1, closing));
  }
  ix->indices = MakeList(list);
  return ix;
}

Expr* Parser::ParseArrayType(Pos lbrack, Expr* len) {
  // A caller that has already read the length passes it in. "[...]T" gets an Ellipsis length and
  // "[]T" leaves len null, which marks a slice.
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
  // The stray comma is reported and skipped so that the ']' after it still matches.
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
  // trailing_comma remembers a comma directly before ']'; it is legal in a type argument list and
  // is reported only if the result turns out to be an array.
  Pos lbrack = Expect(Token::kLBrack);
  Pos trailing_comma = kNoPos;
  std::vector<Expr*> args;
  if (tok_ != Token::kRBrack) {
    expr_lev_++;
    // Each argument may be an array length or a type argument, so both values and types are
    // accepted here.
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
  // "x []T" has no arguments and can only be a slice field named x.
  if (args.empty()) {
    auto* a = New<ArrayType>();
    a->lbrack = lbrack;
    a->elt = ParseType();
    return {x, a};
  }
  // One argument followed by a type is an array field: for "a [4]int" args holds 4, TryIdentOrType
  // reads int, and the result is an ArrayType of length 4 named a.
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
  // Anything else, such as "List[K, V]" followed by a tag or ';', is an instantiated embedded
  // type, so a null name is returned to show that x is part of the type.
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
      // A lone identifier before '.', a tag string, ';' or '}' is an embedded type, for example
      // "Reader" or "io.Reader".
      if (tok_ == Token::kPeriod || tok_ == Token::kString || tok_ == Token::kSemicolon || tok_ == Token::kRBrace) {
        // An embedded type.
        type = name;
        if (tok_ == Token::kPeriod) type = ParseQualifiedIdent(name);
      } else {
        names.push_back(name);
        while (tok_ == Token::kComma) {
          Next();
          names.push_back(ParseIdent());
        }
        // Only a single name followed by '[' is ambiguous; "a, b [4]int" can only be names with an
        // array type.
        if (names.size() == 1 && tok_ == Token::kLBrack) {
          auto [n, t] = ParseArrayFieldOrTypeInstance(name);
          type = t;
          // Dropping the name makes the field embedded.
          if (n == nullptr) names.clear();  // an embedded instantiated type
        } else {
          type = ParseType();
        }
      }
      break;
    }
    // "*T" embeds a pointer; "*(T)" is reported but still parsed, and its ')' is skipped if
    // present.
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
    // "(T)" and "(*T)" are reported as errors but parsed like the unparenthesized forms.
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
  // An optional tag follows the type; lit_ holds the literal exactly as scanned, quotes included.
  if (tok_ == Token::kString) {
    auto* tag = New<BasicLit>();
    tag->pos = pos_;
    tag->tok = Token::kString;
    tag->value = lit_;
    f->tag = tag;
    Next();
  }
  // ExpectSemi lets the semicolon be omitted before '}'.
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
  // The loop ends at the first token that cannot start a field, which should be '}'.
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

// Reads one parameter list entry as a name, a type or both, without deciding what a lone
// identifier means. A name that was already consumed is passed in; tok_ is then briefly
// overwritten so the identifier branch is taken, and the saved token is restored before the token
// after the name is inspected. type_sets_ok allows '~' and '|' as in type parameter constraints.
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
      // The token after the name decides: a type start gives "name Type", '[' is ambiguous, '.'
      // makes the name a package qualifier, and ',' or ')' leave a lone name for
      // ParseParameterList to resolve.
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
        // "P ~int" keeps P as the name and parses the constraint as a type set.
        case Token::kTilde:
          if (type_sets_ok) {
            f.type = EmbeddedElem(nullptr);
            return f;
          }
          break;
        // "A | B" means the identifier was the first union term, not a name.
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
  // A union can continue after a full type, as in "P []int | string".
  if (type_sets_ok && tok_ == Token::kOr && f.type != nullptr) f.type = EmbeddedElem(f.type);
  return f;
}

// name0 and typ0 let a caller hand over a first entry it has already parsed; with name0 set, the
// loop runs at least once even if the closing token is current.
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
    // An entry that yielded neither a name nor a type after an error is dropped.
    if (par.name != nullptr || par.type != nullptr) {
      list.push_back(par);
      if (par.name != nullptr && par.type != nullptr) named++;
    }
    if (!AtComma("parameter list", closing)) break;
    Next();
  }

  std::vector<Field*> params;
  if (list.empty()) return params;

  // With no "name Type" pair, as in "(int, string)", every lone identifier is really a type.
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
          // A type without a name, as in "(x int, []byte)", gets a placeholder "_" so that
          // grouping below sees every entry named.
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

  // Unnamed parameters each become a Field with a type and no names.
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
  // Grouping compares type pointers, so only names that share one node from the backfill above,
  // like a and b, form one Field; two separately written "int" stay separate fields.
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
  // A '[' before '(' opens a type parameter list; an empty one is reported and dropped.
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
  // A result is a parenthesized list or a single unnamed type; with neither, null is returned.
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
  // Type parameters are parsed here only so that they can be reported.
  if (tparams != nullptr) Error(tparams->opening, "function type must have no type parameters");
  ft->params = params;
  ft->results = ParseResult();
  return ft;
}

Field* Parser::ParseMethodSpec() {
  auto* f = New<Field>();
  Expr* x = ParseTypeName(nullptr);
  // A name followed by '[' is either a method with type parameters, as in "M[P any]()", or an
  // embedded instance, as in "I[int]". The first case is recognized when the first bracketed
  // expression is an identifier followed by neither ',' nor ']'.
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
        // These type parameters are parsed only to get past them and are discarded.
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

// x is a first term the caller has already parsed; terms fold to the left, so "A | B | C" becomes
// ((A | B) | C).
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
      // A spec without names is embedded and may continue as a union.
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
  // "chan T" leaves the direction at its default, "chan<- T" sends, and "<-chan T" receives.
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
    // In a type context '[' always starts an array or slice type.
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
      // SetParenContent keeps both the direct content and the innermost expression below nested
      // parentheses.
      SetParenContent(p, ParseType());
      p->rparen = Expect(Token::kRParen);
      return p;
    }
    default:
      return nullptr;
  }
}

// The caller has consumed '[' and the first name, and possibly the first type, of a generic type
// declaration; a following '=' is recorded in entry->assign before the type is parsed.
void Parser::ParseGenericType(TypeSpec* entry, Pos lbrack, Ident* name0, Expr* typ0) {
  auto* fl = New<FieldList>();
  fl->opening = lbrack;
  fl->list = MakeList(ParseParameterList(name0, typ0, Token::kRBrack));
  fl->closing = Expect(Token::kRBrack);
  entry->type_params = fl;
  if (tok_ == Token::kAssign) {
    entry->assign = pos_;
    Next();
  }
  entry->type = ParseType();
}

}  // namespace kelvor::goparse::internal
