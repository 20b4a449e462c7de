// Backdates a file, as a process killed long ago would have left it: its
// access and modification times set to some time before now.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

namespace kelvor::testutil {

// Sets both times of `path` itself (a link is not followed) `ago` before
// now; a negative `ago` lies in the future.
inline void SetModifiedAgo(const std::string& path, std::chrono::seconds ago) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= ago.count();
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

}  // namespace kelvor::testutil
