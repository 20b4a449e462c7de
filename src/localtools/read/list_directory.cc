#include "localtools/read/list_directory.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/paths.h"
#include "localtools/guard/file_errors.h"
#include "localtools/guard/filehash.h"
#include "localtools/read/binary.h"
#include "localtools/read/file_io.h"
#include "localtools/read/ignore.h"

namespace kelvor::localtools::read {

using base::Error;
using base::Result;
namespace json = base::json;
namespace paths = base::paths;

namespace {

int64_t Clamp(int64_t v, int64_t def, int64_t max) { return v < 1 ? def : std::min(v, max); }

struct DirEntry {
  std::string name;
  bool isDir = false;  // the entry itself, links not followed
};

// The entries of `dir` sorted by name, or "open <dir>: ..." / "readdirent
// <dir>: ...".
Result<std::vector<DirEntry>> ReadDirSorted(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return Error::FromErrno("open", dir, errno);
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return Error::FromErrno("readdirent", dir, errno);
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name), false};
    if (e->d_type == DT_DIR) {
      entry.isDir = true;
    } else if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      entry.isDir = ::lstat(paths::Join({dir, name}).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

class Lister {
 public:
  Lister(IgnoreMatcher& matcher, int64_t depth, int64_t cap) : matcher_(matcher), depth_(depth), cap_(cap) {}

  Error List(const std::string& dir, const std::string& rel_prefix, int64_t level) {
    matcher_.LoadDirGitignore(dir);
    auto entries = ReadDirSorted(dir);
    if (!entries.ok()) return entries.error();
    for (const DirEntry& e : *entries) {
      const std::string rel = level == 1 ? e.name : rel_prefix + "/" + e.name;
      if (matcher_.ShouldIgnore(rel, e.name, e.isDir)) continue;
      if (static_cast<int64_t>(lines_.size()) >= cap_) {
        ++omitted_;
        continue;
      }
      if (e.isDir) {
        lines_.push_back("[DIR] " + rel);
        if (level < depth_) List(paths::Join({dir, e.name}), rel, level + 1);  // its error is dropped
      } else {
        lines_.push_back("[FILE] " + rel);
      }
    }
    return {};
  }

  std::string Text() const {
    std::string text;
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (i > 0) text += '\n';
      text += lines_[i];
    }
    if (lines_.empty()) text = "[Empty directory]";
    if (omitted_ > 0) {
      text += fmt::format(
          "\n[... truncated at {} entries ({}+ more omitted); narrow path/depth or increase maxEntries ...]", cap_,
          omitted_);
    }
    return text;
  }

 private:
  IgnoreMatcher& matcher_;
  const int64_t depth_;
  const int64_t cap_;
  std::vector<std::string> lines_;
  int64_t omitted_ = 0;
};

int64_t LineCount(std::string_view content) {
  if (content.empty()) return 0;
  auto n = static_cast<int64_t>(std::count(content.begin(), content.end(), '\n'));
  return content.back() == '\n' ? n : n + 1;
}

}  // namespace

std::string permissionString(unsigned mode) {
  static constexpr char kLetters[] = "rwxrwxrwx";
  std::string out = "-";
  for (int i = 0; i < 9; ++i) out += (mode & (1u << (8 - i))) ? kLetters[i] : '-';
  return out;
}

Result<mcp::CallToolResult> ListDirectoryEx(const guard::ConfigManager& config, const ListDirectoryOptions& opts) {
  auto resolved = config.ValidatePath(opts.Path);
  if (!resolved.ok()) return resolved.error();
  IgnoreMatcher matcher = NewIgnoreMatcherWithSandbox(
      *resolved, opts.IncludeIgnored, [&config](const std::string& dir) { return config.ValidatePath(dir).ok(); });
  const int64_t cap = Clamp(opts.MaxEntries, kDefaultListEntries, kMaxListEntries);
  const int64_t depth = Clamp(opts.Depth, kDefaultListDepth, kMaxListDepth);
  Lister lister(matcher, depth, cap);
  if (Error err = lister.List(*resolved, "", 1)) return Error::Wrap("list directory", err);
  return mcp::TextResult(lister.Text());
}

Result<mcp::CallToolResult> GetFileInfo(const guard::ConfigManager& config, const std::string& path) {
  auto resolved = config.ValidatePath(path);
  if (!resolved.ok()) return resolved.error();
  const std::string& p = *resolved;
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    return guard::wrapFileAccessError("stat file", p, Error::FromErrno("stat", p, errno));
  }
  const bool is_dir = S_ISDIR(st.st_mode);
  const bool is_file = S_ISREG(st.st_mode);
  const auto size = static_cast<int64_t>(st.st_size);
  const std::string perms = permissionString(st.st_mode & 0777);
  const base::SysTime mtime{std::chrono::seconds(st.st_mtim.tv_sec)};
  const std::string modified = base::FormatRFC3339(mtime);

  std::string text = fmt::format("path: {}\nsize: {}\nisDirectory: {}\nisFile: {}\npermissions: {}\nmodified: {}\n",
                                 p, size, is_dir, is_file, perms, modified);
  json::ValueMap data{{"path", json::Value(p)},           {"size_bytes", json::Value(size)},
                      {"is_directory", json::Value(is_dir)}, {"is_file", json::Value(is_file)},
                      {"permissions", json::Value(perms)},   {"modified", json::Value(modified)}};
  if (is_file && size <= kFileInfoContentLimit) {
    auto content = ReadRegularFile(p, kFileInfoContentLimit);
    if (content.ok()) {
      const std::string sha16 = guard::sha256ShortHex(*content);
      text += fmt::format("sha256: {}\n", sha16);
      data["sha256"] = json::Value(sha16);
      if (!isLikelyBinary(*content)) {
        const int64_t lines = LineCount(*content);
        text += fmt::format("lineCount: {}\n", lines);
        data["line_count"] = json::Value(lines);
      }
    }
  }
  return mcp::TextResultWithData(std::move(text), std::move(data));
}

}  // namespace kelvor::localtools::read
