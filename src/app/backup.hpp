#pragma once
// State of the backup and snapshot features (backup.cpp, snapshot.cpp).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/core.hpp"
#include "app/registry.hpp"
#include "common/result.hpp"
#include "config/config.hpp"
#include "database/records.hpp"

namespace mavol::app {

// One lock per server: backups of one server are made one at a time (and, with a second set,
// snapshots), so two started in one second never pick the same name.
class ServerLocks {
 public:
  std::unique_lock<std::mutex> lock(int64_t serverId) {
    std::mutex* m;
    {
      std::lock_guard guard(mu_);
      auto& slot = locks_[serverId];
      if (!slot) slot = std::make_unique<std::mutex>();
      m = slot.get();
    }
    return std::unique_lock(*m);
  }

 private:
  std::mutex mu_;
  std::map<int64_t, std::unique_ptr<std::mutex>> locks_;
};

// The activity line of a backup or snapshot (`what`, e.g. "Backup 7-a.zip") whose folder could not
// be synced once it had its name: "… is saved, but may not outlast a power cut: %s".
std::string unsyncedText(std::string_view what, const Error& e);

// The archive file of a backup record: a plain name in the backups folder, else an error.
Result<std::string> archivePath(const config::Config& cfg, const database::Backup& b);

// Why a restore (`doing`, e.g. "rolling back") may not write into the server's folder now: a
// running server whose folder is the same, lies inside it or holds it. "" when none runs.
std::string runningOverlap(Core& core, const database::Server& server, std::string_view doing);

class Offsite;

class Backups {
 public:
  Backups(Core& core, Offsite& offsite)
      : core_(core), offsite_(offsite) {}
  void registerOps(Registry& reg);
  Result<std::vector<database::Backup>> GetBackups(int64_t serverId);
  Result<database::Backup> CreateBackup(int64_t serverId);
  Status RestoreBackup(int64_t backupId);
  Status DeleteBackup(int64_t backupId);
  // What the server is being restored from, a backup or a snapshot (null when nothing), so that a
  // tab opened during a restore shows it under way.
  Result<Json> GetRestoring(int64_t serverId);
  // Also made by scheduled tasks, announced restarts and remote commands: no sign-in check.
  Result<database::Backup> createBackup(int64_t serverId);
  // Start-up: removes the archives that backups cut short by the end of the process left under
  // their temporary names.
  void removeUnfinishedBackups();

 private:
  ServerLocks backupLocks;
  Core& core_;
  Offsite& offsite_;
};

}  // namespace mavol::app
