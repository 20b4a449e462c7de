// The edit engine on a file of the target's own. The input's parts: the
// file's content, old text, new text, a control part (its first byte picks
// the file's kind: 'g' Go, 'j' JSON, anything else plain text, so that the
// syntax check after the edit runs too; its second, a digit, the expected
// replacements) and, optionally, a second edit's old and new text (then the
// list form is used).
//
// Every placed edit names a known tier and lines inside the file. For one
// edit on text without CR: when the old text occurs exactly the expected
// number of times, the edit succeeds in the exact tier and the result is the
// text with those occurrences replaced; the same edit with the old text as
// the new one gives back the file unchanged.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.h"
#include "localtools/edit/edit.h"
#include "localtools/edit/match.h"
#include "localtools/read/binary.h"

namespace {

namespace edit = kelvor::localtools::edit;
using kelvor::fuzz::Show;

constexpr std::string_view kTag = "edit";

std::string* dir = nullptr;

// Occurrences of `needle`, left to right without overlap.
size_t countOf(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

bool knownTier(std::string_view tier) {
  if (tier.ends_with(edit::kTierPrefixSuffix)) tier.remove_suffix(edit::kTierPrefixSuffix.size());
  return tier == edit::kTierExact || tier == edit::kTierTrailingWs || tier == edit::kTierIndentAligned;
}

void checkPlaced(const edit::EditBuffer& buf, std::string_view content, size_t edits) {
  const edit::EditSource src(content);
  FUZZ_CHECK(buf.records.size() == edits, kTag, "not every edit has its record");
  for (const edit::appliedEditRecord& r : buf.records) {
    FUZZ_CHECK(knownTier(r.Tier), kTag, "unknown tier " + Show(r.Tier));
    FUZZ_CHECK(r.Count >= 1, kTag, "an edit placed no block");
    FUZZ_CHECK(
        r.StartLine >= 1 && r.StartLine <= r.EndLine && static_cast<size_t>(r.EndLine) <= src.lines.size(), kTag,
        "lines " + std::to_string(r.StartLine) + "-" + std::to_string(r.EndLine) + " out of order or outside the file");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dir = new std::string(kelvor::fuzz::MakeTempDir("edit"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string_view> parts = kelvor::fuzz::SplitParts(kelvor::fuzz::AsText(data, size), 6);
  const std::string_view content = parts[0], old_text = parts[1], new_text = parts[2], control = parts[3];
  const char kind = control.empty() ? 't' : control[0];
  const std::string path = *dir + (kind == 'g' ? "/f.go" : kind == 'j' ? "/f.json" : "/f.txt");
  const int64_t expected = control.size() > 1 && control[1] >= '0' && control[1] <= '9' ? control[1] - '0' : 0;
  kelvor::fuzz::WriteFileOrAbort(path, content);

  // The line-number prefix helpers on the old text.
  (void)edit::stripAllLineNumberPrefixes(old_text);
  (void)edit::normalizeReplacementLineNumberPrefixes(new_text);

  if (!parts[4].empty()) {
    const std::vector<edit::EditItem> items = {{std::string(old_text), std::string(new_text), expected},
                                               {std::string(parts[4]), std::string(parts[5]), 0}};
    auto buf = edit::prepareEditBuffer(path, "", "", 0, items, "");
    if (buf.ok()) checkPlaced(*buf, content, 2);
    return 0;
  }

  auto buf = edit::prepareEditBuffer(path, old_text, new_text, expected, {}, "");
  if (buf.ok()) checkPlaced(*buf, content, 1);
  if (old_text.empty() || kelvor::localtools::read::isLikelyBinary(content)) return 0;
  if (content.find('\r') != std::string_view::npos || old_text.find('\r') != std::string_view::npos ||
      new_text.find('\r') != std::string_view::npos) {
    return 0;
  }
  const size_t want = static_cast<size_t>(expected < 1 ? 1 : expected);
  if (countOf(content, old_text) != want) return 0;
  FUZZ_CHECK(buf.ok(), kTag,
             "old text that occurs as often as expected was not placed: " + (buf.ok() ? "" : buf.error().text()));
  if (!buf.ok()) return 0;
  FUZZ_CHECK(buf->records[0].Tier == edit::kTierExact, kTag,
             "an exact occurrence placed in tier " + buf->records[0].Tier);
  FUZZ_CHECK(buf->content == kelvor::fuzz::ReplaceAll(content, old_text, new_text), kTag,
             "the edited text is not the text with its occurrences replaced: " + Show(buf->content));
  auto same = edit::prepareEditBuffer(path, old_text, old_text, expected, {}, "");
  FUZZ_CHECK(same.ok() && same->content == content, kTag, "replacing a text by itself changed the file");
  return 0;
}
