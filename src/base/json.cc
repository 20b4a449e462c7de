#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace kelvor::base::json {

// ------------------------------------------------------------------ Value

Value::Value(int64_t v) : type_(Type::kNumber), num_(static_cast<double>(v)), int_kind_(1), i_(v) {
  str_ = std::to_string(v);
}

Value::Value(uint64_t v) : type_(Type::kNumber), num_(static_cast<double>(v)), int_kind_(2), u_(v) {
  str_ = std::to_string(v);
}

Value::Value(double v) : type_(Type::kNumber), num_(v) { str_ = FormatFloat(v); }

Value::Value(std::string s) : type_(Type::kString), str_(std::move(s)) {}

Value::Value(Array a) : type_(Type::kArray), arr_(std::make_shared<Array>(std::move(a))) {}

Value::Value(Object o) : type_(Type::kObject), obj_(std::make_shared<Object>(std::move(o))) {}

Value::Value(const ValueMap& m) : type_(Type::kObject), obj_(std::make_shared<Object>()) {
  obj_->reserve(m.size());
  for (const auto& [k, v] : m) obj_->emplace_back(k, v);
}

Value Value::NumberLiteral(std::string literal, double value) {
  Value v;
  v.type_ = Type::kNumber;
  v.num_ = value;
  v.str_ = std::move(literal);
  return v;
}

namespace {
const Value::Array kEmptyArray;
const Value::Object kEmptyObject;
}  // namespace

const Value::Array& Value::as_array() const { return arr_ ? *arr_ : kEmptyArray; }
const Value::Object& Value::as_object() const { return obj_ ? *obj_ : kEmptyObject; }

void Value::Detach() {
  if (arr_ && arr_.use_count() > 1) arr_ = std::make_shared<Array>(*arr_);
  if (obj_ && obj_.use_count() > 1) obj_ = std::make_shared<Object>(*obj_);
}

Value::Array& Value::as_array() {
  if (type_ != Type::kArray) *this = Value(Array{});
  Detach();
  return *arr_;
}

Value::Object& Value::as_object() {
  if (type_ != Type::kObject) *this = Value(Object{});
  Detach();
  return *obj_;
}

