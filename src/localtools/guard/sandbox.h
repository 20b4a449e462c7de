// The path sandbox's building blocks: home expansion, symbolic-link
// resolution that also works when the last parts of a path do not exist yet,
// and the inside test of a path against a root. ConfigManager::ValidatePath
// (config.h) combines them with the allowed directories. Pure functions apart
// from the file-system status reads; safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"

namespace kelvor::localtools::guard {

// Nested link resolutions deeper than this fail.
inline constexpr int kMaxSymlinkDepth = 16;

// "~" becomes the home directory and "~/rest" the home directory joined with
// rest; any other text (a user name after the tilde included), or any path
// when the home directory is unknown, is returned unchanged.
std::string expandHome(std::string_view path);

// The cleaned path with every symbolic link resolved. Where a component does
// not exist, it and the rest are appended unresolved (the dangling tail);
// where a status read fails otherwise, the cleaned path comes back as is.
// Fails with "too many symlink levels resolving <quoted path>" past
// kMaxSymlinkDepth nested links, or "read symlink <quoted>: ..." when a
// link cannot be read. `depth` is 0 for callers.
base::Result<std::string> resolvePathWithDanglingSymlinks(std::string_view path, int depth);

// A sandbox root (an allowed directory or the spill folder) as the path
// check compares against it: "~" expanded, made absolute, links resolved (the
// unresolved absolute path when resolution fails). Judged as its path
// resolves at each call, so that a root moved or re-pointed while the server
// runs is where its path leads now: a directory renamed keeps its identity,
// so no earlier answer is trusted because the directory is the same one.
// Immutable; safe for concurrent use.
class SandboxRoot {
 public:
  static SandboxRoot Resolve(std::string_view dir);

  // Whether `target` (absolute, resolved) lies inside the root now; never
  // when the root cannot be made absolute (or holds a NUL byte).
  bool Contains(std::string_view target) const;
  // The part of Contains that needs no look at the file system: whether the
  // root's path held no link and `target` lies under it. True only where
  // Contains is; a false says nothing.
  bool ContainsByPath(std::string_view target) const;
  // The resolved root now; "" when it cannot be made absolute.
  std::string Path() const;

 private:
  // The resolved root now.
  std::string current() const;

  bool usable_ = false;
  std::string abs_;      // expanded and absolute, unresolved
  bool linked_ = false;  // the path held a link when the root was configured
};

// A path the sandbox admitted (ConfigManager::CheckReadPath): the path the
// tools show and work on, absolute with links resolved, and a handle on the
// file it named when it was checked, so that a read opens that very file
// even when a link has been swapped in along the path since. The handle is
// not valid when nothing existed there (then `missing` answers for the path)
// or the kernel gave no usable path for it (then the path is all there is,
// as ValidateReadPath returns it).
struct CheckedPath {
  std::string path;
  base::UniqueFd handle;
  // Where the check opened nothing: the errno of that open (ENOENT when
  // nothing was there), which the path is answered with from then on; it is
  // never opened by name later, where something else may have appeared. 0
  // with a handle, and 0 where the kernel gave no usable name for what it
  // opened (no /proc): then the path is all there is.
  int missing = 0;

  // The status of the file checked: "stat /p: ...".
  base::Result<struct stat> Stat() const;
  // The file checked, opened as base::OpenRegularFile opens a path, with the
  // same refusals and errors.
  base::Result<base::RegularFile> OpenRegular() const;
  // Its content, read as base::ReadRegularFile reads a path.
  base::Result<std::string> ReadAll(int64_t limit = base::kNoSizeLimit) const;
};

namespace internal {

// Whether `target` lies inside `root` (the root itself included). Both are
// absolute, cleaned paths; the comparison is case-sensitive. Exposed for
// tests.
bool IsPathInside(std::string_view root, std::string_view target);

}  // namespace internal

}  // namespace kelvor::localtools::guard
