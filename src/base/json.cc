// Values and the binder of the JSON layer.
#include "base/json.h"

#include <algorithm>

#include "base/json_scan.h"

namespace kelvor::base::json {

// ------------------------------------------------------------------ Value

Value::Value(int64_t v)
    : type_(Type::kNumber), int_kind_(1), num_(static_cast<double>(v)), bits_(static_cast<uint64_t>(v)) {
  // Integers keep their exact bits and their decimal text, so equality and writing need not go
  // through the double, which loses precision beyond 2^53.
  str_ = std::to_string(v);
}

Value::Value(uint64_t v) : type_(Type::kNumber), int_kind_(2), num_(static_cast<double>(v)), bits_(v) {
  str_ = std::to_string(v);
}

// int_kind_ stays 0, and the literal comes from FormatFloat, so literal() is Go's JSON text for
// the value.
Value::Value(double v) : type_(Type::kNumber), num_(v) { str_ = FormatFloat(v); }

Value::Value(std::string s) : type_(Type::kString), str_(std::move(s)) {}

Value::Value(Array a) : type_(Type::kArray), box_(std::make_shared<Array>(std::move(a))) {}

Value Value::StringArray(const std::vector<std::string>& items) {
  Array arr;
  arr.reserve(items.size());
  for (const std::string& s : items) arr.emplace_back(s);
  return Value(std::move(arr));
}

Value::Value(Object o) : type_(Type::kObject), box_(std::make_shared<Object>(std::move(o))) {}

Value Value::Record(Object members) {
  Value v(std::move(members));
  // Only this flag differs from a plain object; is_record tells the two apart, because a plain
  // object is written with sorted keys.
  v.flags_ |= kRecord;
  return v;
}

Value::Value(const ValueMap& m) : type_(Type::kObject) {
  auto members = std::make_shared<Object>();
  members->reserve(m.size());
  // Members come out in the map's ascending key order.
  for (const auto& [k, v] : m) members->emplace_back(k, v);
  box_ = std::move(members);
}

Value Value::NumberLiteral(std::string literal, double value) {
  Value v;
  // int_kind_ stays 0, so the value counts as a float64 while literal() returns the text as given.
  v.type_ = Type::kNumber;
  v.num_ = value;
  v.str_ = std::move(literal);
  return v;
}

namespace {
// Empty containers that the const accessors return for values of another type, or for values
// without a box.
const Value::Array kEmptyArray;
const Value::Object kEmptyObject;
}  // namespace

const Value::Array& Value::as_array() const {
  return type_ == Type::kArray && box_ ? *static_cast<const Array*>(box_.get()) : kEmptyArray;
}
const Value::Object& Value::as_object() const {
  return type_ == Type::kObject && box_ ? *static_cast<const Object*>(box_.get()) : kEmptyObject;
}

void Value::Detach() {
  // Copy-on-write: a box shared with other Values is cloned before a mutable reference is handed
  // out, so copies made earlier keep their content.
  if (!box_ || box_.use_count() == 1) return;
  if (type_ == Type::kArray) {
    box_ = std::make_shared<Array>(*static_cast<const Array*>(box_.get()));
  } else {
    box_ = std::make_shared<Object>(*static_cast<const Object*>(box_.get()));
  }
}

Value::Array& Value::as_array() {
  // Any other value, including an object, is first replaced by an empty array, and its old content
  // is lost.
  if (type_ != Type::kArray || !box_) *this = Value(Array{});
  Detach();
  return *static_cast<Array*>(box_.get());
}

Value::Object& Value::as_object() {
  if (type_ != Type::kObject || !box_) *this = Value(Object{});
  Detach();
  return *static_cast<Object*>(box_.get());
}

const Value* Value::Find(std::string_view key) const {
  if (type_ != Type::kObject) return nullptr;
  const Object& members = as_object();
  // Scanning from the back returns the last of duplicate members, as Go's decoder keeps the later
  // one.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

Value& Value::Set(std::string key, Value v) {
  Object& o = as_object();
  // All earlier members of that name are removed and the new one goes last, so setting an existing
  // key moves it to the end. The returned reference lives only until the object next changes.
  o.erase(std::remove_if(o.begin(), o.end(), [&](const Member& m) { return m.first == key; }), o.end());
  o.emplace_back(std::move(key), std::move(v));
  return o.back().second;
}

bool Value::Erase(std::string_view key) {
  // Checked first because the non-const as_object would turn a non-object into an empty object.
  if (type_ != Type::kObject || !box_) return false;
  Object& o = as_object();
  auto end = std::remove_if(o.begin(), o.end(), [&](const Member& m) { return m.first == key; });
  bool found = end != o.end();
  o.erase(end, o.end());
  return found;
}

ValueMap Value::ToMap() const {
  ValueMap m;
  // Assigning in input order lets later duplicates overwrite earlier ones.
  for (const auto& [k, v] : as_object()) m[k] = v;
  return m;
}

std::string_view Value::TypeName() const {
  switch (type_) {
    case Type::kNull:
      return "null";
    case Type::kBool:
      return "bool";
    case Type::kNumber:
      return "number";
    case Type::kString:
      return "string";
    case Type::kArray:
      return "array";
    case Type::kObject:
      return "object";
  }
  return "null";
}

bool operator==(const Value& a, const Value& b) {
  if (a.type_ != b.type_) return false;
  switch (a.type_) {
    case Value::Type::kNull:
      return true;
    case Value::Type::kBool:
      return a.bool_ == b.bool_;
    case Value::Type::kNumber:
      // Two integers built in code compare by decimal text, so Value(int64_t{5}) equals
      // Value(uint64_t{5}). Otherwise the doubles are compared, so Value(5) equals a parsed 5.0.
      if (a.int_kind_ != 0 && b.int_kind_ != 0) return a.str_ == b.str_;
      return a.num_ == b.num_;
    case Value::Type::kString:
      return a.str_ == b.str_;
    case Value::Type::kArray:
      return a.as_array() == b.as_array();
    case Value::Type::kObject:
      return a.as_object() == b.as_object();
  }
  return false;
}

// ------------------------------------------------------------------ binding

void Binder::TypeError(const Value& got, std::string_view go_type) {
  // Only the first error is kept; later mismatches are dropped while binding goes on.
  if (!err_.ok()) return;
  std::string what(got.TypeName());
  // A number names its literal, giving texts such as "json: cannot unmarshal number 1.5 into Go
  // struct field Req.params.count of type int".
  if (got.is_number()) what = "number " + got.literal();
  std::string text = "json: cannot unmarshal " + what;
  if (path_.empty()) {
    text += " into Go value of type " + std::string(go_type);
  } else {
    text += " into Go struct field " + type_name_ + ".";
    for (size_t i = 0; i < path_.size(); ++i) {
      if (i > 0) text += ".";
      text += path_[i];
    }
    text += " of type " + std::string(go_type);
  }
  err_ = detail::ErrorAt(std::move(text), got);
}

RawJson Binder::Raw(const Value& v) const {
  RawJson raw;
  const size_t off = v.source_offset(), len = v.source_size();
  // A length of 0 means the value has no known place, and an offset or length beyond source_ means
  // it does not lie in this text. In either case the value is written back verbatim.
  if (len == 0 || off > source_.size() || len > source_.size() - off) {
    raw.text = detail::CompactVerbatim(v);
    return raw;
  }
  const std::string_view bytes = source_.substr(off, len);
  // Bytes without inner white space are already compact. Otherwise they are compacted, and kept as
  // they are if compaction fails.
  if (!v.source_has_space() || !detail::AppendCompact(&raw.text, bytes, false)) raw.text.assign(bytes);
  // Only objects and arrays keep their parse, and only when the binder holds a shared copy of the
  // text.
  if (shared_ != nullptr && (v.is_object() || v.is_array())) {
    raw.parsed = std::make_shared<const Parsed>(Parsed{*shared_, v});
  }
  return raw;
}

Value Binder::Any(const Value& v) {
  // The flag marks every container on the path to an out-of-range number, so unflagged values are
  // returned as they are.
  if (!v.has_out_of_range_number()) return v;
  if (v.is_number()) {
    TypeError(v, "float64");
    return Value();
  }
  Value out = v;
  if (out.is_array()) {
    // Recursion reaches each out-of-range number below, which records a type error and becomes
    // null.
    for (Value& e : out.as_array()) e = Any(e);
  } else {
    for (auto& [key, e] : out.as_object()) e = Any(e);
  }
  // Cleared so that the cleaned copy no longer reports an out-of-range number.
  detail::ValueAccess::ClearFlags(out, detail::ValueAccess::kOutOfRange);
  return out;
}

namespace detail {

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  // Only ASCII letters fold; every other byte, UTF-8 included, must match exactly.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool IsIntegerLiteral(std::string_view lit) {
  if (lit.empty()) return false;
  // Any '.', 'e' or 'E' makes a literal non-integer: "12" passes, while "1e3" and "1.0" do not.
  return lit.find_first_of(".eE") == std::string_view::npos;
}

std::string CompactVerbatim(const Value& v) {
  std::string out;
  Writer w(&out);
  w.WriteValueVerbatim(v);
  return out;
}

Error ErrorAt(std::string text, const Value& v) {
  // A value built in code has no place in any text, so its error carries no offset.
  if (v.source_size() == 0) return Error::New(std::move(text));
  return Error::NewAt(std::move(text), v.source_offset());
}

}  // namespace detail

}  // namespace kelvor::base::json
