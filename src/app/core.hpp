#pragma once
// What every feature of the application shares: the configuration, the store, the secret box and
// the process manager (all made by start-up), the clock and waits of background work, the window's
// services, the signed-in user, the per-server claims, and the background tasks shutdown stops.
// The activity log is the store's (`db->Log`).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "app/claims.hpp"
#include "app/data_folder.hpp"
#include "app/shell.hpp"
#include "archive/staging.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "common/time.hpp"
#include "config/config.hpp"
#include "database/db.hpp"
#include "database/records.hpp"
#include "process/task_group.hpp"

namespace mavol::secretbox {
class Box;
}
namespace mavol::process {
class Manager;
}

namespace mavol::app {

// The program's version: returned by GetVersion and part of the start-up activity line.
inline constexpr std::string_view kVersion = "1.11.1";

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

class Core {
 public:
  // --- written once during start-up, read freely afterwards ---
  config::Config cfg;
  std::shared_ptr<database::DB> db;
  std::shared_ptr<secretbox::Box> box;  // null when the key file could not be loaded
  std::shared_ptr<process::Manager> pm;
  // Time source and waits of background work; tests replace them before startup.
  Clock* clock = &systemClock();
  Sleeper* sleeper = &realSleeper();

  // --- the window ---
  // Start-up stores the shell, shutdown drops it; each use holds it shared.
  void attachShell(Shell* shell);
  // Sends one event to the page; dropped while no shell is attached.
  void emit(std::string_view name, Json payload = nullptr);
  Result<std::string> chooseFolder(std::string_view title);  // "" when cancelled
  void openURL(std::string_view url);
  void quit();
  void fatalError(const std::string& message);

  // --- background tasks ---
  // Runs fn as a background task, which ends when its token is stopped. Once stopTasks has run,
  // fn is dropped without running: the program is ending.
  void spawnTask(std::function<void(std::stop_token)> fn);
  // Stopped once, by stopTasks: the program is ending.
  std::stop_token stopToken() const { return tasksStop_.get_token(); }
  // Takes no more tasks, asks every task to stop and waits for them no longer than grace.
  void stopTasks(std::chrono::milliseconds grace);
  // Waits for every task, however long it takes; after stopTasks, so that none can be added.
  void joinTasks();
  // Set once by shutdown, never cleared: pending crash restarts are abandoned from then on.
  bool isShuttingDown() const { return shuttingDown_.load(std::memory_order_acquire); }
  void setShuttingDown() { shuttingDown_.store(true, std::memory_order_release); }

  // --- the signed-in user ---
  std::optional<database::User> user() const;
  void setUser(std::optional<database::User> u);
  Status requireLogin() const;  // "sign in to continue"
  Status requireAdmin() const;  // "administrator access required"

  // --- sealed settings: credentials go through the secret box into the store ---
  // The opened value of a sealed setting; "" when missing, unreadable or undecryptable.
  std::string getSecret(std::string_view key);
  // Seals and stores a value; "" clears the setting. Fails without the credential key.
  Status setSecret(std::string_view key, std::string_view value);
  // The sealed form of a non-empty value, failing as setSecret does; `what` names it.
  Result<std::string> sealSecret(std::string_view what, std::string_view value);

  // A server and its game, or the error of either lookup.
  Result<std::pair<database::Server, database::Game>> serverGame(int64_t id);

  // Who holds each server's folder: starts under way, installs, restores, deletions, backups,
  // snapshots, file changes, imports.
  ServerClaims claims;
  // The backups and snapshots being restored from or deleted.
  ArchiveUses archives;

  // The server's record and the claim of `kind` on the folder it names. The record is read
  // again under the claim, so that work does not go on for a server deleted in between. The
  // claim is empty when other work holds the server; its refusal says why. Once granted, what cut
  // work left in the folder is settled (and logged); work on a folder whose cut work could not be
  // put back fails with archive::notPutBack.
  struct ClaimedServer {
    database::Server server;
    ServerClaims::Claim claim;
  };
  Result<ClaimedServer> claimServer(int64_t id, ServerClaims::Kind kind);

  // Every move into place of a restore, rollback or install passes here, with its record in the
  // data folder; start-up opens it, shutdown closes it.
  archive::MoveGate moves;
  // Logs what settling cut work in the server's folder did.
  void logSettled(const database::Server& server, const archive::Settled& s);

  // --- the other copies of the program on the data folder ---
  // mavol.lock and duties.lock; start-up opens them.
  DataFolderLocks dataFolder;
  // Start-up shares the claims and the background duties (schedules, game updates, the
  // watchers) with them, knowing how this copy stands beside the others. Until then, as in tests
  // that never call it, and where the file system refuses locks, claims hold in this copy only
  // and this copy runs the duties. Where another copy uses the data folder and the claims cannot
  // be shared, this copy refuses every claim and runs no duties, saying why.
  Status shareDataFolder(const std::string& dataDir, DataFolderLocks::Copies copies);
  // Whether this copy runs the background duties: it holds duties.lock, or takes it now without
  // waiting (the copy that held it has ended). Every duty asks at each of its ticks.
  bool holdOrTakeDuties() { return dataFolder.holdOrTakeDuties(); }
  // Leaves the duties to the other copies; from here on this copy runs none.
  void leaveDuties() { dataFolder.leaveDuties(); }

 private:
  // Settles what cut work left for the server's folder under a claim of its own; that claim
  // refused, when other work holds the folder; nothing once done; fails when some could not be
  // put back or its folder is not there.
  Result<std::optional<ServerClaims::Claim>> settleCutWork(const database::Server& server, ServerClaims::Kind kind);
  std::shared_mutex shellMu_;
  Shell* shell_ = nullptr;
  mutable std::shared_mutex userMu_;  // guards user_ only
  std::optional<database::User> user_;
  std::atomic<bool> shuttingDown_{false};
  std::stop_source tasksStop_;
  process::TaskGroup tasks_;
};

}  // namespace mavol::app
