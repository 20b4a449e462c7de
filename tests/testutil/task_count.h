// How many tasks (threads) this process has now, from /proc/self/task: for
// tests that bound the threads some work may start.
#pragma once

#include <dirent.h>

namespace kelvor::testutil {

// The tasks of this process now; -1 when /proc cannot be read.
inline int TaskCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

}  // namespace kelvor::testutil
