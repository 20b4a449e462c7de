// Symbol search: the definitions of functions, types, classes, constants,
// variables and headings in one file or a directory tree, ranked against a
// query, each with its file, line span, one-line signature and content hash.
// Go files are parsed; Python, Rust, JavaScript, TypeScript and Markdown
// files are scanned with line expressions like those of the outlines.
//
// The whole walk runs on the calling thread; every call owns its walk and
// its symbols, and the expressions are shared read-only, so it is safe for
// concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "mcp/types.h"

namespace kelvor::localtools::guard {
class ConfigManager;
}

namespace kelvor::localtools::read {

// The search_symbols arguments.
struct SearchSymbolsOptions {
  std::string Path;           // a file or a directory
  std::string Query;          // ranks names; trimmed and lower-cased; empty keeps every symbol
  std::string Kind;           // kind filter; trimmed and lower-cased; empty or "all" means any
  bool IncludeTests = false;  // also search test files during a directory walk
  int64_t MaxResults = 0;     // symbols shown: below 1 means 50, above 200 means 200

  template <class V>
  void JsonFields(V& v) {
    v.Field("path", Path);
    v.Field("query", Query, base::json::kOmitEmpty);
    v.Field("kind", Kind, base::json::kOmitEmpty);
    v.Field("include_tests", IncludeTests, base::json::kOmitEmpty);
    v.Field("max_results", MaxResults, base::json::kOmitEmpty);
  }
};

// One symbol definition.
struct SymbolLocation {
  std::string Name;
  std::string Kind;
  std::string File;       // full path
  int64_t StartLine = 0;  // 1-based
  int64_t EndLine = 0;    // equal to StartLine for the line-based languages
  std::string Signature;
  std::string SHA256;  // first 16 hexadecimal digits of the whole file's digest
  int64_t score = 0;   // ranking score; not written

  template <class V>
  void JsonFields(V& v) {
    v.Field("name", Name);
    v.Field("kind", Kind);
    v.Field("file", File);
    v.Field("start_line", StartLine);
    v.Field("end_line", EndLine);
    v.Field("signature", Signature);
    v.Field("sha256", SHA256);
  }
};

inline constexpr int64_t kDefaultSymbolResults = 50;
inline constexpr int64_t kMaxSymbolResults = 200;
// Files larger than this are never read.
inline constexpr int64_t kMaxSymbolFileBytes = 2 << 20;
// The walk ends once this many symbols were collected.
inline constexpr size_t kMaxCollectedSymbols = 1600;

// Whether a file name (any case) names a test source: one of the test
// suffixes of Go, Python and the TypeScript and JavaScript test runners
// (kSuffixes in symbols.cc), or the prefix test_.
bool isTestSourceFilename(std::string_view name);

// The rank of a symbol for a lower-cased query: 10 for no query, 100 for
// the name itself, 85 for a name beginning with it, 70 for a name containing
// it, 40 for a signature containing it; false when none applies.
std::pair<int64_t, bool> scoreSymbolMatch(std::string_view name, std::string_view signature, std::string_view query);

// The symbols of one file by language. `hash` is the file's digest prefix.
std::vector<SymbolLocation> extractGoSymbols(const std::string& file, std::string_view text, const std::string& hash);
std::vector<SymbolLocation> extractTSSymbols(const std::string& file, const std::vector<std::string>& lines,
                                             const std::string& hash);
std::vector<SymbolLocation> extractPySymbols(const std::string& file, const std::vector<std::string>& lines,
                                             const std::string& hash);
std::vector<SymbolLocation> extractRustSymbols(const std::string& file, const std::vector<std::string>& lines,
                                               const std::string& hash);
std::vector<SymbolLocation> extractMarkdownSymbols(const std::string& file, const std::vector<std::string>& lines,
                                                   const std::string& hash);

// The search_symbols tool. The sandbox's refusal comes back unchanged; a
// missing path as the not-found message for "search symbols". A call whose
// context ends returns the symbols found until then.
base::Result<mcp::CallToolResult> SearchSymbols(const guard::ConfigManager& config, const base::Context& ctx,
                                                const SearchSymbolsOptions& options);

}  // namespace kelvor::localtools::read
