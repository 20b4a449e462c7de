// The indentation-tolerant tier of the edit engine: finds blocks of the file
// whose lines equal a quoted block once surrounding white space is trimmed
// while keeping the quote's order of indentation depths, and re-indents the
// replacement to the file block's indentation in the file's own style (tabs,
// or spaces with the file's step). Pure functions, safe for concurrent use.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelvor::localtools::edit {

// The initial run of spaces and tabs of a line.
std::string_view leadingWhitespace(std::string_view line);
// Width of a run of white space: a tab counts 4, anything else 1.
int indentVisualWidth(std::string_view ws);
// Euclid's greatest common divisor on absolute values.
int gcdInt(int a, int b);

// 0-based start lines of every window of the file (windows may overlap) that
// matches the old lines once trimmed and passes indentStructureConsistent.
std::vector<int> findIndentAlignedMatches(std::span<const std::string_view> file_lines,
                                          const std::vector<std::string_view>& old_lines);

// Whether the window keeps the indentation order of the quoted block's
// non-blank lines: deeper stays deeper, equal stays equal.
bool indentStructureConsistent(const std::vector<std::string_view>& window,
                               const std::vector<std::string_view>& trimmed_old, const std::vector<int>& old_widths);

struct IndentShape {
  int minWidth = 0;
  int step = 0;  // gcd of each width minus the least width (0 when all equal)
  bool usesTabs = false;
  bool usesSpaces = false;
};
// The shape of the non-blank lines' indentation; all zero when every line is blank.
IndentShape minWidthAndStepGCD(const std::vector<std::string_view>& lines);

struct FileIndentStyle {
  bool usesTabs = false;
  int step = 0;  // 2 to 8 for a space-indented file with a clear step, else 0
};
// The indentation style of the file, from its first 200 indented lines.
FileIndentStyle detectFileIndentFallback(const std::vector<std::string_view>& file_lines);

// The new lines re-indented to the candidate window. Fails when a tab-indented
// target cannot take the replacement's relative indentation cleanly.
base::Result<std::vector<std::string>> reindentReplacement(const std::vector<std::string_view>& file_lines,
                                                           const std::vector<std::string_view>& window,
                                                           const std::vector<std::string_view>& old_lines,
                                                           const std::vector<std::string_view>& new_lines);

}  // namespace kelvor::localtools::edit
