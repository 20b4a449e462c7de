/*
 * Finds symbol definitions for the symbol search. Collector picks an extractor by file extension:
 * a Go parser, or line patterns for TypeScript/JavaScript, Python, Rust and, only when the kind is
 * "heading", Markdown. It keeps the symbols whose kind passes the filter and whose name or
 * signature scores against the query. SearchSymbols validates the path, then either walks a
 * directory with the shared walk (passing over hidden, ignored and, on request, test files) or
 * collects a single file. It sorts the symbols by score, file and line and renders up to the
 * result limit as text plus structured data.
 */
#include "localtools/read/symbols.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/gofmt.h"
#include "base/text.h"
#include "base/unicode_lower.h"
#include "goparse/ast.h"
#include "goparse/parser.h"
#include "localtools/guard/config.h"
#include "localtools/guard/file_errors.h"
#include "localtools/guard/filehash.h"
#include "localtools/read/binary.h"
#include "localtools/read/file_io.h"
#include "localtools/read/ignore.h"
#include "localtools/read/outline.h"
#include "localtools/read/search_plan.h"
#include "localtools/read/search_walk.h"

namespace kelvor::localtools::read {

namespace json = base::json;

namespace {

// Signatures of the line-based languages are cut at this many characters.
constexpr size_t kSignatureChars = 140;

// Compile errors are not logged, and the RE2 object is never freed.
const RE2& Compile(const char* pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  return *new RE2(pattern, opts);  // compiled once, shared for the program's life
}

// Captures the keyword and the name; "export default async function run(" gives kind "function"
// and name "run".
const RE2& TSDeclExpr() {
  static const RE2& re = Compile(
      R"(^\s*(?:export\s+)?(?:default\s+)?(?:declare\s+)?(?:async\s+)?(function|class|interface|type|enum)\s+([A-Za-z0-9_$]+))");
  return re;
}

// Matches only when the arrow is on the same line; "export const go = async (x) =>" and "let f = x
// =>" both give a name.
const RE2& TSArrowExpr() {
  static const RE2& re = Compile(
      R"(^\s*(?:export\s+)?(?:const|let)\s+([A-Za-z0-9_$]+)\s*=\s*(?:async\s*)?(?:\([^)]*\)|[A-Za-z0-9_$]+)\s*=>)");
  return re;
}

// Captures the keyword and the name; "pub(crate) async fn load" gives kind "fn" and name "load".
const RE2& RustDeclExpr() {
  static const RE2& re = Compile(
      R"(^\s*(?:pub(?:\([^)]*\))?\s+)?(?:async\s+)?(?:unsafe\s+)?(fn|struct|enum|trait|mod)\s+([A-Za-z0-9_]+))");
  return re;
}

// A line-based symbol starts and ends on its one line, and its signature is the given text cut by
// CutRunes to kSignatureChars.
SymbolLocation LineSymbol(const std::string& file, std::string name, std::string kind, size_t line,
                          std::string_view text, const std::string& hash) {
  SymbolLocation s;
  s.Name = std::move(name);
  s.Kind = std::move(kind);
  s.File = file;
  s.StartLine = s.EndLine = static_cast<int64_t>(line);
  s.Signature = CutRunes(text, kSignatureChars);
  s.SHA256 = hash;
  return s;
}

// An empty filter passes every kind, and an exact match always passes. "func" also takes
// "function" and "method", and "type" also takes "struct", "interface" and "enum"; any other
// filter takes only its own kind.
bool KindPasses(std::string_view kind, std::string_view filter) {
  if (filter.empty() || kind == filter) return true;
  if (filter == "func") return kind == "function" || kind == "method";
  if (filter == "type") return kind == "struct" || kind == "interface" || kind == "enum";
  return false;
}

// A symbol as structured content: its keys in the record's field order.
json::Value SymbolValue(const SymbolLocation& s) {
  return json::Value::Record({
      {"name", json::Value(s.Name)},
      {"kind", json::Value(s.Kind)},
      {"file", json::Value(s.File)},
      {"start_line", json::Value(s.StartLine)},
      {"end_line", json::Value(s.EndLine)},
      {"signature", json::Value(s.Signature)},
      {"sha256", json::Value(s.SHA256)},
  });
}

// Gathers the ranked symbols of the files it is given.
class Collector {
 public:
  Collector(std::string query, std::string kind) : query_(std::move(query)), kind_(std::move(kind)) {}

