// A process id that named a process a moment ago and names none now, as the
// pid recorded by a holder that was killed: a child that ran /bin/true,
// reaped. Test support only.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include "base/spawn.h"

namespace kelvor::testutil {

inline pid_t DeadPID() {
  base::SpawnOptions so;
  so.argv = {"/bin/true"};
  auto child = base::Process::Spawn(so);
  EXPECT_TRUE(child.ok()) << child.error().text();
  if (!child.ok()) return 0;
  (void)(*child)->Wait();
  return (*child)->pid();
}

}  // namespace kelvor::testutil
