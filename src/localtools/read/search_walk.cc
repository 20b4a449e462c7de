/*
 * Drives the depth-first walk with a stack of open directory frames. WalkCursor::Step reports the
 * root once (from lstat), opens it and, when an identity is given, checks it with IsRootIdentity.
 * It then pops spent frames and hands out one entry per count, pushing a frame through Enter for
 * each directory `fn` lets it enter. WalkTree runs one cursor with an unlimited count, and
 * OpenRegularNoFollow opens a file relative to the WalkDir its entry carries.
 */
#include "localtools/read/search_walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "base/paths.h"

namespace kelvor::localtools::read {

namespace {

// Null on any failure, including a link or a non-directory under that name; Enter then passes the
// entry over without a frame.
std::shared_ptr<const WalkDir> OpenDirAt(int parent_fd, const char* name) {
  int fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_shared<const WalkDir>(fd);
}

}  // namespace

bool IsRootIdentity(int fd, const RootIdentity& id) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_dev == id.dev && st.st_ino == id.ino;
}

void WalkTree(const std::string& root, const std::function<WalkStep(const WalkEntry&)>& fn,
              const std::optional<RootIdentity>& root_identity) {
  WalkCursor cursor(root, root_identity);
  // With SIZE_MAX the first Step runs the whole walk and returns false, so the loop body never
  // runs.
  while (cursor.Step(fn, SIZE_MAX)) {
  }
}

bool WalkCursor::Step(const std::function<WalkStep(const WalkEntry&)>& fn, size_t entries) {
  if (ended_) return false;
  if (!started_) {
    started_ = true;
    // ended_ is set before every early return below, so a root that fails in any way ends the
    // walk; it is cleared only once the root frame is pushed.
    ended_ = true;
    struct stat st {};
    if (lstat(root_.c_str(), &st) != 0) return false;
    entry_.path = root_;
    entry_.rel.assign(1, '.');
    entry_.name = base::paths::Base(root_);
    entry_.type = base::TypeOfMode(st.st_mode);
    entry_.is_root = true;
    WalkStep step = fn(entry_);
    // kSkipDir or kStop on the root, or a root that is not a directory, ends the walk after the
    // one root entry.
    if (step != WalkStep::kContinue || entry_.type != EntryType::kDirectory) return false;
    int root_fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root_fd < 0) return false;
    if (root_identity_ && !IsRootIdentity(root_fd, *root_identity_)) {
      ::close(root_fd);
      return false;
    }
    stack_.push_back(Frame{std::make_shared<const WalkDir>(root_fd), root_, ".", base::ReadDirAt(root_fd)});
    entry_.is_root = false;
    ended_ = false;
    // The root uses one of this call's entries, so Step(fn, 1) on a fresh cursor reports only the
    // root.
    if (entries > 0) --entries;
  }

  for (; entries > 0; --entries) {
    while (!stack_.empty() && stack_.back().next == stack_.back().entries.size()) stack_.pop_back();
    if (stack_.empty()) break;
    Frame& top = stack_.back();
    base::DirEntry& d = top.entries[top.next++];
    // Each listed entry is visited once, so its name can be moved out of the frame.
    entry_.name = std::move(d.name);
    entry_.type = d.type;
    entry_.path = top.path;
    if (entry_.path.empty() || entry_.path.back() != '/') entry_.path += '/';
    entry_.path += entry_.name;
    // For example, top.rel "." with name "a" gives "a", and top.rel "a" with name "b" gives "a/b".
    entry_.rel = top.rel == "." ? entry_.name : top.rel + "/" + entry_.name;
    entry_.parent = top.dir;
    WalkStep step = fn(entry_);
    if (step == WalkStep::kStop) {
      // An empty stack makes the check below set ended_, so every later Step returns false.
      stack_.clear();
      break;
    }
    if (step == WalkStep::kSkipDir || entry_.type != EntryType::kDirectory) continue;
    // The parent's descriptor is passed by value because the push in Enter may move the frame
    // `top` refers to.
    Enter(top.dir->fd());
  }
  if (stack_.empty()) ended_ = true;
  return !ended_;
}

void WalkCursor::Enter(int parent_fd) {
  std::shared_ptr<const WalkDir> dir = OpenDirAt(parent_fd, entry_.name.c_str());
  if (dir == nullptr) return;
  std::vector<base::DirEntry> entries = base::ReadDirAt(dir->fd());
  // A frame below may move with the push; nothing refers to it now.
  stack_.push_back(Frame{std::move(dir), entry_.path, entry_.rel, std::move(entries)});
}

base::UniqueFd OpenRegularNoFollow(const WalkDir* dir, const std::string& name, struct stat* st) {
  int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  base::UniqueFd fd(dir ? openat(dir->fd(), name.c_str(), flags) : open(name.c_str(), flags));
  if (!fd.ok()) return fd;
  // A non-regular file (for example a FIFO, opened without blocking) yields an invalid descriptor,
  // and the one opened is closed as `fd` goes out of scope.
  if (fstat(fd.get(), st) != 0 || !S_ISREG(st->st_mode)) return base::UniqueFd();
  return fd;
}

}  // namespace kelvor::localtools::read
