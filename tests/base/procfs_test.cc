#include "base/procfs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "base/paths.h"

namespace kelvor::base {
namespace {

TEST(ProcfsTest, OwnProcessHasItsNameParentAndARecentStart) {
  auto st = ReadProcStat(::getpid());
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(st->ppid, ::getppid());
  EXPECT_NE(st->state, 'Z');

  auto comm = ReadProcComm(::getpid());
  ASSERT_TRUE(comm.ok()) << comm.error().text();
  EXPECT_EQ(*comm, paths::Base(paths::Executable().value()).substr(0, kProcCommMax));

  auto started = ProcStartTime(st->start_ticks);
  ASSERT_TRUE(started.ok()) << started.error().text();
  // The boot time is kept in whole seconds.
  EXPECT_LE(*started, Now() + std::chrono::seconds(1));
  EXPECT_GT(*started, Now() - std::chrono::hours(24));
}

TEST(ProcfsTest, MissingProcessIsAnError) {
  // Above the largest PID Linux hands out (2^22).
  auto st = ReadProcStat(1 << 30);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().IsNotExist()) << st.error().text();
  EXPECT_FALSE(ReadProcComm(1 << 30).ok());
}

}  // namespace
}  // namespace kelvor::base
