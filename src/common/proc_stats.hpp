#pragma once
// CPU and memory of a process group, read from /proc: what a game server uses, wrapper scripts
// and the children they start included.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

namespace mavol::procstats {

struct Reading {
  double cpuPercent = 0;  // of one core, since the previous reading; above 100 on several cores
  uint64_t rssBytes = 0;  // the members' resident memory, summed
};

// Reads the live members of one process group (found by group id at each reading). Members are
// told apart by pid and start time, so a reused pid is never taken for the process it replaced.
// Unreadable members count as nothing; a group that is gone reads 0.
class GroupStats {
 public:
  explicit GroupStats(pid_t pgid) : pgid_(pgid) {}

  // CPU is 0 on the first reading. A member new since the previous one counts all its time.
  Reading read();

 private:
  using Key = std::pair<pid_t, uint64_t>;  // pid, start time in clock ticks
  pid_t pgid_;
  std::map<Key, uint64_t> ticks_;  // CPU ticks of each member at the previous reading
  std::optional<std::chrono::steady_clock::time_point> at_;
};

}  // namespace mavol::procstats
