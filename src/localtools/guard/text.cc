/*
 * Line helpers that the tools' line counts and numbering rely on. They fold CRLF pairs to LF,
 * count lines by LF bytes, and split on LF with one final LF ignored, so the count and the split
 * agree.
 */
#include "localtools/guard/text.h"

#include <algorithm>

#include "base/text.h"

namespace kelvor::localtools::guard {

std::string crlfToLF(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Runs up to each CR are copied whole; only a CR right before an LF is left out.
  size_t from = 0;
  for (;;) {
    const size_t cr = text.find('\r', from);
    if (cr == std::string_view::npos) break;
    // Only a CR directly followed by LF is a pair: "a\rb\r\n" becomes "a\rb\n", because the first
    // CR is copied with its run and the second is dropped.
    const bool pair = cr + 1 < text.size() && text[cr + 1] == '\n';
    out.append(text.substr(from, pair ? cr - from : cr + 1 - from));
    from = cr + 1;
  }
  out.append(text.substr(from));
  return out;
}

int64_t countLogicalLinesBytes(std::string_view data) {
  if (data.empty()) return 0;
  const auto n = static_cast<int64_t>(base::CountByte(data, '\n'));
  // A trailing LF ends the last line rather than opening a new one, so "a\nb" and "a\nb\n" both
  // count 2.
  return data.back() == '\n' ? n : n + 1;
}

std::vector<std::string> splitLogicalLines(std::string_view text) {
  std::vector<std::string> lines;
  if (text.empty()) return lines;
  // Dropping this one LF is what keeps the split equal to countLogicalLinesBytes.
  if (text.back() == '\n') text.remove_suffix(1);
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      return lines;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace kelvor::localtools::guard
