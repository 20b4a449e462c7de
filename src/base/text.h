// White space and trimming as Go's strings package has them. There is one
// Unicode white-space rule (IsSpace), used by TrimSpace, Fields and
// CollapseSpace; the ASCII forms are for protocol words and values where only
// the six ASCII white-space bytes may be cut, and Trim/TrimLeft/TrimRight take
// an explicit set of ASCII bytes. Invalid UTF-8 is never white space and is
// kept as it is. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvor::base {

// The ASCII white-space bytes: tab, LF, VT, FF, CR and space.
inline constexpr std::string_view kASCIISpace = " \t\n\v\f\r";

inline bool IsASCIISpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// unicode.IsSpace: ASCII white space, U+0085 (NEL), U+00A0 (no-break space)
// and the Unicode space separators U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000.
bool IsSpace(char32_t r);

// strings.TrimSpace: `s` without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// Whether nothing remains of `s` once TrimSpace has run.
bool IsBlank(std::string_view s);

// `s` without leading and trailing ASCII white space.
std::string_view TrimASCIISpace(std::string_view s);

// strings.Trim, TrimLeft and TrimRight for a set of ASCII bytes: `s` without
// the leading and/or trailing bytes that occur in `cutset`.
std::string_view Trim(std::string_view s, std::string_view cutset);
std::string_view TrimLeft(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);

// strings.Fields: the non-empty runs of `s` between Unicode white space.
std::vector<std::string_view> Fields(std::string_view s);

// strings.Join: the parts with `sep` between them.
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// `s` as one word of a POSIX shell command line: bare when it is made of
// letters, digits and "%+,-./:=@_", else in single quotes (a quote inside
// written as '\''). For commands that messages suggest.
std::string ShellQuote(std::string_view s);

// strings.Join(strings.Fields(s), " "): every run of Unicode white space
// collapsed to one blank, none at either end.
std::string CollapseSpace(std::string_view s);

// `s` made safe to show on a terminal, for text that came from elsewhere:
// C0 control bytes other than TAB and LF, and DEL, become "\x1b"-style
// escapes (two lowercase hex digits), the C1 controls U+0080..U+009F become
// "\u009b"-style escapes, and bytes that are not UTF-8 become "\xff"-style
// escapes, so no escape sequence reaches the terminal in any of its modes.
// Everything else, backslashes included, is kept as it is.
std::string EscapeTerminalControls(std::string_view s);

// Where byte `offset` of `text` lies, as an editor shows it: the 1-based line
// (lines end at LF) and the 1-based column, counted in characters (an invalid
// UTF-8 byte counts as one). An offset at or past the end names the place
// just after the last byte.
struct TextPosition {
  size_t line = 1;
  size_t column = 1;
  friend bool operator==(const TextPosition&, const TextPosition&) = default;
};
TextPosition PositionAt(std::string_view text, size_t offset);

// How many bytes of `s` equal `c`; counts a megabyte in tens of microseconds,
// so that line counts of whole files stay cheap.
size_t CountByte(std::string_view s, char c);

// The position just after the `n`-th byte (n >= 1) of `s` that equals `c`,
// or npos when `s` holds fewer than `n` of them.
size_t AfterNthByte(std::string_view s, char c, size_t n);

// The lines the reading and editing tools count and number.
//
// The lines of `text`: none for the empty text; otherwise one final LF is
// dropped and the rest split on LF. CR characters are kept (callers that
// need it normalise CRLF first), so "a\r\n" is the one line "a\r".
std::vector<std::string> splitLogicalLines(std::string_view text);

// The number of LF bytes, plus one when the data is not empty and does not
// end with LF; 0 for empty data (the number of splitLogicalLines).
int64_t countLogicalLinesBytes(std::string_view data);

// `text` with every CRLF pair turned into LF; lone CR bytes are kept.
std::string CRLFToLF(std::string_view text);

}  // namespace kelvor::base
