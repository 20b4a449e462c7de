// The one JSON layer of the program, with Go's encoding/json rules.
//
// Reading: our own scanner, with Go's grammar and Go's error texts, parses
// text into a Value that keeps object members in input order, duplicates
// included, number literals as written and each value's place in the text.
// Records bind from it with Go's rules: a key matches a field exactly, else
// without regard to ASCII case; the later member wins; unknown keys are
// ignored; null leaves a scalar unchanged; a value of the wrong JSON type is
// an error, yet the other fields still fill. Integers bind only from literals
// without fraction or exponent that fit the target; a number beyond a
// float64's range (1e400) is valid JSON but binds to no number field and to
// no `any`. Raw members (RawJson) keep the exact bytes of the text, white
// space between tokens left out. Invalid UTF-8 in strings becomes U+FFFD, as
// do lone surrogate escapes; nesting deeper than kMaxDepth is refused.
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
//
// Everything here is safe for concurrent use on distinct objects; a Value or
// Parsed shared between threads may be read by all of them at once.
#pragma once

#include <array>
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
namespace detail {
struct ValueAccess;

// A stack that keeps its first N elements in place: the nesting the writer
// and the binder follow is shallow, and most encodes and binds are small.
template <class T, size_t N>
class InlineStack {
 public:
  void push_back(T v) {
    if (size_ < N)
      first_[size_] = v;
    else
      more_.push_back(v);
    ++size_;
  }
  void pop_back() {
    --size_;
    if (size_ >= N) more_.pop_back();
  }
  T& back() { return size_ <= N ? first_[size_ - 1] : more_.back(); }
  const T& operator[](size_t i) const { return i < N ? first_[i] : more_[i - N]; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  std::array<T, N> first_{};
  std::vector<T> more_;
  size_t size_ = 0;
};
}  // namespace detail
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
  // An object written with its members in this order, as Go writes a struct
  // held in an `any`; a plain object is written as a map, with sorted keys.
  static Value Record(Object members);
  static Value EmptyArray() { return Value(Array{}); }
  // An array of these strings, in order.
  static Value StringArray(const std::vector<std::string>& items);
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
  // Whether this is an object made by Record.
  bool is_record() const { return (flags_ & kRecord) != 0; }

  bool as_bool() const { return bool_; }
  double as_double() const { return num_; }
  // True for numbers built in code from an integer type: written exactly,
  // as Go writes an int64 held in an `any`. Parsed numbers are float64s.
  bool is_int() const { return type_ == Type::kNumber && int_kind_ != 0; }
  int64_t as_int() const { return static_cast<int64_t>(bits_); }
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

  // True for a number beyond a float64's range (its value reads as an
  // infinity), and for an array or object that holds one at any depth.
  bool has_out_of_range_number() const { return (flags_ & kOutOfRange) != 0; }

  // Where a parsed value lies in its text: the offset of its first byte and
  // its length (0 for values built in code, and in texts of 4 GiB and more),
  // and whether white space between its tokens makes its bytes differ from
  // their compact form.
  size_t source_offset() const { return off_; }
  size_t source_size() const { return len_; }
  bool source_has_space() const { return (flags_ & kSpaceInside) != 0; }

  friend bool operator==(const Value& a, const Value& b);

 private:
  friend struct detail::ValueAccess;
  enum : uint8_t { kOutOfRange = 1, kSpaceInside = 2, kRecord = 4 };

  Type type_ = Type::kNull;
  bool bool_ = false;
  uint8_t int_kind_ = 0;  // 0 float64, 1 int64, 2 uint64
  uint8_t flags_ = 0;
  uint32_t off_ = 0;
  uint32_t len_ = 0;
  double num_ = 0;
  uint64_t bits_ = 0;          // an int64 or uint64 built in code
  std::string str_;            // string value or number literal
  std::shared_ptr<void> box_;  // the Array or Object, copy-on-write
  void Detach();
};

// A value parsed from a text that it keeps, so that raw members cut from it
// are that text's exact bytes and can be bound later without parsing again.
// Cheap to copy; never changed once made.
struct Parsed {
  std::shared_ptr<const std::string> source;
  Value value;  // its places refer to *source
};

// Raw JSON text kept as received (Go's json.RawMessage): the bytes of the
// value as the text had them, white space between tokens left out. Empty
// means absent.
struct RawJson {
  std::string text;
  // The parse `text` was cut from, kept by the binder for an object or an
  // array bound from a Parsed, so that Decode binds it without parsing it
  // again. Code that changes `text` resets this.
  std::shared_ptr<const Parsed> parsed = nullptr;

