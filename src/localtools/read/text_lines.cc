#include "localtools/read/text_lines.h"

#include <cstring>

#include "base/text.h"

namespace kelvor::localtools::read {

TextLines::TextLines(std::string_view text) : text_(text) {
  if (text.empty()) return;
  count_ = static_cast<int64_t>(base::CountByte(text, '\n')) + (text.back() == '\n' ? 0 : 1);
}

size_t TextLines::startOf(int64_t i) {
  if (i <= 0) return 0;
  if (i >= count_) return text_.size();
  if (i < known_line_) {
    known_line_ = 0;
    known_at_ = 0;
  }
  if (i > known_line_) {
    // Line i starts after the i-th LF, which exists since i < count_.
    const size_t after =
        base::AfterNthByte(text_.substr(known_at_), '\n', static_cast<size_t>(i - known_line_));
    known_at_ += after;
    known_line_ = i;
  }
  return known_at_;
}

std::string_view TextLines::lineAt(size_t at, size_t* next) const {
  const void* lf = std::memchr(text_.data() + at, '\n', text_.size() - at);
  const size_t end = lf ? static_cast<size_t>(static_cast<const char*>(lf) - text_.data()) : text_.size();
  *next = lf ? end + 1 : end;
  return text_.substr(at, end - at);
}

}  // namespace kelvor::localtools::read
