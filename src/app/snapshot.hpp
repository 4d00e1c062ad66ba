#pragma once
// Snapshots: quick copies of a server's folder beside it, restored in place.

#include <cstdint>
#include <string>
#include <vector>

#include "app/backup.hpp"
#include "app/core.hpp"
#include "app/registry.hpp"

namespace mavol::app {

class Snapshots {
 public:
  explicit Snapshots(Core& core) : core_(core) {}
  void registerOps(Registry& reg);
  Result<std::vector<database::Snapshot>> GetSnapshots(int64_t serverId);
  Result<database::Snapshot> CreateSnapshot(int64_t serverId, const std::string& label);
  Status RestoreSnapshot(int64_t snapshotId);
  Status DeleteSnapshot(int64_t snapshotId);
  Result<database::Snapshot> createSnapshot(int64_t serverId, const std::string& label);
  // Start-up: removes the copies that snapshots cut short by the end of the process left under
  // their temporary names.
  void removeUnfinishedSnapshots();

 private:
  void pruneSnapshots(int64_t serverId);
  Status deleteSnapshot(const database::Snapshot& rec);
  ServerLocks snapshotLocks;
  Core& core_;
};

}  // namespace mavol::app
