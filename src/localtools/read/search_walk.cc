#include "localtools/read/search_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace kelvor::localtools::read {

namespace {

struct DirEntry {
  std::string name;
  EntryType type;
};

EntryType TypeOfMode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryType::kDirectory;
  if (S_ISREG(mode)) return EntryType::kRegular;
  if (S_ISLNK(mode)) return EntryType::kSymlink;
  return EntryType::kOther;
}

// The entries of the open directory `fd`, sorted by name; what was read
// before a failure. Reads the listing with getdents64 on the walk's own
// descriptor (no duplicate, no directory stream).
std::vector<DirEntry> ReadEntries(int fd) {
  std::vector<DirEntry> out;
  alignas(8) char buf[32 << 10];
  for (;;) {
    ssize_t n = getdents64(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(buf + off);
      off += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      EntryType type;
      switch (d->d_type) {
        case DT_DIR: type = EntryType::kDirectory; break;
        case DT_REG: type = EntryType::kRegular; break;
        case DT_LNK: type = EntryType::kSymlink; break;
        case DT_UNKNOWN: {
          struct stat st {};
          if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
          type = TypeOfMode(st.st_mode);
          break;
        }
        default: type = EntryType::kOther; break;
      }
      out.push_back(DirEntry{name, type});
    }
  }
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

std::shared_ptr<const WalkDir> OpenDirAt(int parent_fd, const char* name) {
  int fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_shared<const WalkDir>(fd);
}

// The last element of a path, as Go's filepath.Base names it.
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

struct Frame {
  std::shared_ptr<const WalkDir> dir;
  std::string path;
  std::string rel;
  std::vector<DirEntry> entries;
  size_t next = 0;
};

}  // namespace

WalkDir::~WalkDir() {
  if (fd_ >= 0) close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) close(fd_);
}

void walkTree(const std::string& root, const std::function<WalkStep(const WalkEntry&)>& fn) {
  struct stat st {};
  if (lstat(root.c_str(), &st) != 0) return;
  WalkEntry entry;
  entry.path = root;
  entry.rel.assign(1, '.');
  entry.name = BaseName(root);
  entry.type = TypeOfMode(st.st_mode);
  entry.is_root = true;
  WalkStep step = fn(entry);
  if (step != WalkStep::kContinue || entry.type != EntryType::kDirectory) return;

  int root_fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root_fd < 0) return;
  std::vector<Frame> stack;
  stack.push_back(Frame{std::make_shared<const WalkDir>(root_fd), root, ".", ReadEntries(root_fd)});
  entry.is_root = false;

  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    DirEntry& d = top.entries[top.next++];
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
    std::vector<DirEntry> entries = ReadEntries(dir->fd());
    // `top` may move with the push below; everything it was needed for is done.
    stack.push_back(Frame{std::move(dir), entry.path, entry.rel, std::move(entries)});
  }
}

UniqueFd openRegularNoFollow(const WalkDir* dir, const std::string& name, struct stat* st) {
  int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  UniqueFd fd(dir ? openat(dir->fd(), name.c_str(), flags) : open(name.c_str(), flags));
  if (!fd.ok()) return fd;
  if (fstat(fd.get(), st) != 0 || !S_ISREG(st->st_mode)) return UniqueFd();
  return fd;
}

void ReadBuffer::reserve(size_t n) {
  if (n <= cap_) return;
  size_t cap = std::max(n, cap_ * 2);
  std::unique_ptr<char[]> grown(new char[cap]);
  if (size_ > 0) memcpy(grown.get(), data_.get(), size_);
  data_ = std::move(grown);
  cap_ = cap;
}

bool ReadBuffer::readAll(int fd, size_t limit, size_t size_hint) {
  constexpr size_t kChunk = 64 << 10;
  size_ = 0;
  // Room for one byte past the expected size: a file read whole in one call
  // then shows its end by the short count, and one past the limit tells a
  // file that grew past it.
  reserve(std::min(size_hint, limit) + 1);
  for (;;) {
    if (cap_ == size_) reserve(size_ + kChunk);
    size_t room = std::min(limit + 1 - size_, cap_ - size_);
    ssize_t got = ::read(fd, data_.get() + size_, room);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    size_ += static_cast<size_t>(got);
    if (size_ > limit) return false;
    // A short read of a regular file that has all its expected bytes is its end.
    if (static_cast<size_t>(got) < room && size_ >= size_hint) return true;
  }
}

}  // namespace kelvor::localtools::read
