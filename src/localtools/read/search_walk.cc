#include "localtools/read/search_walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "base/paths.h"

namespace kelvor::localtools::read {

namespace {

std::shared_ptr<const WalkDir> OpenDirAt(int parent_fd, const char* name) {
  int fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_shared<const WalkDir>(fd);
}

struct Frame {
  std::shared_ptr<const WalkDir> dir;
  std::string path;
  std::string rel;
  std::vector<base::DirEntry> entries;
  size_t next = 0;
};

}  // namespace

bool IsRootIdentity(int fd, const RootIdentity& id) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_dev == id.dev && st.st_ino == id.ino;
}

void WalkTree(const std::string& root, const std::function<WalkStep(const WalkEntry&)>& fn,
              const std::optional<RootIdentity>& root_identity) {
  struct stat st {};
  if (lstat(root.c_str(), &st) != 0) return;
  WalkEntry entry;
  entry.path = root;
  entry.rel.assign(1, '.');
  entry.name = base::paths::Base(root);
  entry.type = base::TypeOfMode(st.st_mode);
  entry.is_root = true;
  WalkStep step = fn(entry);
  if (step != WalkStep::kContinue || entry.type != EntryType::kDirectory) return;

  int root_fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root_fd < 0) return;
  if (root_identity && !IsRootIdentity(root_fd, *root_identity)) {
    ::close(root_fd);
    return;
  }
  std::vector<Frame> stack;
  stack.push_back(Frame{std::make_shared<const WalkDir>(root_fd), root, ".", base::ReadDirAt(root_fd)});
  entry.is_root = false;

  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    base::DirEntry& d = top.entries[top.next++];
    entry.name = std::move(d.name);
    entry.type = d.type;
    entry.path = top.path;
    if (entry.path.empty() || entry.path.back() != '/') entry.path += '/';
    entry.path += entry.name;
    entry.rel = top.rel == "." ? entry.name : top.rel + "/" + entry.name;
    entry.parent = top.dir;
    step = fn(entry);
    if (step == WalkStep::kStop) return;
    if (step == WalkStep::kSkipDir || entry.type != EntryType::kDirectory) continue;
    std::shared_ptr<const WalkDir> dir = OpenDirAt(top.dir->fd(), entry.name.c_str());
    if (dir == nullptr) continue;
    std::vector<base::DirEntry> entries = base::ReadDirAt(dir->fd());
    // `top` may move with the push below; everything it was needed for is done.
    stack.push_back(Frame{std::move(dir), entry.path, entry.rel, std::move(entries)});
  }
}

base::UniqueFd OpenRegularNoFollow(const WalkDir* dir, const std::string& name, struct stat* st) {
  int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  base::UniqueFd fd(dir ? openat(dir->fd(), name.c_str(), flags) : open(name.c_str(), flags));
  if (!fd.ok()) return fd;
  if (fstat(fd.get(), st) != 0 || !S_ISREG(st->st_mode)) return base::UniqueFd();
  return fd;
}

}  // namespace kelvor::localtools::read
