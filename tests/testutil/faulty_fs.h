// A WriteFs for tests of the atomic write: every call goes to the real file
// system, except one chosen step that fails with a chosen errno; the first
// `taken` exclusive creations find their name taken. It records what the
// write did with its temporary file.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <string_view>

#include "base/file.h"

namespace kelvor::testutil {

class FaultyFs : public base::WriteFs {
 public:
  enum Step { kNone, kCreate, kWrite, kSync, kClose, kRename };
  FaultyFs(Step step = kNone, int err = 0) : step_(step), err_(err) {}

  int CreateExclusive(const base::AtName& file, mode_t mode, int* fd) const override {
    ++create_calls;
    if (step_ == kCreate) return err_;
    if (taken > 0) {
      --taken;
      return EEXIST;
    }
    int e = WriteFs::CreateExclusive(file, mode, fd);
    if (e == 0) {
      cloexec = (::fcntl(*fd, F_GETFD) & FD_CLOEXEC) != 0;
      temp_name = file.path;
    }
    return e;
  }
  int WriteAll(int fd, std::string_view data) const override {
    if (step_ == kWrite) {
      WriteFs::WriteAll(fd, data.substr(0, data.size() / 2));  // a partial write first
      return err_;
    }
    return WriteFs::WriteAll(fd, data);
  }
  int Sync(int fd) const override { return step_ == kSync ? err_ : WriteFs::Sync(fd); }
  int Close(int fd) const override {
    if (step_ == kClose) {
      WriteFs::Close(fd);
      return err_;
    }
    return WriteFs::Close(fd);
  }
  int Rename(const base::AtName& from, const base::AtName& to) const override {
    struct stat st {};
    if (::stat(from.path.c_str(), &st) == 0) mode_before_rename = st.st_mode & 07777;
    return step_ == kRename ? err_ : WriteFs::Rename(from, to);
  }

  mutable int taken = 0;         // exclusive creations still to find their name taken
  mutable int create_calls = 0;  // exclusive creations tried
  mutable bool cloexec = false;  // whether the temporary file was close-on-exec
  mutable std::string temp_name;
  mutable unsigned mode_before_rename = 0;

 private:
  Step step_;
  int err_;
};

}  // namespace kelvor::testutil
