// The syntax tree of a Go source file. Nodes live in the arena of the File
// that the parser returns and point at each other with plain pointers; texts
// (names, literal spellings) are views into the File's own copy of the
// source. A File and its nodes are immutable once parsed and safe to read
// from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "goparse/token.h"

namespace kelvor::goparse {

enum class NodeKind : uint8_t {
  // Expressions and types.
  kBadExpr,
  kIdent,
  kEllipsis,
  kBasicLit,
  kFuncLit,
  kCompositeLit,
  kParenExpr,
  kSelectorExpr,
  kIndexExpr,  // x[i] and instantiations x[T1, T2]
  kSliceExpr,
  kTypeAssertExpr,
  kCallExpr,
  kStarExpr,
  kUnaryExpr,
  kBinaryExpr,
  kKeyValueExpr,
  kArrayType,
  kStructType,
  kFuncType,
  kInterfaceType,
  kMapType,
  kChanType,
  // Statements.
  kBadStmt,
  kDeclStmt,
  kEmptyStmt,
  kLabeledStmt,
  kExprStmt,
  kSendStmt,
  kIncDecStmt,
  kAssignStmt,
  kGoStmt,
  kDeferStmt,
  kReturnStmt,
  kBranchStmt,
  kBlockStmt,
  kIfStmt,
  kCaseClause,
  kSwitchStmt,
  kTypeSwitchStmt,
  kCommClause,
  kSelectStmt,
  kForStmt,
  kRangeStmt,
  // Specifications and declarations.
  kImportSpec,
  kValueSpec,
  kTypeSpec,
  kBadDecl,
  kGenDecl,
  kFuncDecl,
  // Parts of types.
  kField,
  kFieldList,
};

struct Node {
  explicit Node(NodeKind k) : kind(k) {}
  NodeKind kind;
};

// A read-only list of node pointers held in the arena.
template <class T>
struct List {
  T* const* items = nullptr;
  uint32_t count = 0;

