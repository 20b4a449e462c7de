// The one JSON layer of the program, with Go's encoding/json rules.
//
// Reading: text is parsed (nlohmann-json underneath) into a Value that keeps
// object members in input order, duplicates included, and number literals as
// written. Records bind from it with Go's rules: a key matches a field exactly,
// else without regard to ASCII case; the later member wins; unknown keys are
// ignored; null leaves a scalar unchanged; a value of the wrong JSON type is an
// error, yet the other fields still fill. Integers bind only from literals
// without fraction or exponent that fit the target. Invalid UTF-8 becomes
// U+FFFD; nesting deeper than kMaxDepth is refused.
//
// Writing: records in field declaration order, maps in ascending byte order,
// optional two-space indentation, '<' '>' '&' as \u003c \u003e \u0026, U+2028
// and U+2029 escaped, invalid UTF-8 as U+FFFD, floats as Go prints them.
//
// A record takes part by declaring its fields once, for both directions:
//
//   struct ContentBlock {
//     std::string type, text;
//     template <class V> void JsonFields(V& v) {
//       v.Field("type", type);
//       v.Field("text", text, json::kOmitEmpty);
//     }
//   };
//
// Supported field types: std::string, bool, int, int64_t, uint64_t, double,
// Value, ValueMap, RawJson, std::vector<T>, std::map<std::string, T>,
// std::optional<T> (a Go pointer: absent is null or omitted), and records.
// Other types plug in with free functions found by ADL:
//   void JsonWrite(json::Writer&, const T&);  bool JsonIsEmpty(const T&);
//   void JsonRead(const json::Value&, T&, json::Binder&);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kelvor::base::json {

inline constexpr int kMaxDepth = 10000;

class Value;
// Go's map[string]any: keys sorted, one value per key.
using ValueMap = std::map<std::string, Value>;

// A decoded JSON value; Go's `any` when read through the accessors.
class Value {
 public:
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  using Array = std::vector<Value>;
  using Member = std::pair<std::string, Value>;
  using Object = std::vector<Member>;  // input order; duplicates kept

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : type_(Type::kBool), bool_(b) {}
  Value(int v) : Value(static_cast<int64_t>(v)) {}
  Value(int64_t v);
  Value(uint64_t v);
  Value(double v);
  Value(const char* s) : Value(std::string(s)) {}
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(std::string s);
  Value(Array a);
  Value(Object o);
  Value(const ValueMap& m);
  static Value EmptyObject() { return Value(Object{}); }
  static Value EmptyArray() { return Value(Array{}); }
  // A number with its literal text as it appeared in the input. Read back
  // as Go's `any`, it is a float64.
  static Value NumberLiteral(std::string literal, double value);

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::kNull; }
  bool is_bool() const { return type_ == Type::kBool; }
  bool is_number() const { return type_ == Type::kNumber; }
  bool is_string() const { return type_ == Type::kString; }
  bool is_array() const { return type_ == Type::kArray; }
  bool is_object() const { return type_ == Type::kObject; }

  bool as_bool() const { return bool_; }
  double as_double() const { return num_; }
  // True for numbers built in code from an integer type: written exactly,
  // as Go writes an int64 held in an `any`. Parsed numbers are float64s.
  bool is_int() const { return type_ == Type::kNumber && int_kind_ != 0; }
  int64_t as_int() const { return int_kind_ == 2 ? static_cast<int64_t>(u_) : i_; }
  // The number's text: the input literal, or Go's formatting of the value.
  const std::string& literal() const { return str_; }
  const std::string& as_string() const { return str_; }
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // The value of the last member named exactly `key`, or nullptr.
  const Value* Find(std::string_view key) const;
  // Sets member `key` (replacing every earlier member of that name); the
  // value becomes an object first if it is not one.
  Value& Set(std::string key, Value v);
  bool Erase(std::string_view key);
  // The object as Go's map[string]any (later duplicates win); empty for non-objects.
  ValueMap ToMap() const;

  // Go's JSON type word: "object", "array", "string", "number", "bool", "null".
  std::string_view TypeName() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  Type type_ = Type::kNull;
  bool bool_ = false;
  double num_ = 0;
  uint8_t int_kind_ = 0;  // 0 float64, 1 int64, 2 uint64
  int64_t i_ = 0;
  uint64_t u_ = 0;
  std::string str_;                    // string value or number literal
  std::shared_ptr<Array> arr_;         // copy-on-write
  std::shared_ptr<Object> obj_;
  void Detach();
};

