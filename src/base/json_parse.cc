// The JSON reader: one scanner with Go's grammar and Go's error texts, driven
// by three handlers: the value builder (Parse), the syntax check
// (CheckSyntax) and the compactor (raw members and Writer::Raw).
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/gofmt.h"
#include "base/json.h"
#include "base/json_scan.h"
#include "base/utf8.h"

namespace kelvor::base::json {

namespace {

using detail::ValueAccess;

// Byte classes inside a string. Bytes of class 0 are copied in runs.
enum : uint8_t { kPlain = 0, kQuote, kBackslash, kControl, kHigh, kHtml };

// `high`: bytes from 0x80 are looked at (UTF-8 is checked); `html`: '<' '>'
// and '&' are too. Tables with the flags their SkipPlainBytes needs.
constexpr std::array<uint8_t, 256> StringClasses(bool high, bool html) {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kControl;
  t['"'] = kQuote;
  t['\\'] = kBackslash;
  if (high) {
    for (int c = 0x80; c < 0x100; ++c) t[c] = kHigh;
  }
  if (html) t['<'] = t['>'] = t['&'] = kHtml;
  return t;
}

template <bool kHigh, bool kHtml>
struct Classes {
  static constexpr bool high = kHigh;
  static constexpr bool html = kHtml;
  static constexpr std::array<uint8_t, 256> table = StringClasses(kHigh, kHtml);
};
using SyntaxClasses = Classes<false, false>;
using DecodeClasses = Classes<true, false>;
using EscapeClasses = Classes<true, true>;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the "\uXXXX" at s[i], or -1 when there is none.
int PeekUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = 2; k < 6; ++k) {
    const int h = HexVal(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// The offending byte as Go's reader quotes it: 'x', '\n', '\'', '"', and a
// byte from 0x80 as the character U+0080..U+00FF ('ï' for a byte order mark).
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s;
  if (c < 0x80) {
    s.push_back(static_cast<char>(c));
  } else {
    s.push_back(static_cast<char>(0xC0 | (c >> 6)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  const std::string q = Quote(s);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// Go's scanner over one text. A handler receives the tokens:
//   BeginContainer(object, offset), EndContainer(object, end),
//   Punct(',' or ':'), Space(), Number(offset, end, integer),
//   Literal(offset, end, word), StringSink(key) -> a sink for the string's
//   content, StringDone(key, offset, end);
// a sink receives the content: Run(p, n) for plain bytes, Escape(raw, n, c)
// for a one-character escape, Unit(raw, n, r) for a \u escape (or a pair of
// them) decoded to r, Html(c), Rune(raw, n, r) for a valid character from
// U+0080 and Invalid(c) for a byte that is not UTF-8. H::StringClasses says
// which bytes the sink needs to see one by one.
template <class H>
class Scanner {
 public:
  Scanner(std::string_view s, H& h) : s_(s), h_(h) {}

  bool Run() {
    const size_t n = s_.size();
    size_t i = 0;
    char c;
  value:
    i = Skip(i);
    if (i >= n) return EndIn("");
    c = s_[i];
    if (c == '{' || c == '[') {
      if (stack_.size() >= static_cast<size_t>(kMaxDepth)) return FailText(i, "exceeded max depth");
      const bool object = c == '{';
      stack_.push_back(object);
      h_.BeginContainer(object, i);
      i = Skip(i + 1);
      if (i >= n) return EndIn("");
      if (s_[i] == (object ? '}' : ']')) {
        stack_.pop_back();
        h_.EndContainer(object, ++i);
        goto after;
      }
      if (!object) goto value;
      if (s_[i] != '"') return Fail(i, "looking for beginning of object key string");
      if (!String(i, true)) return false;
      goto colon;
    }
    if (c == '"') {
      if (!String(i, false)) return false;
      goto after;
    }
    if (c == '-' || IsDigit(c)) {
      if (!Number(i)) return false;
      goto after;
    }
    if (c == 't' || c == 'f' || c == 'n') {
      if (!Literal(i, c == 't' ? "true" : c == 'f' ? "false" : "null")) return false;
      goto after;
    }
    return Fail(i, "looking for beginning of value");

  colon:
    i = Skip(i);
    if (i >= n) return EndIn("");
    if (s_[i] != ':') return Fail(i, "after object key");
    h_.Punct(':');
    ++i;
    goto value;

  after:
    if (stack_.empty()) {
      i = Skip(i);
      if (i < n) return Fail(i, "after top-level value");
      return true;
    }
    i = Skip(i);
    if (i >= n) return EndIn("");
    c = s_[i];
    if (stack_.back()) {
      if (c == ',') {
        h_.Punct(',');
        i = Skip(i + 1);
        if (i >= n) return EndIn("");
        if (s_[i] != '"') return Fail(i, "looking for beginning of object key string");
        if (!String(i, true)) return false;
        goto colon;
      }
      if (c == '}') {
        stack_.pop_back();
        h_.EndContainer(true, ++i);
        goto after;
      }
      return Fail(i, "after object key:value pair");
    }
    if (c == ',') {
      h_.Punct(',');
      ++i;
      goto value;
    }
    if (c == ']') {
      stack_.pop_back();
      h_.EndContainer(false, ++i);
      goto after;
    }
    return Fail(i, "after array element");
  }

  const SyntaxError& error() const { return err_; }

 private:
  size_t Skip(size_t i) {
    const size_t from = i;
    while (i < s_.size() && IsSpace(s_[i])) ++i;
    if (i != from) h_.Space();
    return i;
  }

  bool Fail(size_t at, std::string_view context) {
    err_.offset = at;
    err_.message = "invalid character " + QuoteChar(static_cast<unsigned char>(s_[at])) + " " + std::string(context);
    return false;
  }
  bool FailText(size_t at, std::string message) {
    err_.offset = at;
    err_.message = std::move(message);
    return false;
  }
  // The end of the text. Go's reader then feeds one blank to the state it is
  // in: inside a token that cannot end there, that blank is the offending
  // character; elsewhere the input ended early.
  bool EndIn(std::string_view context) {
    if (context.empty()) return FailText(s_.size(), "unexpected end of JSON input");
    return FailText(s_.size(), "invalid character ' ' " + std::string(context));
  }

  // A four-digit hex escape at s_[at]; -1 (with the error set) when there is none.
  int Hex4(size_t at) {
    int v = 0;
    for (size_t k = 0; k < 4; ++k) {
      if (at + k >= s_.size()) {
        EndIn("in \\u hexadecimal character escape");
        return -1;
      }
      const int h = HexVal(s_[at + k]);
      if (h < 0) {
        Fail(at + k, "in \\u hexadecimal character escape");
        return -1;
      }
      v = v * 16 + h;
    }
    return v;
  }

  // The string whose quote is at s_[i]; i moves past its closing quote.
  bool String(size_t& i, bool key) {
    using C = typename H::StringClasses;
    const auto& classes = C::table;
    auto& sink = h_.StringSink(key);
    const size_t n = s_.size();
    const char* d = s_.data();
    size_t p = i + 1;
    for (;;) {
      const size_t run = p;
      p = detail::SkipPlainBytes<C::high, C::html>(d, p, n);
      while (p < n && classes[static_cast<unsigned char>(d[p])] == kPlain) ++p;
      if (p > run) sink.Run(d + run, p - run);
      if (p >= n) return EndIn("");
      const unsigned char c = static_cast<unsigned char>(d[p]);
      switch (classes[c]) {
        case kQuote:
          h_.StringDone(key, i, p + 1);
          i = p + 1;
          return true;
        case kControl:
          return Fail(p, "in string literal");
        case kHtml:
          sink.Html(static_cast<char>(c));
          ++p;
          break;
        case kHigh: {
          const utf8::Rune r = utf8::Decode(s_, p);
          if (r.valid) {
            sink.Rune(d + p, r.size, r.value);
            p += r.size;
          } else {
            sink.Invalid(static_cast<char>(c));
            ++p;
          }
          break;
        }
        default: {  // a backslash
          if (p + 1 >= n) return EndIn("in string escape code");
          char e = d[p + 1];
          switch (e) {
            case 'b':
              e = '\b';
              break;
            case 'f':
              e = '\f';
              break;
            case 'n':
              e = '\n';
              break;
            case 'r':
              e = '\r';
              break;
            case 't':
              e = '\t';
              break;
            case '"':
            case '\\':
            case '/':
              break;
            case 'u': {
              const int u = Hex4(p + 2);
              if (u < 0) return false;
              if (u >= 0xD800 && u < 0xDC00) {
                // A high surrogate makes a character only with the low one
                // that follows it; alone it reads as U+FFFD.
                const int lo = PeekUnit(s_, p + 6);
                if (lo >= 0xDC00 && lo < 0xE000) {
                  sink.Unit(d + p, 12, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (lo - 0xDC00));
                  p += 12;
                  continue;
                }
              }
              const bool surrogate = u >= 0xD800 && u < 0xE000;
              sink.Unit(d + p, 6, surrogate ? utf8::kRuneError : static_cast<char32_t>(u));
              p += 6;
              continue;
            }
            default:
              return Fail(p + 1, "in string escape code");
          }
          sink.Escape(d + p, 2, e);
          p += 2;
        }
      }
    }
  }

  bool Number(size_t& i) {
    const size_t n = s_.size();
    size_t p = i;
    bool integer = true;
    if (s_[p] == '-') {
      ++p;
      if (p >= n) return EndIn("in numeric literal");
      if (!IsDigit(s_[p])) return Fail(p, "in numeric literal");
    }
    if (s_[p] == '0') {
      ++p;
    } else {
      while (p < n && IsDigit(s_[p])) ++p;
    }
    if (p < n && s_[p] == '.') {
      integer = false;
      ++p;
      if (p >= n) return EndIn("after decimal point in numeric literal");
      if (!IsDigit(s_[p])) return Fail(p, "after decimal point in numeric literal");
      while (p < n && IsDigit(s_[p])) ++p;
    }
    if (p < n && (s_[p] == 'e' || s_[p] == 'E')) {
      integer = false;
      ++p;
      if (p < n && (s_[p] == '+' || s_[p] == '-')) ++p;
      if (p >= n) return EndIn("in exponent of numeric literal");
      if (!IsDigit(s_[p])) return Fail(p, "in exponent of numeric literal");
      while (p < n && IsDigit(s_[p])) ++p;
    }
    h_.Number(i, p, integer);
    i = p;
    return true;
  }

  bool Literal(size_t& i, std::string_view word) {
    for (size_t k = 1; k < word.size(); ++k) {
      if (i + k >= s_.size() || s_[i + k] != word[k]) {
        const std::string context = "in literal " + std::string(word) + " (expecting '" + word[k] + "')";
        if (i + k >= s_.size()) return EndIn(context);
        return Fail(i + k, context);
      }
    }
    h_.Literal(i, i + word.size(), word[0]);
    i += word.size();
    return true;
  }

  std::string_view s_;
  H& h_;
  detail::InlineStack<uint8_t, 64> stack_;  // 1: an object
  SyntaxError err_;
};

// ------------------------------------------------------------ the builder

struct DecodeSink {
  std::string* out;
  void Run(const char* p, size_t n) { out->append(p, n); }
  void Escape(const char*, size_t, char c) { out->push_back(c); }
  void Unit(const char*, size_t, char32_t r) { utf8::AppendRune(*out, r); }
  void Html(char c) { out->push_back(c); }
  void Rune(const char* p, size_t n, char32_t) { out->append(p, n); }
  void Invalid(char) { out->append(utf8::kReplacement); }
};

// A number's float64 value; false when the literal is beyond its range.
bool NumberValue(std::string_view lit, bool integer, double* out) {
  const bool negative = lit[0] == '-';
  const std::string_view digits = negative ? lit.substr(1) : lit;
  if (integer && digits.size() <= 15) {  // exact in a double
    int64_t v = 0;
    for (char c : digits) v = v * 10 + (c - '0');
    *out = negative ? -static_cast<double>(v) : static_cast<double>(v);
    return true;
  }
  auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), *out);
  if (ec == std::errc() && end == lit.data() + lit.size()) return true;
  // Out of range: an underflow reads as zero, an overflow as an infinity.
  *out = std::strtod(std::string(lit).c_str(), nullptr);
  return !std::isinf(*out);
}

class Builder {
 public:
  using StringClasses = DecodeClasses;
  using Sink = DecodeSink;

  explicit Builder(std::string_view s) : s_(s) {}

  Value root;

  void BeginContainer(bool object, size_t offset) {
    Frame& f = frames_.emplace_back();
    if (object) {
      Value::Object members;
      members.reserve(4);  // most objects have a few members
      f.value = Value(std::move(members));
    } else {
      f.value = Value(Value::Array{});
    }
    f.offset = offset;
  }
  void EndContainer(bool, size_t end) {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    ValueAccess::Place(f.value, f.offset, end - f.offset);
    Add(std::move(f.value));
  }
  void Punct(char) {}
  void Space() {
    if (!frames_.empty()) ValueAccess::AddFlags(frames_.back().value, ValueAccess::kSpaceInside);
  }
  void Number(size_t offset, size_t end, bool integer) {
    const std::string_view lit = s_.substr(offset, end - offset);
    double d = 0;
    const bool in_range = NumberValue(lit, integer, &d);
    Value v = Value::NumberLiteral(std::string(lit), d);
    ValueAccess::Place(v, offset, end - offset);
    if (!in_range) ValueAccess::AddFlags(v, ValueAccess::kOutOfRange);
    Add(std::move(v));
  }
  void Literal(size_t offset, size_t end, char first) {
    Value v = first == 'n' ? Value() : Value(first == 't');
    ValueAccess::Place(v, offset, end - offset);
    Add(std::move(v));
  }
  DecodeSink& StringSink(bool key) {
    std::string& into = key ? frames_.back().key : text_;
    into.clear();
    sink_.out = &into;
    return sink_;
  }
  void StringDone(bool key, size_t offset, size_t end) {
    if (key) return;
    Value v(std::move(text_));
    text_ = std::string();
    ValueAccess::Place(v, offset, end - offset);
    Add(std::move(v));
  }

 private:
  struct Frame {
    Value value;
    std::string key;  // of the member being read, in an object
    size_t offset = 0;
  };

  void Add(Value&& v) {
    if (frames_.empty()) {
      root = std::move(v);
      return;
    }
    Frame& top = frames_.back();
    const uint8_t inherited = ValueAccess::Flags(v) & (ValueAccess::kOutOfRange | ValueAccess::kSpaceInside);
    if (top.value.is_array()) {
      top.value.as_array().push_back(std::move(v));
    } else {
      top.value.as_object().emplace_back(std::move(top.key), std::move(v));
      top.key = std::string();
    }
    ValueAccess::AddFlags(top.value, inherited);
  }

  std::string_view s_;
  std::vector<Frame> frames_;
  std::string text_;
  DecodeSink sink_{nullptr};
};

// ------------------------------------------------------------ the syntax check

struct NoSink {
  void Run(const char*, size_t) {}
  void Escape(const char*, size_t, char) {}
  void Unit(const char*, size_t, char32_t) {}
  void Html(char) {}
  void Rune(const char*, size_t, char32_t) {}
  void Invalid(char) {}
};

struct Checker {
  using StringClasses = SyntaxClasses;
  void BeginContainer(bool, size_t) {}
  void EndContainer(bool, size_t) {}
  void Punct(char) {}
  void Space() {}
  void Number(size_t, size_t, bool) {}
  void Literal(size_t, size_t, char) {}
  NoSink& StringSink(bool) { return sink; }
  void StringDone(bool, size_t, size_t) {}
  NoSink sink;
};

// ------------------------------------------------------------ the compactor

constexpr char kHex[] = "0123456789abcdef";

struct CompactSink {
  std::string* out;
  bool escape;
  void Run(const char* p, size_t n) { out->append(p, n); }
  void Escape(const char* raw, size_t n, char) { out->append(raw, n); }
  void Unit(const char* raw, size_t n, char32_t) { out->append(raw, n); }
  void Html(char c) {
    out->append("\\u00");
    out->push_back(kHex[static_cast<unsigned char>(c) >> 4]);
    out->push_back(kHex[c & 15]);
  }
  void Rune(const char* p, size_t n, char32_t r) {
    if (r == 0x2028 || r == 0x2029) {
      out->append(r == 0x2028 ? "\\u2028" : "\\u2029");
    } else {
      out->append(p, n);
    }
  }
  void Invalid(char) { out->append("\\ufffd"); }
};

template <bool kEscape>
struct Compactor {
  using StringClasses = std::conditional_t<kEscape, EscapeClasses, SyntaxClasses>;
  Compactor(std::string_view text, std::string* out) : s(text), sink{out, kEscape} {}
  void BeginContainer(bool object, size_t) { sink.out->push_back(object ? '{' : '['); }
  void EndContainer(bool object, size_t) { sink.out->push_back(object ? '}' : ']'); }
  void Punct(char c) { sink.out->push_back(c); }
  void Space() {}
  void Number(size_t offset, size_t end, bool) { sink.out->append(s.substr(offset, end - offset)); }
  void Literal(size_t offset, size_t end, char) { sink.out->append(s.substr(offset, end - offset)); }
  CompactSink& StringSink(bool) {
    sink.out->push_back('"');
    return sink;
  }
  void StringDone(bool, size_t, size_t) { sink.out->push_back('"'); }
  std::string_view s;
  CompactSink sink;
};

template <bool kEscape>
bool Compact(std::string* out, std::string_view text) {
  const size_t mark = out->size();
  out->reserve(mark + text.size());
  Compactor<kEscape> c(text, out);
  Scanner<Compactor<kEscape>> scan(text, c);
  if (scan.Run()) return true;
  out->resize(mark);
  return false;
}

}  // namespace

Result<Value> Parse(std::string_view text) {
  Builder b(text);
  Scanner<Builder> scan(text, b);
  if (!scan.Run()) return Error::NewAt(scan.error().message, scan.error().offset);
  return std::move(b.root);
}

Result<Parsed> ParseShared(std::string text) {
  auto source = std::make_shared<const std::string>(std::move(text));
  Result<Value> v = Parse(*source);
  if (!v.ok()) return v.error();
  return Parsed{std::move(source), std::move(v).value()};
}

std::optional<SyntaxError> CheckSyntax(std::string_view text) {
  Checker c;
  Scanner<Checker> scan(text, c);
  if (scan.Run()) return std::nullopt;
  return scan.error();
}

namespace detail {

bool AppendCompact(std::string* out, std::string_view text, bool escape) {
  return escape ? Compact<true>(out, text) : Compact<false>(out, text);
}

}  // namespace detail

}  // namespace kelvor::base::json
