/*
 * Splits a file into lines through one reused buffer. Fill refills it only after every buffered
 * byte is consumed, and ReadLine scans it for LF, keeping a bounded prefix while counting length
 * and trailing CRs. SkipLine and AtEnd reuse these steps.
 */
#include "localtools/read/line_reader.h"

#include <algorithm>
#include <cstring>

namespace kelvor::localtools::read {

LineReader::LineReader(ReadOnlyFile& file, size_t buffer_size) : file_(file), buf_(buffer_size) {}

bool LineReader::Fill() {
  if (pos_ < len_) return true;
  if (eof_) return false;
  auto got = file_.Read(buf_.data(), buf_.size());
  if (!got.ok() || *got == 0) {
    eof_ = true;
    return false;
  }
  pos_ = 0;
  len_ = *got;
  return true;
}

bool LineReader::AtEnd() { return !Fill(); }

bool LineReader::SkipLine() {
  LineInfo info;
  return ReadLine(0, nullptr, &info);
}

bool LineReader::ReadLine(size_t keep, std::string* line, LineInfo* info) {
  if (line) line->clear();
  *info = LineInfo{};
  if (!Fill()) return false;
  while (Fill()) {
    const char* start = buf_.data() + pos_;
    const size_t avail = len_ - pos_;
    const void* nl = std::memchr(start, '\n', avail);
    const size_t n = nl ? static_cast<const char*>(nl) - start : avail;
    if (line && line->size() < keep) line->append(start, std::min(n, keep - line->size()));
    if (n > 0) {
      size_t crs = 0;
      while (crs < n && start[n - 1 - crs] == '\r') ++crs;
      // A chunk made only of CRs extends the run left by the previous chunk: "ab\r" then "\r\n"
      // gives 1, then 2.
      info->trailingCR = crs == n ? info->trailingCR + crs : crs;
      info->length += n;
    }
    pos_ += n;
    if (nl) {
      ++pos_;
      info->hadLF = true;
      return true;
    }
  }
  // The file ended without an LF after at least one byte of this line, so hadLF stays false.
  return true;
}

}  // namespace kelvor::localtools::read
