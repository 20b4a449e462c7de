// The matcher of the edit engine: where one quoted block (old text) sits in
// a file's unedited text. Three tiers are tried in order: "exact" (byte for
// byte), "trailing_ws_normalized" (lines equal once trailing spaces and tabs
// are dropped) and "indent_aligned" (lines equal once trimmed, indentation
// order kept, replacement re-indented). When none places the block and every
// non-blank line of it carries a read_file line-number prefix ("42 | "), the
// prefixes are stripped and the tiers run again. Pure functions, safe for
// concurrent use.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelvor::localtools::edit {

inline constexpr std::string_view kTierExact = "exact";
inline constexpr std::string_view kTierTrailingWs = "trailing_ws_normalized";
inline constexpr std::string_view kTierIndentAligned = "indent_aligned";
inline constexpr std::string_view kTierPrefixSuffix = "+line_prefix_stripped";

// The unedited text (CRLF already turned into LF), split on LF into every
// part (a final LF gives a last empty line). Views into `text`, which must
// outlive it.
struct EditSource {
  std::string_view text;
  std::vector<std::string_view> lines;

  explicit EditSource(std::string_view normalized);
  // Byte offset of line i (0-based).
  size_t LineStart(size_t i) const { return static_cast<size_t>(lines[i].data() - text.data()); }
  // The lines a quote of whole lines can match: all but the empty part after
  // a final LF (none for the empty text).
  size_t WholeLines() const;
};

// The unedited text, split into lines only when a tier other than "exact"
// needs them, so that an edit placed exactly costs no line table. One per
// call; not safe for concurrent use.
class LazyEditSource {
 public:
  explicit LazyEditSource(std::string_view normalized) : text_(normalized) {}
  explicit LazyEditSource(const EditSource& src) : text_(src.text), borrowed_(&src) {}

  std::string_view text() const { return text_; }
  const EditSource& lines();

 private:
  std::string_view text_;
  const EditSource* borrowed_ = nullptr;
  std::optional<EditSource> owned_;
};

// One block to replace: half-open byte range of the unedited text.
struct resolvedByteSpan {
  int editIndex = 0;  // 1-based
  size_t startByte = 0;
  size_t endByte = 0;
  int startLine = 0;  // 1-based
  int endLine = 0;
  std::string replacement;
  std::string tier;
};

// Where one edit was placed.
struct ResolvedEdit {
  std::vector<resolvedByteSpan> spans;
  std::string tier;
  int startLine = 0;  // of the first block
  int endLine = 0;
  int count = 0;
};

// Places one edit with the three tiers. `expected` is at least 1. In the
// two forgiving tiers a final LF of the old text ends its last line: the
// quote is of whole lines, matched against the file's lines (never the empty
// part after the file's final LF), and one final LF of the new text likewise
// ends its last line, so the file's own line ending stays; an empty new text
// then removes the lines with their line feed. Errors are
// "[ERR_EDIT_AMBIGUOUS] ...", "[ERR_EDIT_NO_MATCH] old_string not found" and
// the re-indentation error.
base::Result<ResolvedEdit> resolveSingleEdit3Tier(const EditSource& src, int expected, std::string_view old_text,
                                                  std::string_view new_text, int edit_index);

// resolveSingleEdit3Tier, then, on failure, the same with line-number
// prefixes stripped from the old text (and from the new text when all of its
// non-blank lines carry one); the tier then ends in "+line_prefix_stripped".
base::Result<ResolvedEdit> resolveSingleEditWithPrefixRecovery(const EditSource& src, int expected,
                                                               std::string_view old_text, std::string_view new_text,
                                                               int edit_index);
base::Result<ResolvedEdit> resolveSingleEditWithPrefixRecovery(LazyEditSource& src, int expected,
                                                               std::string_view old_text, std::string_view new_text,
                                                               int edit_index);

// The line's content after a line-number prefix: leading spaces, 1 to 7
// digits, at most one space, "|", at most one space. None when it has none.
std::optional<std::string_view> parseLineNumberPrefix(std::string_view line);

struct StrippedPrefixes {
  std::string text;          // the lines without prefixes (blank lines empty), joined by LF
  bool allPrefixed = false;  // every non-blank line carried one (and there was one)
};
StrippedPrefixes stripAllLineNumberPrefixes(std::string_view text);

// The new text unchanged when none of its non-blank lines carries a prefix,
// without prefixes when all do; an error when only some do.
base::Result<std::string> normalizeReplacementLineNumberPrefixes(std::string_view text);

}  // namespace kelvor::localtools::edit