  size_t size() const { return count; }
  bool empty() const { return count == 0; }
  T* operator[](size_t i) const { return items[i]; }
  T* const* begin() const { return items; }
  T* const* end() const { return items + count; }
  T* back() const { return items[count - 1]; }
};

// Any expression or type; its kind says which struct below it is.
struct Expr : Node {
  using Node::Node;
};
struct Stmt : Node {
  using Node::Node;
};
struct Decl : Node {
  using Node::Node;
};
struct Spec : Node {
  using Node::Node;
};

struct BlockStmt;
struct FieldList;

struct BadExpr : Expr {
  BadExpr() : Expr(NodeKind::kBadExpr) {}
  Pos from = kNoPos, to = kNoPos;
};

struct Ident : Expr {
  Ident() : Expr(NodeKind::kIdent) {}
  Pos pos = kNoPos;
  std::string_view name;
};

// "...T" in a parameter list, or "[...]" as an array length (elt null).
struct Ellipsis : Expr {
  Ellipsis() : Expr(NodeKind::kEllipsis) {}
  Pos pos = kNoPos;
  Expr* elt = nullptr;
};

struct BasicLit : Expr {
  BasicLit() : Expr(NodeKind::kBasicLit) {}
  Pos pos = kNoPos;
  Token tok = Token::kInt;  // kInt, kFloat, kImag, kChar or kString
  std::string_view value;   // the source spelling, quotes included
};

struct FuncType;

struct FuncLit : Expr {
  FuncLit() : Expr(NodeKind::kFuncLit) {}
  FuncType* type = nullptr;
  BlockStmt* body = nullptr;
};

struct CompositeLit : Expr {
  CompositeLit() : Expr(NodeKind::kCompositeLit) {}
  Expr* type = nullptr;  // null for an elided type in an element list
  Pos lbrace = kNoPos;
  List<Expr> elts;
  Pos rbrace = kNoPos;
};

struct ParenExpr : Expr {
  ParenExpr() : Expr(NodeKind::kParenExpr) {}
  Pos lparen = kNoPos;
  Expr* x = nullptr;
  Pos rparen = kNoPos;
  Expr* inner = nullptr;  // x without any of its own parentheses
};

struct SelectorExpr : Expr {
  SelectorExpr() : Expr(NodeKind::kSelectorExpr) {}
  Expr* x = nullptr;
  Ident* sel = nullptr;
};

// x[index] (one index) or the instantiation x[T1, T2, ...].
struct IndexExpr : Expr {
  IndexExpr() : Expr(NodeKind::kIndexExpr) {}
  Expr* x = nullptr;
  Pos lbrack = kNoPos;
  List<Expr> indices;
  Pos rbrack = kNoPos;
};

struct SliceExpr : Expr {
  SliceExpr() : Expr(NodeKind::kSliceExpr) {}
  Expr* x = nullptr;
  Pos lbrack = kNoPos;
  Expr* low = nullptr;
  Expr* high = nullptr;
  Expr* max = nullptr;
  bool slice3 = false;
  Pos rbrack = kNoPos;
};

// x.(T); type is null for the x.(type) of a type switch.
struct TypeAssertExpr : Expr {
  TypeAssertExpr() : Expr(NodeKind::kTypeAssertExpr) {}
  Expr* x = nullptr;
  Pos lparen = kNoPos;
  Expr* type = nullptr;
  Pos rparen = kNoPos;
};

struct CallExpr : Expr {
  CallExpr() : Expr(NodeKind::kCallExpr) {}
  Expr* fun = nullptr;
  Pos lparen = kNoPos;
  List<Expr> args;
  Pos ellipsis = kNoPos;  // position of a final "..."
  Pos rparen = kNoPos;
};

// *x: a pointer type or an indirection.
struct StarExpr : Expr {
  StarExpr() : Expr(NodeKind::kStarExpr) {}
  Pos star = kNoPos;
  Expr* x = nullptr;
};

// op x, with op one of + - ! ^ & <- ~ (and "range" in a range clause).
struct UnaryExpr : Expr {
  UnaryExpr() : Expr(NodeKind::kUnaryExpr) {}
  Pos op_pos = kNoPos;
  Token op = Token::kAdd;
  Expr* x = nullptr;
};

struct BinaryExpr : Expr {
  BinaryExpr() : Expr(NodeKind::kBinaryExpr) {}
  Expr* x = nullptr;
  Pos op_pos = kNoPos;
  Token op = Token::kAdd;
  Expr* y = nullptr;
};

struct KeyValueExpr : Expr {
  KeyValueExpr() : Expr(NodeKind::kKeyValueExpr) {}
  Expr* key = nullptr;
  Pos colon = kNoPos;
  Expr* value = nullptr;
};

// [len]elt; len is null for a slice and an Ellipsis for [...]elt.
struct ArrayType : Expr {
  ArrayType() : Expr(NodeKind::kArrayType) {}
  Pos lbrack = kNoPos;
  Expr* len = nullptr;
  Expr* elt = nullptr;
};

struct StructType : Expr {
  StructType() : Expr(NodeKind::kStructType) {}
  Pos struct_pos = kNoPos;
  FieldList* fields = nullptr;
};

// A function's type. func_pos is kNoPos for interface methods; type_params
// and results may be null.
struct FuncType : Expr {
  FuncType() : Expr(NodeKind::kFuncType) {}
  Pos func_pos = kNoPos;
  FieldList* type_params = nullptr;
  FieldList* params = nullptr;
  FieldList* results = nullptr;
};

// interface{...}: methods have one name and a FuncType; embedded elements
// (types, ~T, unions A | B) have none.
struct InterfaceType : Expr {
  InterfaceType() : Expr(NodeKind::kInterfaceType) {}
  Pos interface_pos = kNoPos;
  FieldList* methods = nullptr;
};

struct MapType : Expr {
  MapType() : Expr(NodeKind::kMapType) {}
  Pos map_pos = kNoPos;
  Expr* key = nullptr;
  Expr* value = nullptr;
};

enum class ChanDir : uint8_t { kBoth, kSend, kRecv };

struct ChanType : Expr {
  ChanType() : Expr(NodeKind::kChanType) {}
  Pos begin = kNoPos;
  Pos arrow = kNoPos;  // kNoPos for a bidirectional channel
  ChanDir dir = ChanDir::kBoth;
  Expr* value = nullptr;
};

// A struct field, parameter, result, receiver, type parameter or interface
// element: names (possibly none) and a type.
struct Field : Node {
  Field() : Node(NodeKind::kField) {}
  List<Ident> names;
  Expr* type = nullptr;
  BasicLit* tag = nullptr;
};

// A bracketed list of fields: ( ) for parameters, [ ] for type parameters,
// { } for structs and interfaces. opening and closing are kNoPos for a
// single unparenthesised result.
struct FieldList : Node {
  FieldList() : Node(NodeKind::kFieldList) {}
  Pos opening = kNoPos;
  List<Field> list;
  Pos closing = kNoPos;