  // Reads one file (opened relative to `dir`, or by path when `dir` is null)
  // and collects its passing symbols; unreadable, empty, binary and
  // over-large files give nothing.
  void collect(const WalkDir* dir, const std::string& name, const std::string& path) {
    // The extension is checked before anything is opened. Markdown is read only for the "heading"
    // filter, since its extractor yields only headings and any other filter would drop them all.
    std::string ext = OutlineExtension(path);
    bool go = ext == ".go";
    bool ts = ext == ".js" || ext == ".ts" || ext == ".mjs" || ext == ".cjs" || ext == ".jsx" || ext == ".tsx";
    bool md = (ext == ".md" || ext == ".markdown") && kind_ == "heading";
    if (!go && !ts && !md && ext != ".py" && ext != ".rs") return;

    struct stat st {};
    // With a directory the file is opened by base name relative to the walk's open parent; without
    // one, by its full path.
    base::UniqueFd fd = OpenRegularNoFollow(dir, dir ? name : path, &st);
    // The size comes from the opened file itself, and ReadAll is given the same cap.
    if (!fd.ok() || st.st_size > kMaxSymbolFileBytes) return;
    // A nonzero return is taken as a failure and the file gives nothing; buf_ is reused from file
    // to file.
    if (buf_.ReadAll(fd.get(), kMaxSymbolFileBytes, static_cast<size_t>(st.st_size)) != 0) return;
    std::string_view content = buf_.view();
    if (content.empty() || isLikelyBinary(content)) return;

    // The hash is taken over the raw bytes before CRLF conversion, so it reflects the file as
    // stored rather than the normalized text.
    std::string hash = guard::sha256ShortHex(content);
    std::string text = base::CRLFToLF(content);
    std::vector<SymbolLocation> found;
    if (go) {
      found = extractGoSymbols(path, text, hash);
    } else {
      std::vector<std::string> lines = base::splitLogicalLines(text);
      if (ts) {
        found = extractTSSymbols(path, lines, hash);
      } else if (ext == ".py") {
        found = extractPySymbols(path, lines, hash);
      } else if (ext == ".rs") {
        found = extractRustSymbols(path, lines, hash);
      } else {
        found = extractMarkdownSymbols(path, lines, hash);
      }
    }
    for (SymbolLocation& s : found) {
      if (!KindPasses(s.Kind, kind_)) continue;
      // query_ arrives trimmed and lowercased from SearchSymbols, as scoreSymbolMatch expects.
      auto [score, ok] = scoreSymbolMatch(s.Name, s.Signature, query_);
      if (!ok) continue;
      s.score = score;
      symbols_.push_back(std::move(s));
    }
  }

  std::vector<SymbolLocation>& symbols() { return symbols_; }

