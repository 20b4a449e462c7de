/*
 * Builds the read_file_outline result and the scanners it shares with the symbol search.
 * ReadFileOutline checks the path through the sandbox, reads the file whole up to a limit, and
 * answers binary content with a notice. Otherwise it turns CR LF into LF, splits the text into
 * lines, and hands it to one outliner chosen by the lower-cased extension. The Go outliner works
 * on a parsed syntax tree; the others scan line by line, carrying block-comment or triple-quote
 * state from one line to the next. The resulting "L<n>" symbol lines get a header with line count,
 * symbol count and a short SHA-256, and are cut at a symbol limit and a byte budget.
 */
#include "localtools/read/outline.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>

#include "base/ascii.h"
#include "base/file.h"
#include "base/text.h"
#include "base/utf8.h"
#include "goparse/ast.h"
#include "goparse/parser.h"
#include "goparse/printer.h"
#include "localtools/guard/config.h"
#include "localtools/guard/file_errors.h"
#include "localtools/guard/filehash.h"
#include "localtools/read/binary.h"
#include "localtools/read/file_io.h"

namespace kelvor::localtools::read {

namespace {

// Symbol texts of the C-style and Python outlines, and of the Markdown
// outline and the preview, are cut at these many characters.
constexpr size_t kCodeSymbolChars = 160;
constexpr size_t kTextSymbolChars = 140;
constexpr int kPreviewLines = 20;

const RE2& Compile(const char* pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  return *new RE2(pattern, opts);  // compiled once, shared for the program's life
}

std::string LineSymbol(int number, std::string_view text) { return fmt::format("L{}: {}", number, text); }

}  // namespace

// The function-local static compiles the pattern on the first call, under the language's
// thread-safe static initialization, and later calls return the same object. It matches function,
// class, interface, type or enum declarations after optional export, default, declare and async
// words, or a const or let bound to an arrow function, such as "export const f = async (x) =>".
const RE2& JSOutlineExpr() {
  static const RE2& re = Compile(
      R"(^\s*(export\s+)?(default\s+)?(declare\s+)?(async\s+)?(function|class|interface|type|enum)\s+([A-Za-z0-9_$]+)|^\s*(export\s+)?(const|let)\s+([A-Za-z0-9_$]+)\s*=\s*(async\s*)?(\([^)]*\)|[A-Za-z0-9_$]+)\s*=>)");
  return re;
}

const RE2& RustOutlineExpr() {
  // This matches lines that start with fn, struct, enum, trait, impl or mod after an optional pub
  // or pub(...), async and unsafe; the \b keeps "fnord" from matching.
  static const RE2& re =
      Compile(R"(^\s*(pub(\([^)]*\))?\s+)?(async\s+)?(unsafe\s+)?(fn|struct|enum|trait|impl|mod)\b)");
  return re;
}

const RE2& PythonDeclExpr() {
  // The first group captures the indentation, so nested methods and classes match as well as
  // top-level ones.
  static const RE2& re = Compile(R"(^(\s*)(async\s+def|def|class)\s+([A-Za-z0-9_]+))");
  return re;
}

const RE2& MarkdownHeadingExpr() {
  // This matches one to four '#' at the very start of the line followed by white space; "##### x",
  // "#x" and indented headings do not match.
  static const RE2& re = Compile(R"(^(#{1,4})\s+(.+)$)");
  return re;
}

std::string CutRunes(std::string_view s, size_t limit) {
  // The byte-size test comes first because a string of at most `limit` bytes cannot have more
  // runes. For example, a 200-rune line with limit 160 keeps 160 runes and gets the mark appended.
  if (s.size() <= limit || base::utf8::RuneCount(s) <= limit) return std::string(s);
  return base::utf8::Sanitize(s.substr(0, base::utf8::RuneOffset(s, limit))) + std::string(kLineTruncatedMark);
}

std::string OutlineExtension(std::string_view path) {
  // The last dot counts only when no slash or backslash follows it: "dir.v2/Makefile" gives "" and
  // "A.GO" gives ".go".
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string_view ext = path.substr(dot);
  if (ext.find('/') != std::string_view::npos || ext.find('\\') != std::string_view::npos) return "";
  return base::LowerASCII(ext);
}

std::string_view GoTypeKindWord(const goparse::TypeSpec& type) {
  switch (goparse::KindOf(type)) {
    case goparse::TypeSpecKind::kStruct:
      return "struct";
    case goparse::TypeSpecKind::kInterface:
      return "interface";
    case goparse::TypeSpecKind::kOther:
      break;
  }
  return {};
}

std::string formatGoFuncSignature(const goparse::File& file, const goparse::FuncDecl& decl) {
  // When the parser left no type or no name, a placeholder is written instead of the printed
  // signature, such as "func f(...)", or "func (...)" when the name is missing too.
  if (decl.type == nullptr || decl.name == nullptr) {
    return fmt::format("func {}(...)", decl.name ? decl.name->name : std::string_view());
  }
  return goparse::CollapseSpace(goparse::PrintSignature(file, decl));
}

GoOutline outlineGoSource(std::string_view path, std::string_view text) {
  GoOutline out;
  goparse::File file = goparse::ParseFile(text, goparse::kKeepComments | goparse::kAllErrors);
  // With the package clause unparsed, only the note is returned and no lines; later syntax errors
  // still yield lines from the partial tree.
  if (!file.package_ok) {
    out.note = "parse failed";
    return out;
  }
  if (!file.errors.empty()) out.note = "partial AST due to syntax error";
  if (file.name != nullptr && !file.name->name.empty()) {
    out.lines.push_back(fmt::format("L{}: package {}", file.Line(file.package_pos), file.name->name));
  }
  for (const goparse::Decl* decl : file.decls) {
    if (decl->kind == goparse::NodeKind::kFuncDecl) {
      const auto& fn = *static_cast<const goparse::FuncDecl*>(decl);
      out.lines.push_back(
          fmt::format("L{}-L{}: {}", file.StartLine(&fn), file.EndLine(&fn), formatGoFuncSignature(file, fn)));
      continue;
    }
    if (decl->kind != goparse::NodeKind::kGenDecl) continue;
    const auto& gen = *static_cast<const goparse::GenDecl*>(decl);
    // Blank "_" names are skipped, and a group holding only blanks gives no line. At most six
    // names are listed, so nine names show as "a, b, c, d, e, f (+3 more)". The span starts at the
    // const or var keyword.
    if (gen.tok == goparse::Token::kConst || gen.tok == goparse::Token::kVar) {
      std::vector<std::string_view> names;
      for (const goparse::Spec* entry : gen.specs) {
        if (entry->kind != goparse::NodeKind::kValueSpec) continue;
        for (const goparse::Ident* name : static_cast<const goparse::ValueSpec*>(entry)->names) {
          if (name->name != "_") names.push_back(name->name);
        }
      }
      if (names.empty()) continue;
      std::string list;
      for (size_t i = 0; i < names.size() && i < 6; ++i) {
        if (i > 0) list += ", ";
        list += names[i];
      }
      if (names.size() > 6) list += fmt::format(" (+{} more)", names.size() - 6);
      out.lines.push_back(fmt::format("L{}-L{}: {} {}", file.Line(gen.tok_pos), file.EndLine(&gen),
                                      gen.tok == goparse::Token::kConst ? "const" : "var", list));
    } else if (gen.tok == goparse::Token::kType) {
      // Each spec in a grouped type block gets its own line. The span ends at the end of the type
      // expression, or at the name's line when the type is missing.
      for (const goparse::Spec* entry : gen.specs) {
        if (entry->kind != goparse::NodeKind::kTypeSpec) continue;
        const auto& ts = *static_cast<const goparse::TypeSpec*>(entry);
        if (ts.name == nullptr) continue;
        const std::string_view word = GoTypeKindWord(ts);
        const std::string desc = word.empty() ? "type" : fmt::format("type {}", word);
        int end = ts.type ? file.EndLine(ts.type) : file.StartLine(ts.name);
        out.lines.push_back(fmt::format("L{}-L{}: {} {}", file.StartLine(ts.name), end, desc, ts.name->name));
      }
    }
  }
  return out;
}

std::string stripCStyleLineComments(std::string_view line, bool* in_block) {
  std::string out;
  out.reserve(line.size());
  char quote = 0;
  size_t i = 0;
  // The loop is in one of three states: inside a block comment, inside a quote, or plain code. A
  // quote is tracked only within the line. For example, `a = "x//y"; // c` keeps `a = "x//y"; `.
  while (i < line.size()) {
    if (*in_block) {
      size_t close = line.find("*/", i);
      // An unclosed block comment drops the rest of the line and leaves `*in_block` set, so the
      // next line starts inside it.
      if (close == std::string_view::npos) break;
      *in_block = false;
      out += ' ';
      i = close + 2;
      continue;
    }
    char c = line[i];
    if (quote != 0) {
      out += c;
      // An escape copies two characters, so `\"` does not close the quote.
      if (c == '\\' && i + 1 < line.size()) {
        out += line[i + 1];
        i += 2;
        continue;
      }
      if (c == quote) quote = 0;
      ++i;
      continue;
    }
    if (c == '"' || c == '\'' || c == '`') {
      out += c;
      quote = c;
      ++i;
      continue;
    }
    if (c == '/' && i + 1 < line.size() && line[i + 1] == '/') break;
    if (c == '/' && i + 1 < line.size() && line[i + 1] == '*') {
      *in_block = true;
      i += 2;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

std::string advancePythonTripleState(std::string_view line, std::string_view open) {
  std::string delim(open);
  char single = 0;
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    // Inside a triple-quoted string, a backslash skips the next character and only the same
    // delimiter closes the string. Outside one, single-quoted strings are tracked, '#' ends the
    // scan, and """ or ''' opens a triple string. For example, `s = "'''"` returns "" because the
    // ''' sits inside a plain string.
    if (!delim.empty()) {
      if (c == '\\') {
        i += 2;
      } else if (line.substr(i, 3) == delim) {
        delim.clear();
        i += 3;
      } else {
        ++i;
      }
      continue;
    }
    if (single != 0) {
      if (c == '\\') {
        i += 2;
        continue;
      }
      if (c == single) single = 0;
      ++i;
      continue;
    }
    if (c == '#') break;
    std::string_view three = line.substr(i, 3);
    if (three == R"(""")" || three == "'''") {
      delim = std::string(three);
      i += 3;
      continue;
    }
    if (c == '"' || c == '\'') single = c;
    ++i;
  }
  return delim;
}

std::vector<std::string> outlineCStyleLanguage(const std::vector<std::string>& lines, const RE2& expr) {
  std::vector<std::string> out;
  bool in_block = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string stripped = stripCStyleLineComments(lines[i], &in_block);
    // The pattern is matched against the stripped text, so declarations that are commented out or
    // inside block comments are skipped; numbers are 1-based.
    if (base::IsBlank(stripped) || !RE2::PartialMatch(stripped, expr)) continue;
    out.push_back(LineSymbol(static_cast<int>(i + 1), CutRunes(base::TrimRight(stripped, " \t"), kCodeSymbolChars)));
  }
  return out;
}

std::vector<std::string> outlinePython(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  std::string open;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // While a triple-quoted string is open, the line is scanned only for the string's end, so text
    // such as "def x" inside a docstring is not reported.
    if (!open.empty()) {
      open = advancePythonTripleState(line, open);
      continue;
    }
    std::string_view trimmed = base::TrimSpace(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    if (RE2::PartialMatch(line, PythonDeclExpr())) {
      out.push_back(LineSymbol(static_cast<int>(i + 1), CutRunes(base::TrimRight(line, " \t"), kCodeSymbolChars)));
    }
    // The declaration line is scanned as well, so `def f(): """` opens a docstring for the
    // following lines.
    open = advancePythonTripleState(line, "");
  }
  return out;
}

std::vector<std::string> outlineMarkdown(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  bool in_fence = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view trimmed = base::TrimSpace(lines[i]);
    // Any ``` or ~~~ line toggles the fence, whichever kind opened it, and headings inside a fence
    // are ignored.
    if (trimmed.starts_with("```") || trimmed.starts_with("~~~")) {
      in_fence = !in_fence;
      continue;
    }
    if (in_fence || !RE2::PartialMatch(lines[i], MarkdownHeadingExpr())) continue;
    out.push_back(LineSymbol(static_cast<int>(i + 1), CutRunes(trimmed, kTextSymbolChars)));
  }
  return out;
}

base::Result<mcp::CallToolResult> ReadFileOutline(const guard::ConfigManager& config, std::string_view path,
                                                  int64_t max_symbols) {
  auto checked = config.CheckPath(path);
  // A sandbox refusal is returned unchanged.
  if (!checked.ok()) return checked.error();
  const std::string& file_path = checked->path;
  base::Result<std::string> content = checked->ReadAll(kMaxOutlineFileBytes);
  if (!content.ok()) {
    return guard::wrapFileAccessError("read file for outline", file_path, ReadToolError(content.error(), file_path));
  }
  if (isLikelyBinary(*content)) {
    return mcp::TextResult(fmt::format("[Binary file: {} ({} bytes)]", file_path, content->size()));
  }

  // Line splitting uses the LF-only text, while the binary test and the digest use the raw bytes.
  std::string text = base::CRLFToLF(*content);
  std::vector<std::string> lines = base::splitLogicalLines(text);

  std::vector<std::string> symbols;
  std::string note;
  std::string ext = OutlineExtension(file_path);
  if (ext == ".go") {
    GoOutline go = outlineGoSource(file_path, text);
    symbols = std::move(go.lines);
    note = std::move(go.note);
  } else if (ext == ".py") {
    symbols = outlinePython(lines);
  } else if (ext == ".rs") {
    symbols = outlineCStyleLanguage(lines, RustOutlineExpr());
  } else if (ext == ".js" || ext == ".ts" || ext == ".mjs" || ext == ".cjs" || ext == ".jsx" || ext == ".tsx") {
    symbols = outlineCStyleLanguage(lines, JSOutlineExpr());
  } else if (ext == ".md" || ext == ".markdown") {
    symbols = outlineMarkdown(lines);
  } else {
    // For any other extension, the first 20 lines are shown as they are, and the note says so.
    for (size_t i = 0; i < lines.size() && i < static_cast<size_t>(kPreviewLines); ++i) {
      symbols.push_back(LineSymbol(static_cast<int>(i + 1), CutRunes(lines[i], kTextSymbolChars)));
    }
    note = fmt::format("generic preview (first {} lines)", kPreviewLines);
  }

  std::string sha = guard::sha256ShortHex(*content);
  std::string out =
      fmt::format("[Outline: {} | Lines: {} | Symbols: {} | SHA256: {}]", file_path, lines.size(), symbols.size(), sha);
  if (!note.empty()) out += " (" + note + ")";
  out += '\n';

  // A max_symbols of 0 gives 200 and one of 5000 gives 1000.
  int64_t limit = max_symbols < 1 ? kDefaultOutlineSymbols : std::min(max_symbols, kMaxOutlineSymbols);
  for (size_t i = 0; i < symbols.size(); ++i) {
    // The loop stops at the symbol limit, or when the next line would push the text past
    // kMaxOutlineBytes. The notice reports, for example, "showed 200 of 350".
    if (static_cast<int64_t>(i) >= limit || out.size() + symbols[i].size() + 2 > kMaxOutlineBytes) {
      out +=
          fmt::format("[... truncated: showed {} of {} symbol(s); use start_search or read_file(offset, length) ...]\n",
                      i, symbols.size());
      break;
    }
    out += symbols[i];
    out += '\n';
  }
  if (symbols.empty()) out += "[No top-level symbols detected]\n";
  while (!out.empty() && out.back() == '\n') out.pop_back();

  // The structured data carries the total symbol count, not the number of lines shown.
  base::json::ValueMap data{
      {"path", base::json::Value(file_path)},
      {"sha256", base::json::Value(sha)},
      {"total_lines", base::json::Value(static_cast<int64_t>(lines.size()))},
      {"symbol_count", base::json::Value(static_cast<int64_t>(symbols.size()))},
  };
  return mcp::TextResultWithData(std::move(out), std::move(data));
}

}  // namespace kelvor::localtools::read
