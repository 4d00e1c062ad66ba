// The server auto-updater: the per-server settings, the runner that wakes every minute and asks
// the rules what to do, the update job that checks, warns, stops, installs and starts again, and
// the bound operations of the Schedule tab's auto-update card.

#include "app/serverautoupdate.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "app/install.hpp"
#include "app/rcon.hpp"
#include "app/servers.hpp"
#include "autoupdate/version.hpp"
#include "autoupdate/warn.hpp"
#include "directinstall/directinstall.hpp"
#include "process/manager.hpp"
#include "process/players.hpp"
#include "steamcmd/steamcmd.hpp"

namespace mavol::app {

using namespace std::chrono_literals;
using database::Game;
using database::Server;
using database::serverKey;

namespace {

constexpr auto kTickPeriod = 60s;
// The two waits add up to the 5 minutes that kWarn5 announces, and the second is the minute of
// kWarn1; change the times and the texts together.
constexpr auto kWarnFirst = 240s;
constexpr auto kWarnLast = 60s;
constexpr auto kStopPoll = 500ms;
// 240 polls of 500 ms give a server 2 minutes to stop.
constexpr int kStopPolls = 240;

constexpr std::string_view kWarn5 = "Server restarting for an update in 5 minutes";
constexpr std::string_view kWarn1 = "Server restarting for an update in 1 minute";

// A stored hour that is not a decimal number from 0 to 23 reads as the default.
int64_t readHour(const std::string& stored) {
  int64_t h = -1;
  const char* end = stored.data() + stored.size();
  auto [p, ec] = std::from_chars(stored.data(), end, h);
  // The whole text must be a number: "7" gives 7, while "7am" stops before the end, "24" is out of
  // range and an empty text has no digits, so these three give 5.
  if (ec != std::errc() || p != end || h < 0 || h > 23) return 5;
  return h;
}

// The player count the rules take: -1 while unknown.
int playersArg(const process::PlayerInfo& info) {
  // Clamped before the narrowing cast, so a huge count becomes INT_MAX instead of wrapping,
  // perhaps to a negative number that would read as unknown.
  return static_cast<int>(std::clamp<int64_t>(process::playerArg(info), -1, INT_MAX));
}

}  // namespace

// --- the view ---

autoupdate::Policy AutoUpdateConfig::core() const {
  // An hour beyond int stays outside 0–23, which the rules treat as off.
  return {Enabled, static_cast<int>(std::clamp<int64_t>(Hour, -1, 24)), EmptyOnly};
}

Result<AutoUpdateConfig> AutoUpdateConfig::fromJson(const Json& j) {
  if (!j.is_object()) return fail("auto-update settings must be an object");
  AutoUpdateConfig c;
  // The list is built before the loop starts, so all six members are read and the first error in
  // this order is the one reported.
  for (auto st : {readMember(j, "enabled", c.Enabled), readMember(j, "hour", c.Hour),
                  readMember(j, "emptyOnly", c.EmptyOnly), readMember(j, "lastDay", c.LastDay),
                  readMember(j, "skipDay", c.SkipDay), readMember(j, "nextCheck", c.NextCheck)})
    if (!st) return fail(st.error());
  return c;
}

Json toJson(const AutoUpdateConfig& c) {
  return Json{{"enabled", c.Enabled}, {"hour", c.Hour},       {"emptyOnly", c.EmptyOnly},
              {"lastDay", c.LastDay}, {"skipDay", c.SkipDay}, {"nextCheck", c.NextCheck}};
}

// --- the updater's state ---

std::stop_token ServerAutoUpdater::begin() {
  std::lock_guard lock(mu_);
  // A stop source can't be reset once a stop was requested, so each start gets a new one. The
  // check records are dropped with it, but claims stay: a job still at work from before keeps its
  // server.
  stop_.emplace();
  checks_.clear();
  return stop_->get_token();
}

void ServerAutoUpdater::stop() {
  std::lock_guard lock(mu_);
  // This ends the runner's loop only. A job under way watches the core's stop token and carries
  // on.
  if (stop_) stop_->request_stop();  // a second request changes nothing
}

ServerAutoUpdater::Check ServerAutoUpdater::lastCheck(int64_t serverId) {
  std::lock_guard lock(mu_);
  auto it = checks_.find(serverId);
  // A server with no record gives a default Check, which the runner reads as "not tried yet" by
  // its time of 0.
  return it == checks_.end() ? Check{} : it->second;
}

ServerAutoUpdater::Check ServerAutoUpdater::recordCheck(int64_t serverId, int64_t at, bool waitedForPlayers) {
  std::lock_guard lock(mu_);
  Check& c = checks_[serverId];
  // Returns the record it replaces, so the caller can tell the first wait from later ones in the
  // same step that stores the new one.
  return std::exchange(c, Check{at, waitedForPlayers});
}

void ServerAutoUpdater::endCheck(int64_t serverId, int64_t at, bool waitedForPlayers) {
  std::lock_guard lock(mu_);
  // The time serves as the check's identity: if a job began at 1000 and a newer check was recorded
  // at 1900, the late result of the first is dropped instead of being written into the second.
  if (auto it = checks_.find(serverId); it != checks_.end() && it->second.at == at)
    it->second.waitedForPlayers = waitedForPlayers;
}

bool ServerAutoUpdater::claim(int64_t serverId) {
  std::lock_guard lock(mu_);
  // Inserts a claim only if there is none, so looking and taking are one step under the lock;
  // false means another job has the server.
  return claims_.try_emplace(serverId).second;
}

bool ServerAutoUpdater::release(int64_t serverId) {
  std::lock_guard lock(mu_);
  auto it = claims_.find(serverId);
  if (it == claims_.end()) return false;
  // The flag is read before the erase, which destroys the entry. True tells the caller that a
  // restart handed over by holdRestart() is now its to carry out.
  const bool owed = it->second.restartOwed;
  claims_.erase(it);
  return owed;
}

bool ServerAutoUpdater::isRunning(int64_t serverId) {
  std::lock_guard lock(mu_);
  return claims_.contains(serverId);
}

void ServerAutoUpdater::blockStarts(int64_t serverId, bool on) {
  std::lock_guard lock(mu_);
  // The block is part of the claim: without a claim this does nothing, and release() lifts a block
  // still set when a job returned early.
  if (auto it = claims_.find(serverId); it != claims_.end()) it->second.blocksStarts = on;
}

bool ServerAutoUpdater::startsBlocked(int64_t serverId) {
  std::lock_guard lock(mu_);
  auto it = claims_.find(serverId);
  return it != claims_.end() && it->second.blocksStarts;
}

bool ServerAutoUpdater::holdRestart(int64_t serverId) {
  std::lock_guard lock(mu_);
  auto it = claims_.find(serverId);
  // False means no job has the server, so the restart stays with the caller. As the debt is a flag
  // and not a count, several calls still lead to one restart.
  if (it == claims_.end()) return false;
  it->second.restartOwed = true;
  return true;
}

bool ServerAutoUpdater::dropRestart(int64_t serverId) {
  std::lock_guard lock(mu_);
  auto it = claims_.find(serverId);
  // Clears the debt and reports whether there was one, so a second call returns false.
  return it != claims_.end() && std::exchange(it->second.restartOwed, false);
}

// --- settings ---

AutoUpdateConfig AutoUpdates::autoUpdateConfig(int64_t serverId) {
  auto get = [&](const char* name, std::string_view def) {
    return core_.db->GetSettingDefault(serverKey(serverId, name), def);
  };
  // A server with nothing stored reads as off, at 5 o'clock and only when empty. NextCheck is left
  // unset here because it depends on the clock; autoUpdateConfigFull() fills it in.
  AutoUpdateConfig c;
  c.Enabled = get("auto_update", "0") == "1";
  c.Hour = readHour(get("auto_update_hour", "5"));
  c.EmptyOnly = get("auto_update_empty_only", "1") == "1";
  c.LastDay = get("auto_update_last_day", "");
  c.SkipDay = get("auto_update_skip_day", "");
  return c;
}

AutoUpdateConfig AutoUpdates::autoUpdateConfigFull(int64_t serverId) {
  AutoUpdateConfig c = autoUpdateConfig(serverId);
  const int64_t next = autoupdate::NextCheck(c.core(), unixSeconds(core_.clock->now()), c.LastDay, c.SkipDay);
  // 0 from the rules means no check is coming, which the page sees as an empty text.
  c.NextCheck = next == 0 ? "" : formatRfc3339Local(next);
  return c;
}

Result<AutoUpdateConfig> AutoUpdates::GetAutoUpdateConfig(int64_t serverId) {
  if (auto g = core_.requireLogin(); !g) return fail(g.error());
  return autoUpdateConfigFull(serverId);
}

Status AutoUpdates::SetAutoUpdateConfig(int64_t serverId, const AutoUpdateConfig& c) {
  if (auto g = core_.requireLogin(); !g) return g;
  return setAutoUpdateConfig(serverId, c);
}

Status AutoUpdates::setAutoUpdateConfig(int64_t serverId, const AutoUpdateConfig& c) {
  if (c.Hour < 0 || c.Hour > 23) return fail("hour must be between 0 and 23");
  // Only the three choices of the user are written. The last day, the skipped day and the next
  // check also come in with the page's object but are ignored, so saving an old copy of the card
  // can't undo what the runner or a postponement recorded.
  const std::pair<const char*, std::string> writes[] = {
      {"auto_update", c.Enabled ? "1" : "0"},
      {"auto_update_hour", std::to_string(c.Hour)},
      {"auto_update_empty_only", c.EmptyOnly ? "1" : "0"},
  };
  // Stops at the first write that fails; those before it stay saved.
  for (const auto& [name, value] : writes)
    if (auto st = core_.db->SetSetting(serverKey(serverId, name), value); !st) return st;
  return ok();
}

Result<AutoUpdateConfig> AutoUpdates::PostponeAutoUpdate(int64_t serverId) {
  if (auto g = core_.requireLogin(); !g) return fail(g.error());
  return postponeAutoUpdate(serverId);
}

Result<AutoUpdateConfig> AutoUpdates::postponeAutoUpdate(int64_t serverId) {
  const AutoUpdateConfig c = autoUpdateConfig(serverId);
  const std::string day =
      autoupdate::PostponeDay(c.core(), unixSeconds(core_.clock->now()), c.LastDay, c.SkipDay);
  // Only one day is stored, so postponing again replaces the earlier one with the day the rules
  // now give.
  if (auto st = core_.db->SetSetting(serverKey(serverId, "auto_update_skip_day"), day); !st)
    return fail(st.error());
  autoLog(serverId, "info", "Auto-update postponed: skipping " + day);
  // The full view is read back, so the page gets a next check that already takes the skipped day
  // into account.
  return autoUpdateConfigFull(serverId);
}

Status AutoUpdates::RunAutoUpdateNow(int64_t serverId) {
  if (auto g = core_.requireLogin(); !g) return g;
  return runAutoUpdateNow(serverId);
}

Status AutoUpdates::runAutoUpdateNow(int64_t serverId) {
  // The claim is taken before the task is spawned, so a second request is refused at once and not
  // when the first task gets to run.
  if (!autoUpdater.claim(serverId)) return fail("an update check is already running for this server");
  // With no callback, a manual run does not mark the day as done and leaves the scheduled check as
  // it was. The only-when-empty setting still holds, since the job itself applies it.
  startAutoUpdateJob(serverId, nullptr);
  return ok();
}

// --- the runner ---

void AutoUpdates::startServerAutoUpdater() {
  // Made before the task is spawned, so a stop that follows at once already reaches this loop. The
  // loop watches this token and not the one spawnTask hands it, which lets the runner be stopped
  // on its own.
  const std::stop_token stop = autoUpdater.begin();
  core_.spawnTask([this, stop, &c = *core_.clock, &s = *core_.sleeper](std::stop_token) {
    while (s.sleepFor(kTickPeriod, stop)) autoUpdateTick(unixSeconds(c.now()));
  });
}

void AutoUpdates::stopServerAutoUpdater() { autoUpdater.stop(); }

void AutoUpdates::autoUpdateTick(int64_t now) {
  auto servers = core_.db->ListServers();
  // If the list can't be read, this tick is skipped and the next one tries again a minute later.
  if (!servers) return;
  std::optional<bool> duties;  // asked once a server needs it
  for (const auto& s : *servers) {
    const int64_t id = s.ID;
    const AutoUpdateConfig c = autoUpdateConfig(id);
    if (!c.Enabled) continue;
    // A server is updated by the copy of the program that runs it, which can warn its players and
    // stop it; one that runs nowhere by the copy that holds the duties.
    const bool running = core_.pm->IsRunning(id);
    if (!running) {
      // Asked at most once per tick, and not at all when each enabled server runs here.
      if (!duties) duties = core_.holdOrTakeDuties();
      // When it can't be found out whether the server runs elsewhere, it is taken to do so and
      // left alone.
      if (!*duties || core_.claims.runsElsewhere(id).value_or(true)) continue;
    }
    // Taken before the switch, because the cases below overwrite the record and still need what it
    // said.
    const ServerAutoUpdater::Check last = autoUpdater.lastCheck(id);
    const int players = playersArg(core_.pm->PlayerState(id));
    switch (autoupdate::Decide(c.core(), now, running, players, c.LastDay, c.SkipDay, last.at)) {
      case autoupdate::kRunNow:
        // When a manual run already has the server, nothing is recorded, so the next tick decides
        // afresh.
        if (!autoUpdater.claim(id)) break;
        (void)autoUpdater.recordCheck(id, now, false);
        // The callback keeps the tick's own time. A job begun at 23:58 that ends at 00:10 marks
        // the day it began, and endCheck() finds its record by that same time.
        startAutoUpdateJob(id, [this, id, now](AutoUpdateEnd end) {
          if (end == AutoUpdateEnd::Done)
            (void)core_.db->SetSetting(serverKey(id, "auto_update_last_day"), autoupdate::dayText(now));
          autoUpdater.endCheck(id, now, end == AutoUpdateEnd::WaitingForPlayers);
        });
        break;
      case autoupdate::kWaitForEmpty:
        // The message is logged only when no earlier check is on record; later waits just renew
        // the record.
        if (autoUpdater.recordCheck(id, now, true).at == 0)
          autoLog(id, "info",
                  "Auto-update: players are online, will retry every 15 minutes during the update window");
        break;
      case autoupdate::kGiveUpToday:
        // A job still at work decides the day itself when it ends.
        if (autoUpdater.isRunning(id)) break;
        (void)core_.db->SetSetting(serverKey(id, "auto_update_last_day"), autoupdate::dayText(now));
        // The record of the last try tells the two reasons apart: it either waited for players or
        // ended in a failure.
        if (last.waitedForPlayers)
          autoLog(id, "info",
                  "Auto-update skipped today: players were online for the whole update window. Will "
                  "try again tomorrow.");
        else
          autoLog(id, "warn",
                  "Auto-update skipped today: the last try in the update window failed. Will try "
                  "again tomorrow.");
        break;
      default:
        break;
    }
  }
}

// The claim, taken by the caller, is released however the job ends; a crash restart handed to
// the job meanwhile is carried out then, once, if the server is still stopped.
void AutoUpdates::startAutoUpdateJob(int64_t serverId, std::function<void(AutoUpdateEnd)> then) {
  core_.spawnTask([this, serverId, then = std::move(then)](std::stop_token) {
    const AutoUpdateEnd end = autoUpdateServer(serverId);
    // Runs while the claim is still held, so a tick sees either a job at work or the day already
    // recorded, and no gap between the two.
    if (then) then(end);
    // release() must stay first in this condition: the tests after it may be skipped, but the
    // claim has to go in each case.
    if (!autoUpdater.release(serverId) || core_.isShuttingDown() || core_.pm->IsRunning(serverId)) return;
    if (auto st = servers_.startServer(serverId); !st)
      autoLog(serverId, "error", "Auto-update: restart failed: " + st.error().message);
  });
}

// --- the job ---

AutoUpdateEnd AutoUpdates::autoUpdateServer(int64_t serverId) {
  // The job goes from cheap to disruptive: find the installed and latest versions, return if they
  // match, then warn and stop the server, install under a claim and start it again. The result
  // tells the runner what to do with the day: Done closes it, the other two leave it open for
  // another try.
  auto sg = core_.serverGame(serverId);
  if (!sg) return AutoUpdateEnd::Failed;
  const auto& [server, game] = *sg;
  const bool steam = installsWithSteamCMD(game);
  if (!steam && !directinstall::Supported(game.Slug)) {
    autoLog(serverId, "info", "Auto-update: " + game.Name + " can't be updated automatically — skipped");
    // Counts as Done, so that a scheduled run closes the day instead of trying again a game that
    // can't be updated.
    return AutoUpdateEnd::Done;
  }
  auto failed = [&](std::string_view level, const std::string& message) {
    autoLog(serverId, level, message);
    return AutoUpdateEnd::Failed;
  };

  std::string installed, branch;
  Result<std::string> latest;
  if (steam) {
    if (auto st = steamcmd::Ensure(core_.cfg.SteamCMDDir, nullptr); !st)
      return failed("error", "Auto-update: SteamCMD unavailable: " + st.error().message);
    // SteamCMD games are compared by build ID, and the latest one is asked for on the server's own
    // branch. Other games are compared by the marker in the server's folder.
    installed = autoupdate::InstalledBuildID(server.Directory, game.SteamAppID);
    branch = install_.steamBranch(server, game);
    latest = steamcmd::LatestBuildID(core_.cfg.SteamCMDDir, game.SteamAppID, branch);
  } else {
    installed = autoupdate::ReadMarker(server.Directory);
    latest = directinstall::LatestVersion(game.Slug);
  }
  if (!latest) return failed("warn", "Auto-update: couldn't check for updates: " + latest.error().message);
  if (!autoupdate::NeedsUpdate(installed, *latest)) {
    autoLog(serverId, "info", fmt::format("Auto-update: {} is up to date ({})", server.Name, *latest));
    return AutoUpdateEnd::Done;
  }
  autoLog(serverId, "info",
          fmt::format("Auto-update: update available ({} \u2192 {})", installed.empty() ? "unknown" : installed,
                      *latest));

  // Cut short only at shutdown, when nothing more may be started.
  const std::stop_token stop = core_.stopToken();
  // Set only when this job's own stop succeeded. A server that was already stopped, or that went
  // down during the warning, is not started by the job at the end.
  bool stoppedHere = false;
  if (core_.pm->IsRunning(serverId)) {
    // Read again here, since looking up the versions takes time and the user may have changed the
    // setting meanwhile.
    const bool emptyOnly = autoUpdateConfig(serverId).EmptyOnly;
    // This is a new count and not the one the tick decided on: players may have joined since, and
    // a manual run has had no such check.
    const int players = playersArg(core_.pm->PlayerState(serverId));
    auto waiting = [&](const std::string& why) {
      autoLog(serverId, "info", "Auto-update waiting: " + why);
      return AutoUpdateEnd::WaitingForPlayers;
    };
    if (emptyOnly && players == -1)
      return waiting(
          "Player count unavailable, so Mavol won't restart or update this server automatically (it "
          "never assumes it's empty).");
    if (emptyOnly && players > 0) return waiting("players are online (only-when-empty is on)");
    if (autoupdate::ShouldWarn(emptyOnly, players)) {
      // A game without a broadcast command can't warn anyone, so the five minutes are skipped too.
      if (auto first = autoupdate::WarnCommand(game.Slug, kWarn5); !first.empty()) {
        (void)commands_.sendServerCommand(serverId, first);
        if (!core_.sleeper->sleepFor(kWarnFirst, stop)) return AutoUpdateEnd::Failed;
        if (auto last = autoupdate::WarnCommand(game.Slug, kWarn1); !last.empty())
          (void)commands_.sendServerCommand(serverId, last);
        if (!core_.sleeper->sleepFor(kWarnLast, stop)) return AutoUpdateEnd::Failed;
      }
    }
    // Set before the stop, so that nothing starts the server again between its exit and the
    // install. The early returns below don't lift the block; it goes when the claim is released.
    autoUpdater.blockStarts(serverId, true);
    // A crash or a stop by the user during the warning leaves nothing to stop: the install goes on.
    if (auto st = core_.pm->Stop(serverId); st) {
      stoppedHere = true;
    } else if (core_.pm->IsRunning(serverId)) {
      return failed("error", "Auto-update: couldn't stop the server: " + st.error().message);
    }
    // Stop() returning does not mean the process is gone, and the files must not be replaced under
    // a running server.
    for (int i = 0; i < kStopPolls && core_.pm->IsRunning(serverId); ++i)
      if (!core_.sleeper->sleepFor(kStopPoll, stop)) return AutoUpdateEnd::Failed;
    if (core_.pm->IsRunning(serverId))
      return failed("error", "Auto-update: server didn't stop in time — update skipped");
  }

  // For a server that was not running, starts are refused from the start of its install.
  autoUpdater.blockStarts(serverId, true);
  // Stays Failed unless the install succeeds, so each refusal below leaves the day open for
  // another try.
  AutoUpdateEnd end = AutoUpdateEnd::Failed;
  // The record as it stands under the claim: a server deleted since it was read above is not
  // installed again into a folder that no record names.
  auto claimed = core_.claimServer(serverId, ServerClaims::Kind::Install);
  if (!claimed) {
    stoppedHere = false;  // nothing left to start again
  } else if (claimed->outcome == CutWork::Outcome::RefusedByCutWork) {
    // Interrupted work being put back in its folder, or an import of it under way: the update
    // waits for another try, and a server it stopped is started again (once the folder is whole).
    autoLog(serverId, "info", "Auto-update waiting: " + claimed->refusal());
  } else if (const auto& claim = *claimed->claim; !claim) {
    // A start, install, restore or deletion of the server (or of one whose folder overlaps it)
    // under way: its files are in use.
    autoLog(serverId, "info",
            "Auto-update waiting: " + (claim.heldBy() == ServerClaims::Kind::Install && !claim.byOtherServer()
                                           ? std::string("game files are being installed")
                                       : claim.heldBy() == ServerClaims::Kind::Running && !claim.byOtherServer()
                                           ? std::string("the server runs in another Mavol window")
                                           : claim.refusal("the server is starting")));
  } else {
    const auto held = std::move(*claimed->claim);  // let go before the restart below
    // The folder and settings used for the install come from this fresh record; the one read at
    // the start may have been changed during the warning.
    const Server& current = claimed->server;
    Status installedNow = ok();
    auto after = [&](int folderFd) {
      if (!steam) afterDirectUpdate(current, game, folderFd);
    };
    // The version is passed on for direct downloads only; for SteamCMD games it is left empty.
    if (auto v = install_.installFiles(current, game, false, nullptr, steam ? "" : *latest, after); !v)
      installedNow = fail(v.error());
    if (!installedNow) {
      autoLog(serverId, "error", "Auto-update failed: " + installedNow.error().message);
    } else {
      autoLog(serverId, "info", fmt::format("Auto-update: {} updated to {}", server.Name, *latest));
      end = AutoUpdateEnd::Done;
    }
  }
  // Lifted before the start below, which would otherwise be refused by this job's own block.
  autoUpdater.blockStarts(serverId, false);

  // Reached after a failed or refused install as well, so a server the job stopped does not stay
  // down because its update did not go through.
  if (stoppedHere && !core_.isShuttingDown()) {
    if (auto st = servers_.startServer(serverId); !st)
      autoLog(serverId, "error", "Auto-update: restart failed: " + st.error().message);
  }
  return end;
}

void AutoUpdates::afterDirectUpdate(const Server& server, const Game& game, int folderFd) {
  if (!install_.enforceBedrockTransport) return;
  // A failure here is logged but not passed back, so the update still counts as done.
  if (auto st = install_.enforceBedrockTransport(server, game, folderFd); !st)
    autoLog(server.ID, "error", "Auto-update: couldn't set the Bedrock network transport: " + st.error().message);
}

void AutoUpdates::autoLog(int64_t serverId, std::string_view level, const std::string& message) {
  (void)core_.db->Log(level, message, serverId);
  // Each message goes both to the log and to the server's console; warnings appear there as
  // ordinary output, errors on the error stream.
  core_.pm->InjectConsole(serverId, level == "error" ? "err" : "out", "[Mavol] " + message);
}

void AutoUpdates::registerOps(Registry& reg) {
  reg.add("GetAutoUpdateConfig", [this](int64_t id) { return GetAutoUpdateConfig(id); });
  reg.add("SetAutoUpdateConfig",
          [this](int64_t id, const AutoUpdateConfig& c) { return SetAutoUpdateConfig(id, c); });
  reg.add("PostponeAutoUpdate", [this](int64_t id) { return PostponeAutoUpdate(id); });
  reg.add("RunAutoUpdateNow", [this](int64_t id) { return RunAutoUpdateNow(id); });
}

}  // namespace mavol::app
