#pragma once
// State of the backup and snapshot features (backup.cpp, snapshot.cpp).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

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

// The archive file of a backup record: a plain name in the backups folder, else an error.
Result<std::string> archivePath(const config::Config& cfg, const database::Backup& b);

}  // namespace mavol::app
