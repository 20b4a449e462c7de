/*
 * Runs quick checks on a file's new content and formats what they find. quickSyntaxCheck picks the
 * checks from the lower-cased extension: the conflict-marker scan for the listed kinds, the Go
 * parser for .go, and the JSON checker for .json. Diagnostics are appended in that order, and
 * formatSyntaxWarningBlock turns them into the block that tools append to their text.
 */
#include "localtools/edit/syntax.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "base/ascii.h"
#include "goparse/parser.h"
#include "localtools/edit/json_check.h"

namespace kelvor::localtools::edit {

namespace {

// The file kinds in which conflict markers are looked for.
constexpr std::array<std::string_view, 18> kConflictMarkerExtensions = {
    ".go", ".ts",  ".tsx", ".js",   ".jsx",  ".mjs", ".py",   ".rs", ".java",
    ".c",  ".cpp", ".h",   ".json", ".yaml", ".yml", ".toml", ".sh", ".sql",
};

// Only the first three Go errors are listed; the rest appear as a count, e.g. 5 errors give three
// lines plus "(+2 more Go syntax errors)".
constexpr size_t kGoErrorsShown = 3;

// The extension of the path's last element, from its last "." on, lower-cased.
std::string lowerExtension(std::string_view path) {
  // Both separators are accepted. "dir\\Arch.TAR.GZ" gives ".gz", "Makefile" gives "", and
  // ".bashrc" gives ".bashrc".
  size_t slash = path.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  return base::LowerASCII(base.substr(dot));
}

void checkGo(std::string_view path, std::string_view content, std::vector<std::string>& out) {
  // All errors are collected so the count of the remainder is complete.
  goparse::File file = goparse::ParseFile(content, goparse::kAllErrors);
  const auto& errors = file.errors;
  for (size_t i = 0; i < errors.size() && i < kGoErrorsShown; ++i) {
    const auto& e = errors[i];
    out.push_back(fmt::format("Go syntax error at {}:{}:{}: {}", path, e.line, e.column, e.message));
  }
  if (errors.size() > kGoErrorsShown) {
    out.push_back(fmt::format("(+{} more Go syntax errors)", errors.size() - kGoErrorsShown));
  }
}

void checkJson(std::string_view content, std::vector<std::string>& out) {
  auto err = CheckJsonSyntax(content);
  if (!err) return;
  // The offset is clamped so an offset past the end still yields a position.
  size_t offset = std::min(err->offset, content.size());
  std::string_view before = content.substr(0, offset);
  long line = 1 + static_cast<long>(std::count(before.begin(), before.end(), '\n'));
  size_t last_lf = before.rfind('\n');
  long col = static_cast<long>(offset) - (last_lf == std::string_view::npos ? -1 : static_cast<long>(last_lf));
  if (col < 1) col = 1;
  out.push_back(fmt::format("JSON syntax error at line {}, col {}: {}", line, col, err->message));
}

}  // namespace

std::vector<std::string> quickSyntaxCheck(std::string_view path, std::string_view content, std::string_view mode) {
  std::vector<std::string> out;
  // 2u << 20 is 2 MiB.
  if (content.empty() || content.size() > kSyntaxCheckLimitBytes || mode == "append") return out;
  const std::string ext = lowerExtension(path);
  bool markers = std::find(kConflictMarkerExtensions.begin(), kConflictMarkerExtensions.end(), ext) !=
                 kConflictMarkerExtensions.end();
  if (markers) {
    if (int n = detectMergeConflictMarkerLine(content); n > 0) {
      out.push_back(fmt::format("line {}: unresolved Git merge conflict marker ('<<<<<<<' / '=======')", n));
    }
  }
  if (ext == ".go") checkGo(path, content, out);
  if (ext == ".json") checkJson(content, out);
  return out;
}

int detectMergeConflictMarkerLine(std::string_view content) {
  // This substring test skips the line walk for content with neither a start marker nor a
  // separator line.
  if (content.find("<<<<<<< ") == std::string_view::npos && content.find("\n=======\n") == std::string_view::npos) {
    return 0;
  }
  int first_start = 0;
  bool separator = false;
  bool end = false;
  int number = 0;
  size_t pos = 0;
  // Using <= also visits the text after the last newline, so a final line without a newline is
  // checked.
  while (pos <= content.size()) {
    size_t lf = content.find('\n', pos);
    if (lf == std::string_view::npos) lf = content.size();
    std::string_view line = content.substr(pos, lf - pos);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++number;
    // Only the first start line is kept; a separator counts only after a start, and an end only
    // after a separator. The lines "<<<<<<< HEAD", "a", "=======", "b", ">>>>>>> x" give 1.
    if (line.size() >= 8 && line.substr(0, 8) == "<<<<<<< ") {
      if (first_start == 0) first_start = number;
    } else if (line == "=======" && first_start > 0) {
      separator = true;
    } else if (line.size() >= 8 && line.substr(0, 8) == ">>>>>>> " && separator) {
      end = true;
    }
    pos = lf + 1;
  }
  return first_start > 0 && separator && end ? first_start : 0;
}

// For diagnostics {"d"} and id "c1", this gives the header with "(checkpoint=c1)", then "  - d",
// then the advice line.
std::string formatSyntaxWarningBlock(const std::vector<std::string>& diagnostics, std::string_view checkpoint_id) {
  if (diagnostics.empty()) return "";
  std::string out = "\n[SYNTAX WARNING] File saved";
  if (!checkpoint_id.empty()) out += fmt::format(" (checkpoint={})", checkpoint_id);
  out += ", but post-write check reported:";
  for (const std::string& d : diagnostics) out += "\n  - " + d;
  out += "\nFix immediately with edit_block or revert cleanly via restore_checkpoint.";
  return out;
}

}  // namespace kelvor::localtools::edit
