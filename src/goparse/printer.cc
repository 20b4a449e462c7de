/*
 * Turns a parsed Go function signature or type expression back into text, spacing it the way Go's
 * own printer would. Binary operators get blanks chosen by precedence and nesting depth, a short
 * one-element struct or interface stays on one line when its source does, and parameter lists keep
 * the source's line breaks. A Printer appends to one string, and indentation is written only with
 * the next token. Each Printer keeps its own memo tables keyed by node pointer. Run creates a
 * Printer, hands it to the caller's callback and moves the text out, switching to a large stack
 * for deep trees.
 */
#include "goparse/printer.h"

#include <algorithm>
#include <unordered_map>

#include "base/text.h"
#include "goparse/large_stack.h"

namespace kelvor::goparse {

namespace {

// A struct or interface with one small element prints on one line when its
// source does; "small" is this many bytes of printed type.
constexpr int kMaxOneLineSize = 30;

// Files nested deeper than this are printed on a large stack.
constexpr int kDeepTree = 256;

// Unwraps any number of parentheses, preferring inner when it is set, e.g. ((T)) yields T; x must
// not be null.
const Expr* StripParens(const Expr* x) {
  while (x->kind == NodeKind::kParenExpr) {
    auto* p = static_cast<const ParenExpr*>(x);
    x = p->inner != nullptr ? p->inner : p->x;
  }
  return x;
}

// Analyses a binary expression for spacing: whether it mixes precedences 4
// and 5, and the precedence at which an operator pair would fuse into one
// token without blanks ("*/", "&&", "&^", "++", "--").
struct BinaryShape {
  // Set when an operator of that precedence appears among e and its operands that print without
  // parentheses.
  bool has4 = false;
  bool has5 = false;
  // Highest precedence at which a blank-less operator pair would fuse into another token; 0 when
  // none would.
  int max_problem = 0;
};

using ShapeCache = std::unordered_map<const BinaryExpr*, BinaryShape>;

// The shape of a chain is the union of its parts: flags are ORed and the larger problem wins.
void Merge(BinaryShape* into, const BinaryShape& s) {
  into->has4 = into->has4 || s.has4;
  into->has5 = into->has5 || s.has5;
  into->max_problem = std::max(into->max_problem, s.max_problem);
}

// The shape of e and of the operands that print without parentheses;
// memoised, as each operand of a chain is asked again.
BinaryShape WalkBinary(const BinaryExpr* e, ShapeCache* cache) {
  // Memoised by node address, so entries stay valid only while the tree lives; the Printer owns
  // the cache.
  if (auto it = cache->find(e); it != cache->end()) return it->second;
  BinaryShape shape;
  BinaryShape* s = &shape;
  int prec = Precedence(e->op);
  if (prec == 4) s->has4 = true;
  if (prec == 5) s->has5 = true;
  if (e->x->kind == NodeKind::kBinaryExpr) {
    auto* l = static_cast<const BinaryExpr*>(e->x);
    // A left operand of equal or higher precedence prints without parentheses, so its operators
    // count; in (a+b)*c the + is parenthesised and skipped.
    if (Precedence(l->op) >= prec) Merge(s, WalkBinary(l, cache));
  }
  switch (e->y->kind) {
    case NodeKind::kBinaryExpr: {
      auto* r = static_cast<const BinaryExpr*>(e->y);
      // The right operand is printed at prec+1, so only strictly higher precedence avoids
      // parentheses and joins the shape.
      if (Precedence(r->op) > prec) Merge(s, WalkBinary(r, cache));
      break;
    }
    case NodeKind::kStarExpr:
      if (e->op == Token::kQuo) s->max_problem = 5;  // x / *p
      break;
    case NodeKind::kUnaryExpr: {
      Token rop = static_cast<const UnaryExpr*>(e->y)->op;
      if ((e->op == Token::kQuo && rop == Token::kMul) ||
          (e->op == Token::kAnd && (rop == Token::kAnd || rop == Token::kXor))) {
        s->max_problem = 5;
      } else if ((e->op == Token::kAdd && rop == Token::kAdd) || (e->op == Token::kSub && rop == Token::kSub)) {
        s->max_problem = std::max(s->max_problem, 4);
      }
      break;
    }
    default:
      break;
  }
  (*cache)[e] = shape;
  return shape;
}

// Operators of precedence below the cutoff get blanks around them.
int Cutoff(const BinaryExpr* e, int depth, ShapeCache* cache) {
  // Example at depth 1: a*b + c mixes 4 and 5, giving cutoff 5, so only + gets blanks; a * b alone
  // gives 6; below depth 1 the cutoff is 4.
  BinaryShape s = WalkBinary(e, cache);
  if (s.max_problem > 0) return s.max_problem + 1;
  if (s.has4 && s.has5) return depth == 1 ? 5 : 4;
  return depth == 1 ? 6 : 4;
}

// A left operand at the same precedence stays at the same depth, so a+b+c spaces uniformly;
// anything else goes one level deeper.
int DiffPrec(const Expr* x, int prec) {
  if (x->kind != NodeKind::kBinaryExpr) return 1;
  return Precedence(static_cast<const BinaryExpr*>(x)->op) == prec ? 0 : 1;
}

// Parentheses start a fresh context one level shallower, never below 1.
int ReduceDepth(int depth) { return std::max(1, depth - 1); }

class Printer {
 public:
  explicit Printer(const LineTable& lines) : lines_(lines) {}