const Value* Value::Find(std::string_view key) const {
  if (type_ != Type::kObject || !obj_) return nullptr;
  for (auto it = obj_->rbegin(); it != obj_->rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

Value& Value::Set(std::string key, Value v) {
  Object& o = as_object();
  o.erase(std::remove_if(o.begin(), o.end(), [&](const Member& m) { return m.first == key; }), o.end());
  o.emplace_back(std::move(key), std::move(v));
  return o.back().second;
}

bool Value::Erase(std::string_view key) {
  if (type_ != Type::kObject || !obj_) return false;
  Object& o = as_object();
  auto end = std::remove_if(o.begin(), o.end(), [&](const Member& m) { return m.first == key; });
  bool found = end != o.end();
  o.erase(end, o.end());
  return found;
}

ValueMap Value::ToMap() const {
  ValueMap m;
  for (const auto& [k, v] : as_object()) m[k] = v;
  return m;
}

std::string_view Value::TypeName() const {
  switch (type_) {
    case Type::kNull: return "null";
    case Type::kBool: return "bool";
    case Type::kNumber: return "number";
    case Type::kString: return "string";
    case Type::kArray: return "array";
    case Type::kObject: return "object";
  }
  return "null";
}

bool operator==(const Value& a, const Value& b) {
  if (a.type_ != b.type_) return false;
  switch (a.type_) {
    case Value::Type::kNull: return true;
    case Value::Type::kBool: return a.bool_ == b.bool_;
    case Value::Type::kNumber:
      if (a.int_kind_ != 0 && b.int_kind_ != 0) return a.str_ == b.str_;
      return a.num_ == b.num_;
    case Value::Type::kString: return a.str_ == b.str_;
    case Value::Type::kArray: return a.as_array() == b.as_array();
    case Value::Type::kObject: return a.as_object() == b.as_object();
  }
  return false;
}

// ------------------------------------------------------------------ escapes

namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape starting at s[i] (the backslash), or -1.
int EscapeUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = 2; k < 6; ++k) {
    int h = HexVal(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

}  // namespace

// ------------------------------------------------------------------ parsing

namespace {

// Prepares text for the strict parser the way Go's reader sees it: invalid
// UTF-8 becomes U+FFFD and lone surrogate escapes become \ufffd. Also refuses
// nesting deeper than kMaxDepth. Returns false on too deep; *changed tells
// whether *out holds a rewritten copy.
bool Prepare(std::string_view s, std::string* out, bool* changed) {
  *changed = false;
  int depth = 0;
  bool in_string = false;
  size_t copied = 0;  // s[0, copied) is already in *out when changed
  auto flush_to = [&](size_t i) {
    if (!*changed) {
      out->clear();
      out->reserve(s.size() + 16);
      *changed = true;
    }
    out->append(s.substr(copied, i - copied));
  };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const utf8::Rune r = utf8::Decode(s, i);
      if (!r.valid) {
        flush_to(i);
        out->append(utf8::kReplacement);
        copied = i + 1;
      }
      i += r.size;
      continue;
    }
    if (in_string) {
      if (c == '"') {
        in_string = false;
      } else if (c == '\\' && i + 1 < s.size()) {
        if (s[i + 1] == 'u') {
          int u = EscapeUnit(s, i);
          if (u >= 0xD800 && u <= 0xDBFF) {
            int lo = EscapeUnit(s, i + 6);
            if (lo >= 0xDC00 && lo <= 0xDFFF) { i += 12; continue; }
            flush_to(i);
            out->append("\\ufffd");
            copied = i + 6;
            i += 6;
            continue;
          }
          if (u >= 0xDC00 && u <= 0xDFFF) {
            flush_to(i);
            out->append("\\ufffd");
            copied = i + 6;
            i += 6;
            continue;
          }
        }
        i += 2;
        continue;
      }
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
    ++i;
  }
  if (*changed) out->append(s.substr(copied));
  return true;
}

// Builds a Value from the parser's events, keeping member order and duplicates.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  Value root;
  std::string error;
  size_t error_pos = 0;
  bool error_at_end = false;

  bool null() override { return Add(Value()); }
  bool boolean(bool v) override { return Add(Value(v)); }
  bool number_integer(number_integer_t v) override {
    return Add(Value::NumberLiteral(std::to_string(v), static_cast<double>(v)));
  }
  bool number_unsigned(number_unsigned_t v) override {
    return Add(Value::NumberLiteral(std::to_string(v), static_cast<double>(v)));
  }
  bool number_float(number_float_t v, const string_t& s) override {
    return Add(Value::NumberLiteral(s, v));
  }
  bool string(string_t& s) override { return Add(Value(std::move(s))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return Open(Value(Value::Object{})); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Value(Value::Array{})); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t pos, const std::string& last_token, const nlohmann::detail::exception& ex) override {
    error_pos = pos;
    error = ex.what();
    last_token_ = last_token;
    return false;
  }
  const std::string& last_token() const { return last_token_; }

 private:
  bool Add(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Value* top = stack_.back();
    if (top->is_array()) {
      top->as_array().push_back(std::move(v));
    } else {
      top->as_object().emplace_back(std::move(key_), std::move(v));
    }
    return true;
  }
  bool Open(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      stack_.push_back(&root);
      return true;
    }
    Value* top = stack_.back();
    Value* slot;
    if (top->is_array()) {
      top->as_array().push_back(std::move(v));
      slot = &top->as_array().back();
    } else {
      top->as_object().emplace_back(std::move(key_), std::move(v));
      slot = &top->as_object().back().second;
    }
    stack_.push_back(slot);
    return true;
  }
  bool Close() {
    stack_.pop_back();
    return true;
  }
  std::vector<Value*> stack_;
  std::string key_;
  std::string last_token_;
};

