// The JSON writer: Go's string escapes, Go's float64 text, compact or
// two-space indented output.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "base/json.h"
#include "base/json_scan.h"
#include "base/utf8.h"

namespace kelvor::base::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Byte classes of the string writer: 0 copied as it is, 1 an ASCII byte
// written as an escape, 2 the first byte of a character from U+0080.
constexpr std::array<uint8_t, 256> kQuoteClasses = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

// Counts what a quoting would append, for EncodedSize.
struct CountingSink {
  size_t bytes = 0;
  void append(const char*, size_t n) { bytes += n; }
  void push_back(char) { ++bytes; }
  void reserve(size_t) {}
  // Quote uses size() only to work out its reserve argument, which this sink ignores, so returning
  // 0 changes nothing.
  size_t size() const { return 0; }
};

template <class Sink>
void AppendEscape(Sink* out, unsigned char c) {
  char e = 0;
  switch (c) {
    case '"':
      e = '"';
      break;
    case '\\':
      e = '\\';
      break;
    case '\n':
      e = 'n';
      break;
    case '\r':
      e = 'r';
      break;
    case '\t':
      e = 't';
      break;
    case '\b':
      e = 'b';
      break;
    case '\f':
      e = 'f';
      break;
    default: {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out->append(u, 6);
      return;
    }
  }
  const char two[2] = {'\\', e};
  out->append(two, 2);
}

template <class Sink>
void Quote(Sink* out, std::string_view s) {
  // Only an estimate: each escape adds bytes beyond it.
  out->reserve(out->size() + s.size() + 2);
  out->push_back('"');
  const char* d = s.data();
  const size_t n = s.size();
  size_t start = 0;  // d[start, i) is still to be copied
  size_t i = 0;
  while (i < n) {
    // Stops at any byte that kQuoteClasses marks nonzero. Without SSE2, or in the last stretch of
    // fewer than 16 bytes, it returns i unchanged and the loop below steps byte by byte.
    i = detail::SkipPlainBytes<true, true>(d, i, n);
    if (i >= n) break;
    const unsigned char c = static_cast<unsigned char>(d[i]);
    const uint8_t cls = kQuoteClasses[c];
    // Reached only in that byte-by-byte stretch; the byte stays in the pending run.
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 1) {
      out->append(d + start, i - start);
      AppendEscape(out, c);
      start = ++i;
      continue;
    }
    const utf8::Rune r = utf8::Decode(s, i);
    // A valid character stays in the pending run and is copied unchanged with it later.
    if (r.valid && r.value != 0x2028 && r.value != 0x2029) {
      i += r.size;
      continue;
    }
    // The pending run is flushed before the replacement, and start then moves past the decoded
    // bytes.
    out->append(d + start, i - start);
    if (!r.valid) {
      out->append("\\ufffd", 6);
    } else {
      // U+2028 and U+2029 break JavaScript string literals.
      out->append(r.value == 0x2028 ? "\\u2028" : "\\u2029", 6);
    }
    i += r.size;
    start = i;
  }
  // Flushes the last run, which is the whole string when nothing needed escaping.
  out->append(d + start, n - start);
  out->push_back('"');
}

}  // namespace

void AppendQuoted(std::string* out, std::string_view s) { Quote(out, s); }

// Runs the same Quote against a CountingSink, so the count matches what AppendQuoted would append
// byte for byte.
size_t QuotedSize(std::string_view s) {
  CountingSink sink;
  Quote(&sink, s);
  return sink.bytes;
}

std::string FormatFloat(double v) {
  if (!std::isfinite(v)) return "null";
  double a = std::fabs(v);
  // Exponent form only for magnitudes below 1e-6 or from 1e21. With no precision given, to_chars
  // writes the shortest text that reads back to the same double.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exp) {
    // Go writes "1e-7", not "1e-07".
    size_t n = s.size();
    // For "1e-07", n is 5 and s[1..3] is "e-0", so index 3 is erased, giving "1e-7". Positive
    // exponents such as "1e+21" are left as they are.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

void Writer::Newline() {
  out_->push_back('\n');
  // Depth is the open container count times indent_. End* pops first, so a closing bracket lines
  // up with its opener.
  out_->append(stack_.size() * static_cast<size_t>(indent_), ' ');
}

void Writer::BeforeValue() {
  // Key already wrote the comma and newline for this value.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At top level nothing separates successive values.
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
  // An empty container closes on the same line, as "{}" or "[]", even when indenting.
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

// Needs an open object on the stack. It writes the separator itself and sets after_key_ so the
// value that follows skips it.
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
  // In counting mode a long string is not written; only its quoted size is added. The separator
  // from BeforeValue still goes to out_.
  if (counted_ != nullptr && s.size() >= kCountedStringMin) {
    *counted_ += QuotedSize(s);
    return;
  }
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
  if (indent_ == 0) {
    BeforeValue();
    // BeforeValue has already run and a failed AppendCompact leaves out_ as it was, so "null"
    // lands right after the separator.
    if (!detail::AppendCompact(out_, json_text, true)) out_->append("null");
    return;
  }
  auto v = Parse(json_text);
  if (!v.ok()) {
    // Null writes its own separator through BeforeValue.
    Null();
    return;
  }
  WriteValueVerbatim(*v);
}

void Writer::WriteValue(const Value& v) {
  switch (v.type()) {
    case Value::Type::kNull:
      Null();
      return;
    case Value::Type::kBool:
      Bool(v.as_bool());
      return;
    case Value::Type::kNumber:
      // Integers keep their literal text; any other number is reformatted through FormatFloat.
      if (v.is_int()) {
        BeforeValue();
        out_->append(v.literal());
      } else {
        Double(v.as_double());
      }
      return;
    case Value::Type::kString:
      String(v.as_string());
      return;
    case Value::Type::kArray:
      BeginArray();
      for (const auto& e : v.as_array()) WriteValue(e);
      EndArray();
      return;
    case Value::Type::kObject: {
      // Members are written in stored order, duplicates included.
      if (v.is_record()) {
        BeginObject();
        for (const auto& [key, member] : v.as_object()) {
          Key(key);
          WriteValue(member);
        }
        EndObject();
        return;
      }
      // Sorted by key; of duplicate keys the later member wins.
      std::vector<const Value::Member*> members;
      members.reserve(v.as_object().size());
      for (const auto& m : v.as_object()) members.push_back(&m);
      std::stable_sort(members.begin(), members.end(),
                       [](const Value::Member* a, const Value::Member* b) { return a->first < b->first; });
      BeginObject();
      for (size_t i = 0; i < members.size(); ++i) {
        // stable_sort keeps equal keys in their original order, so only the last of a run is
        // written. For example, b:1 a:2 b:3 sorts to a:2 b:1 b:3 and writes {"a":2,"b":3}.
        if (i + 1 < members.size() && members[i + 1]->first == members[i]->first) continue;
        Key(members[i]->first);
        WriteValue(members[i]->second);
      }
      EndObject();
      return;
    }
  }
}

// Keeps every number literal and the members' order and duplicates as parsed. Only null, bool and
// string values go through WriteValue.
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

}  // namespace kelvor::base::json