  // The number of names, counting an unnamed field as one.
  size_t NumFields() const;
};

// ---- Statements ----

struct BadStmt : Stmt {
  BadStmt() : Stmt(NodeKind::kBadStmt) {}
  Pos from = kNoPos, to = kNoPos;
};

struct DeclStmt : Stmt {
  DeclStmt() : Stmt(NodeKind::kDeclStmt) {}
  Decl* decl = nullptr;
};

struct EmptyStmt : Stmt {
  EmptyStmt() : Stmt(NodeKind::kEmptyStmt) {}
  Pos semicolon = kNoPos;
  bool implicit = false;
};

struct LabeledStmt : Stmt {
  LabeledStmt() : Stmt(NodeKind::kLabeledStmt) {}
  Ident* label = nullptr;
  Pos colon = kNoPos;
  Stmt* stmt = nullptr;
};

struct ExprStmt : Stmt {
  ExprStmt() : Stmt(NodeKind::kExprStmt) {}
  Expr* x = nullptr;
};

struct SendStmt : Stmt {
  SendStmt() : Stmt(NodeKind::kSendStmt) {}
  Expr* chan = nullptr;
  Pos arrow = kNoPos;
  Expr* value = nullptr;
};

struct IncDecStmt : Stmt {
  IncDecStmt() : Stmt(NodeKind::kIncDecStmt) {}
  Expr* x = nullptr;
  Pos tok_pos = kNoPos;
  Token tok = Token::kInc;
};

struct AssignStmt : Stmt {
  AssignStmt() : Stmt(NodeKind::kAssignStmt) {}
  List<Expr> lhs;
  Pos tok_pos = kNoPos;
  Token tok = Token::kAssign;
  List<Expr> rhs;
};

struct GoStmt : Stmt {
  GoStmt() : Stmt(NodeKind::kGoStmt) {}
  Pos go_pos = kNoPos;
  CallExpr* call = nullptr;
};

struct DeferStmt : Stmt {
  DeferStmt() : Stmt(NodeKind::kDeferStmt) {}
  Pos defer_pos = kNoPos;
  CallExpr* call = nullptr;
};

struct ReturnStmt : Stmt {
  ReturnStmt() : Stmt(NodeKind::kReturnStmt) {}
  Pos return_pos = kNoPos;
  List<Expr> results;
};

// break, continue, goto or fallthrough.
struct BranchStmt : Stmt {
  BranchStmt() : Stmt(NodeKind::kBranchStmt) {}
  Pos tok_pos = kNoPos;
  Token tok = Token::kBreak;
  Ident* label = nullptr;
};

struct BlockStmt : Stmt {
  BlockStmt() : Stmt(NodeKind::kBlockStmt) {}
  Pos lbrace = kNoPos;
  List<Stmt> list;
  Pos rbrace = kNoPos;  // kNoPos when the block is cut off
};

struct IfStmt : Stmt {
  IfStmt() : Stmt(NodeKind::kIfStmt) {}
  Pos if_pos = kNoPos;
  Stmt* init = nullptr;
  Expr* cond = nullptr;
  BlockStmt* body = nullptr;
  Stmt* else_stmt = nullptr;
};

// A case of an expression or type switch; list is empty for default.
struct CaseClause : Stmt {
  CaseClause() : Stmt(NodeKind::kCaseClause) {}
  Pos case_pos = kNoPos;
  List<Expr> list;
  Pos colon = kNoPos;
  List<Stmt> body;
};

struct SwitchStmt : Stmt {
  SwitchStmt() : Stmt(NodeKind::kSwitchStmt) {}
  Pos switch_pos = kNoPos;
  Stmt* init = nullptr;
  Expr* tag = nullptr;
  BlockStmt* body = nullptr;
};

struct TypeSwitchStmt : Stmt {
  TypeSwitchStmt() : Stmt(NodeKind::kTypeSwitchStmt) {}
  Pos switch_pos = kNoPos;
  Stmt* init = nullptr;
  Stmt* assign = nullptr;  // x := y.(type) or y.(type)
  BlockStmt* body = nullptr;
};

// A case of a select statement; comm is null for default.
struct CommClause : Stmt {
  CommClause() : Stmt(NodeKind::kCommClause) {}
  Pos case_pos = kNoPos;
  Stmt* comm = nullptr;
  Pos colon = kNoPos;
  List<Stmt> body;
};

struct SelectStmt : Stmt {
  SelectStmt() : Stmt(NodeKind::kSelectStmt) {}
  Pos select_pos = kNoPos;
  BlockStmt* body = nullptr;
};

struct ForStmt : Stmt {
  ForStmt() : Stmt(NodeKind::kForStmt) {}
  Pos for_pos = kNoPos;
  Stmt* init = nullptr;
  Expr* cond = nullptr;
  Stmt* post = nullptr;
  BlockStmt* body = nullptr;
};

struct RangeStmt : Stmt {
  RangeStmt() : Stmt(NodeKind::kRangeStmt) {}
  Pos for_pos = kNoPos;
  Expr* key = nullptr;
  Expr* value = nullptr;
  Pos tok_pos = kNoPos;  // kNoPos for "for range x"
  Token tok = Token::kIllegal;
  Pos range_pos = kNoPos;
  Expr* x = nullptr;
  BlockStmt* body = nullptr;
};

// ---- Specifications and declarations ----

struct ImportSpec : Spec {
  ImportSpec() : Spec(NodeKind::kImportSpec) {}
  Ident* name = nullptr;  // local name, "." or null
  BasicLit* path = nullptr;
};

// One line of a const or var declaration: names [type] [= values].
struct ValueSpec : Spec {
  ValueSpec() : Spec(NodeKind::kValueSpec) {}
  List<Ident> names;
  Expr* type = nullptr;
  List<Expr> values;
};

struct TypeSpec : Spec {
  TypeSpec() : Spec(NodeKind::kTypeSpec) {}
  Ident* name = nullptr;
  FieldList* type_params = nullptr;
  Pos assign = kNoPos;  // the "=" of an alias
  Expr* type = nullptr;
};

struct BadDecl : Decl {
  BadDecl() : Decl(NodeKind::kBadDecl) {}
  Pos from = kNoPos, to = kNoPos;
};

// An import, const, type or var declaration, single or grouped.
struct GenDecl : Decl {
  GenDecl() : Decl(NodeKind::kGenDecl) {}
  Token tok = Token::kVar;  // kImport, kConst, kType or kVar
  Pos tok_pos = kNoPos;
  Pos lparen = kNoPos;  // kNoPos for an ungrouped declaration
  List<Spec> specs;
  Pos rparen = kNoPos;
};

// A function or method. type->func_pos is the position of "func"; body is
// null for a declaration without body.
struct FuncDecl : Decl {
  FuncDecl() : Decl(NodeKind::kFuncDecl) {}
  FieldList* recv = nullptr;
  Ident* name = nullptr;
  FuncType* type = nullptr;
  BlockStmt* body = nullptr;
};

// Position of the node's first character.
Pos StartOf(const Node* n);
// Position just after the node's last character (as in Go: the line of
// EndOf is the line the node ends on).
Pos EndOf(const Node* n);

// Node storage: a bump allocator. Nodes are trivially destructible.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  template <class T>
  T* New() {
    static_assert(std::is_trivially_destructible_v<T>);
    return new (Allocate(sizeof(T), alignof(T))) T();
  }
  // Copies the pointers into the arena.
  template <class T>
  List<T> MakeList(const std::vector<T*>& v) {
    List<T> l;
    if (v.empty()) return l;
    auto** p = static_cast<T**>(Allocate(sizeof(T*) * v.size(), alignof(T*)));
    for (size_t i = 0; i < v.size(); ++i) p[i] = v[i];
    l.items = p;
    l.count = static_cast<uint32_t>(v.size());
    return l;
  }
  // Keeps a copy of text for the lifetime of the arena; Kept() returns the
  // first text kept (the source of a File).
  std::string_view Keep(std::string_view text);
  std::string_view Kept() const { return first_kept_; }