  bool empty() const { return text.empty(); }
  friend bool operator==(const RawJson& a, const RawJson& b) { return a.text == b.text; }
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
// beginning of value", ..., and carry the offset of the offending byte
// (Error::offset; the text's length when it ended early).
Result<Value> Parse(std::string_view text);
// The same, keeping the text with the value.
Result<Parsed> ParseShared(std::string text);

// Why a text is not one JSON value, as Go's reader says it.
struct SyntaxError {
  size_t offset = 0;    // bytes before the offending one; the length when the text ended early
  std::string message;  // "invalid character '}' after array element", "unexpected end of JSON input"
};
// No value when `text` is exactly one JSON value with only white space
// around it; else the first error. Builds nothing.
std::optional<SyntaxError> CheckSyntax(std::string_view text);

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
  // Writes already-encoded JSON: its bytes without the white space between
  // tokens, '<' '>' '&' U+2028 U+2029 escaped and invalid UTF-8 as U+FFFD,
  // as Go writes a json.RawMessage; when indenting, re-indented. Invalid
  // text is written as null.
  void Raw(std::string_view json_text);
  // A Value as Go writes an `any`: objects with sorted keys (later duplicates
  // win), records in member order, numbers as float64.
  void WriteValue(const Value& v);
  // A Value as its source: members in order, number literals unchanged.
  void WriteValueVerbatim(const Value& v);

  template <class T>
  void Write(const T& v);

  // Measuring: string values from kCountedStringMin bytes are not written
  // but their encoded size is added to *counted (see EncodedSize).
  void CountLongStrings(size_t* counted) { counted_ = counted; }
  static constexpr size_t kCountedStringMin = 256;

 private:
  void BeforeValue();
  void Newline();
  std::string* out_;
  size_t* counted_ = nullptr;
  int indent_;
  struct Level {
    bool object;
    int count;
  };
  detail::InlineStack<Level, 16> stack_;
  bool after_key_ = false;
};

// Appends s as a JSON string literal with the escaping rules above.
void AppendQuoted(std::string* out, std::string_view s);
// The bytes AppendQuoted would append for s.
size_t QuotedSize(std::string_view s);
// Go's float64 JSON text ("1e+21", "0.000001", "1e-7", "3").
std::string FormatFloat(double v);

// ---------------------------------------------------------------- binding

// Collects the first binding error while binding continues (Go's behaviour).
class Binder {
 public:
  explicit Binder(std::string_view type_name = "") : type_name_(type_name) {}
  // Binding values parsed from `source`: raw members get its exact bytes;
  // with `shared` (the same text, owned), objects and arrays also keep their
  // parse. Both must outlive the binding.
  void SetSource(std::string_view source, const std::shared_ptr<const std::string>* shared = nullptr) {
    source_ = source;
    shared_ = shared;
  }

  // Records a type error for the current field path, if none yet.
  void TypeError(const Value& got, std::string_view go_type);
  void Fail(Error e) {
    if (err_.ok()) err_ = std::move(e);
  }
  const Error& error() const { return err_; }

  // The raw member of a bound value: the source's bytes when known, else
  // the value written back as its source.
  RawJson Raw(const Value& v) const;
  // A copy of an `any` value for binding: a number beyond a float64's range
  // is a type error and becomes null, as Go leaves it nil.
  Value Any(const Value& v);

  // Field path bookkeeping for error texts ("Req.params.name"). The keys
  // are the records' own field names and must outlive the binding.
  void Push(std::string_view key) { path_.push_back(key); }
  void Pop() { path_.pop_back(); }
  std::string_view type_name() const { return type_name_; }

 private:
  std::string type_name_;
  detail::InlineStack<std::string_view, 8> path_;
  Error err_;
  std::string_view source_;
  const std::shared_ptr<const std::string>* shared_ = nullptr;
};

// Binds `v` into `out` (record, list, map, scalar). Returns the first error.
template <class T>
Error Bind(const Value& v, T& out, std::string_view type_name = "");
// Parses and binds. Text "null" leaves out unchanged; empty text fails with
// "unexpected end of JSON input".
template <class T>
Error Decode(std::string_view text, T& out, std::string_view type_name = "");
// Binds a parsed text; raw members keep their parse.
template <class T>
Error Decode(const Parsed& parsed, T& out, std::string_view type_name = "");
// Binds a raw member, from the parse it keeps when it has one.
template <class T>
Error Decode(const RawJson& raw, T& out, std::string_view type_name = "");

// Encodes a record or value as JSON text.
template <class T>
std::string Encode(const T& v, int indent = 0);
// The size of Encode(v) without building its long strings: for a budget
// or a limit checked before (or instead of) encoding.
template <class T>
size_t EncodedSize(const T& v);

}  // namespace kelvor::base::json

#include "base/json_impl.h"
