#include "app/elsewhere.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "process/manager.hpp"

namespace mavol::app {

bool OtherCopies::ServerRunsElsewhere(int64_t id) {
  if (!core_.user()) return false;
  return core_.claims.runsElsewhere(id);
}

void OtherCopies::follow() {
  const std::vector<int64_t> running = core_.claims.runningElsewhere();
  std::lock_guard lock(mu_);
  // Alone on the data folder, as a copy mostly is: nothing to read.
  if (running.empty() && seen_.empty()) return;
  auto servers = core_.db->ListServers();
  if (!servers) return;
  std::map<int64_t, Seen> now;
  auto tell = [&](int64_t id, const std::string& status, int64_t players, bool statusChanged, bool playersChanged) {
    if (statusChanged) core_.emit("server:status", Json{{"serverId", id}, {"status", status}, {"elsewhere", status != "stopped"}});
    if (playersChanged) core_.emit("server:players", Json{{"serverId", id}, {"count", players}});
  };
  for (const auto& s : *servers) {
    if (std::ranges::find(running, s.ID) == running.end() || core_.pm->IsRunning(s.ID)) continue;
    // The copy that runs it writes the status; until its process is under way that reads stopped.
    Seen seen{s.Status == "stopped" ? "starting" : s.Status, s.PlayerCount};
    const auto before = seen_.find(s.ID);
    const bool first = before == seen_.end();
    tell(s.ID, seen.status, seen.players, first || before->second.status != seen.status,
         first || before->second.players != seen.players);
    now.emplace(s.ID, std::move(seen));
  }
  // Ended elsewhere (or that copy is gone): stopped, unless it has been started here meanwhile,
  // whose own events tell.
  for (const auto& [id, seen] : seen_)
    if (!now.contains(id) && !core_.pm->IsRunning(id)) tell(id, "stopped", 0, true, seen.players != 0);
  seen_ = std::move(now);
}

void OtherCopies::startFollowing() {
  core_.spawnTask([this](std::stop_token stop) {
    while (sleeper->sleepFor(kFollowPeriod, stop)) follow();
  });
}

void OtherCopies::registerOps(Registry& reg) {
  reg.add("ServerRunsElsewhere", [this](int64_t id) { return ServerRunsElsewhere(id); });
}

}  // namespace mavol::app
