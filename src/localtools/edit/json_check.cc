#include "localtools/edit/json_check.h"

#include <vector>

#include "base/gofmt.h"

namespace kelvor::localtools::edit {

namespace {

enum class St {
  kBeginValue,
  kBeginValueOrEmpty,
  kBeginStringOrEmpty,
  kBeginString,
  kEndValue,
  kEndTop,
  kInString,
  kInStringEsc,
  kInStringU1,
  kInStringU2,
  kInStringU3,
  kInStringU4,
  kNeg,
  kOne,
  kZero,
  kDot,
  kDot0,
  kE,
  kESign,
  kE0,
  kT, kTr, kTru,
  kF, kFa, kFal, kFals,
  kN, kNu, kNul,
};

enum class Container { kObjectKey, kObjectValue, kArrayValue };

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The offending byte as Go's reader quotes it: 'x', '\n', '\'', '"'.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s;
  if (c < 0x80) {
    s.push_back(static_cast<char>(c));
  } else {  // the byte read as the code point U+00XX
    s.push_back(static_cast<char>(0xC0 | (c >> 6)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  std::string q = base::Quote(s);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

class Scanner {
 public:
  // Feeds one byte; false on a syntax error (then error() holds it).
  bool Step(unsigned char c, size_t offset) {
    offset_ = offset;
    switch (st_) {
      case St::kBeginValueOrEmpty:
        if (isSpace(c)) return true;
        if (c == ']') return EndValue(c);
        return BeginValue(c);
      case St::kBeginValue:
        return BeginValue(c);
      case St::kBeginStringOrEmpty:
        if (isSpace(c)) return true;
        if (c == '}') {
          stack_.back() = Container::kObjectValue;
          return EndValue(c);
        }
        return BeginString(c);
      case St::kBeginString:
        return BeginString(c);
      case St::kEndValue:
        return EndValue(c);
      case St::kEndTop:
        if (isSpace(c)) return true;
        return Fail(c, "after top-level value");
      case St::kInString:
        if (c == '"') return Go(St::kEndValue);
        if (c == '\\') return Go(St::kInStringEsc);
        if (c < 0x20) return Fail(c, "in string literal");
        return true;
      case St::kInStringEsc:
        switch (c) {
          case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
            return Go(St::kInString);
          case 'u':
            return Go(St::kInStringU1);
        }
        return Fail(c, "in string escape code");
      case St::kInStringU1:
      case St::kInStringU2:
      case St::kInStringU3:
      case St::kInStringU4:
        if (!isHex(c)) return Fail(c, "in \\u hexadecimal character escape");
        st_ = st_ == St::kInStringU4 ? St::kInString : static_cast<St>(static_cast<int>(st_) + 1);
        return true;
      case St::kNeg:
        if (c == '0') return Go(St::kZero);
        if (c >= '1' && c <= '9') return Go(St::kOne);
        return Fail(c, "in numeric literal");
      case St::kOne:
        if (isDigit(c)) return true;
        return Zero(c);
      case St::kZero:
        return Zero(c);
      case St::kDot:
        if (isDigit(c)) return Go(St::kDot0);
        return Fail(c, "after decimal point in numeric literal");
      case St::kDot0:
        if (isDigit(c)) return true;
        if (c == 'e' || c == 'E') return Go(St::kE);
        return EndValue(c);
      case St::kE:
        if (c == '+' || c == '-') return Go(St::kESign);
        return ESign(c);
      case St::kESign:
        return ESign(c);
      case St::kE0:
        if (isDigit(c)) return true;
        return EndValue(c);
      case St::kT: return Literal(c, 'r', St::kTr, "in literal true (expecting 'r')");
      case St::kTr: return Literal(c, 'u', St::kTru, "in literal true (expecting 'u')");
      case St::kTru: return Literal(c, 'e', St::kEndValue, "in literal true (expecting 'e')");
      case St::kF: return Literal(c, 'a', St::kFa, "in literal false (expecting 'a')");
      case St::kFa: return Literal(c, 'l', St::kFal, "in literal false (expecting 'l')");
      case St::kFal: return Literal(c, 's', St::kFals, "in literal false (expecting 's')");
      case St::kFals: return Literal(c, 'e', St::kEndValue, "in literal false (expecting 'e')");
      case St::kN: return Literal(c, 'u', St::kNu, "in literal null (expecting 'u')");
      case St::kNu: return Literal(c, 'l', St::kNul, "in literal null (expecting 'l')");
      case St::kNul: return Literal(c, 'l', St::kEndValue, "in literal null (expecting 'l')");
    }
    return true;
  }

  // Whether the text may end here (a number at the top level ends at EOF).
  bool AtEnd() {
    if (st_ == St::kEndTop) return true;
    if (!Step(' ', offset_)) return false;
    return st_ == St::kEndTop;
  }

  const JsonSyntaxError& error() const { return err_; }

 private:
  bool Go(St s) {
    st_ = s;
    return true;
  }

  bool Fail(unsigned char c, std::string_view context) {
    err_.offset = offset_;
    err_.message = "invalid character " + quoteChar(c) + " " + std::string(context);
    return false;
  }

  bool Push(Container k) {
    if (stack_.size() >= kJsonMaxNesting) {
      err_.offset = offset_;
      err_.message = "exceeded max depth";
      return false;
    }
    stack_.push_back(k);
    return true;
  }

  bool BeginValue(unsigned char c) {
    if (isSpace(c)) return Go(St::kBeginValue);
    switch (c) {
      case '{':
        if (!Push(Container::kObjectKey)) return false;
        return Go(St::kBeginStringOrEmpty);
      case '[':
        if (!Push(Container::kArrayValue)) return false;
        return Go(St::kBeginValueOrEmpty);
      case '"': return Go(St::kInString);
      case '-': return Go(St::kNeg);
      case '0': return Go(St::kZero);
      case 't': return Go(St::kT);
      case 'f': return Go(St::kF);
      case 'n': return Go(St::kN);
    }
    if (c >= '1' && c <= '9') return Go(St::kOne);
    return Fail(c, "looking for beginning of value");
  }

  bool BeginString(unsigned char c) {
    if (isSpace(c)) return Go(St::kBeginString);
    if (c == '"') return Go(St::kInString);
    return Fail(c, "looking for beginning of object key string");
  }

  bool EndValue(unsigned char c) {
    if (stack_.empty()) {
      st_ = St::kEndTop;
      if (isSpace(c)) return true;
      return Fail(c, "after top-level value");
    }
    if (isSpace(c)) return Go(St::kEndValue);
    switch (stack_.back()) {
      case Container::kObjectKey:
        if (c == ':') {
          stack_.back() = Container::kObjectValue;
          return Go(St::kBeginValue);
        }
        return Fail(c, "after object key");
      case Container::kObjectValue:
        if (c == ',') {
          stack_.back() = Container::kObjectKey;
          return Go(St::kBeginString);
        }
        if (c == '}') return Pop();
        return Fail(c, "after object key:value pair");
      case Container::kArrayValue:
        if (c == ',') return Go(St::kBeginValue);
        if (c == ']') return Pop();
        return Fail(c, "after array element");
    }
    return true;
  }

  bool Pop() {
    stack_.pop_back();
    return Go(stack_.empty() ? St::kEndTop : St::kEndValue);
  }

  bool Zero(unsigned char c) {
    if (c == '.') return Go(St::kDot);
    if (c == 'e' || c == 'E') return Go(St::kE);
    return EndValue(c);
  }

  bool ESign(unsigned char c) {
    if (isDigit(c)) return Go(St::kE0);
    return Fail(c, "in exponent of numeric literal");
  }

  bool Literal(unsigned char c, char want, St next, std::string_view context) {
    if (c == static_cast<unsigned char>(want)) return Go(next);
    return Fail(c, context);
  }

  St st_ = St::kBeginValue;
  std::vector<Container> stack_;
  size_t offset_ = 0;
  JsonSyntaxError err_;
};

}  // namespace

std::optional<JsonSyntaxError> checkJsonSyntax(std::string_view text) {
  Scanner s;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!s.Step(static_cast<unsigned char>(text[i]), i)) return s.error();
  }
  if (s.AtEnd()) return std::nullopt;
  return JsonSyntaxError{text.size(), "unexpected end of JSON input"};
}

}  // namespace kelvor::localtools::edit
