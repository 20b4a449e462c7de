/*
 * Splits Go source text into tokens. Next decodes one character at a time into ch_, offset_ and
 * rd_offset_, and every scanning helper moves that cursor forward. Scan skips blanks, chooses a
 * helper from the first character, and slices the token's text out of src_ so that no text is
 * copied. Each token also sets insert_semi_, which decides whether a following newline, a comment
 * that ends the line, or the end of the text becomes a semicolon token. Lexical errors go to the
 * handler and scanning continues past them.
 */
#include "goparse/scanner.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/utf8.h"
#include "goparse/unicode_tables.h"

namespace kelvor::goparse {

namespace {

constexpr char32_t kRuneError = base::utf8::kRuneError;
constexpr char32_t kBOM = 0xFEFF;

// The ranges must be sorted and disjoint. upper_bound finds the first range whose lo exceeds c,
// and the range just before it is the only one that can hold c. For example, with {10,20},{30,40}
// and c=25, the search lands on {30,40}; stepping back gives {10,20}, and 25 > 20 gives false. For
// c=5 the search lands on the first range, so the function returns false at once.
bool InRanges(const internal::CodeRange* ranges, size_t n, char32_t c) {
  const internal::CodeRange* end = ranges + n;
  const internal::CodeRange* it =
      std::upper_bound(ranges, end, c, [](char32_t v, const internal::CodeRange& r) { return v < r.lo; });
  if (it == ranges) return false;
  --it;
  return c >= it->lo && c <= it->hi;
}

// Go's unicode.IsLetter and unicode.IsDigit beyond ASCII.
bool IsUnicodeLetter(char32_t c) { return InRanges(internal::kLetterRanges, internal::kLetterRangesSize, c); }
bool IsUnicodeDigit(char32_t c) { return InRanges(internal::kDigitRanges, internal::kDigitRangesSize, c); }

// ASCII is tested inline, and only code points from 0x80 up reach the table search; -1 (end of
// text) is never a letter.
bool IsLetter(int32_t ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_' ||
         (ch >= 0x80 && IsUnicodeLetter(static_cast<char32_t>(ch)));
}

bool IsDecimal(int32_t ch) { return ch >= '0' && ch <= '9'; }

bool IsDigit(int32_t ch) { return IsDecimal(ch) || (ch >= 0x80 && IsUnicodeDigit(static_cast<char32_t>(ch))); }

bool IsHex(int32_t ch) { return IsDecimal(ch) || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'); }

// Returns 16 for anything that is not a hex digit, including -1, so a caller's check `d >= base`
// rejects it for every base up to 16.
int DigitVal(int32_t ch) {
  if (IsDecimal(ch)) return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return 16;
}

// Setting bit 0x20 folds an ASCII capital letter onto its lowercase form and leaves lowercase
// letters unchanged. Only 'X' and 'x' give 'x', so comparing the result with a letter is exact. -1
// stays -1.
int32_t Lower(int32_t ch) { return ch | 0x20; }

// "U+0041 'A'" for printable characters, "U+0000" for others.
std::string DescribeRune(int32_t ch) {
  // Counts as printable: ASCII 0x20 to 0x7E, and everything from 0xA0 up except the replacement
  // rune, the byte order mark and U+2028 to U+202E. Other characters get only their code.
  bool printable =
      (ch >= 0x20 && ch < 0x7F) || (ch >= 0xA0 && ch != kRuneError && ch != kBOM && !(ch >= 0x2028 && ch <= 0x202E));
  if (!printable) return fmt::format("U+{:04X}", ch);
  std::string utf8;
  char32_t c = static_cast<char32_t>(ch);
  // Encodes the rune as UTF-8 by hand for the quoted form. For example, 0xE9 gives
  // 0xC0|(0xE9>>6)=0xC3, then 0x80|(0xE9&0x3F)=0xA9.
  if (c < 0x80) {
    utf8 += static_cast<char>(c);
  } else if (c < 0x800) {
    utf8 += static_cast<char>(0xC0 | (c >> 6));
    utf8 += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    utf8 += static_cast<char>(0xE0 | (c >> 12));
    utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    utf8 += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    utf8 += static_cast<char>(0xF0 | (c >> 18));
    utf8 += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    utf8 += static_cast<char>(0x80 | (c & 0x3F));
  }
  return fmt::format("U+{:04X} '{}'", ch, utf8);
}

// prefix is the value ScanNumber records. 'o' (0o17) and '0' (the old 017 form) both name octal,
// and 0, meaning no prefix, names decimal.
std::string_view LiteralName(char prefix) {
  switch (prefix) {
    case 'x':
      return "hexadecimal literal";
    case 'o':
    case '0':
      return "octal literal";
    case 'b':
      return "binary literal";
    default:
      return "decimal literal";
  }
}

// Index of the first '_' in a number literal that does not sit between two
// digits (a base prefix counts as a digit), or -1.
int InvalidSeparator(std::string_view lit) {
  bool hex = false;
  char prev_kind = '.';  // '0' digit, '_' separator, '.' anything else
  size_t i = 0;
  // Skips a base prefix and treats it as a digit, so "0x_1" passes. The hex flag lets a-f count as
  // digits; in "1e5" the 'e' is "anything else".
  if (lit.size() >= 2 && lit[0] == '0') {
    char p = static_cast<char>(Lower(lit[1]));
    if (p == 'x' || p == 'o' || p == 'b') {
      hex = p == 'x';
      prev_kind = '0';
      i = 2;
    }
  }
  for (; i < lit.size(); ++i) {
    char c = lit[i];
    char before = prev_kind;
    if (c == '_') {
      // A '_' after anything but a digit is bad, for example the second one in "1__2", which
      // returns 2.
      if (before != '0') return static_cast<int>(i);
      prev_kind = '_';
    } else if (IsDecimal(c) || (hex && IsHex(c))) {
      prev_kind = '0';
    } else {
      // The separator stood just before a non-digit: for "1_.5" this reports the '_' at index 1,
      // not the '.'.
      if (before == '_') return static_cast<int>(i) - 1;
      prev_kind = '.';
    }
  }
  // A trailing separator, as in "1_", returns its index 1.
  if (prev_kind == '_') return static_cast<int>(lit.size()) - 1;
  return -1;
}

}  // namespace

// Next loads the first character. A byte order mark at offset 0 is skipped here without an error,
// because Next reports one only when offset_ > 0.
Scanner::Scanner(std::string_view src, bool keep_comments, ErrorHandler on_error)
    : src_(src), keep_comments_(keep_comments), on_error_(std::move(on_error)) {
  Next();
  if (ch_ == static_cast<int32_t>(kBOM) && offset_ == 0) Next();
}

// With no handler, errors are dropped.
void Scanner::Error(Pos offset, std::string msg) {
  if (on_error_) on_error_(offset, std::move(msg));
}

void Scanner::Next() {
  // At the end, offset_ is pinned to the text size and ch_ to -1. Later calls change nothing,
  // which is why Scan keeps returning kEOF.
  if (static_cast<size_t>(rd_offset_) >= src_.size()) {
    offset_ = static_cast<Pos>(src_.size());
    ch_ = -1;
    return;
  }
  offset_ = rd_offset_;
  unsigned char c = static_cast<unsigned char>(src_[rd_offset_]);
  if (c < 0x80) {
    ch_ = c;
    rd_offset_++;
    // NUL is reported but still becomes the current character, so Scan can return it as kIllegal.
    if (c == 0) Error(offset_, "illegal character NUL");
    return;
  }
  // Multi-byte sequences are decoded from the raw offset. An invalid one is reported here and the
  // cursor moves by the size Decode gives.
  const base::utf8::Rune r = base::utf8::Decode(src_, static_cast<size_t>(rd_offset_));
  ch_ = static_cast<int32_t>(r.value);
  rd_offset_ += static_cast<Pos>(r.size);
  if (!r.valid) {
    Error(offset_, "illegal UTF-8 encoding");
  } else if (r.value == kBOM && offset_ > 0) {
    Error(offset_, "illegal byte order mark");
  }
}

// Returns the raw byte after the current character, not a decoded one. It is used only to look for
// '.' or an ASCII digit.
int32_t Scanner::PeekByte() const {
  if (static_cast<size_t>(rd_offset_) < src_.size()) {
    return static_cast<unsigned char>(src_[rd_offset_]);
  }
  return -1;
}

// Whether the comment (or run of comments) starting at the current '/' ends
// the line: it is a line comment, a general comment spanning a line break,
// or comments followed only by blanks up to a line break or the end.
bool Scanner::CommentReachesLineEnd() const {
  size_t i = static_cast<size_t>(offset_);
  const size_t n = src_.size();
  while (true) {
    if (i + 1 >= n || src_[i] != '/') return false;
    if (src_[i + 1] == '/') return true;
    if (src_[i + 1] != '*') return false;
    size_t end = src_.find("*/", i + 2);
    if (end == std::string_view::npos) return true;  // runs to the end of the text
    if (src_.substr(i + 2, end - i - 2).find('\n') != std::string_view::npos) return true;
    i = end + 2;
    while (i < n && (src_[i] == ' ' || src_[i] == '\t' || src_[i] == '\r')) ++i;
    if (i >= n || src_[i] == '\n') return true;
  }
}

// Scans a comment starting at the current '/'; returns its text.
std::string_view Scanner::ScanComment() {
  Pos start = offset_;
  Next();  // the '/'
  if (ch_ == '/') {
    while (ch_ != '\n' && ch_ >= 0) Next();
    return src_.substr(start, offset_ - start);
  }
  Next();  // the '*'
  while (ch_ >= 0) {
    int32_t ch = ch_;
    Next();
    if (ch == '*' && ch_ == '/') {
      Next();
      return src_.substr(start, offset_ - start);
    }
  }
  // An unterminated general comment is reported at its start and its text runs to the end.
  Error(start, "comment not terminated");
  return src_.substr(start, offset_ - start);
}

void Scanner::ScanIdentifier() {
  while (true) {
    // The caller has already checked that the first character is a letter, so digits are accepted
    // from here on.
    if (ch_ >= 0 && ch_ < 0x80) {
      if ((ch_ >= 'a' && ch_ <= 'z') || (ch_ >= 'A' && ch_ <= 'Z') || ch_ == '_' || IsDecimal(ch_)) {
        Next();
        continue;
      }
      return;
    }
    if (ch_ >= 0x80 && (IsLetter(ch_) || IsDigit(ch_))) {
      Next();
      continue;
    }
    return;
  }
}

// Scans digits of the base (decimal digits for bases up to 10, noting the
// first one out of range in *invalid) and '_'. Returns bit 0 when a digit was
// seen, bit 1 when a separator was.
int Scanner::ScanDigits(int base, Pos* invalid) {
  // For bases up to 10, every decimal digit is consumed and the first one at or above the base is
  // recorded instead of stopping the scan. "0o78" stays one token, with the error at '8'. Only the
  // first such offset is kept. Hex digits need no such check.
  int seen = 0;
  if (base <= 10) {
    // For base 8 this is '8', so '8' and '9' are out of range; for base 2 it is '2'.
    int32_t max = '0' + base;
    while (IsDecimal(ch_) || ch_ == '_') {
      int ds = 1;
      if (ch_ == '_') {
        ds = 2;
      } else if (ch_ >= max && invalid != nullptr && *invalid < 0) {
        *invalid = offset_;
      }
      seen |= ds;
      Next();
    }
  } else {
    while (IsHex(ch_) || ch_ == '_') {
      seen |= ch_ == '_' ? 2 : 1;
      Next();
    }
  }
  return seen;
}

Token Scanner::ScanNumber() {
  Pos start = offset_;
  Token tok = Token::kIllegal;
  int base = 10;
  char prefix = 0;
  int seen = 0;
  Pos invalid = -1;

  // A leading '.' means the number starts with its fraction, as in ".5", so there is no integer
  // part or prefix.
  if (ch_ != '.') {
    tok = Token::kInt;
    if (ch_ == '0') {
      Next();
      switch (Lower(ch_)) {
        case 'x':
          Next();
          base = 16;
          prefix = 'x';
          break;
        case 'o':
          Next();
          base = 8;
          prefix = 'o';
          break;
        case 'b':
          Next();
          base = 2;
          prefix = 'b';
          break;
        // A bare leading 0 ("0", "0755", "0.5") is read as the old octal form, and the 0 itself
        // already counts as a digit.
        default:
          base = 8;
          prefix = '0';
          seen = 1;  // the leading 0 is a digit
      }
    }
    seen |= ScanDigits(base, &invalid);
  }

  // The fraction uses the same base, so a hex mantissa takes hex digits after its point.
  if (ch_ == '.') {
    tok = Token::kFloat;
    if (prefix == 'o' || prefix == 'b') {
      Error(offset_, fmt::format("invalid radix point in {}", LiteralName(prefix)));
    }
    Next();
    seen |= ScanDigits(base, &invalid);
  }

  // Catches prefixes with nothing after them, for example "0x", which gives "hexadecimal literal
  // has no digits".
  if ((seen & 1) == 0) Error(offset_, fmt::format("{} has no digits", LiteralName(prefix)));

  int32_t e = Lower(ch_);
  // 'e' is allowed only with no prefix or the old '0' one, and 'p' only after 0x. The exponent's
  // digits are always decimal and are not checked against the base.
  if (e == 'e' || e == 'p') {
    if (e == 'e' && prefix != 0 && prefix != '0') {
      Error(offset_, fmt::format("'{}' exponent requires decimal mantissa", static_cast<char>(ch_)));
    } else if (e == 'p' && prefix != 'x') {
      Error(offset_, fmt::format("'{}' exponent requires hexadecimal mantissa", static_cast<char>(ch_)));
    }
    Next();
    tok = Token::kFloat;
    if (ch_ == '+' || ch_ == '-') Next();
    int ds = ScanDigits(10, nullptr);
    seen |= ds;
    if ((ds & 1) == 0) Error(offset_, "exponent has no digits");
  } else if (prefix == 'x' && tok == Token::kFloat) {
    Error(offset_, "hexadecimal mantissa requires a 'p' exponent");
  }

  // The imaginary suffix 'i' may follow any number form.
  if (ch_ == 'i') {
    tok = Token::kImag;
    Next();
  }

  std::string_view lit = src_.substr(start, offset_ - start);
  // Digits out of range are reported only for integers. "089" is an error, but "089.5" and "089e1"
  // are valid decimal floats even though ScanDigits recorded the 8.
  if (tok == Token::kInt && invalid >= 0) {
    Error(invalid, fmt::format("invalid digit '{}' in {}", src_[invalid], LiteralName(prefix)));
  }
  if (seen & 2) {
    // The check runs only when ScanDigits saw a separator, and it works on the whole literal text.
    int i = InvalidSeparator(lit);
    if (i >= 0) Error(start + i, "'_' must separate successive digits");
  }
  return tok;
}

// Scans an escape after its backslash; false when it is malformed.
bool Scanner::ScanEscape(char32_t quote) {
  // Entered with ch_ on the character after the backslash. An octal escape's first digit is not
  // consumed before the loop, so n=3 counts it: "\101" gives 65, and "\400" gives 256, which
  // exceeds 255 and is rejected.
  Pos start = offset_;
  int n = 0;
  uint32_t base = 0;
  uint32_t max = 0;
  switch (ch_) {
    case 'a':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
    case 'v':
    case '\\':
      Next();
      return true;
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
      n = 3, base = 8, max = 255;
      break;
    case 'x':
      Next();
      n = 2, base = 16, max = 255;
      break;
    case 'u':
      Next();
      n = 4, base = 16, max = 0x10FFFF;
      break;
    case 'U':
      Next();
      n = 8, base = 16, max = 0x10FFFF;
      break;
    default:
      // Only the caller's own quote may be escaped: \' inside a rune, \" inside a string.
      if (ch_ >= 0 && static_cast<char32_t>(ch_) == quote) {
        Next();
        return true;
      }
      Error(start, ch_ < 0 ? "escape sequence not terminated" : "unknown escape sequence");
      return false;
  }
  uint32_t x = 0;
  // Each digit must be below the base. The error points at the bad character, or says the text
  // ended. Eight hex digits reach at most 0xFFFFFFFF, which still fits in x.
  for (; n > 0; --n) {
    uint32_t d = static_cast<uint32_t>(DigitVal(ch_));
    if (d >= base) {
      Error(offset_, ch_ < 0 ? std::string("escape sequence not terminated")
                             : fmt::format("illegal character {} in escape sequence", DescribeRune(ch_)));
      return false;
    }
    x = x * base + d;
    Next();
  }
  if (x > max || (x >= 0xD800 && x < 0xE000)) {
    Error(start, "escape sequence is invalid Unicode code point");
    return false;
  }
  return true;
}

void Scanner::ScanRune() {
  // Scan has already consumed the one-byte opening quote. n counts characters, and an escape
  // counts as one.
  Pos start = offset_ - 1;  // the opening quote
  bool valid = true;
  int n = 0;
  while (true) {
    int32_t ch = ch_;
    if (ch == '\n' || ch < 0) {
      if (valid) {
        Error(start, "rune literal not terminated");
        valid = false;
      }
      break;
    }
    Next();
    if (ch == '\'') break;
    n++;
    // An escaped quote is consumed by ScanEscape, so it does not close the literal.
    if (ch == '\\' && !ScanEscape('\'')) valid = false;
  }
  // '' (n=0) and 'ab' (n=2) are illegal. This is not reported again after a termination or escape
  // error.
  if (valid && n != 1) Error(start, "illegal rune literal");
}

void Scanner::ScanString() {
  Pos start = offset_ - 1;
  while (true) {
    int32_t ch = ch_;
    // A newline ends an interpreted string with an error. Escape errors are reported by
    // ScanEscape, so its result is not needed here.
    if (ch == '\n' || ch < 0) {
      Error(start, "string literal not terminated");
      return;
    }
    Next();
    if (ch == '"') return;
    if (ch == '\\') ScanEscape('"');
  }
}

void Scanner::ScanRawString() {
  Pos start = offset_ - 1;
  while (true) {
    int32_t ch = ch_;
    // A raw string may span lines, so only the end of the text leaves it unterminated.
    if (ch < 0) {
      Error(start, "raw string literal not terminated");
      return;
    }
    Next();
    if (ch == '`') return;
  }
}

Token Scanner::Switch2(Token t0, Token t1) {
  if (ch_ == '=') {
    Next();
    return t1;
  }
  return t0;
}

Token Scanner::Switch3(Token t0, Token t1, char32_t ch2, Token t2) {
  if (ch_ == '=') {
    Next();
    return t1;
  }
  if (ch_ == static_cast<int32_t>(ch2)) {
    Next();
    return t2;
  }
  return t0;
}

// Tries "op=" first, then the doubled operator with an optional '='. After '<', the input "<="
// gives t1, "<<" gives t2 and "<<=" gives t3.
Token Scanner::Switch4(Token t0, Token t1, char32_t ch2, Token t2, Token t3) {
  if (ch_ == '=') {
    Next();
    return t1;
  }
  if (ch_ == static_cast<int32_t>(ch2)) {
    Next();
    if (ch_ == '=') {
      Next();
      return t3;
    }
    return t2;
  }
  return t0;
}

ScannedToken Scanner::Scan() {
  while (true) {
    while (ch_ == ' ' || ch_ == '\t' || ch_ == '\r' || (ch_ == '\n' && !insert_semi_)) Next();

    ScannedToken t;
    t.pos = offset_;
    bool insert_semi = false;

    if (IsLetter(ch_)) {
      ScanIdentifier();
      t.lit = src_.substr(t.pos, offset_ - t.pos);
      // No keyword has a single letter, so one-letter identifiers skip the lookup. Keywords return
      // no text.
      t.tok = t.lit.size() > 1 ? LookupKeyword(t.lit) : Token::kIdent;
      if (t.tok == Token::kIdent) {
        insert_semi = true;
      } else if (t.tok == Token::kBreak || t.tok == Token::kContinue || t.tok == Token::kFallthrough ||
                 t.tok == Token::kReturn) {
        insert_semi = true;
        t.lit = {};
      } else {
        t.lit = {};
      }
      insert_semi_ = insert_semi;
      return t;
    }
    // ".5" is a number, but a '.' without a digit after it goes on to the operator cases.
    if (IsDecimal(ch_) || (ch_ == '.' && IsDecimal(PeekByte()))) {
      t.tok = ScanNumber();
      t.lit = src_.substr(t.pos, offset_ - t.pos);
      insert_semi_ = true;
      return t;
    }

    int32_t ch = ch_;
    Next();
    switch (ch) {
      case -1:
        // The end of the text first yields one semicolon if one is due. After that insert_semi_ is
        // false and every later call returns kEOF.
        if (insert_semi_) {
          insert_semi_ = false;
          t.tok = Token::kSemicolon;
          t.lit = "\n";
          return t;
        }
        t.tok = Token::kEOF;
        return t;
      case '\n':
        // Only reached while a semicolon is due; the newline ends the line.
        insert_semi_ = false;
        t.tok = Token::kSemicolon;
        t.lit = "\n";
        return t;
      case '"':
        insert_semi = true;
        t.tok = Token::kString;
        ScanString();
        t.lit = src_.substr(t.pos, offset_ - t.pos);
        break;
      case '\'':
        insert_semi = true;
        t.tok = Token::kChar;
        ScanRune();
        t.lit = src_.substr(t.pos, offset_ - t.pos);
        break;
      case '`':
        insert_semi = true;
        t.tok = Token::kString;
        ScanRawString();
        t.lit = src_.substr(t.pos, offset_ - t.pos);
        break;
      case ':':
        t.tok = Switch2(Token::kColon, Token::kDefine);
        break;
      case '.':
        t.tok = Token::kPeriod;
        // "..." becomes one token. ".." followed by something else yields one period now and
        // another on the next call.
        if (ch_ == '.' && PeekByte() == '.') {
          Next();
          Next();
          t.tok = Token::kEllipsis;
        }
        break;
      case ',':
        t.tok = Token::kComma;
        break;
      case ';':
        t.tok = Token::kSemicolon;
        t.lit = ";";
        break;
      case '(':
        t.tok = Token::kLParen;
        break;
      case ')':
        insert_semi = true;
        t.tok = Token::kRParen;
        break;
      case '[':
        t.tok = Token::kLBrack;
        break;
      case ']':
        insert_semi = true;
        t.tok = Token::kRBrack;
        break;
      case '{':
        t.tok = Token::kLBrace;
        break;
      case '}':
        insert_semi = true;
        t.tok = Token::kRBrace;
        break;
      case '+':
        t.tok = Switch3(Token::kAdd, Token::kAddAssign, '+', Token::kInc);
        if (t.tok == Token::kInc) insert_semi = true;
        break;
      case '-':
        t.tok = Switch3(Token::kSub, Token::kSubAssign, '-', Token::kDec);
        if (t.tok == Token::kDec) insert_semi = true;
        break;
      case '*':
        t.tok = Switch2(Token::kMul, Token::kMulAssign);
        break;
      case '/':
        if (ch_ == '/' || ch_ == '*') {
          // Step back onto the comment's first '/'.
          offset_ = t.pos;
          rd_offset_ = t.pos + 1;
          ch_ = '/';
          // The semicolon takes the comment's offset. The cursor stays on the '/', and with
          // insert_semi_ now false the next call scans the comment normally.
          if (insert_semi_ && CommentReachesLineEnd()) {
            // The comment ends the line: the semicolon comes first, and the
            // comment is scanned again on the next call.
            insert_semi_ = false;
            t.tok = Token::kSemicolon;
            t.lit = "\n";
            return t;
          }
          std::string_view text = ScanComment();
          if (!keep_comments_) {
            insert_semi_ = false;
            // A skipped comment yields no token, and the loop goes on to what follows it.
            continue;
          }
          t.tok = Token::kComment;
          t.lit = text;
          return t;  // insert_semi_ unchanged
        }
        t.tok = Switch2(Token::kQuo, Token::kQuoAssign);
        break;
      case '%':
        t.tok = Switch2(Token::kRem, Token::kRemAssign);
        break;
      case '^':
        t.tok = Switch2(Token::kXor, Token::kXorAssign);
        break;
      case '<':
        // "<-" is checked before the Switch4 forms of '<'.
        if (ch_ == '-') {
          Next();
          t.tok = Token::kArrow;
        } else {
          t.tok = Switch4(Token::kLss, Token::kLeq, '<', Token::kShl, Token::kShlAssign);
        }
        break;
      case '>':
        t.tok = Switch4(Token::kGtr, Token::kGeq, '>', Token::kShr, Token::kShrAssign);
        break;
      case '=':
        t.tok = Switch2(Token::kAssign, Token::kEql);
        break;
      case '!':
        t.tok = Switch2(Token::kNot, Token::kNeq);
        break;
      case '&':
        // "&^" and "&^=" are matched before "&=" and "&&".
        if (ch_ == '^') {
          Next();
          t.tok = Switch2(Token::kAndNot, Token::kAndNotAssign);
        } else {
          t.tok = Switch3(Token::kAnd, Token::kAndAssign, '&', Token::kLAnd);
        }
        break;
      case '|':
        t.tok = Switch3(Token::kOr, Token::kOrAssign, '|', Token::kLOr);
        break;
      case '~':
        t.tok = Token::kTilde;
        break;
      default:
        // A misplaced byte order mark, NUL or invalid UTF-8 was reported
        // when it was read.
        if (ch != static_cast<int32_t>(kBOM) && ch != 0 &&
            !(ch == static_cast<int32_t>(kRuneError) && offset_ - t.pos == 1)) {
          Error(t.pos, fmt::format("illegal character {}", DescribeRune(ch)));
        }
        insert_semi = insert_semi_;  // an illegal character changes nothing
        t.tok = Token::kIllegal;
        t.lit = src_.substr(t.pos, offset_ - t.pos);
        break;
    }
    insert_semi_ = insert_semi;
    return t;
  }
}

}  // namespace kelvor::goparse
