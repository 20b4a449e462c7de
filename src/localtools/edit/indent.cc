/*
 * Tolerant block matching and re-indentation for edits. findIndentAlignedMatches slides a window
 * over the file, compares lines with surrounding white space trimmed, and keeps windows whose
 * depths are ordered like the quote's. reindentReplacement then rebuilds each new line as the
 * window's base prefix, plus the line's relative depth converted from the quote's step to the
 * window's or file's step, plus its text. Widths count a tab as 4 columns throughout, and the
 * file's style comes from sampling only its indented lines.
 */
#include "localtools/edit/indent.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "localtools/edit/text_util.h"

namespace kelvor::localtools::edit {

namespace {

// Counts only non-blank lines that have leading white space.
constexpr size_t kStyleSampleLines = 200;

int widthOf(std::string_view line) { return indentVisualWidth(leadingWhitespace(line)); }

}  // namespace

std::string_view leadingWhitespace(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return line.substr(0, n);
}

int indentVisualWidth(std::string_view ws) {
  int w = 0;
  // For example, "\t  " is 6 wide.
  for (char c : ws) w += c == '\t' ? 4 : 1;
  return w;
}

int gcdInt(int a, int b) {
  a = std::abs(a);
  b = std::abs(b);
  while (b != 0) {
    int t = a % b;
    a = b;
    b = t;
  }
  return a;
}

bool indentStructureConsistent(const std::vector<std::string_view>& window,
                               const std::vector<std::string_view>& trimmed_old, const std::vector<int>& old_widths) {
  // The pairwise rule (old deeper => file deeper, old equal => file equal)
  // says the file width is a strictly increasing function of the old width.
  // Sorting by old width checks that in O(k log k) instead of over all pairs.
  std::vector<std::pair<int, int>> widths;  // (old, file)
  for (size_t i = 0; i < trimmed_old.size() && i < window.size(); ++i) {
    // Blank quoted lines carry no depth and are left out of the check.
    if (trimmed_old[i].empty()) continue;
    widths.emplace_back(old_widths[i], widthOf(window[i]));
  }
  if (widths.size() <= 1) return true;
  std::sort(widths.begin(), widths.end());
  for (size_t i = 1; i < widths.size(); ++i) {
    const auto& [po, pf] = widths[i - 1];
    const auto& [o, f] = widths[i];
    // Old widths (0,4,4,8) against file widths (2,6,6,10) pass. Old (0,4) against file (2,2)
    // fails, because deeper in the quote must be deeper in the file.
    if (o == po ? f != pf : f <= pf) return false;
  }
  return true;
}

std::vector<int> findIndentAlignedMatches(std::span<const std::string_view> file_lines,
                                          const std::vector<std::string_view>& old_lines) {
  std::vector<int> out;
  const size_t k = old_lines.size();
  // An empty quote or a file shorter than it has no windows.
  if (k == 0 || file_lines.size() < k) return out;
  std::vector<std::string_view> trimmed(k);
  std::vector<int> widths(k);
  for (size_t i = 0; i < k; ++i) {
    trimmed[i] = base::TrimSpace(old_lines[i]);
    widths[i] = widthOf(old_lines[i]);
  }
  for (size_t w = 0; w + k <= file_lines.size(); ++w) {
    bool same = true;
    for (size_t i = 0; i < k && same; ++i) same = base::TrimSpace(file_lines[w + i]) == trimmed[i];
    if (!same) continue;
    // The window is built only after the cheap trimmed comparison passes.
    std::vector<std::string_view> window(file_lines.begin() + static_cast<long>(w),
                                         file_lines.begin() + static_cast<long>(w + k));
    if (indentStructureConsistent(window, trimmed, widths)) out.push_back(static_cast<int>(w));
  }
  return out;
}

IndentShape minWidthAndStepGCD(const std::vector<std::string_view>& lines) {
  IndentShape shape;
  std::vector<int> widths;
  for (std::string_view line : lines) {
    if (base::IsBlank(line)) continue;
    std::string_view ws = leadingWhitespace(line);
    if (ws.find('\t') != std::string_view::npos) shape.usesTabs = true;
    if (ws.find(' ') != std::string_view::npos) shape.usesSpaces = true;
    widths.push_back(indentVisualWidth(ws));
  }
  if (widths.empty()) return shape;
  shape.minWidth = *std::min_element(widths.begin(), widths.end());
  // gcd(0, x) is x, so the first differing width seeds the step. Widths 4, 8 and 12 give minWidth
  // 4 and step gcd(4, 8) = 4.
  for (int w : widths) {
    if (w != shape.minWidth) shape.step = gcdInt(shape.step, w - shape.minWidth);
  }
  return shape;
}

FileIndentStyle detectFileIndentFallback(const std::vector<std::string_view>& file_lines) {
  size_t seen = 0, tab_led = 0, space_led = 0;
  int divisor = 0;
  for (std::string_view line : file_lines) {
    if (seen >= kStyleSampleLines) break;
    if (base::IsBlank(line)) continue;
    std::string_view ws = leadingWhitespace(line);
    if (ws.empty()) continue;
    ++seen;
    if (ws[0] == '\t') {
      ++tab_led;
    } else {
      ++space_led;
      // The gcd runs over raw character counts of space-led lines, so widths 4 and 6 give 2, and a
      // single odd width gives 1.
      divisor = gcdInt(divisor, static_cast<int>(ws.size()));
    }
  }
  FileIndentStyle style;
  // A tie goes to spaces.
  style.usesTabs = space_led < tab_led;
  // A divisor outside 2 to 8, such as 1 from odd widths, leaves the step at 0.
  if (!style.usesTabs && divisor >= 2 && divisor <= 8) style.step = divisor;
  return style;
}

base::Result<std::vector<std::string>> reindentReplacement(const std::vector<std::string_view>& file_lines,
                                                           const std::vector<std::string_view>& window,
                                                           const std::vector<std::string_view>& old_lines,
                                                           const std::vector<std::string_view>& new_lines) {
  // 1-2. The window's own indentation: base prefix, step, style.
  IndentShape win = minWidthAndStepGCD(window);
  std::string_view base_prefix;
  for (std::string_view line : window) {
    if (base::IsBlank(line)) continue;
    // The base prefix is copied byte for byte from the first non-blank window line at the window's
    // least width, so its tab and space mix is kept.
    if (widthOf(line) == win.minWidth) {
      base_prefix = leadingWhitespace(line);
      break;
    }
  }
  // 3-5. Style and the step the new lines are converted to.
  FileIndentStyle file = detectFileIndentFallback(file_lines);
  // The window's own characters decide, and tabs win when it has both. The file's style is used
  // only when no window line is indented.
  const bool use_tabs = win.usesTabs ? true : (win.usesSpaces ? false : file.usesTabs);
  int target_step = win.step;
  // A flat window (step 0) or an implausible step takes the file's step, which itself may be 0.
  if (!use_tabs && (win.step < 2 || win.step > 8)) target_step = file.step;
  // 6. The step the quoted text was written with.
  IndentShape old_shape = minWidthAndStepGCD(old_lines);
  IndentShape new_shape = minWidthAndStepGCD(new_lines);
  int source_step;
  // When both space steps are known, their gcd is used, so old step 4 and new step 2 give 2.
  // Otherwise new's step is used, or old's when the new text is flat.
  if (old_shape.step >= 1 && new_shape.step >= 1 && !old_shape.usesTabs && !new_shape.usesTabs) {
    source_step = gcdInt(old_shape.step, new_shape.step);
  } else {
    source_step = new_shape.step != 0 ? new_shape.step : old_shape.step;
  }
  // 7. Each line: base prefix, converted relative indentation, its text.
  std::vector<std::string> out;
  out.reserve(new_lines.size());
  for (std::string_view line : new_lines) {
    if (base::IsBlank(line)) {
      // Blank new lines come out empty and lose their white space.
      out.emplace_back();
      continue;
    }
    std::string_view ws = leadingWhitespace(line);
    // Depth is measured from the new text's least width, so its shallowest lines land exactly on
    // base_prefix.
    int r = indentVisualWidth(ws) - new_shape.minWidth;
    std::string extra;
    if (r >= 1) {
      if (use_tabs) {
        // With source step 4, relative width 8 gives two tabs; width 6 has no clean tab count and
        // fails the whole edit.
        if (source_step < 2 || r % source_step != 0) {
          return base::Error::New(fmt::format(
              "ambiguous mixed indentation in new_string (relative width {} is not a clean multiple of step {} for "
              "tab-indented file); use consistent tabs or 2/4-space indentation",
              r, source_step));
        }
        extra.assign(static_cast<size_t>(r / source_step), '\t');
      } else if (source_step < 2 || target_step < 2 || r % source_step != 0) {
        // Without usable steps the relative width is kept as plain spaces.
        extra.assign(static_cast<size_t>(r), ' ');
      } else {
        // Source step 2, target step 4 and relative width 4 give 2 levels, so 8 spaces.
        extra.assign(static_cast<size_t>(target_step * (r / source_step)), ' ');
      }
    }
    std::string result(base_prefix);
    result += extra;
    result += line.substr(ws.size());
    out.push_back(std::move(result));
  }
  return out;
}

}  // namespace kelvor::localtools::edit
