// Scanner: splits Go source text into tokens, inserting semicolons at line
// ends as the language prescribes and reporting lexical errors (bad escapes,
// NUL bytes, invalid UTF-8, misplaced byte order marks, unterminated
// literals and comments, malformed numbers). One scanner reads one text and
// is not safe for concurrent use; the text must outlive it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "goparse/token.h"

namespace kelvor::goparse {

struct ScannedToken {
  Token tok = Token::kEOF;
  Pos pos = 0;
  // Source text of identifiers, literals, comments and illegal characters;
  // "\n" for a semicolon inserted at a line end or at the end of the text,
  // ";" for a written one; empty for operators and keywords.
  std::string_view lit;
};

class Scanner {
 public:
  // Receives each lexical error with the offset it refers to.
  using ErrorHandler = std::function<void(Pos, std::string)>;

  // keep_comments: return comments as kComment tokens instead of skipping
  // them. A byte order mark at offset 0 is skipped.
  Scanner(std::string_view src, bool keep_comments, ErrorHandler on_error);

  // The next token; kEOF at the end, repeatedly.
  ScannedToken Scan();

 private:
  void Next();
  int32_t PeekByte() const;
  void Error(Pos offset, std::string msg);
  bool CommentReachesLineEnd() const;
  std::string_view ScanComment();
  void ScanIdentifier();
  Token ScanNumber();
  int ScanDigits(int base, Pos* invalid);
  bool ScanEscape(char32_t quote);
  void ScanRune();
  void ScanString();
  void ScanRawString();
  Token Switch2(Token t0, Token t1);
  Token Switch3(Token t0, Token t1, char32_t ch2, Token t2);
  Token Switch4(Token t0, Token t1, char32_t ch2, Token t2, Token t3);

  std::string_view src_;
  bool keep_comments_;
  ErrorHandler on_error_;
  int32_t ch_ = -1;    // current character, -1 at the end
  Pos offset_ = 0;     // offset of ch_
  Pos rd_offset_ = 0;  // offset after ch_
  bool insert_semi_ = false;
};

}  // namespace kelvor::goparse
