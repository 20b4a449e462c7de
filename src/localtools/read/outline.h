// Source outlines: the top-level structure of one file, one line per
// declaration with its line number or span, so that an assistant can read
// just the part it needs. Go files are parsed; Python, Rust, JavaScript and
// TypeScript files are scanned line by line with comment, string and
// triple-quote state carried across lines; Markdown files give their
// headings; any other file a preview of its first lines.
//
// The line scanners, the text helpers and the Go signature printing are
// shared with the symbol search. Everything here is a pure function over its
// arguments (the expressions are compiled once and shared read-only), so it
// is safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mcp/types.h"

namespace re2 {
class RE2;
}

namespace kelvor::goparse {
struct File;
struct FuncDecl;
struct TypeSpec;
}  // namespace kelvor::goparse

namespace kelvor::localtools::guard {
class ConfigManager;
}

namespace kelvor::localtools::read {

// Appended to a text that was cut.
inline constexpr std::string_view kLineTruncatedMark = "...[line truncated]";

// The outline's symbol limit: below 1 takes the default, above the maximum
// the maximum.
inline constexpr int64_t kDefaultOutlineSymbols = 200;
inline constexpr int64_t kMaxOutlineSymbols = 1000;
// The outline text stops before it would grow past this many bytes.
inline constexpr size_t kMaxOutlineBytes = 32768;
// Files larger than this are not outlined (they are read whole).
inline constexpr int64_t kMaxOutlineFileBytes = 64 << 20;

// The outline expressions, compiled once.
const re2::RE2& JSOutlineExpr();
const re2::RE2& RustOutlineExpr();
const re2::RE2& PythonDeclExpr();
const re2::RE2& MarkdownHeadingExpr();

// `s` unchanged when it has at most `limit` characters (runes); otherwise its
// first `limit` characters followed by "...[line truncated]". An invalid
// UTF-8 byte counts as one character and is written as U+FFFD when cut.
std::string CutRunes(std::string_view s, size_t limit);

// The lower-cased extension of `path`: the text from its last dot, provided
// no slash follows it; empty when there is none.
std::string OutlineExtension(std::string_view path);

// The symbol lines of a Go file and a note: empty, "parse failed" (not taken
// as Go source at all) or "partial AST due to syntax error".
struct GoOutline {
  std::vector<std::string> lines;
  std::string note;
};
GoOutline outlineGoSource(std::string_view path, std::string_view text);

// The one-line signature of a function declaration as Go's printer writes
// it, every run of white space collapsed to one blank
// ("func (r *T) M(a, b int) int").
std::string formatGoFuncSignature(const goparse::File& file, const goparse::FuncDecl& decl);

// The kind word of a Go type declaration, as the outline and the symbol
// search show it: "struct", "interface", or empty for any other type.
std::string_view GoTypeKindWord(const goparse::TypeSpec& type);

// `line` without its comments. `in_block` says whether a block comment is
// open when the line starts and is updated for the next line; a closed block
// comment leaves one blank. Strings (", ', `) end with their line.
std::string stripCStyleLineComments(std::string_view line, bool* in_block);

// The delimiter (""" or ''') of the triple-quoted string still open at the
// end of `line`, given the one open at its start (empty for none).
std::string advancePythonTripleState(std::string_view line, std::string_view open);

// Outlines of the line-based languages: "L<n>: <text>" per symbol line.
std::vector<std::string> outlineCStyleLanguage(const std::vector<std::string>& lines, const re2::RE2& expr);
std::vector<std::string> outlinePython(const std::vector<std::string>& lines);
std::vector<std::string> outlineMarkdown(const std::vector<std::string>& lines);

// The read_file_outline tool: the outline of the file at `path` (checked by
// the sandbox, whose refusal comes back unchanged) with at most `max_symbols`
// symbol lines shown. Read failures come back as "read file for outline: ...".
base::Result<mcp::CallToolResult> ReadFileOutline(const guard::ConfigManager& config, std::string_view path,
                                                  int64_t max_symbols);

}  // namespace kelvor::localtools::read