std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  static const char* hex = "0123456789abcdef";
  std::string s = "'\\x";
  s += hex[c >> 4];
  s += hex[c & 15];
  s += "'";
  return s;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Go's text for a syntax error at byte `at` of s.
Error SyntaxError(std::string_view s, size_t at) {
  while (at < s.size() && IsSpace(s[at])) ++at;
  if (at >= s.size()) return Error::New("unexpected end of JSON input");
  return Error::New("invalid character " + QuoteChar(static_cast<unsigned char>(s[at])) +
                    " looking for beginning of value");
}

}  // namespace

Result<Value> Parse(std::string_view text) {
  std::string prepared;
  bool changed = false;
  if (!Prepare(text, &prepared, &changed)) return Error::New("exceeded max depth");
  std::string_view s = changed ? std::string_view(prepared) : text;
  size_t first = 0;
  while (first < s.size() && IsSpace(s[first])) ++first;
  if (first == s.size()) return Error::New("unexpected end of JSON input");

  Builder b;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(s, &b, nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    return Error::New(std::string("invalid JSON: ") + e.what());
  }
  if (ok) return std::move(b.root);
  // The parser reports the count of bytes read; the offending one is the last.
  size_t at = b.error_pos > 0 ? b.error_pos - 1 : 0;
  if (b.error_pos > s.size()) return Error::New("unexpected end of JSON input");
  // A complete value followed by more text.
  if (b.error.find("end of input") != std::string::npos && b.error.find("expected end of input") != std::string::npos) {
    size_t k = at;
    while (k < s.size() && IsSpace(s[k])) ++k;
    if (k < s.size()) {
      return Error::New("invalid character " + QuoteChar(static_cast<unsigned char>(s[k])) +
                        " after top-level value");
    }
  }
  // Inside a string: a raw control character, or a bad escape.
  if (!b.last_token().empty() && b.last_token()[0] == '"') {
    if (at >= s.size()) return Error::New("unexpected end of JSON input");
    unsigned char bad = static_cast<unsigned char>(s[at]);
    if (bad < 0x20) return Error::New("invalid character " + QuoteChar(bad) + " in string literal");
    return Error::New("invalid character " + QuoteChar(bad) + " in string escape code");
  }
  return SyntaxError(s, at);
}

// ------------------------------------------------------------------ writing

void AppendQuoted(std::string* out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out->push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&' && c < 0x80) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out->append(s.substr(start, i - start));
      switch (c) {
        case '"': out->append("\\\""); break;
        case '\\': out->append("\\\\"); break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '\t': out->append("\\t"); break;
        case '\b': out->append("\\b"); break;
        case '\f': out->append("\\f"); break;
        default:
          out->append("\\u00");
          out->push_back(hex[c >> 4]);
          out->push_back(hex[c & 15]);
      }
      ++i;
      start = i;
      continue;
    }
    const utf8::Rune r = utf8::Decode(s, i);
    if (!r.valid) {
      out->append(s.substr(start, i - start));
      out->append("\\ufffd");
      ++i;
      start = i;
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals.
    if (r.value == 0x2028 || r.value == 0x2029) {
      out->append(s.substr(start, i - start));
      out->append(r.value == 0x2028 ? "\\u2028" : "\\u2029");
      i += r.size;
      start = i;
      continue;
    }
    i += r.size;
  }
  out->append(s.substr(start));
  out->push_back('"');
}

std::string FormatFloat(double v) {
  if (!std::isfinite(v)) return "null";
  double a = std::fabs(v);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exp) {
    // Go writes "1e-7", not "1e-07".
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

void Writer::Newline() {
  out_->push_back('\n');
  out_->append(stack_.size() * static_cast<size_t>(indent_), ' ');
}

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (top.count > 0) out_->push_back(',');
  ++top.count;
  if (indent_ > 0) Newline();
}

void Writer::BeginObject() {
  BeforeValue();
  out_->push_back('{');
  stack_.push_back({true, 0});
}

