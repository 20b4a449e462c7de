// Sequential line reading over a ReadOnlyFile through a fixed buffer, for
// files too large to load: a skipped line is counted, never stored, and a
// kept line holds at most as many bytes as the caller allows, so memory stays
// bounded whatever the file's line lengths. Not safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "localtools/read/file_io.h"

namespace kelvor::localtools::read {

// What ReadLine learnt about one line, its LF not included.
struct LineInfo {
  uint64_t length = 0;      // bytes of the whole line
  uint64_t trailingCR = 0;  // CR bytes at its end
  bool hadLF = false;       // ended by LF (else by the end of the file)
};

class LineReader {
 public:
  // Reads `file` from its current position through a buffer of `buffer_size`
  // bytes. A read error ends the input like the end of the file.
  explicit LineReader(ReadOnlyFile& file, size_t buffer_size = 64 * 1024);

  // Consumes the next line; false when nothing was left.
  bool SkipLine();
  // Consumes the next line, keeping at most `keep` of its first bytes in
  // `*line`; false when nothing was left.
  bool ReadLine(size_t keep, std::string* line, LineInfo* info);
  // Whether no byte is left.
  bool AtEnd();

 private:
  bool Fill();
  ReadOnlyFile& file_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
  bool eof_ = false;
};

}  // namespace kelvor::localtools::read
