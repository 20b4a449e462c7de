#include "localtools/read/list_directory.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "base/gofmt.h"
#include "base/paths.h"
#include "base/text.h"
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

// The configuration directory with its links resolved, as the listed paths
// are; "" when it cannot be resolved (then it does not exist to be listed)
// or when nothing is to be hidden there.
std::string resolvedConfigDir(const guard::ConfigManager& config, bool include_ignored) {
  if (include_ignored) return "";
  char* real = ::realpath(config.ConfigDir().c_str(), nullptr);
  if (real == nullptr) return "";
  std::string dir(real);
  std::free(real);
  return dir;
}

class Lister {
 public:
  Lister(IgnoreMatcher& matcher, int64_t depth, int64_t cap, std::string config_dir)
      : matcher_(matcher), depth_(depth), cap_(cap), config_dir_(std::move(config_dir)) {}

  // Lists the open directory `fd`, whose path is `dir`. Each subdirectory
  // is opened from its parent's handle without following a link, so one
  // swapped for a link since its parent was read is not entered and no
  // rename above it leads the walk elsewhere.
  Error List(int fd, const std::string& dir, const std::string& rel_prefix, int64_t level) {
    matcher_.LoadDirGitignore(dir);
    Error read_err;
    const std::vector<base::DirEntry> entries = base::ReadDirAt(fd, &read_err);
    if (!read_err.ok()) return Error::FromErrno("readdirent", dir, read_err.errnum());
    // The configuration files' temporaries are hidden there as the filter
    // hides the atomic writer's everywhere.
    const bool in_config_dir = !config_dir_.empty() && dir == config_dir_;
    for (const base::DirEntry& e : entries) {
      if (in_config_dir && guard::IsConfigTempName(e.name)) continue;
      const std::string rel = level == 1 ? e.name : rel_prefix + "/" + e.name;
      const bool is_dir = e.type == base::FileType::kDirectory;
      if (matcher_.ShouldIgnore(rel, e.name, is_dir)) continue;
      if (static_cast<int64_t>(lines_.size()) >= cap_) {
        ++omitted_;
        continue;
      }
      if (is_dir) {
        lines_.push_back("[DIR] " + rel);
        // A subdirectory that cannot be opened or read lists as empty.
        if (level < depth_) {
          base::UniqueFd sub(::openat(fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
          // An unreadable subdirectory is listed without its entries.
          if (sub.ok()) (void)List(sub.get(), paths::Join({dir, e.name}), rel, level + 1);
        }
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
  const std::string config_dir_;
  std::vector<std::string> lines_;
  int64_t omitted_ = 0;
};

}  // namespace

namespace internal {

std::string PermissionString(unsigned mode) {
  static constexpr char kLetters[] = "rwxrwxrwx";
  std::string out = "-";
  for (int i = 0; i < 9; ++i) out += (mode & (1u << (8 - i))) ? kLetters[i] : '-';
  return out;
}

}  // namespace internal

Result<mcp::CallToolResult> ListDirectoryEx(const guard::ConfigManager& config, const ListDirectoryOptions& opts) {
  auto resolved = config.ValidatePath(opts.Path);
  if (!resolved.ok()) return resolved.error();
  IgnoreMatcher matcher = NewIgnoreMatcherWithSandbox(
      *resolved, opts.IncludeIgnored, [&config](const std::string& dir) { return config.ValidatePath(dir).ok(); });
  const int64_t cap = Clamp(opts.MaxEntries, kDefaultListEntries, kMaxListEntries);
  const int64_t depth = Clamp(opts.Depth, kDefaultListDepth, kMaxListDepth);
  Lister lister(matcher, depth, cap, resolvedConfigDir(config, opts.IncludeIgnored));
  // The top directory is reached by a handle that the sandbox judges: a
  // link swapped in anywhere along the path since the check is followed only
  // where it leads inside.
  bool refused = false;
  auto handle = config.OpenCheckedDir(opts.Path, *resolved, std::nullopt, &refused);
  if (!handle.ok()) return refused ? handle.error() : Error::Wrap("list directory", handle.error());
  auto top = base::ReopenDir(handle->get(), *resolved);
  if (!top.ok()) return Error::Wrap("list directory", top.error());
  if (Error err = lister.List(top->get(), *resolved, "", 1); !err.ok()) return Error::Wrap("list directory", err);
  return mcp::TextResult(lister.Text());
}

Result<mcp::CallToolResult> GetFileInfo(const guard::ConfigManager& config, const std::string& path) {
  auto checked = config.CheckPath(path);
  if (!checked.ok()) return checked.error();
  const std::string& p = checked->path;
  auto status = checked->Stat();
  if (!status.ok()) return guard::wrapFileAccessError("stat file", p, status.error());
  const struct stat st = *status;
  const bool is_dir = S_ISDIR(st.st_mode);
  const bool is_file = S_ISREG(st.st_mode);
  const auto size = static_cast<int64_t>(st.st_size);
  const std::string perms = internal::PermissionString(st.st_mode & 0777);
  const base::SysTime mtime{std::chrono::seconds(st.st_mtim.tv_sec)};
  const std::string modified = base::FormatRFC3339(mtime);

  std::string text = fmt::format("path: {}\nsize: {}\nisDirectory: {}\nisFile: {}\npermissions: {}\nmodified: {}\n", p,
                                 size, is_dir, is_file, perms, modified);
  json::ValueMap data{
      {"path", json::Value(p)},          {"size_bytes", json::Value(size)},   {"is_directory", json::Value(is_dir)},
      {"is_file", json::Value(is_file)}, {"permissions", json::Value(perms)}, {"modified", json::Value(modified)}};
  if (is_file && size <= kFileInfoContentLimit) {
    auto content = checked->ReadAll(kFileInfoContentLimit);
    if (content.ok()) {
      const std::string sha16 = guard::sha256ShortHex(*content);
      text += fmt::format("sha256: {}\n", sha16);
      data["sha256"] = json::Value(sha16);
      if (!isLikelyBinary(*content)) {
        const int64_t lines = base::countLogicalLinesBytes(*content);
        text += fmt::format("lineCount: {}\n", lines);
        data["line_count"] = json::Value(lines);
      }
    }
  }
  return mcp::TextResultWithData(std::move(text), std::move(data));
}

}  // namespace kelvor::localtools::read
