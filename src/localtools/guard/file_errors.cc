#include "localtools/guard/file_errors.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <fmt/format.h>

#include "base/paths.h"

namespace kelvor::localtools::guard {

using base::Error;
namespace paths = kelvor::base::paths;

namespace {

constexpr size_t kMaxScoredEntries = 200;
constexpr size_t kMaxListedEntries = 12;
constexpr std::string_view kTempPrefix = ".kelvor-tmp-";

struct DirEntry {
  std::string name;
  bool is_dir = false;
};

// os.ReadDir: the entries sorted by name, or false when unreadable.
bool readDirSorted(const std::string& dir, std::vector<DirEntry>* out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      std::string full = paths::Join({dir, name});
      is_dir = ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out->push_back({std::move(name), is_dir});
  }
  ::closedir(d);
  std::sort(out->begin(), out->end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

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
  return static_cast<int>(matches * 50 / std::max(candidate.size(), target.size()));
}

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
  std::vector<DirEntry> entries;
  if (!readDirSorted(parent, &entries)) {
    return Error::New(fmt::format(
        "[ERR_FILE_NOT_FOUND] {}: {} does not exist (parent directory {} also missing or unreadable)", operation,
        path, parent));
  }
  std::string empty_text =
      fmt::format("[ERR_FILE_NOT_FOUND] {}: {} does not exist (directory {} is empty)", operation, path, parent);

  std::string target = lower(paths::Base(path));
  std::string stem = target.substr(0, target.size() - paths::Ext(target).size());
  std::vector<Scored> scored;
  for (size_t i = 0; i < entries.size() && i < kMaxScoredEntries; ++i) {
    const DirEntry& e = entries[i];
    if (e.name == ".git" || e.name == "node_modules" || e.name.rfind(kTempPrefix, 0) == 0) continue;
    scored.push_back({e.is_dir ? e.name + "/" : e.name, similarity(lower(e.name), target, stem)});
  }
  if (scored.empty()) return Error::New(empty_text);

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