 private:
  void* Allocate(size_t size, size_t align);
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* cur_ = nullptr;
  size_t left_ = 0;
  std::string_view first_kept_;
};

// A comment as written, "//" or "/*" included.
struct Comment {
  Pos pos = kNoPos;
  std::string_view text;
};

// A syntax or lexical error: 1-based line, 1-based byte column, message.
struct SyntaxError {
  Pos offset = kNoPos;
  int line = 0;
  int column = 0;
  std::string message;
};

// What the parser returns: the declarations it could read, in source order,
// and every error it found, sorted by position.
struct File {
  // False when the text was not taken as Go source at all (no package clause
  // could be read); decls is then empty.
  bool package_ok = false;
  Pos package_pos = kNoPos;  // the "package" keyword
  Ident* name = nullptr;     // the package name
  std::vector<Decl*> decls;
  std::vector<ImportSpec*> imports;
  std::vector<Comment> comments;  // only when comments were requested
  std::vector<SyntaxError> errors;
  LineTable lines;
  // Deepest nesting the parser met (for callers that recurse over the tree).
  int max_depth = 0;

  Position PositionOf(Pos p) const { return lines.PositionOf(p); }
  int Line(Pos p) const { return lines.Line(p); }
  // The line a node starts on and the line it ends on.
  int StartLine(const Node* n) const { return Line(StartOf(n)); }
  int EndLine(const Node* n) const { return Line(EndOf(n)); }

  std::shared_ptr<Arena> arena;  // owns the nodes and the source copy
};

// How the type of a type declaration reads in an outline.
enum class TypeSpecKind { kStruct, kInterface, kOther };
TypeSpecKind KindOf(const TypeSpec& entry);

}  // namespace kelvor::goparse