void Writer::EndObject() {
  bool had = stack_.back().count > 0;
  stack_.pop_back();
  if (had && indent_ > 0) Newline();
  out_->push_back('}');
}

void Writer::BeginArray() {
  BeforeValue();
  out_->push_back('[');
  stack_.push_back({false, 0});
}

void Writer::EndArray() {
  bool had = stack_.back().count > 0;
  stack_.pop_back();
  if (had && indent_ > 0) Newline();
  out_->push_back(']');
}

void Writer::Key(std::string_view key) {
  Level& top = stack_.back();
  if (top.count > 0) out_->push_back(',');
  ++top.count;
  if (indent_ > 0) Newline();
  AppendQuoted(out_, key);
  out_->push_back(':');
  if (indent_ > 0) out_->push_back(' ');
  after_key_ = true;
}

void Writer::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(out_, s);
}

void Writer::Bool(bool b) {
  BeforeValue();
  out_->append(b ? "true" : "false");
}

void Writer::Int(int64_t v) {
  BeforeValue();
  out_->append(std::to_string(v));
}

void Writer::Uint(uint64_t v) {
  BeforeValue();
  out_->append(std::to_string(v));
}

void Writer::Double(double v) {
  BeforeValue();
  out_->append(FormatFloat(v));
}

void Writer::Null() {
  BeforeValue();
  out_->append("null");
}

void Writer::Raw(std::string_view json_text) {
  auto v = Parse(json_text);
  if (!v.ok()) {
    Null();
    return;
  }
  WriteValueVerbatim(*v);
}

void Writer::WriteValue(const Value& v) {
  switch (v.type()) {
    case Value::Type::kNull: Null(); return;
    case Value::Type::kBool: Bool(v.as_bool()); return;
    case Value::Type::kNumber:
      if (v.is_int()) {
        BeforeValue();
        out_->append(v.literal());
      } else {
        Double(v.as_double());
      }
      return;
    case Value::Type::kString: String(v.as_string()); return;
    case Value::Type::kArray:
      BeginArray();
      for (const auto& e : v.as_array()) WriteValue(e);
      EndArray();
      return;
    case Value::Type::kObject: {
      // Sorted by key; of duplicate keys the later member wins.
      std::vector<const Value::Member*> members;
      members.reserve(v.as_object().size());
      for (const auto& m : v.as_object()) members.push_back(&m);
      std::stable_sort(members.begin(), members.end(),
                       [](const Value::Member* a, const Value::Member* b) { return a->first < b->first; });
      BeginObject();
      for (size_t i = 0; i < members.size(); ++i) {
        if (i + 1 < members.size() && members[i + 1]->first == members[i]->first) continue;
        Key(members[i]->first);
        WriteValue(members[i]->second);
      }
      EndObject();
      return;
    }
  }
}

void Writer::WriteValueVerbatim(const Value& v) {
  switch (v.type()) {
    case Value::Type::kNumber:
      BeforeValue();
      out_->append(v.literal());
      return;
    case Value::Type::kArray:
      BeginArray();
      for (const auto& e : v.as_array()) WriteValueVerbatim(e);
      EndArray();
      return;
    case Value::Type::kObject:
      BeginObject();
      for (const auto& [k, e] : v.as_object()) {
        Key(k);
        WriteValueVerbatim(e);
      }
      EndObject();
      return;
    default:
      WriteValue(v);
  }
}

// ------------------------------------------------------------------ binding

void Binder::TypeError(const Value& got, std::string_view go_type) {
  if (!err_.ok()) return;
  std::string what(got.TypeName());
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
  err_ = Error::New(std::move(text));
}

namespace detail {

bool EqualFoldAscii(std::string_view a, std::string_view b) {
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
  return lit.find_first_of(".eE") == std::string_view::npos;
}

std::string CompactVerbatim(const Value& v) {
  std::string out;
  Writer w(&out);
  w.WriteValueVerbatim(v);
  return out;
}

}  // namespace detail

}  // namespace kelvor::base::json
