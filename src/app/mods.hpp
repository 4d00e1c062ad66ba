#pragma once
// Mods: Workshop installs and removals, and the checks for their updates.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/core.hpp"
#include "app/modupdates.hpp"
#include "app/registry.hpp"

namespace mavol::app {

class GameSettings;
class Notifications;

class Mods {
 public:
  Mods(Core& core, GameSettings& gameSettings, Notifications& notifications)
      : core_(core), gameSettings_(gameSettings), notifications_(notifications) {}
  void registerOps(Registry& reg);
  // Start-up: the update watcher as a background task, waiting on the checks' sleeper.
  void startWatcher();
  Result<std::vector<database::Mod>> GetMods(int64_t serverId);
  Result<database::Mod> InstallWorkshopMod(int64_t serverId, const std::string& itemId);
  Status RemoveMod(int64_t modId);
  // The stored report with a fresh Support; no network use.
  Result<ModReport> GetModUpdates(int64_t serverId);
  // The stored report during the 120 s cooldown or before its RetryAt, else a new check.
  Result<ModReport> CheckModUpdates(int64_t serverId);
  // The stored report and whether there was one (else a report holding only the server id).
  std::pair<ModReport, bool> cachedModReport(int64_t serverId);
  void saveModReport(const ModReport& report);
  void deleteModData(int64_t serverId);  // the report and the announced keys
  // The settings deleteModData deletes, for a delete that drops them with the server's rows.
  static std::vector<std::string> modDataKeys(int64_t serverId);
  void checkDueMods(Sleeper& sleeper, std::stop_token stop);
  // The check lock, the registry client and the test seams of the checks.
  ModChecks checks;

 private:
  // 180 s after start, then every 1800 s: checks every server that is due. While another copy of
  // the program holds the duties, asks again each minute and tells the page of that copy's checks.
  void modWatcher(Clock& clock, Sleeper& sleeper, std::stop_token stop);
  // "mods:checked" for each server whose stored report another copy has replaced since the last
  // look (none at the first); the watcher's only.
  void followOthersChecks();
  std::optional<std::map<int64_t, int64_t>> seenChecks_;  // server: CheckedAt of its stored report
  void registerUpdateOps(Registry& reg);
  modcheck::Client& modClient();
  // SupportFor of the server's game; a failed lookup is unsupported with the error as reason.
  modcheck::Support modSupport(int64_t serverId);
  // One check under the mod-check lock; only a missing server or game is an error, the
  // registries' failures are in the report.
  Result<ModReport> checkMods(const modcheck::Context& ctx, int64_t serverId);
  // Announces the updates not yet announced (keys "<key>@<latest>"), once per version.
  void alertModUpdates(int64_t serverId, const std::string& serverName, const std::vector<std::string>& names,
                       const std::vector<std::string>& keys);
  Core& core_;
  GameSettings& gameSettings_;
  Notifications& notifications_;
};

}  // namespace mavol::app
