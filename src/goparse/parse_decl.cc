#include "goparse/parser_impl.h"

#include <string>

namespace kelvor::goparse::internal {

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
namespace {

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

}  // namespace

Spec* Parser::ParseTypeSpec(Token, int) {
  auto* entry = New<TypeSpec>();
  entry->name = ParseIdent();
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
        ParseGenericType(entry, lbrack, pname, ptype);
      } else {
        entry->type = ParseArrayType(lbrack, x);
      }
    } else {
      entry->type = ParseArrayType(lbrack, nullptr);
    }
  } else {
    if (tok_ == Token::kAssign) {
      entry->assign = pos_;
      Next();
    }
    entry->type = ParseType();
  }
  ExpectSemi();
  return entry;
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
    if (!f->errors.empty() && f->errors.back().offset == e.offset && f->errors.back().message == e.message) {
      continue;
    }
    f->errors.push_back({e.offset, p.line, p.column, std::move(e.message)});
  }
}

}  // namespace kelvor::goparse::internal
