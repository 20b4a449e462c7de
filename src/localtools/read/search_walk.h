// The directory walk of the search and symbol tools: depth-first from a
// root, each directory's entries in byte order of their names, a
// directory's contents right after the directory itself, links never
// followed. Every directory is opened relative to its already opened parent
// without following a link, and files are opened the same way and checked
// again after opening, so an entry swapped for a link during the walk cannot
// lead it outside the tree it started in.
//
// A walk runs on one thread. The WalkDir handles it hands out may outlive
// the walk and be used from other threads (to open files later); they are
// immutable and close their descriptor when the last holder lets go.
#pragma once

#include <sys/types.h>

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file.h"

namespace kelvor::localtools::read {

// An open directory of the walk.
class WalkDir {
 public:
  explicit WalkDir(int fd) : fd_(fd) {}
  int fd() const { return fd_.get(); }

 private:
  base::UniqueFd fd_;
};

// What an entry is, as the directory listing (or lstat) says, links not
// followed.
using EntryType = base::FileType;

// A directory's identity: its device and inode.
struct RootIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
};

// Whether the open directory `fd` is the one `id` names.
bool IsRootIdentity(int fd, const RootIdentity& id);

struct WalkEntry {
  std::string path;  // the root joined with the entry's relative path
  std::string rel;   // relative to the root with "/" separators; "." for the root
  std::string name;  // base name
  EntryType type = EntryType::kOther;
  bool is_root = false;
  // The open directory holding the entry; null for the root.
  std::shared_ptr<const WalkDir> parent;
};

enum class WalkStep {
  kContinue,  // go on (into a directory)
  kSkipDir,   // do not enter this directory
  kStop,      // end the walk
};

// Calls `fn` for the root and then every entry below it. A root that does
// not exist, and directories that cannot be opened or read (or were replaced
// by something else) are passed over silently; a directory's entries that
// were read before a failure are still walked.
// With `root_identity`, a root directory that is not that very directory
// (swapped since it was judged) is passed over as one that does not exist.
void WalkTree(const std::string& root, const std::function<WalkStep(const WalkEntry&)>& fn,
              const std::optional<RootIdentity>& root_identity = std::nullopt);

// The same walk taken a few entries at a time, so that it can share a
// thread with other work: Step goes on where the last one ended.
class WalkCursor {
 public:
  // With `root_identity`, a root that is not that very directory (swapped
  // since it was judged) is passed over as one that does not exist.
  explicit WalkCursor(std::string root, std::optional<RootIdentity> root_identity = std::nullopt)
      : root_(std::move(root)), root_identity_(root_identity) {}

  // Calls `fn` for up to `entries` more entries; false once the walk has
  // ended (every entry seen, or `fn` said kStop).
  bool Step(const std::function<WalkStep(const WalkEntry&)>& fn, size_t entries);

 private:
  struct Frame {
    std::shared_ptr<const WalkDir> dir;
    std::string path;
    std::string rel;
    std::vector<base::DirEntry> entries;
    size_t next = 0;
  };
  // Enters the directory of the last entry given to `fn`.
  void Enter(int parent_fd);

  const std::string root_;
  const std::optional<RootIdentity> root_identity_;
  bool started_ = false;
  bool ended_ = false;
  std::vector<Frame> stack_;
  WalkEntry entry_;
};

// Opens the regular file `name` of directory `dir` (or, with a null `dir`,
// the path `name`) read-only without following a link in its last
// component and without blocking, and checks that what was opened is a
// regular file; fills `*st` from the opened file. An invalid descriptor on
// any failure.
base::UniqueFd OpenRegularNoFollow(const WalkDir* dir, const std::string& name, struct stat* st);

}  // namespace kelvor::localtools::read