 private:
  std::string query_;
  std::string kind_;
  ReadBuffer buf_;
  std::vector<SymbolLocation> symbols_;
};

}  // namespace

// The name is lowercased first, so "Foo_Test.go" and "TEST_util.py" both count, as does any name
// starting with "test_".
bool isTestSourceFilename(std::string_view name) {
  std::string n = base::ToLower(name);
  static constexpr std::string_view kSuffixes[] = {"_test.go",  ".test.ts", ".spec.ts", ".test.tsx",
                                                   ".spec.tsx", ".test.js", ".spec.js", "_test.py"};
  for (std::string_view suffix : kSuffixes) {
    if (n.ends_with(suffix)) return true;
  }
  return n.rfind("test_", 0) == 0;
}

// Only the name and signature are lowercased here, so the query must already be lower case. For
// query "load", "Load" scores 100, "LoadAll" 85 and "reload" 70. A match in the signature alone
// scores 40, and an empty query gives every symbol 10.
std::pair<int64_t, bool> scoreSymbolMatch(std::string_view name, std::string_view signature, std::string_view query) {
  if (query.empty()) return {10, true};
  std::string n = base::ToLower(name);
  if (n == query) return {100, true};
  if (n.rfind(query, 0) == 0) return {85, true};
  if (n.find(query) != std::string::npos) return {70, true};
  if (base::ToLower(signature).find(query) != std::string::npos) return {40, true};
  return {0, false};
}

std::vector<SymbolLocation> extractGoSymbols(const std::string& file, std::string_view text, const std::string& hash) {
  std::vector<SymbolLocation> out;
  goparse::File parsed = goparse::ParseFile(text, goparse::kAllErrors);
  // A file whose package clause does not parse gives no symbols at all.
  if (!parsed.package_ok) return out;
  auto add = [&](std::string name, std::string kind, int start, int end, std::string signature) {
    SymbolLocation s;
    s.Name = std::move(name);
    s.Kind = std::move(kind);
    s.File = file;
    s.StartLine = start;
    s.EndLine = end;
    s.Signature = std::move(signature);
    s.SHA256 = hash;
    out.push_back(std::move(s));
  };
  for (const goparse::Decl* decl : parsed.decls) {
    if (decl->kind == goparse::NodeKind::kFuncDecl) {
      const auto& fn = *static_cast<const goparse::FuncDecl*>(decl);
      if (fn.name == nullptr) continue;
      // A function with a non-empty receiver list is reported as a "method", any other as a
      // "func".
      bool method = fn.recv != nullptr && !fn.recv->list.empty();
      add(std::string(fn.name->name), method ? "method" : "func", parsed.StartLine(&fn), parsed.EndLine(&fn),
          formatGoFuncSignature(parsed, fn));
      continue;
    }
    if (decl->kind != goparse::NodeKind::kGenDecl) continue;
    const auto& gen = *static_cast<const goparse::GenDecl*>(decl);
    if (gen.tok == goparse::Token::kConst || gen.tok == goparse::Token::kVar) {
      std::string kind = gen.tok == goparse::Token::kConst ? "const" : "var";
      for (const goparse::Spec* entry : gen.specs) {
        if (entry->kind != goparse::NodeKind::kValueSpec) continue;
        for (const goparse::Ident* name : static_cast<const goparse::ValueSpec*>(entry)->names) {
          // The blank identifier is never reported.
          if (name->name == "_") continue;
          int line = parsed.StartLine(name);
          // Each name of a spec is its own symbol on its own line; "var a, b = 1, 2" gives "a" and
          // "b" with signatures "var a" and "var b".
          add(std::string(name->name), kind, line, line, fmt::format("{} {}", kind, name->name));
        }
      }
    } else if (gen.tok == goparse::Token::kType) {
      for (const goparse::Spec* entry : gen.specs) {
        if (entry->kind != goparse::NodeKind::kTypeSpec) continue;
        const auto& ts = *static_cast<const goparse::TypeSpec*>(entry);
        if (ts.name == nullptr) continue;
        const std::string_view word = GoTypeKindWord(ts);
        // When GoTypeKindWord gives no word the kind is "type"; with the word "struct" the
        // signature reads "type Foo struct".
        const std::string kind = word.empty() ? "type" : std::string(word);
        int start = parsed.StartLine(ts.name);
        // The symbol runs from the type's name to the end of its type expression, or covers one
        // line when there is none.
        int end = ts.type ? parsed.EndLine(ts.type) : start;
        add(std::string(ts.name->name), kind, start, end, fmt::format("type {} {}", ts.name->name, kind));
      }
    }
  }
  return out;
}

std::vector<SymbolLocation> extractTSSymbols(const std::string& file, const std::vector<std::string>& lines,
                                             const std::string& hash) {
  std::vector<SymbolLocation> out;
  bool in_block = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    // in_block is carried from line to line, so the state of a block comment left open on one line
    // reaches the next. Matching uses the stripped line, whose leading spaces the patterns allow,
    // while the signature uses the trimmed one.
    std::string stripped = stripCStyleLineComments(lines[i], &in_block);
    std::string_view trimmed = base::TrimSpace(stripped);
    if (trimmed.empty()) continue;
    std::string kind, name;
    if (RE2::PartialMatch(stripped, TSDeclExpr(), &kind, &name)) {
      // A TypeScript function is reported with kind "func", as arrow functions are.
      if (kind == "function") kind = "func";
    } else if (RE2::PartialMatch(stripped, TSArrowExpr(), &name)) {
      kind = "func";
    } else {
      continue;
    }
    out.push_back(LineSymbol(file, std::move(name), std::move(kind), i + 1, trimmed, hash));
  }
  return out;
}