  std::string Take() { return std::move(out_); }

  // Writes only the header: "func", the receiver list if any, the name and the signature, with no
  // body.
  void FuncDecl(const goparse::FuncDecl& d) {
    Write("func ");
    if (d.recv != nullptr) {
      Parameters(*d.recv, Token::kLParen, Token::kRParen);
      Write(" ");
    }
    Write(d.name->name);
    Signature(*d.type);
  }

  void Expr(const goparse::Expr* x) { Expr1(x, kLowestPrec, 1); }

 private:
  int Line(Pos p) const { return lines_.Line(p); }

  // The indentation is written lazily, so a line break leaves no trailing tabs and a closing brace
  // gets the indent_ in force when it is written.
  void Write(std::string_view s) {
    if (pending_indent_) {
      pending_indent_ = false;
      out_.append(static_cast<size_t>(indent_), '\t');
    }
    out_ += s;
  }

  // Breaks the line: up to two newlines as the source lines apart say
  // (at least min), the indentation following with the next token.
  void LineBreak(int lines_apart, int min) {
    // Example: five source lines apart with min 1 gives two newlines, keeping at most one blank
    // line; 0 apart with min 0 writes nothing.
    int n = std::clamp(lines_apart, min, 2);
    if (n <= 0) return;
    out_.append(static_cast<size_t>(n), '\n');
    pending_indent_ = true;
  }

  void Signature(const FuncType& f) {
    if (f.type_params != nullptr) Parameters(*f.type_params, Token::kLBrack, Token::kRBrack);
    if (f.params != nullptr) {
      Parameters(*f.params, Token::kLParen, Token::kRParen);
    } else {
      // A missing parameter list still prints as "()".
      Write("()");
    }
    const FieldList* res = f.results;
    if (res == nullptr || res->NumFields() == 0) return;
    Write(" ");
    // A single unnamed result prints bare and without parentheses, so "(int)" becomes "int".
    if (res->NumFields() == 1 && res->list[0]->names.empty()) {
      Expr(StripParens(res->list[0]->type));  // a single unnamed result
      return;
    }
    Parameters(*res, Token::kLParen, Token::kRParen);
  }

  // A parameter, result, receiver or type parameter list. A parameter that
  // starts on a later line than the previous one ended starts a new line,
  // and a closing bracket on a later line than the last parameter ended
  // gets a trailing comma and a line of its own.
  void Parameters(const FieldList& fields, Token open, Token close) {
    Write(TokenString(open));
    if (!fields.list.empty()) {
      // Without a known opening position prev_line is 0, and the test below then never breaks
      // lines.
      int prev_line = fields.opening != kNoPos ? Line(fields.opening) : 0;
      bool indented = false;
      for (size_t i = 0; i < fields.list.size(); ++i) {
        const Field* par = fields.list[i];
        int beg = Line(StartOf(par));
        if (i > 0) Write(",");
        if (prev_line > 0 && prev_line < beg) {
          // The indent rises once, at the first break, and holds for the rest of the list.
          if (!indented) {
            indent_++;
            indented = true;
          }
          LineBreak(beg - prev_line, 1);
        } else if (i > 0) {
          Write(" ");
        }
        if (!par->names.empty()) {
          IdentList(par->names);
          Write(" ");
        }
        Expr(StripParens(par->type));
        // Measured from the end of the type, so a multi-line type moves the point the next
        // parameter is compared with.
        prev_line = Line(EndOf(par->type));
      }
      int closing = fields.closing != kNoPos ? Line(fields.closing) : 0;
      if (indented) indent_--;
      if (prev_line > 0 && prev_line < closing) {
        Write(",");
        LineBreak(closing - prev_line, 1);
      }
    }
    Write(TokenString(close));
  }

