#pragma once
// The server auto-updater's state: the runner's stop signal, the last check of each server inside
// its update window, and the claims that keep a second update job of a server out; and the feature
// itself (AutoUpdates): the runner, the jobs and the bound operations, in serverautoupdate.cpp.
// The crash guard, the start path and the installer ask it about the claims.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/core.hpp"
#include "app/registry.hpp"
#include "autoupdate/rules.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace mavol::app {

// The refusal of every other start, and of an install, while an update job replaces the files.
inline constexpr std::string_view kUpdateInProgress = "a game update is in progress for this server";

// How an update job ended: done for today (up to date, updated, or a game that cannot be
// updated), waiting for players to leave, or failed; the last two are tried again later.
enum class AutoUpdateEnd { Done, WaitingForPlayers, Failed };

// The view the interface reads and writes. NextCheck is computed, never stored.
struct AutoUpdateConfig {
  bool Enabled = false;
  int64_t Hour = 5;
  bool EmptyOnly = true;
  std::string LastDay, SkipDay;
  std::string NextCheck;  // RFC 3339 local time, "" when none

  autoupdate::Policy core() const;
  // Every member is optional; one of the wrong type is an error.
  static Result<AutoUpdateConfig> fromJson(const Json& j);
};
Json toJson(const AutoUpdateConfig& c);

class ServerAutoUpdater {
 public:
  // How the runner's last check of a server ended: whether it waited for players to leave.
  struct Check {
    int64_t at = 0;  // Unix seconds; 0 = no check recorded
    bool waitedForPlayers = false;
  };

  // A new stop signal and an empty last-check table, for a runner that starts now.
  std::stop_token begin();
  // Closes the stop signal unless it is absent or already closed.
  void stop();

  Check lastCheck(int64_t serverId);
  // Records a check at `at` and returns the previous one.
  Check recordCheck(int64_t serverId, int64_t at, bool waitedForPlayers);
  // Sets how the check at `at` ended; a later check of the server is left alone.
  void endCheck(int64_t serverId, int64_t at, bool waitedForPlayers);

  // True, and the server marked, when no job holds it.
  bool claim(int64_t serverId);
  // Removes the mark; true when a crash restart was handed to the job meanwhile.
  bool release(int64_t serverId);
  bool isRunning(int64_t serverId);

  // While the job replaces the files, every start but its own is refused.
  void blockStarts(int64_t serverId, bool on);
  bool startsBlocked(int64_t serverId);
  // The crash guard hands a due restart to the job holding the server (true), which starts the
  // server once at its end if it is still stopped. Nothing is handed over when no job holds it.
  bool holdRestart(int64_t serverId);
  // A stop by the user voids a handed-over restart; true when there was one.
  bool dropRestart(int64_t serverId);

 private:
  struct Hold {
    bool blocksStarts = false;
    bool restartOwed = false;
  };
  std::mutex mu_;  // guards the members below and is taken for nothing else
  std::optional<std::stop_source> stop_;
  std::map<int64_t, Check> checks_;
  std::map<int64_t, Hold> claims_;
};

class Commands;
class Install;
class Servers;

class AutoUpdates {
 public:
  AutoUpdates(Core& core, Commands& commands, Install& install, Servers& servers)
      : core_(core), commands_(commands), install_(install), servers_(servers) {}
  void registerOps(Registry& reg);
  // Whether an update job holds the server.
  bool isRunning(int64_t serverId) { return autoUpdater.isRunning(serverId); }
  // While a job replaces the files, every start but its own is refused.
  bool startsBlocked(int64_t serverId) { return autoUpdater.startsBlocked(serverId); }
  // A due crash restart handed to the job holding the server (true), which starts the server
  // once at its end if it is still stopped; nothing is handed over when no job holds it.
  bool holdRestart(int64_t serverId) { return autoUpdater.holdRestart(serverId); }
  // A stop by the user voids a handed-over restart; true when there was one.
  bool dropRestart(int64_t serverId) { return autoUpdater.dropRestart(serverId); }
  // The bound operations check the sign-in, then do what the lower-case one of the same name
  // does.
  Result<AutoUpdateConfig> GetAutoUpdateConfig(int64_t serverId);
  Status SetAutoUpdateConfig(int64_t serverId, const AutoUpdateConfig& c);
  Result<AutoUpdateConfig> PostponeAutoUpdate(int64_t serverId);
  Status RunAutoUpdateNow(int64_t serverId);
  AutoUpdateConfig autoUpdateConfig(int64_t serverId);  // the stored settings, no NextCheck
  // Start-up and shutdown: the runner wakes every minute on the core's clock and sleeper.
  void startServerAutoUpdater();
  void stopServerAutoUpdater();
  // One pass of the runner at `now` (Unix seconds).
  void autoUpdateTick(int64_t now);
  // An activity line at the level, and "[Mavol] " + message in the server's console.
  void autoLog(int64_t serverId, std::string_view level, const std::string& message);
  // The runner's signal, the last checks and the job claims; tests take a claim here.
  ServerAutoUpdater autoUpdater;

 private:
  // Writes enabled, hour and empty-only; the other members are ignored.
  Status setAutoUpdateConfig(int64_t serverId, const AutoUpdateConfig& c);
  AutoUpdateConfig autoUpdateConfigFull(int64_t serverId);  // with NextCheck from the core's clock
  // Stores the day to skip and returns the fresh view.
  Result<AutoUpdateConfig> postponeAutoUpdate(int64_t serverId);
  // Starts a job in the background; "an update check is already running for this server" while
  // one holds the server.
  Status runAutoUpdateNow(int64_t serverId);
  // Runs autoUpdateServer in the background with the claim the caller took; then runs `then`.
  void startAutoUpdateJob(int64_t serverId, std::function<void(AutoUpdateEnd)> then);
  // One update job: versions compared, players warned, the server stopped, updated and started.
  AutoUpdateEnd autoUpdateServer(int64_t serverId);
  // The transport forced into the folder the update wrote, open at folderFd.
  void afterDirectUpdate(const database::Server& server, const database::Game& game, int folderFd);
  Core& core_;
  Commands& commands_;
  Install& install_;
  Servers& servers_;
};

}  // namespace mavol::app
