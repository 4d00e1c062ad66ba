// Process-group readings on real processes: a wrapper shell whose child (the fake game server)
// burns CPU and holds memory counts as the group's, and a group that is gone reads 0.

#include "common/proc_stats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/child_process.hpp"

namespace mavol::procstats {
namespace {

using namespace std::chrono_literals;

TEST(GroupStats, ReadsTheWholeGroupAndNothingOnceItIsGone) {
  SpawnOptions opts;
  opts.executable = "/bin/sh";
  opts.argv = {"/bin/sh", "-c",
               std::string("'") + FAKE_GAME_SERVER + "' --alloc 96 --burn-cpu 30000 & wait"};
  opts.env = currentEnvironment();
  opts.pipeStdin = opts.pipeStdout = opts.pipeStderr = false;
  ChildProcess child;
  ASSERT_TRUE(child.openPipes(opts));
  ASSERT_TRUE(child.start(opts));

  GroupStats stats(child.pid());
  EXPECT_EQ(stats.read().cpuPercent, 0);  // nothing to compare with yet
  // The fake server allocates first; wait until its memory is in.
  Reading r;
  for (int i = 0; i < 50 && r.rssBytes < 96u << 20; ++i) {
    std::this_thread::sleep_for(100ms);
    r = stats.read();
  }
  // The spinning child of the wrapper (the shell itself only waits); on a busy machine a window
  // may find it well short of a core, so the best of a few windows counts.
  double best = 0;
  for (int i = 0; i < 10 && best < 50; ++i) {
    std::this_thread::sleep_for(1s);
    r = stats.read();
    best = std::max(best, r.cpuPercent);
  }
  EXPECT_GE(best, 50);
  EXPECT_GE(r.rssBytes, 96u << 20);

  child.killGroup();
  ASSERT_TRUE(child.wait());
  std::this_thread::sleep_for(200ms);  // the killed child may linger unreaped as a zombie
  r = stats.read();
  EXPECT_EQ(r.cpuPercent, 0);
  EXPECT_EQ(r.rssBytes, 0u);
}

}  // namespace
}  // namespace mavol::procstats
