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
#include "app/shell.hpp"
#include "archive/staging.hpp"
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

// Who holds a server for work that must not overlap. Writers change the folder or the record: a
// start under way (its pre-start work writes into the folder), an install of its game files, a
// restore of a backup or snapshot, a deletion. Readers take the folder whole: a backup, a
// snapshot. A writer excludes every other writer and every reader, except that a start and a
// reader may run together (a running server may be backed up); readers keep their own rules
// among themselves. What comes second is refused at once rather than queued.
class ServerClaims {
 public:
  enum class Kind { Start, Install, Restore, Delete, Backup, Snapshot };

  // Held until destroyed; empty (false) when the server was held by work it may not meet.
  class Claim {
   public:
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim();
    explicit operator bool() const { return owner_ != nullptr; }
    // Why this claim was refused: the holder's work, or `duringStart` when a start holds it
    // (what that means depends on what the caller wanted to do).
    std::string refusal(std::string_view duringStart) const;
    // What holds the server: for a refused claim, the work in the way.
    Kind heldBy() const { return held_; }

   private:
    friend class ServerClaims;
    Claim(ServerClaims* owner, int64_t id, Kind held) : owner_(owner), id_(id), held_(held) {}
    ServerClaims* owner_ = nullptr;
    int64_t id_ = 0;
    Kind held_ = Kind::Start;
  };

  Claim take(int64_t serverId, Kind kind);
  // The same for work that outlives the call (a background job keeps the claim).
  std::shared_ptr<Claim> takeShared(int64_t serverId, Kind kind);
  // Waits until no backup or snapshot holds any server, or until the time is up; false then.
  bool waitForReaders(std::chrono::milliseconds limit);

 private:
  struct Holders {
    std::optional<Kind> writer;
    int backups = 0;
    int snapshots = 0;
  };
  // Whether the claim was granted, and who holds the server (for a refusal, what is in the way).
  std::pair<bool, Kind> grab(int64_t serverId, Kind kind);
  void release(int64_t serverId, Kind kind);
  std::mutex mu_;  // guards held_ and readers_ only
  std::condition_variable readersGone_;
  std::map<int64_t, Holders> held_;
  int readers_ = 0;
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

  // Who holds each server: starts under way, installs, restores, deletions, backups, snapshots.
  ServerClaims claims;

  // Every move into place of a restore, rollback or install passes here; shutdown closes it.
  archive::MoveGate moves;

 private:
  std::shared_mutex shellMu_;
  Shell* shell_ = nullptr;
  mutable std::shared_mutex userMu_;  // guards user_ only
  std::optional<database::User> user_;
  std::atomic<bool> shuttingDown_{false};
  std::stop_source tasksStop_;
  process::TaskGroup tasks_;
};

}  // namespace mavol::app
