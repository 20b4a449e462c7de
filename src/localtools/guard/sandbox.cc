#include "localtools/guard/sandbox.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/paths.h"
#include "base/text.h"
#include "localtools/guard/config.h"

namespace kelvor::localtools::guard {

namespace paths = kelvor::base::paths;
using base::Quote;

namespace {

std::vector<std::string> splitComponents(std::string_view rest) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view part = rest.substr(start, end - start);
    if (!part.empty() && part != ".") out.emplace_back(part);
    start = end + 1;
  }
  return out;
}

// The platform's answer for a path that exists: every link resolved.
std::optional<std::string> realPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> buf(::realpath(path.c_str(), nullptr), &std::free);
  if (!buf) return std::nullopt;
  return std::string(buf.get());
}

Result<std::string> readLink(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return Error::FromErrno("readlink", path, errno);
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// An absolute root as the sandbox compares against it: links resolved when
// possible, else as it is.
std::string resolvedRoot(const std::string& abs) {
  auto resolved = resolvePathWithDanglingSymlinks(abs, 0);
  return resolved.ok() ? *resolved : abs;
}

}  // namespace

std::string expandHome(std::string_view path) {
  if (path != "~" && path.substr(0, 2) != "~/") return std::string(path);
  auto home = paths::HomeDir();
  if (!home.ok() || home->empty()) return std::string(path);
  if (path == "~") return *home;
  return paths::Join({*home, path.substr(2)});
}

Result<std::string> resolvePathWithDanglingSymlinks(std::string_view path, int depth) {
  if (depth > kMaxSymlinkDepth) {
    return Error::New(fmt::format("too many symlink levels resolving {}", Quote(path)));
  }
  std::string cleaned = paths::Clean(path);
  if (auto real = realPath(cleaned)) return *real;

  std::string prefix = paths::IsAbs(cleaned) ? "/" : "";
  std::string_view rest(cleaned);
  if (!prefix.empty()) rest.remove_prefix(1);
  if (rest.empty()) return cleaned;

  std::vector<std::string> parts = splitComponents(rest);
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string current = prefix.empty() ? parts[i] : paths::Join({prefix, parts[i]});
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno != ENOENT) return cleaned;
      std::vector<std::string> tail{current};
      tail.insert(tail.end(), parts.begin() + static_cast<long>(i) + 1, parts.end());
      return paths::Join(tail);
    }
    if (!S_ISLNK(st.st_mode)) {
      prefix = std::move(current);
      continue;
    }
    auto target = readLink(current);
    if (!target.ok()) return Error::Wrap(fmt::format("read symlink {}", Quote(current)), target.error());
    std::string next = paths::IsAbs(*target) ? *target : paths::Join({prefix, *target});
    auto resolved = resolvePathWithDanglingSymlinks(next, depth + 1);
    if (!resolved.ok() || i + 1 == parts.size()) return resolved;
    std::vector<std::string> joined{*resolved};
    joined.insert(joined.end(), parts.begin() + static_cast<long>(i) + 1, parts.end());
    return resolvePathWithDanglingSymlinks(paths::Join(joined), depth + 1);
  }
  return prefix.empty() ? cleaned : prefix;
}

SandboxRoot SandboxRoot::Resolve(std::string_view dir) {
  SandboxRoot root;
  if (dir.find('\0') != std::string_view::npos) return root;
  auto abs = paths::Abs(expandHome(dir));
  if (!abs.ok()) return root;
  root.usable_ = true;
  root.abs_ = std::move(abs).value();
  root.linked_ = resolvedRoot(root.abs_) != root.abs_;
  return root;
}

std::string SandboxRoot::current() const {
  // A path that held no link most likely still holds none; one open that
  // follows no link tells, and then the path is its own resolution. Where
  // it finds a part missing before any link, following links would too.
  if (!linked_) {
    auto direct = base::OpenPathHandleWithoutLinks(abs_);
    if (direct.ok()) return abs_;
    if (direct.error().errnum() == ENOENT) return resolvedRoot(abs_);
  }
  // Otherwise the kernel's name for the directory the path reaches now: two
  // calls whatever the depth, and no rename along the way leaves it stale.
  if (auto handle = base::OpenPathHandle(abs_); handle.ok()) {
    if (auto name = base::HandlePath(handle->get()); name.ok()) return std::move(name).value();
  }
  // Not there (yet), or no usable name: the walk of the resolution.
  return resolvedRoot(abs_);
}

