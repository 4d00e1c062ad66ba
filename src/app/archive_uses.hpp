#pragma once
// The backups and snapshots in use by restores and deletions.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace mavol::app {

// Archives in use: one a restore reads is not deleted until the restore ends, and one being
// deleted is not restored from. Restores of one archive meet freely, deletions too; what comes
// second is refused at once. What each server is being restored from is known while it lasts.
class ArchiveUses {
 public:
  enum class Use { Restore, Delete };
  class Hold {
   public:
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();
    explicit operator bool() const { return owner_ != nullptr; }
    // Why it was refused, for an archive called `what` ("backup", "snapshot").
    std::string refusal() const;

   private:
    friend class ArchiveUses;
    Hold(ArchiveUses* owner, std::string what, int64_t id, Use use, int64_t serverId)
        : owner_(owner), what_(std::move(what)), id_(id), use_(use), serverId_(serverId) {}
    ArchiveUses* owner_;
    std::string what_;
    int64_t id_;
    Use use_;  // for a refused hold, the use in the way
    int64_t serverId_;
  };
  // A restore names the server it writes (one at a time, by its claim); a deletion gives 0.
  Hold take(std::string_view what, int64_t id, Use use, int64_t serverId = 0);

  // The archive the server is being restored from: its kind ("backup", "snapshot") and id.
  std::optional<std::pair<std::string, int64_t>> restoring(int64_t serverId);

 private:
  void release(const std::string& what, int64_t id, Use use, int64_t serverId);
  std::mutex mu_;  // guards uses_ and restoring_ only
  std::map<std::pair<std::string, int64_t>, std::pair<int, int>> uses_;  // restores, deletions
  std::map<int64_t, std::pair<std::string, int64_t>> restoring_;
};

}  // namespace mavol::app
