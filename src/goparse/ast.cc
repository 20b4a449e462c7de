/*
 * Computes where syntax-tree nodes begin and end in the source, and provides the arena that stores
 * nodes and text. StartOf and EndOf each follow a node to the child that holds its first or last
 * character. Where one child decides the answer, they reassign the node and loop rather than
 * recurse, and they return kNoPos for a null node. Arena hands out aligned pieces of large blocks
 * it owns, and Keep copies text into those blocks while remembering the first copy made. KindOf
 * sorts a type declaration by the kind of its type node.
 */
#include "goparse/ast.h"

#include <cstring>

namespace kelvor::goparse {

namespace {

// Casts without checking; each caller has already matched n->kind to T in its switch case.
template <class T>
const T* As(const Node* n) {
  return static_cast<const T*>(n);
}

// Shifts a position by n bytes but leaves kNoPos as it is, so a missing position never turns into
// a seemingly real one: an Ident at 10 named "abc" ends at 13.
Pos Plus(Pos p, size_t n) { return p == kNoPos ? kNoPos : p + static_cast<Pos>(n); }

}  // namespace

size_t FieldList::NumFields() const {
  size_t n = 0;
  // An unnamed field such as a bare "string" parameter counts as one, and "a, b int" counts as
  // two, so "(a, b int, string)" gives 3.
  for (const Field* f : list) n += f->names.empty() ? 1 : f->names.size();
  return n;
}

Pos StartOf(const Node* n) {
  // Reassigning n and continuing stands in for a tail call, so long chains like a.b.c.d or x+y+z
  // do not deepen the stack; cases that need a fallback still recurse once.
  for (;;) {
    if (n == nullptr) return kNoPos;
    switch (n->kind) {
      case NodeKind::kBadExpr:
        return As<BadExpr>(n)->from;
      case NodeKind::kIdent:
        return As<Ident>(n)->pos;
      case NodeKind::kEllipsis:
        return As<Ellipsis>(n)->pos;
      case NodeKind::kBasicLit:
        return As<BasicLit>(n)->pos;
      case NodeKind::kFuncLit:
        // A function literal begins with its "func" keyword, whose position its type holds.
        n = As<FuncLit>(n)->type;
        continue;
      case NodeKind::kCompositeLit: {
        auto* c = As<CompositeLit>(n);
        // A literal with an elided type, as inside an element list, begins at its brace.
        return c->type ? StartOf(c->type) : c->lbrace;
      }
      case NodeKind::kParenExpr:
        return As<ParenExpr>(n)->lparen;
      case NodeKind::kSelectorExpr:
        n = As<SelectorExpr>(n)->x;
        continue;
      case NodeKind::kIndexExpr:
        n = As<IndexExpr>(n)->x;
        continue;
      case NodeKind::kSliceExpr:
        n = As<SliceExpr>(n)->x;
        continue;
      case NodeKind::kTypeAssertExpr:
        n = As<TypeAssertExpr>(n)->x;
        continue;
      case NodeKind::kCallExpr:
        n = As<CallExpr>(n)->fun;
        continue;
      case NodeKind::kStarExpr:
        return As<StarExpr>(n)->star;
      case NodeKind::kUnaryExpr:
        return As<UnaryExpr>(n)->op_pos;
      case NodeKind::kBinaryExpr:
        n = As<BinaryExpr>(n)->x;
        continue;
      case NodeKind::kKeyValueExpr:
        n = As<KeyValueExpr>(n)->key;
        continue;
      case NodeKind::kArrayType:
        return As<ArrayType>(n)->lbrack;
      case NodeKind::kStructType:
        return As<StructType>(n)->struct_pos;
      case NodeKind::kFuncType: {
        auto* f = As<FuncType>(n);
        // For an interface method func_pos is kNoPos, so the start falls to the parameters'
        // opening parenthesis; with no parameters either, the result is kNoPos.
        if (f->func_pos != kNoPos || f->params == nullptr) return f->func_pos;
        n = f->params;
        continue;
      }
      case NodeKind::kInterfaceType:
        return As<InterfaceType>(n)->interface_pos;
      case NodeKind::kMapType:
        return As<MapType>(n)->map_pos;
      case NodeKind::kChanType:
        return As<ChanType>(n)->begin;

      case NodeKind::kBadStmt:
        return As<BadStmt>(n)->from;
      case NodeKind::kDeclStmt:
        n = As<DeclStmt>(n)->decl;
        continue;
      case NodeKind::kEmptyStmt:
        return As<EmptyStmt>(n)->semicolon;
      case NodeKind::kLabeledStmt:
        n = As<LabeledStmt>(n)->label;
        continue;
      case NodeKind::kExprStmt:
        n = As<ExprStmt>(n)->x;
        continue;
      case NodeKind::kSendStmt:
        n = As<SendStmt>(n)->chan;
        continue;
      case NodeKind::kIncDecStmt:
        n = As<IncDecStmt>(n)->x;
        continue;
      case NodeKind::kAssignStmt: {
        auto* a = As<AssignStmt>(n);
        // Normally the first left-hand operand; failing that the first right-hand one, and only
        // then the operator's own position.
        return a->lhs.empty() ? (a->rhs.empty() ? a->tok_pos : StartOf(a->rhs[0])) : StartOf(a->lhs[0]);
      }
      case NodeKind::kGoStmt:
        return As<GoStmt>(n)->go_pos;
      case NodeKind::kDeferStmt:
        return As<DeferStmt>(n)->defer_pos;
      case NodeKind::kReturnStmt:
        return As<ReturnStmt>(n)->return_pos;
      case NodeKind::kBranchStmt:
        return As<BranchStmt>(n)->tok_pos;
      case NodeKind::kBlockStmt:
        return As<BlockStmt>(n)->lbrace;
      case NodeKind::kIfStmt:
        return As<IfStmt>(n)->if_pos;
      case NodeKind::kCaseClause:
        return As<CaseClause>(n)->case_pos;
      case NodeKind::kSwitchStmt:
        return As<SwitchStmt>(n)->switch_pos;
      case NodeKind::kTypeSwitchStmt:
        return As<TypeSwitchStmt>(n)->switch_pos;
      case NodeKind::kCommClause:
        return As<CommClause>(n)->case_pos;
      case NodeKind::kSelectStmt:
        return As<SelectStmt>(n)->select_pos;
      case NodeKind::kForStmt:
        return As<ForStmt>(n)->for_pos;
      case NodeKind::kRangeStmt:
        return As<RangeStmt>(n)->for_pos;

      case NodeKind::kImportSpec: {
        auto* s = As<ImportSpec>(n);
        return s->name ? s->name->pos : StartOf(s->path);
      }
      case NodeKind::kValueSpec:
        return As<ValueSpec>(n)->names.empty() ? kNoPos : As<ValueSpec>(n)->names[0]->pos;
      case NodeKind::kTypeSpec:
        n = As<TypeSpec>(n)->name;
        continue;
      case NodeKind::kBadDecl:
        return As<BadDecl>(n)->from;
      case NodeKind::kGenDecl:
        return As<GenDecl>(n)->tok_pos;
      case NodeKind::kFuncDecl:
        // A method's receiver comes after "func", so the keyword's position is the start for
        // methods too.
        return As<FuncDecl>(n)->type->func_pos;

      case NodeKind::kField: {
        auto* f = As<Field>(n);
        if (!f->names.empty()) return f->names[0]->pos;
        n = f->type;
        continue;
      }
      case NodeKind::kFieldList: {
        auto* f = As<FieldList>(n);
        // opening is kNoPos for a single unparenthesised result, so the start is the first
        // field's.
        if (f->opening != kNoPos) return f->opening;
        return f->list.empty() ? kNoPos : StartOf(f->list[0]);
      }
    }
    // Reached only for a kind that no case handles.
    return kNoPos;
  }
}

Pos EndOf(const Node* n) {
  for (;;) {
    if (n == nullptr) return kNoPos;
    switch (n->kind) {
      case NodeKind::kBadExpr:
        return As<BadExpr>(n)->to;
      case NodeKind::kIdent:
        return Plus(As<Ident>(n)->pos, As<Ident>(n)->name.size());
      case NodeKind::kEllipsis: {
        auto* e = As<Ellipsis>(n);
        // A bare "..." array length is three bytes: at position 20 it ends at 23.
        return e->elt ? EndOf(e->elt) : Plus(e->pos, 3);
      }
      case NodeKind::kBasicLit:
        return Plus(As<BasicLit>(n)->pos, As<BasicLit>(n)->value.size());
      case NodeKind::kFuncLit:
        n = As<FuncLit>(n)->body;
        continue;
      case NodeKind::kCompositeLit:
        return Plus(As<CompositeLit>(n)->rbrace, 1);
      case NodeKind::kParenExpr:
        return Plus(As<ParenExpr>(n)->rparen, 1);
      case NodeKind::kSelectorExpr:
        n = As<SelectorExpr>(n)->sel;
        continue;
      case NodeKind::kIndexExpr:
        return Plus(As<IndexExpr>(n)->rbrack, 1);
      case NodeKind::kSliceExpr:
        return Plus(As<SliceExpr>(n)->rbrack, 1);
      case NodeKind::kTypeAssertExpr:
        return Plus(As<TypeAssertExpr>(n)->rparen, 1);
      case NodeKind::kCallExpr:
        return Plus(As<CallExpr>(n)->rparen, 1);
      case NodeKind::kStarExpr:
        n = As<StarExpr>(n)->x;
        continue;
      case NodeKind::kUnaryExpr:
        n = As<UnaryExpr>(n)->x;
        continue;
      case NodeKind::kBinaryExpr:
        n = As<BinaryExpr>(n)->y;
        continue;
      case NodeKind::kKeyValueExpr:
        n = As<KeyValueExpr>(n)->value;
        continue;
      case NodeKind::kArrayType:
        n = As<ArrayType>(n)->elt;
        continue;
      case NodeKind::kStructType:
        n = As<StructType>(n)->fields;
        continue;
      case NodeKind::kFuncType: {
        auto* f = As<FuncType>(n);
        // With neither results nor params this is EndOf(nullptr), that is kNoPos.
        return f->results ? EndOf(f->results) : EndOf(f->params);
      }
      case NodeKind::kInterfaceType:
        n = As<InterfaceType>(n)->methods;
        continue;
      case NodeKind::kMapType:
        n = As<MapType>(n)->value;
        continue;
      case NodeKind::kChanType:
        n = As<ChanType>(n)->value;
        continue;

      case NodeKind::kBadStmt:
        return As<BadStmt>(n)->to;
      case NodeKind::kDeclStmt:
        n = As<DeclStmt>(n)->decl;
        continue;
      case NodeKind::kEmptyStmt: {
        auto* e = As<EmptyStmt>(n);
        // An implicit semicolon takes up no text, so its end is its own position; a written one
        // spans one byte.
        return e->implicit ? e->semicolon : Plus(e->semicolon, 1);
      }
      case NodeKind::kLabeledStmt:
        n = As<LabeledStmt>(n)->stmt;
        continue;
      case NodeKind::kExprStmt:
        n = As<ExprStmt>(n)->x;
        continue;
      case NodeKind::kSendStmt:
        n = As<SendStmt>(n)->value;
        continue;
      case NodeKind::kIncDecStmt:
        // "++" and "--" are both two bytes long.
        return Plus(As<IncDecStmt>(n)->tok_pos, 2);
      case NodeKind::kAssignStmt: {
        auto* a = As<AssignStmt>(n);
        // With no right-hand side, the end is one byte past the operator.
        return a->rhs.empty() ? Plus(a->tok_pos, 1) : EndOf(a->rhs.back());
      }
      case NodeKind::kGoStmt:
        n = As<GoStmt>(n)->call;
        continue;
      case NodeKind::kDeferStmt:
        n = As<DeferStmt>(n)->call;
        continue;
      case NodeKind::kReturnStmt: {
        auto* r = As<ReturnStmt>(n);
        // "return" is six bytes, so a bare return at 100 ends at 106.
        return r->results.empty() ? Plus(r->return_pos, 6) : EndOf(r->results.back());
      }
      case NodeKind::kBranchStmt: {
        auto* b = As<BranchStmt>(n);
        // Without a label, the end is the keyword's length past its position, as TokenString gives
        // it.
        return b->label ? EndOf(b->label) : Plus(b->tok_pos, TokenString(b->tok).size());
      }
      case NodeKind::kBlockStmt: {
        auto* b = As<BlockStmt>(n);
        // rbrace is kNoPos for a cut-off block, so the end falls back to the last statement and
        // then to just past the opening brace.
        if (b->rbrace != kNoPos) return b->rbrace + 1;
        if (!b->list.empty()) {
          n = b->list.back();
          continue;
        }
        return Plus(b->lbrace, 1);
      }
      case NodeKind::kIfStmt: {
        auto* i = As<IfStmt>(n);
        // Following else_stmt walks a whole if/else-if chain to its last block.
        return i->else_stmt ? EndOf(i->else_stmt) : EndOf(i->body);
      }
      case NodeKind::kCaseClause: {
        auto* c = As<CaseClause>(n);
        return c->body.empty() ? Plus(c->colon, 1) : EndOf(c->body.back());
      }
      case NodeKind::kSwitchStmt:
        n = As<SwitchStmt>(n)->body;
        continue;
      case NodeKind::kTypeSwitchStmt:
        n = As<TypeSwitchStmt>(n)->body;
        continue;
      case NodeKind::kCommClause: {
        auto* c = As<CommClause>(n);
        return c->body.empty() ? Plus(c->colon, 1) : EndOf(c->body.back());
      }
      case NodeKind::kSelectStmt:
        n = As<SelectStmt>(n)->body;
        continue;
      case NodeKind::kForStmt:
        n = As<ForStmt>(n)->body;
        continue;
      case NodeKind::kRangeStmt:
        n = As<RangeStmt>(n)->body;
        continue;

      case NodeKind::kImportSpec:
        n = As<ImportSpec>(n)->path;
        continue;
      case NodeKind::kValueSpec: {
        auto* v = As<ValueSpec>(n);
        // In source order the values come last, then the type, then the names, so the last one
        // present gives the end.
        if (!v->values.empty()) {
          n = v->values.back();
          continue;
        }
        if (v->type) {
          n = v->type;
          continue;
        }
        return v->names.empty() ? kNoPos : EndOf(v->names.back());
      }
      case NodeKind::kTypeSpec:
        n = As<TypeSpec>(n)->type;
        continue;
      case NodeKind::kBadDecl:
        return As<BadDecl>(n)->to;
      case NodeKind::kGenDecl: {
        auto* g = As<GenDecl>(n);
        // A grouped declaration ends past its ")"; an ungrouped one ends with its first spec, or,
        // with no spec, after its keyword ("var" at 0 ends at 3).
        if (g->rparen != kNoPos) return g->rparen + 1;
        return g->specs.empty() ? Plus(g->tok_pos, TokenString(g->tok).size()) : EndOf(g->specs[0]);
      }
      case NodeKind::kFuncDecl: {
        auto* f = As<FuncDecl>(n);
        return f->body ? EndOf(f->body) : EndOf(f->type);
      }

      case NodeKind::kField: {
        auto* f = As<Field>(n);
        // A tag follows the type, which follows the names, so the first of these present ends the
        // field.
        if (f->tag) {
          n = f->tag;
          continue;
        }
        if (f->type) {
          n = f->type;
          continue;
        }
        return f->names.empty() ? kNoPos : EndOf(f->names.back());
      }
      case NodeKind::kFieldList: {
        auto* f = As<FieldList>(n);
        if (f->closing != kNoPos) return f->closing + 1;
        return f->list.empty() ? kNoPos : EndOf(f->list.back());
      }
    }
    return kNoPos;
  }
}

// Only a struct or interface literal counts; "type T S" is kOther even if S is a struct.
TypeSpecKind KindOf(const TypeSpec& entry) {
  if (entry.type == nullptr) return TypeSpecKind::kOther;
  if (entry.type->kind == NodeKind::kStructType) return TypeSpecKind::kStruct;
  if (entry.type->kind == NodeKind::kInterfaceType) return TypeSpecKind::kInterface;
  return TypeSpecKind::kOther;
}

void* Arena::Allocate(size_t size, size_t align) {
  // Pad is the number of bytes that lift cur_ to a multiple of align: at address 1003 with align
  // 8, (8 - 3) % 8 is 5, so p is 1008; the outer % turns an already aligned address into zero
  // padding.
  size_t pad = (align - reinterpret_cast<uintptr_t>(cur_) % align) % align;
  // A new block is taken when there is none yet or the request does not fit; what remains of the
  // old block stays unused.
  if (cur_ == nullptr || pad + size > left_) {
    constexpr size_t kBlock = 64 * 1024;
    // Making the block at least size + align lets the request fit whatever padding the new address
    // needs: a 100000-byte request at align 8 gets a 100008-byte block of its own.
    size_t block = size + align > kBlock ? size + align : kBlock;
    blocks_.push_back(std::unique_ptr<char[]>(new char[block]));
    cur_ = blocks_.back().get();
    left_ = block;
    // The padding has to be worked out again for the new block's address.
    pad = (align - reinterpret_cast<uintptr_t>(cur_) % align) % align;
  }
  char* p = cur_ + pad;
  cur_ = p + size;
  left_ -= pad + size;
  return p;
}

std::string_view Arena::Keep(std::string_view text) {
  // Empty text returns an empty view, costs no space and is never recorded as the first text kept.
  if (text.empty()) return {};
  // Text bytes need no alignment, hence align 1.
  char* p = static_cast<char*>(Allocate(text.size(), 1));
  std::memcpy(p, text.data(), text.size());
  std::string_view kept(p, text.size());
  // Only the first non-empty copy is remembered; it is what Kept() returns.
  if (first_kept_.data() == nullptr) first_kept_ = kept;
  return kept;
}

}  // namespace kelvor::goparse