bool SandboxRoot::ContainsByPath(std::string_view target) const {
  // A root whose path held no link needs no look at the file system for a
  // target under that path: the target is resolved, so it is reached through
  // the very directories that the root's path names now, whatever replaced
  // them.
  return usable_ && !linked_ && internal::IsPathInside(abs_, target);
}

bool SandboxRoot::Contains(std::string_view target) const {
  if (!usable_) return false;
  return ContainsByPath(target) || internal::IsPathInside(current(), target);
}

std::string SandboxRoot::Path() const { return usable_ ? current() : ""; }

namespace internal {

bool IsPathInside(std::string_view root, std::string_view target) {
  auto rel = paths::Rel(root, target);
  if (!rel.ok()) return false;
  return *rel != ".." && rel->rfind("../", 0) != 0;
}

}  // namespace internal

std::shared_ptr<const SandboxRoots> ConfigManager::resolveRoots() const {
  auto roots = std::make_shared<SandboxRoots>();
  roots->spill = SandboxRoot::Resolve(SpillDir());
  roots->allowed.reserve(cfg_.AllowedDirectories.size());
  for (const std::string& dir : cfg_.AllowedDirectories) roots->allowed.push_back(SandboxRoot::Resolve(dir));
  return roots;
}

void ConfigManager::refreshRootsLocked() { roots_ = resolveRoots(); }

Result<std::string> ConfigManager::ValidatePath(std::string_view path) const {
  return validatePathInternal(path, false);
}

Result<std::string> ConfigManager::ValidateReadPath(std::string_view path) const {
  return validatePathInternal(path, true);
}

Result<std::string> ConfigManager::absoluteForSandbox(std::string_view path) {
  if (base::TrimASCIISpace(path).empty()) return Error::New("path must not be empty");
  // The C library would silently cut the path at the NUL byte, so the file
  // touched later would not be the one checked here.
  if (path.find('\0') != std::string_view::npos) {
    return Error::New(fmt::format("invalid path {}: contains a NUL byte", Quote(path)));
  }
  auto abs = paths::Abs(expandHome(path));
  if (!abs.ok()) return Error::Wrap("resolve absolute path", abs.error());
  return abs;
}

Error ConfigManager::admit(std::string_view path, const std::string& target, bool allow_spill) const {
  std::shared_ptr<const SandboxRoots> roots;
  {
    base::ReaderLock lock(mu_);
    roots = roots_;
  }
  if (roots->allowed.empty()) return {};
  // Any root that holds the target admits it, so those that can tell by
  // the path alone are asked first, and the spill folder comes last: a root
  // that does not exist (the spill folder before the first spill) is
  // resolved afresh at each check.
  for (const SandboxRoot& root : roots->allowed) {
    if (root.ContainsByPath(target)) return {};
  }
  for (const SandboxRoot& root : roots->allowed) {
    if (root.Contains(target)) return {};
  }
  if (allow_spill && roots->spill.Contains(target)) return {};
  return Error::New(fmt::format("access denied: path {} is outside allowedDirectories", Quote(path)));
}

Result<std::string> ConfigManager::validatePathInternal(std::string_view path, bool allow_spill) const {
  auto abs = absoluteForSandbox(path);
  if (!abs.ok()) return abs.error();
  auto resolved = resolvePathWithDanglingSymlinks(*abs, 0);
  if (!resolved.ok()) return resolved.error();
  Error refused = admit(path, *resolved, allow_spill);
  if (!refused.ok()) return refused;
  return resolved;
}

base::Result<struct stat> CheckedPath::Stat() const {
  struct stat st {};
  if (handle.ok()) {
    if (::fstat(handle.get(), &st) != 0) return Error::FromErrno("stat", path, errno);
    return st;
  }
  if (missing != 0) return Error::FromErrno("stat", path, missing);
  return base::Stat(path);
}