// Raw JSON text kept as received (Go's json.RawMessage). Empty means absent.
struct RawJson {
  std::string text;
  bool empty() const { return text.empty(); }
  friend bool operator==(const RawJson&, const RawJson&) = default;
};

// Field flags.
enum FieldFlags : unsigned {
  kNone = 0,
  kOmitEmpty = 1u << 0,    // leave the key out when the value is empty
  kEmptyAsNull = 1u << 1,  // write an empty list or map as null (a Go nil)
};

// ---------------------------------------------------------------- parsing

// Parses one JSON text (surrounded by optional white space). Errors read as
// Go's: "unexpected end of JSON input", "invalid character 'x' looking for
// beginning of value", ...
Result<Value> Parse(std::string_view text);

// ---------------------------------------------------------------- writing

class Writer {
 public:
  // indent: 0 for compact; 2 for Go's MarshalIndent(v, "", "  ").
  explicit Writer(std::string* out, int indent = 0) : out_(out), indent_(indent) {}

  void BeginObject();
  void EndObject();
  void Key(std::string_view key);
  void BeginArray();
  void EndArray();
  void String(std::string_view s);
  void Bool(bool b);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);  // non-finite values are written as null
  void Null();
  // Writes already-encoded JSON (compacted, re-indented when indenting).
  // Invalid text is written as null.
  void Raw(std::string_view json_text);
  // A Value as Go writes an `any`: objects with sorted keys (later duplicates
  // win), numbers as float64.
  void WriteValue(const Value& v);
  // A Value as its source: members in order, number literals unchanged.
  void WriteValueVerbatim(const Value& v);

  template <class T>
  void Write(const T& v);

 private:
  void BeforeValue();
  void Newline();
  std::string* out_;
  int indent_;
  struct Level { bool object; int count; };
  std::vector<Level> stack_;
  bool after_key_ = false;
};

// Appends s as a JSON string literal with the escaping rules above.
void AppendQuoted(std::string* out, std::string_view s);
// Go's float64 JSON text ("1e+21", "0.000001", "1e-7", "3").
std::string FormatFloat(double v);

// ---------------------------------------------------------------- binding

// Collects the first binding error while binding continues (Go's behaviour).
class Binder {
 public:
  explicit Binder(std::string_view type_name = "") : type_name_(type_name) {}
  // Records a type error for the current field path, if none yet.
  void TypeError(const Value& got, std::string_view go_type);
  void Fail(Error e) { if (err_.ok()) err_ = std::move(e); }
  const Error& error() const { return err_; }

  // Field path bookkeeping for error texts ("Req.params.name").
  void Push(std::string_view key) { path_.push_back(std::string(key)); }
  void Pop() { path_.pop_back(); }
  std::string_view type_name() const { return type_name_; }

 private:
  std::string type_name_;
  std::vector<std::string> path_;
  Error err_;
};

// Binds `v` into `out` (record, list, map, scalar). Returns the first error.
template <class T>
Error Bind(const Value& v, T& out, std::string_view type_name = "");
// Parses and binds. Text "null" leaves out unchanged; empty text fails with
// "unexpected end of JSON input".
template <class T>
Error Decode(std::string_view text, T& out, std::string_view type_name = "");

// Encodes a record or value as JSON text.
template <class T>
std::string Encode(const T& v, int indent = 0);

}  // namespace kelvor::base::json

#include "base/json_impl.h"
