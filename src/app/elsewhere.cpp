#include "app/elsewhere.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "common/time.hpp"
#include "process/manager.hpp"

namespace mavol::app {

Result<bool> OtherCopies::ServerRunsElsewhere(int64_t id) {
  if (!core_.user()) return false;
  return core_.claims.runsElsewhere(id);
}

std::string OtherCopies::DataFolderRefusal() {
  if (!core_.user()) return "";
  return core_.claims.refusedAll();
}

Json OtherCopies::DataFolderCopy() {
  if (!core_.user() || core_.claims.refusedAll().empty()) return Json::object();
  bool takenOver = false;
  {
    std::lock_guard lock(mu_);
    takenOver = takenOver_;
  }
  // A window /proc shows running is closed, not taken over: the refusal says so.
  const auto beside = core_.dataFolder.refusedBeside();
  const auto copy = std::ranges::find(beside, false, &DataFolderLocks::LiveCopy::running);
  if (copy == beside.end()) return takenOver ? Json{{"takenOver", true}} : Json::object();
  const char* where = copy->where == procs::Where::OtherComputer    ? "computer"
                      : copy->where == procs::Where::OtherNamespace ? "sandboxed"
                                                                    : "here";
  Json out{{"record", copy->record}, {"where", where}, {"host", copy->host}, {"pid", copy->stamp.pid}};
  if (copy->since > 0) out["since"] = formatRfc3339Local(copy->since);
  if (takenOver) out["takenOver"] = true;
  return out;
}

Status OtherCopies::TakeOverDataFolder(const std::string& record) {
  if (auto g = core_.requireAdmin(); !g) return g;
  const auto beside = core_.dataFolder.refusedBeside();
  const auto copy = std::ranges::find(beside, record, &DataFolderLocks::LiveCopy::record);
  if (auto st = core_.dataFolder.takeOver(core_.cfg.DataDir, record); !st) return st;
  (void)core_.db->Log("warn",
                      "Took over the data folder from " + copyShown(*copy) + " (process " +
                          std::to_string(copy->stamp.pid) + "), whose record was " + record,
                      0);
  {
    std::lock_guard lock(mu_);
    takenOver_ = true;
  }
  // The start-up pass and the claims were given up at this copy's start, whatever is left.
  core_.claims.refuseAll(refusalAfterTakeOver(core_.dataFolder.refusedBeside()));
  return ok();
}

bool OtherCopies::setStopped(const database::Server& s) {
  // A start claim is granted only while no copy starts or runs the server; held, the stored
  // status is the dead copy's.
  auto claim = core_.claims.probeStart(s);
  if (!claim || core_.pm->IsRunning(s.ID)) return false;
  auto now = core_.db->GetServer(s.ID);
  if (!now || now->Status == "stopped") return false;
  (void)core_.db->SetServerStatus(s.ID, "stopped");
  (void)core_.db->SetServerPlayers(s.ID, 0);
  core_.emit("server:status", Json{{"serverId", s.ID}, {"status", "stopped"}, {"elsewhere", false}});
  core_.emit("server:players", Json{{"serverId", s.ID}, {"count", 0}});
  return true;
}

void OtherCopies::compareList(const std::vector<database::Server>& servers) {
  // The list as the page shows it, but for what the status events tell.
  std::map<int64_t, Json> listed;
  for (const auto& s : servers) {
    Json j = database::toJson(s);
    j.erase("status");
    j.erase("playerCount");
    listed.emplace(s.ID, std::move(j));
  }
  if (listed_ && *listed_ != listed) {
    Json deleted = Json::array(), added = Json::array(), changed = Json::array();
    for (const auto& [id, j] : *listed_)
      if (!listed.contains(id)) deleted.push_back(id);
    for (const auto& [id, j] : listed) {
      auto before = listed_->find(id);
      if (before == listed_->end()) added.push_back(id);
      else if (before->second != j) changed.push_back(id);
    }
    core_.emit("servers:changed", Json{{"deleted", std::move(deleted)}, {"added", std::move(added)}, {"changed", std::move(changed)}});
  }
  listed_ = std::move(listed);
}

// Only the list: where servers run is for the follow's own looks, whose count decides when a
// status left by a killed copy is stored.
void OtherCopies::lookBeforePageList() {
  std::lock_guard lock(mu_);
  if (auto servers = core_.db->ListServers()) compareList(*servers);
}

void OtherCopies::follow() {
  std::lock_guard lock(mu_);
  // A copy that does no work on the data folder has let go of its lock there, and shares no
  // claims, because another copy uses it: that copy's changes are followed all the same, while
  // where its servers run can't be known from here.
  const bool refused = !core_.claims.refusedAll().empty();
  const bool others = refused || core_.dataFolder.othersHoldFolder();
  // Alone on the data folder, as a copy mostly is: nothing to read, once what the last other copy
  // left has been looked at.
  if (!others && !othersBefore_ && seen_.empty() && leftover_.empty()) return;
  const auto running = refused ? Result<std::vector<int64_t>>() : core_.claims.heldElsewhere(ServerClaims::Kind::Running);
  if (!running) return;
  auto servers = core_.db->ListServers();
  if (!servers) return;
  othersBefore_ = others;
  compareList(*servers);
  if (eachLook) eachLook(*servers);
  if (refused) return;

  std::map<int64_t, Seen> now;
  std::vector<int64_t> told;  // stored as stopped, and told, here
  std::set<int64_t> leftover;
  auto tell = [&](int64_t id, const std::string& status, int64_t players, bool statusChanged, bool playersChanged) {
    if (statusChanged) core_.emit("server:status", Json{{"serverId", id}, {"status", status}, {"elsewhere", status != "stopped"}});
    if (playersChanged) core_.emit("server:players", Json{{"serverId", id}, {"count", players}});
  };
  for (const auto& s : *servers) {
    if (core_.pm->IsRunning(s.ID)) continue;
    if (std::ranges::find(*running, s.ID) == running->end()) {
      // Ended with the copy that ran it, which wrote no "stopped": it is stopped. Such a status
      // seen for the first time may be this copy's own server that has just exited, whose
      // "stopped" comes next: it waits for one more look, unless it ran elsewhere at the last.
      if (s.Status == "stopped") continue;
      if (!seen_.contains(s.ID) && !leftover_.contains(s.ID)) leftover.insert(s.ID);
      else if (setStopped(s)) told.push_back(s.ID);
      continue;
    }
    // The copy that runs it writes the status; until its process is under way that reads stopped.
    Seen seen{s.Status == "stopped" ? "starting" : s.Status, s.PlayerCount};
    const auto before = seen_.find(s.ID);
    const bool first = before == seen_.end();
    tell(s.ID, seen.status, seen.players, first || before->second.status != seen.status,
         first || before->second.players != seen.players);
    now.emplace(s.ID, std::move(seen));
  }
  // Ended elsewhere (or that copy is gone): stopped, unless it has been started here meanwhile,
  // whose own events tell. One deleted meanwhile is told by the list.
  for (const auto& [id, seen] : seen_)
    if (!now.contains(id) && !core_.pm->IsRunning(id) && listed_->contains(id) &&
        std::ranges::find(told, id) == told.end()) tell(id, "stopped", 0, true, seen.players != 0);
  seen_ = std::move(now);
  leftover_ = std::move(leftover);
}

void OtherCopies::startFollowing() {
  core_.spawnTask([this](std::stop_token stop) {
    while (sleeper->sleepFor(kFollowPeriod, stop)) follow();
  });
}

void OtherCopies::registerOps(Registry& reg) {
  reg.add("ServerRunsElsewhere", [this](int64_t id) { return ServerRunsElsewhere(id); });
  reg.add("DataFolderRefusal", [this] { return DataFolderRefusal(); });
  reg.add("DataFolderCopy", [this] { return DataFolderCopy(); });
  reg.add("TakeOverDataFolder", [this](const std::string& record) { return TakeOverDataFolder(record); });
}

}  // namespace mavol::app