std::vector<SymbolLocation> extractPySymbols(const std::string& file, const std::vector<std::string>& lines,
                                             const std::string& hash) {
  std::vector<SymbolLocation> out;
  // `open` holds the state of an open triple-quoted string, empty outside one; lines inside such a
  // string are only fed to the state, never matched, so a "def" in a docstring is not reported.
  std::string open;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (!open.empty()) {
      open = advancePythonTripleState(line, open);
      continue;
    }
    std::string_view trimmed = base::TrimSpace(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    std::string indent, keyword, name;
    if (RE2::PartialMatch(line, PythonDeclExpr(), &indent, &keyword, &name)) {
      out.push_back(LineSymbol(file, std::move(name), keyword == "class" ? "class" : "func", i + 1, trimmed, hash));
    }
    // The state is updated after matching, so a declaration that opens a docstring on its own line
    // is still reported.
    open = advancePythonTripleState(line, "");
  }
  return out;
}

std::vector<SymbolLocation> extractRustSymbols(const std::string& file, const std::vector<std::string>& lines,
                                               const std::string& hash) {
  std::vector<SymbolLocation> out;
  bool in_block = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string stripped = stripCStyleLineComments(lines[i], &in_block);
    std::string_view trimmed = base::TrimSpace(stripped);
    if (trimmed.empty()) continue;
    std::string kind, name;
    if (!RE2::PartialMatch(stripped, RustDeclExpr(), &kind, &name)) continue;
    // A Rust "fn" is reported with kind "func".
    if (kind == "fn") kind = "func";
    out.push_back(LineSymbol(file, std::move(name), std::move(kind), i + 1, trimmed, hash));
  }
  return out;
}

std::vector<SymbolLocation> extractMarkdownSymbols(const std::string& file, const std::vector<std::string>& lines,
                                                   const std::string& hash) {
  std::vector<SymbolLocation> out;
  bool in_fence = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view trimmed = base::TrimSpace(lines[i]);
    // Backtick and tilde fences flip the same flag, and a fence line itself is never taken as a
    // heading.
    if (trimmed.substr(0, 3) == "```" || trimmed.substr(0, 3) == "~~~") {
      in_fence = !in_fence;
      continue;
    }
    std::string hashes, title;
    if (in_fence || !RE2::PartialMatch(lines[i], MarkdownHeadingExpr(), &hashes, &title)) continue;
    // The symbol's name is the heading's trimmed title, and its signature the whole trimmed line.
    out.push_back(LineSymbol(file, std::string(base::TrimSpace(title)), "heading", i + 1, trimmed, hash));
  }
  return out;
}

