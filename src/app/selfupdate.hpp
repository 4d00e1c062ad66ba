#pragma once
// Self-update: the checks, the watcher, the pending release and the install in progress
// (selfupdate.cpp).

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/core.hpp"
#include "app/registry.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "updater/manifest.hpp"

namespace mavol::app {

// The result of a check, and the payload of "appupdate:available".
struct UpdateInfo {
  bool Available = false;
  std::string CurrentVersion, Version, Notes, Published;
  bool Checked = false;
};
Json toJson(const UpdateInfo& u);

struct SelfUpdatePrefs {
  std::string SnoozeUntil, ScheduledAt;
  bool Force = false, WhenEmpty = false;
};
Json toJson(const SelfUpdatePrefs& p);

// A running server that has players, or may have: Players -1 while the count is unknown.
struct OccupiedServer {
  int64_t ID = 0;
  std::string Name;
  int64_t Players = 0;
};
Json toJson(const OccupiedServer& s);
// "Alpha (3 online), Beta (players unknown)".
std::string describeOccupied(const std::vector<OccupiedServer>& servers);


class Commands;

class SelfUpdate {
 public:
  // Reads the running program's path once.
  SelfUpdate(Core& core, Commands& commands);
  void registerOps(Registry& reg);
  // Start-up: the update watcher as a background task on the core's clock and sleeper.
  void startWatcher();
  Result<UpdateInfo> CheckForUpdate();
  UpdateInfo GetPendingUpdate();
  bool GetAutoCheckUpdates();
  Status SetAutoCheckUpdates(bool on);
  SelfUpdatePrefs GetSelfUpdatePrefs();
  Status SnoozeUpdate(const std::string& until);
  Status ScheduleUpdate(const std::string& at, bool force);
  Status CancelScheduledUpdate();
  Status SetUpdateWhenEmpty(bool on);  // on needs the role "admin"
  Json GetOccupiedServers();
  Status InstallUpdate(bool warn);
  std::vector<OccupiedServer> occupiedServers();
  // The key releases must be signed with (64 hex digits); tests put their own here.
  std::string publicKeyHex;
  // The program file an install replaces; tests point it at a copy.
  std::string programPath;

 private:
  // MAVOL_UPDATE_MANIFEST_URL, or the built-in address for this platform.
  std::string manifestURL();
  bool autoCheckUpdates();
  SelfUpdatePrefs selfUpdatePrefs();
  // The pending release while it is newer than the running version.
  std::optional<updater::Manifest> pendingManifest();
  // Fetches and verifies the manifest; a newer release becomes the pending one.
  UpdateInfo checkForUpdate();
  // Automatic checks, the schedule and "when empty": 10 s after start, then every minute, on the
  // clock and sleeper given (the core's at start-up).
  void updateWatcher(Clock& clock, Sleeper& sleeper, std::stop_token stop);
  // Claims and re-verifies the pending release, then installs it in the background.
  Status startInstall(bool warn);
  void installUpdate(const updater::Manifest& m, bool warn, std::stop_token stop);
  // Sends message to each occupied server whose game can broadcast; the sends that succeeded.
  int broadcastToPlayers(std::string_view message);
  void warnAllPlayers(std::stop_token stop);
  // Each running server's own stop, then their exits awaited (30 s at most).
  void stopServersForUpdate(std::stop_token stop);
  std::optional<updater::Manifest> pending();
  void setPending(updater::Manifest m);
  // Claims the install: the pending manifest, or why there is none to install.
  Result<updater::Manifest> beginInstall();
  void endInstall();

  Core& core_;
  Commands& commands_;
  std::mutex mu_;  // guards pending_ and installing_; never held during network or file work
  std::optional<updater::Manifest> pending_;
  bool installing_ = false;
};

}  // namespace mavol::app
