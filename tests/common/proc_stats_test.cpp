// Process-group readings on real processes: a wrapper shell whose child (the fake game server)
// burns CPU and holds memory counts as the group's, and a group that is gone reads 0.

#include "common/proc_stats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.hpp"
#include "support/eventually.hpp"

namespace mavol::procstats {
namespace {

using namespace std::chrono_literals;

// Fields of /proc/<pid>/stat after the command name (which ends at the last ')'); index 0 is the
// state, field 3 of the file.
std::vector<std::string> statFields(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  const std::string line((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = line.rfind(')');
  std::vector<std::string> out;
  if (close == std::string::npos) return out;
  std::istringstream rest(line.substr(close + 1));
  for (std::string field; rest >> field;) out.push_back(field);
  return out;
}

// The member of the group other than its leader: the spinning fake server.
pid_t otherMember(pid_t pgid) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const pid_t pid = std::stoi(name);
    const auto f = statFields(pid);
    if (pid != pgid && f.size() > 2 && std::stoi(f[2]) == pgid) return pid;
  }
  return 0;
}

// A process's own CPU time (user and system), in clock ticks.
uint64_t ownTicks(pid_t pid) {
  const auto f = statFields(pid);
  return f.size() > 12 ? std::stoull(f[11]) + std::stoull(f[12]) : 0;
}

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
  // The group's CPU is the spinning child's (the shell itself only waits), however little of a
  // core a busy machine leaves it: the readings add up to the child's own time, read beside them.
  pid_t spinner = 0;
  ASSERT_TRUE(mavol::testing::eventually([&] { return (spinner = otherMember(child.pid())) > 0; }));
  const long tick = ::sysconf(_SC_CLK_TCK);
  double groupTicks = 0;
  (void)stats.read();
  auto at = std::chrono::steady_clock::now();
  const uint64_t ownFrom = ownTicks(spinner);
  uint64_t ownTo = ownFrom;
  // Until the child has had a fifth of a second of CPU, within its 30 s.
  for (int i = 0; i < 40 && ownTo - ownFrom < static_cast<uint64_t>(tick) / 5; ++i) {
    std::this_thread::sleep_for(500ms);
    r = stats.read();
    const auto now = std::chrono::steady_clock::now();
    ownTo = ownTicks(spinner);
    groupTicks += r.cpuPercent / 100 * std::chrono::duration<double>(now - at).count() * static_cast<double>(tick);
    at = now;
  }
  const double own = static_cast<double>(ownTo - ownFrom);
  ASSERT_GE(own, tick / 5.0) << "the child never got the CPU";
  // A tick or two either way: the two are not read at the same instant.
  EXPECT_GE(groupTicks, 0.8 * own - 2) << "the group read " << groupTicks << " ticks, its child used " << own;
  EXPECT_LE(groupTicks, 1.2 * own + 2) << "the group read " << groupTicks << " ticks, its child used " << own;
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