base::Result<mcp::CallToolResult> SearchSymbols(const guard::ConfigManager& config, const base::Context& ctx,
                                                const SearchSymbolsOptions& options) {
  base::Result<std::string> resolved = config.ValidateReadPath(options.Path);
  if (!resolved.ok()) return resolved.error();
  const std::string& root = *resolved;
  struct stat st {};
  // Unlike the walk, stat follows a link at the resolved path, so a link to a directory is taken
  // as a directory here.
  if (stat(root.c_str(), &st) != 0) {
    return guard::wrapFileAccessError("search symbols", root, base::Error::FromErrno("stat", root, errno));
  }

  std::string query = base::ToLower(base::TrimSpace(options.Query));
  std::string kind = base::ToLower(base::TrimSpace(options.Kind));
  // "all" means no kind filter, like an empty kind.
  if (kind == "all") kind.clear();
  Collector collector(query, kind);

  if (S_ISDIR(st.st_mode)) {
    // The walk lists the root only when it is the directory judged here: a
    // link swapped in along the path since the check leads nowhere outside.
    auto root_identity = JudgeSearchRoot(config, options.Path, root, /*allow_spill=*/true);
    if (!root_identity.ok()) return root_identity.error();
    IgnoreMatcher ignore = NewIgnoreMatcherWithSandbox(
        root, false, [&config](const std::string& dir) { return config.ValidateReadPath(dir).ok(); });
    WalkTree(root, [&](const WalkEntry& e) {
      // A finished context stops the walk at the next entry it reports.
      if (ctx.Done()) return WalkStep::kStop;
      bool is_dir = e.type == EntryType::kDirectory;
      if (!e.is_root) {
        // Hidden entries are passed over unless isSafeEngineeringDotEntry allows them; kSkipDir on
        // a file simply moves on.
        if (!e.name.empty() && e.name[0] == '.' && !isSafeEngineeringDotEntry(e.name)) return WalkStep::kSkipDir;
        if (ignore.ShouldIgnore(e.rel, e.name, is_dir)) return WalkStep::kSkipDir;
      }
      if (is_dir) {
        // The walk reports a directory before its contents, so its ignore rules are loaded before
        // any of its entries are judged.
        ignore.LoadDirGitignore(e.path);
        return WalkStep::kContinue;
      }
      if (e.type != EntryType::kRegular) return WalkStep::kContinue;
      if (!options.IncludeTests && isTestSourceFilename(e.name)) return WalkStep::kContinue;
      collector.collect(e.parent.get(), e.name, e.path);
      // The count is checked only after a whole file, so one file can push the total past
      // kMaxCollectedSymbols.
      return collector.symbols().size() >= kMaxCollectedSymbols ? WalkStep::kStop : WalkStep::kContinue;
    }, *root_identity);
  } else {
    // A root that is not a directory is collected by path without the test-file, hidden-entry or
    // ignore checks.
    collector.collect(nullptr, root, root);
  }

  std::vector<SymbolLocation>& symbols = collector.symbols();
  // Higher scores first, then by file and start line; the stable sort keeps extractor order for
  // symbols on the same line.
  std::stable_sort(symbols.begin(), symbols.end(), [](const SymbolLocation& a, const SymbolLocation& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.File != b.File) return a.File < b.File;
    return a.StartLine < b.StartLine;
  });
  // MaxResults below 1 gives kDefaultSymbolResults, and larger values are capped at
  // kMaxSymbolResults.
  int64_t limit = options.MaxResults < 1 ? kDefaultSymbolResults : std::min(options.MaxResults, kMaxSymbolResults);
  size_t total = symbols.size();
  // total_found counts every collected symbol, including those beyond the ones shown.
  size_t shown = std::min(total, static_cast<size_t>(limit));

  json::Value::Array shown_values;
  if (shown == 0) {
    std::string text =
        fmt::format("No matching symbol definitions found in {} (query={}, kind={}, include_tests={}).", root,
                    base::Quote(options.Query), base::Quote(options.Kind), options.IncludeTests ? "true" : "false");
    return mcp::TextResultWithData(std::move(text), json::ValueMap{{"path", json::Value(root)},
                                                                   {"total_found", json::Value(int64_t{0})},
                                                                   {"symbols", json::Value::EmptyArray()}});
  }
  std::string text = fmt::format("Found {} symbol definition(s) in {} (showing {}):\n", total, root, shown);
  for (size_t i = 0; i < shown; ++i) {
    const SymbolLocation& s = symbols[i];
    // A symbol spanning several lines shows its range as "file:L3-L9", a one-line symbol as
    // "file:L3".
    std::string location = s.EndLine > s.StartLine ? fmt::format("{}:L{}-L{}", s.File, s.StartLine, s.EndLine)
                                                   : fmt::format("{}:L{}", s.File, s.StartLine);
    text += fmt::format("- [{}] {} | {} (sha256={})\n", s.Kind, location, s.Signature, s.SHA256);
    shown_values.push_back(SymbolValue(s));
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return mcp::TextResultWithData(std::move(text),
                                 json::ValueMap{{"path", json::Value(root)},
                                                {"total_found", json::Value(static_cast<int64_t>(total))},
                                                {"symbols", json::Value(std::move(shown_values))}});
}

}  // namespace kelvor::localtools::read