base::Result<base::RegularFile> CheckedPath::OpenRegular() const {
  if (!handle.ok()) {
    if (missing != 0) return Error::FromErrno("open", path, missing);
    return base::OpenRegularFile(path);
  }
  struct stat st {};
  if (::fstat(handle.get(), &st) != 0) return Error::FromErrno("stat", path, errno);
  return base::ReopenRegularFile(handle.get(), st, path);
}

base::Result<std::string> CheckedPath::ReadAll(int64_t limit) const {
  auto file = OpenRegular();
  if (!file.ok()) return file.error();
  return base::ReadOpenRegularFile(*file, path, limit);
}

Result<CheckedPath> ConfigManager::CheckReadPath(std::string_view path) const {
  return checkPathInternal(path, true);
}

Result<CheckedPath> ConfigManager::CheckPath(std::string_view path) const { return checkPathInternal(path, false); }

Result<CheckedPath> ConfigManager::checkPathInternal(std::string_view path, bool allow_spill) const {
  auto abs = absoluteForSandbox(path);
  if (!abs.ok()) return abs.error();
  CheckedPath out;
  if (auto direct = base::OpenPathHandleWithoutLinks(*abs); direct.ok()) {
    // A path without links names the file it reaches: one open.
    out.path = *abs;
    out.handle = std::move(direct).value();
  } else if (auto handle = base::OpenPathHandle(*abs); handle.ok()) {
    // Where the path leads to a file, the kernel's own name for the file it
    // reached is the resolution: one open and one read of a link instead of
    // a read per component, and the handle keeps that file for the read.
    auto known = base::HandlePath(handle->get());
    if (known.ok()) {
      out.path = std::move(known).value();
      out.handle = std::move(handle).value();
    }
  } else {
    out.missing = handle.error().errnum() != 0 ? handle.error().errnum() : ENOENT;
  }
  if (!out.handle.ok()) {
    // Nothing there (the dangling tail), no access, too many links, no /proc.
    auto resolved = resolvePathWithDanglingSymlinks(*abs, 0);
    if (!resolved.ok()) return resolved.error();
    out.path = std::move(resolved).value();
  }
  Error refused = admit(path, out.path, allow_spill);
  if (!refused.ok()) return refused;
  return out;
}

base::DirJudge ConfigManager::DirJudgeFor(std::string_view shown, bool allow_spill) const {
  return [this, shown = std::string(shown), allow_spill](int fd, const std::string& path) -> Error {
    // Where the kernel says the handle lies now.
    if (auto name = base::HandlePath(fd); name.ok()) return admit(shown, *name, allow_spill);
    // No usable name (no /proc): the walk of the resolution.
    auto resolved = resolvePathWithDanglingSymlinks(path, 0);
    if (!resolved.ok()) return resolved.error();
    return admit(shown, *resolved, allow_spill);
  };
}

Result<base::UniqueFd> ConfigManager::OpenCheckedDir(std::string_view shown, const std::string& dir,
                                                     std::optional<mode_t> create_mode, bool* refused,
                                                     bool allow_spill) const {
  const base::DirJudge judge = DirJudgeFor(shown, allow_spill);
  bool judged_out = false;
  auto fd = base::OpenDirChain(dir, create_mode, [&](int handle, const std::string& path) {
    Error err = judge(handle, path);
    judged_out = !err.ok();
    return err;
  });
  if (refused != nullptr) *refused = judged_out;
  return fd;
}

Error ConfigManager::AtCheckedParent(std::string_view shown, const std::string& path, std::string_view op,
                                     const std::function<int(int dir_fd, const char* name)>& fn) const {
  bool refused = false;
  auto dir = OpenCheckedDir(shown, paths::Dir(path), std::nullopt, &refused);
  if (!dir.ok()) return refused ? dir.error() : Error::FromErrno(op, path, dir.error().errnum());
  const std::string name = paths::Base(path);
  if (int e = fn(dir->get(), name.c_str())) return Error::FromErrno(op, path, e);
  return {};
}

}  // namespace kelvor::localtools::guard
