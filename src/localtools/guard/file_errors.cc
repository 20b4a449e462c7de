/*
 * Turns a file access error into the text a tool call reports. Errors other than a missing file
 * are only wrapped with the operation's name. A missing file instead gets a listing of its parent
 * directory, whose entries are scored against the missing name by similarity() and listed best
 * first, so a mistyped name shows its likely neighbour at the head.
 */
#include "localtools/guard/file_errors.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/file.h"
#include "base/paths.h"

namespace kelvor::localtools::guard {

using base::Error;
namespace paths = kelvor::base::paths;

namespace {

// Only the first 200 entries that ReadDir returns are scored, and at most 12 of them are listed;
// scored entries past 12 are counted as " (+N more)".
constexpr size_t kMaxScoredEntries = 200;
constexpr size_t kMaxListedEntries = 12;
// Bytes of `candidate` that can be paired with a distinct byte of `target`,
// scaled to 0..50 by the longer length.
int letterOverlap(std::string_view candidate, std::string_view target) {
  if (candidate.empty() || target.empty()) return 0;
  std::array<int, 256> remaining{};
  for (unsigned char c : target) ++remaining[c];
  int matches = 0;
  for (unsigned char c : candidate) {
    if (remaining[c] > 0) {
      --remaining[c];
      ++matches;
    }
  }
  // Integer division: "note.md" against "notes.md" pairs all 7 bytes, giving 7 * 50 / 8 = 43.
  return static_cast<int>(matches * 50 / std::max(candidate.size(), target.size()));
}

// The tiers never mix: 100 for an exact match, 80 when either name contains the other, 65 when the
// candidate contains a stem longer than 2 bytes, else an overlap of at most 50.
int similarity(std::string_view candidate, std::string_view target, std::string_view stem) {
  if (candidate == target) return 100;
  if (candidate.find(target) != std::string_view::npos || target.find(candidate) != std::string_view::npos) {
    return 80;
  }
  if (stem.size() > 2 && candidate.find(stem) != std::string_view::npos) return 65;
  return letterOverlap(candidate, target);
}

struct Scored {
  std::string label;
  int score;
};

}  // namespace

Error wrapFileAccessError(std::string_view operation, std::string_view path, const Error& err) {
  if (err.ok()) return Error();
  if (!err.IsNotExist()) return Error::Wrap(operation, err);

  std::string parent = paths::Dir(path);
  base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(parent);
  if (!entries.ok()) {
    return Error::New(
        fmt::format("[ERR_FILE_NOT_FOUND] {}: {} does not exist (parent directory {} also missing or unreadable)",
                    operation, path, parent));
  }
  std::string empty_text =
      fmt::format("[ERR_FILE_NOT_FOUND] {}: {} does not exist (directory {} is empty)", operation, path, parent);

  std::string target = base::LowerASCII(paths::Base(path));
  // The lowered name without its extension: "config.json" gives "config".
  std::string stem = target.substr(0, target.size() - paths::Ext(target).size());
  std::vector<Scored> scored;
  for (size_t i = 0; i < entries->size() && i < kMaxScoredEntries; ++i) {
    const base::DirEntry& e = (*entries)[i];
    // Skipped entries are not scored, so a directory holding only these is reported as empty.
    if (e.name == ".git" || e.name == "node_modules" || e.name.rfind(kAtomicTempPrefix, 0) == 0) continue;
    const bool is_dir = e.type == base::FileType::kDirectory;
    scored.push_back({is_dir ? e.name + "/" : e.name, similarity(base::LowerASCII(e.name), target, stem)});
  }
  if (scored.empty()) return Error::New(empty_text);

  // Best score first, ties by label; directory labels carry a trailing "/".
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.label < b.label;
  });
  std::string listed;
  for (size_t i = 0; i < scored.size() && i < kMaxListedEntries; ++i) {
    if (i > 0) listed += ", ";
    listed += scored[i].label;
  }
  std::string more;
  if (scored.size() > kMaxListedEntries) more = fmt::format(" (+{} more)", scored.size() - kMaxListedEntries);
  return Error::New(fmt::format("[ERR_FILE_NOT_FOUND] {}: {} does not exist.\nEntries in {}: {}{}", operation, path,
                                parent, listed, more));
}

}  // namespace kelvor::localtools::guard
