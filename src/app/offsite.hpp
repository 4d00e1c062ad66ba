#pragma once
// State of the offsite copies (offsite.cpp): the outcome record and the two locks.

#include <cstdint>
#include <mutex>
#include <string>

#include "app/core.hpp"
#include "app/registry.hpp"
#include "common/json.hpp"
#include "offsite/offsite.hpp"

namespace mavol::app {

// The outcome of the last upload; at 0 = none yet. serverId names the server whose backup it
// copied (0 in a status stored before it was recorded), so only that server's page shows it.
struct OffsiteStatus {
  int64_t at = 0;
  bool ok = false;
  std::string message;
  int64_t serverId = 0;
};
Json toJson(const OffsiteStatus& s);

struct OffsiteLocks {
  // Held for a whole upload: one at a time, process-wide.
  std::mutex upload;
  // Serialises saving the settings with the pin an upload writes.
  std::mutex config;
};

class Notifications;

class Offsite {
 public:
  Offsite(Core& core, Notifications& notifications)
      : core_(core), notifications_(notifications) {}
  void registerOps(Registry& reg);
  Result<offsite::Config> GetOffsiteConfig();  // the credential masked
  Status SetOffsiteConfig(const offsite::Config& in);
  // The server key fingerprint for SFTP, "" for S3; nothing is stored.
  Result<std::string> TestOffsite(const offsite::Config& in);
  OffsiteStatus GetOffsiteStatus();  // the zero status when not signed in
  offsite::Config offsiteConfig();   // the credential unsealed
  Result<offsite::Config> resolveOffsite(const offsite::Config& in);
  // The offsite copy of a new backup, started by createBackup as a background task.
  void uploadOffsite(const database::Backup& backup);
  // The upload and settings locks; tests watch the upload lock for an upload under way.
  OffsiteLocks offsiteLocks;

 private:
  Status saveOffsite(const offsite::Config& c);
  void setOffsiteStatus(bool ok, const std::string& message, int64_t serverId);
  Core& core_;
  Notifications& notifications_;
};

}  // namespace mavol::app