  void IdentList(const List<Ident>& names) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (i > 0) Write(", ");
      Write(names[i]->name);
    }
  }

  void ExprList(const List<goparse::Expr>& list, int depth) {
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) Write(", ");
      Expr1(list[i], kLowestPrec, depth);
    }
  }

  // Printed size of x on one line, or kMaxOneLineSize + 1 when larger or
  // when it would span lines.
  int NodeSize(const goparse::Expr* x) {
    auto it = sizes_.find(x);
    if (it != sizes_.end()) return it->second;
    // A request for x made while x itself is being measured receives the too-large value instead
    // of recursing.
    sizes_[x] = kMaxOneLineSize + 1;  // while measuring
    Printer sub(lines_);
    // The sub-printer borrows the cache by swapping it in, so sizes measured on the way are kept
    // when it is swapped back.
    sub.sizes_.swap(sizes_);
    sub.Expr(x);
    sizes_.swap(sub.sizes_);
    int size = kMaxOneLineSize + 1;
    // Any control character, such as a newline or tab, means the node would span lines, so it
    // counts as too large.
    if (sub.out_.size() <= static_cast<size_t>(kMaxOneLineSize) &&
        std::none_of(sub.out_.begin(), sub.out_.end(), [](char c) { return static_cast<unsigned char>(c) < ' '; })) {
      size = static_cast<int>(sub.out_.size());
    }
    sizes_[x] = size;
    return size;
  }

  bool IsOneLineFieldList(const List<Field>& list) {
    if (list.size() != 1) return false;
    const Field* f = list[0];
    if (f->tag != nullptr) return false;
    // Go's printer counts the names as one blank only.
    int names = f->names.empty() ? 0 : 1;
    return names + NodeSize(f->type) <= kMaxOneLineSize;
  }

  void FieldListBody(const FieldList& fields, bool is_struct) {
    const List<Field>& list = fields.list;
    // Positions on both braces are needed; otherwise the body is always printed across lines.
    bool src_one_line =
        fields.opening != kNoPos && fields.closing != kNoPos && Line(fields.opening) == Line(fields.closing);
    if (src_one_line) {
      if (list.empty()) {
        Write("{}");
        return;
      }
      if (IsOneLineFieldList(list)) {
        Write("{ ");
        OneField(*list[0], is_struct);
        Write(" }");
        return;
      }
    }
    // One-line forms write "{" right after the keyword ("struct{ x int }"), while the multi-line
    // form writes " {".
    Write(" {");
    indent_++;
    if (!list.empty()) LineBreak(1, 1);
    int prev_end = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      const Field* f = list[i];
      // A gap of two or more source lines becomes one blank line between fields.
      if (i > 0) LineBreak(Line(StartOf(f)) - prev_end, 1);
      OneField(*f, is_struct);
      prev_end = Line(EndOf(f));
    }
    indent_--;
    LineBreak(1, 1);
    Write("}");
  }

  void OneField(const Field& f, bool is_struct) {
    // An interface method prints as its name followed by the signature.
    if (!is_struct && !f.names.empty() && f.type->kind == NodeKind::kFuncType) {
      Write(f.names[0]->name);  // a method: name and signature, no "func"
      Signature(*static_cast<const FuncType*>(f.type));
      return;
    }
    if (!f.names.empty()) {
      IdentList(f.names);
      Write(" ");
    }
    Expr(f.type);
    if (f.tag != nullptr) {
      Write(" ");
      Write(f.tag->value);
    }
  }

  void BinaryExpr(const goparse::BinaryExpr* x, int prec1, int cutoff, int depth) {
    int prec = Precedence(x->op);
    // A context that binds tighter than this operator forces parentheses, inside which printing
    // restarts at the lowest precedence.
    if (prec < prec1) {
      Write("(");
      Expr1(x, kLowestPrec, ReduceDepth(depth));
      Write(")");
      return;
    }
    bool blank = prec < cutoff;
    Expr1(x->x, prec, depth + DiffPrec(x->x, prec));
    if (blank) Write(" ");
    Write(TokenString(x->op));
    if (blank) Write(" ");
    // prec+1 parenthesises an equal-precedence right operand, so a-(b-c) keeps its meaning.
    Expr1(x->y, prec + 1, depth + 1);
  }

  void Expr1(const goparse::Expr* x, int prec1, int depth) {
    switch (x->kind) {
      case NodeKind::kBadExpr:
        Write("BadExpr");
        return;
      case NodeKind::kIdent:
        Write(static_cast<const Ident*>(x)->name);
        return;
      case NodeKind::kBasicLit:
        Write(static_cast<const BasicLit*>(x)->value);
        return;
      case NodeKind::kBinaryExpr: {
        auto* b = static_cast<const goparse::BinaryExpr*>(x);
        // Cutoff tests depth == 1, so the depth is lifted to at least 1.
        depth = std::max(depth, 1);
        BinaryExpr(b, prec1, Cutoff(b, depth, &shapes_), depth);
        return;
      }
      case NodeKind::kKeyValueExpr: {
        auto* kv = static_cast<const KeyValueExpr*>(x);
        Expr(kv->key);
        Write(": ");
        Expr(kv->value);
        return;
      }
      case NodeKind::kStarExpr: {
        auto* s = static_cast<const StarExpr*>(x);
        // Selectors and calls ask for kHighestPrec, so *p used as an operand prints as (*p).f.
        if (kUnaryPrec < prec1) {
          Write("(*");
          Expr(s->x);
          Write(")");
        } else {
          Write("*");
          Expr(s->x);
        }
        return;
      }
      case NodeKind::kUnaryExpr: {
        auto* u = static_cast<const UnaryExpr*>(x);
        if (kUnaryPrec < prec1) {
          Write("(");
          Expr(u);
          Write(")");
        } else {
          Write(TokenString(u->op));
          // range is a keyword and needs a blank before its operand.
          if (u->op == Token::kRange) Write(" ");
          Expr1(u->x, kUnaryPrec, depth);
        }
        return;
      }
      case NodeKind::kFuncLit: {
        auto* f = static_cast<const FuncLit*>(x);
        Write("func");
        Signature(*f->type);
        // Function literal bodies are elided.
        Write(" {...}");
        return;
      }
      case NodeKind::kParenExpr: {
        auto* p = static_cast<const ParenExpr*>(x);
        if (p->x->kind == NodeKind::kParenExpr) {
          // ((x)) prints as (x).
          Expr1(p->x, kLowestPrec, depth);  // one pair of parentheses is enough
        } else {
          Write("(");
          Expr1(p->x, kLowestPrec, ReduceDepth(depth));
          Write(")");
        }
        return;
      }
      case NodeKind::kSelectorExpr: {
        auto* s = static_cast<const SelectorExpr*>(x);
        Expr1(s->x, kHighestPrec, depth);
        Write(".");
        Write(s->sel->name);
        return;
      }
      case NodeKind::kTypeAssertExpr: {
        auto* t = static_cast<const TypeAssertExpr*>(x);
        Expr1(t->x, kHighestPrec, depth);
        Write(".(");
        if (t->type != nullptr) {
          Expr(t->type);
        } else {
          Write("type");
        }
        Write(")");
        return;
      }
      case NodeKind::kIndexExpr: {
        auto* ix = static_cast<const IndexExpr*>(x);
        // The indexed operand restarts at depth 1, while the indices go one level deeper.
        Expr1(ix->x, kHighestPrec, 1);
        Write("[");
        ExprList(ix->indices, depth + 1);
        Write("]");
        return;
      }
      case NodeKind::kSliceExpr: {
        auto* s = static_cast<const SliceExpr*>(x);
        Expr1(s->x, kHighestPrec, 1);
        Write("[");
        const goparse::Expr* idx[3] = {s->low, s->high, s->max};
        int n = s->max != nullptr ? 3 : 2;
        bool blanks = false;
        // Blanks around colons only at the top depth, and only when two or more indices are
        // present and one is binary: s[lo+1 : hi], but s[a:b].
        if (depth <= 1) {
          int count = 0;
          bool binaries = false;
          for (int i = 0; i < n; ++i) {
            if (idx[i] == nullptr) continue;
            count++;
            if (idx[i]->kind == NodeKind::kBinaryExpr) binaries = true;
          }
          blanks = count > 1 && binaries;
        }
        for (int i = 0; i < n; ++i) {
          if (i > 0) {
            // A blank goes only next to a present index.
            if (idx[i - 1] != nullptr && blanks) Write(" ");
            Write(":");
            if (idx[i] != nullptr && blanks) Write(" ");
          }
          if (idx[i] != nullptr) Expr1(idx[i], kLowestPrec, depth + 1);
        }
        Write("]");
        return;
      }
      case NodeKind::kCallExpr: {
        auto* c = static_cast<const CallExpr*>(x);
        // With several arguments, each is printed one level deeper, so f(a+b, c) prints its sum
        // tightly.
        if (c->args.size() > 1) depth++;
        // A func type callee needs parentheses to read as a conversion, e.g. (func())(x).
        if (c->fun->kind == NodeKind::kFuncType) {
          Write("(");
          Expr1(c->fun, kHighestPrec, depth);
          Write(")");
        } else {
          Expr1(c->fun, kHighestPrec, depth);
        }
        Write("(");
        ExprList(c->args, depth);
        if (c->ellipsis != kNoPos) Write("...");
        Write(")");
        return;
      }
      case NodeKind::kCompositeLit: {
        auto* c = static_cast<const CompositeLit*>(x);
        if (c->type != nullptr) Expr1(c->type, kHighestPrec, depth);
        Write("{");
        // Elements of a composite literal restart at depth 1.
        ExprList(c->elts, 1);
        Write("}");
        return;
      }
      case NodeKind::kEllipsis: {
        auto* e = static_cast<const Ellipsis*>(x);
        Write("...");
        if (e->elt != nullptr) Expr(e->elt);
        return;
      }
      case NodeKind::kArrayType: {
        auto* a = static_cast<const ArrayType*>(x);
        Write("[");
        if (a->len != nullptr) Expr(a->len);
        Write("]");
        Expr(a->elt);
        return;
      }
      case NodeKind::kStructType:
        Write("struct");
        FieldListBody(*static_cast<const StructType*>(x)->fields, true);
        return;
      case NodeKind::kFuncType:
        Write("func");
        Signature(*static_cast<const FuncType*>(x));
        return;
      case NodeKind::kInterfaceType:
        Write("interface");
        FieldListBody(*static_cast<const InterfaceType*>(x)->methods, false);
        return;
      case NodeKind::kMapType: {
        auto* m = static_cast<const MapType*>(x);
        Write("map[");
        Expr(m->key);
        Write("]");
        Expr(m->value);
        return;
      }
      case NodeKind::kChanType: {
        auto* c = static_cast<const ChanType*>(x);
        switch (c->dir) {
          case ChanDir::kBoth:
            Write("chan ");
            break;
          case ChanDir::kRecv:
            Write("<-chan ");
            break;
          case ChanDir::kSend:
            Write("chan<- ");
            break;
        }
        Expr(c->value);
        return;
      }
      default:
        Write("BadExpr");
        return;
    }
  }

  const LineTable& lines_;
  std::string out_;
  int indent_ = 0;
  bool pending_indent_ = false;
  // Both memo tables are keyed by node address and live as long as this Printer.
  std::unordered_map<const goparse::Expr*, int> sizes_;
  ShapeCache shapes_;
};

// Runs print, on a large stack when the tree may be deep.
std::string Run(const File& file, const std::function<void(Printer&)>& print) {
  std::string out;
  auto job = [&] {
    Printer p(file.lines);
    print(p);
    out = p.Take();
  };
  // Shallow trees run on the caller's stack; when RunOnLargeStack returns false, the job runs here
  // instead.
  if (file.max_depth <= kDeepTree || !internal::RunOnLargeStack(job)) job();
  return out;
}

}  // namespace

std::string PrintSignature(const File& file, const FuncDecl& decl) {
  return Run(file, [&](Printer& p) { p.FuncDecl(decl); });
}

std::string PrintType(const File& file, const Expr& type) {
  return Run(file, [&](Printer& p) { p.Expr(&type); });
}

// Each run of ASCII whitespace becomes one blank, including leading and trailing runs, which are
// not trimmed: "a \n\t b" becomes "a b".
std::string CollapseSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_space = false;
  for (char c : s) {
    if (base::IsASCIISpace(c)) {
      if (!in_space) out += ' ';
      in_space = true;
    } else {
      out += c;
      in_space = false;
    }
  }
  return out;
}

}  // namespace kelvor::goparse
