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
#include "app/archive_uses.hpp"
#include "app/claims.hpp"
#include "app/cutwork.hpp"
#include "app/data_folder.hpp"
#include "app/folder_identity.hpp"
#include "app/folder_opener.hpp"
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
  // Takes no more tasks, asks every task to stop and waits for them no longer than grace; false
  // when some task is still running then.
  bool stopTasks(std::chrono::milliseconds grace);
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

  // The one claim work on a server takes. The server's record, read again under the claim, and
  // the claim of `kind` on the folder it names, once the cut work found there is put back: granted,
  // refused by other work on the folder or one overlapping it, or refused by cut work there (being
  // put back, waiting for its folder, or failed) or by an import of the server under way; the
  // refusal says why. An error when the server is not found, and when the folder of a server
  // imported in place is not there.
  using ClaimedServer = CutWork::Claimed;
  Result<ClaimedServer> claimServer(int64_t id, ServerClaims::Kind kind);
  // The claim on the folder `server.Directory` names, as that server's work, once the cut work
  // found there is put back, and nothing else: no import of the server is asked about, the record
  // is not read and the folder's identity is not checked. For a folder not stored yet (an
  // import's), or one whose stored identity the work replaces.
  ClaimedServer claimFolderUnchecked(const database::Server& server, ServerClaims::Kind kind);

  // Every move into place of a restore, rollback or install passes here, with its record in the
  // data folder; start-up opens it, shutdown closes it.
  archive::MoveGate moves;
  // What those moves left when a cut ended them, put back before other work on their folders.
  CutWork cutWork{*this};
  // The one way work opens a server's folder, and the identities of those imported in place.
  FolderOpener folders{*this};
  InPlaceIdentity inPlace{*this};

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
  std::shared_mutex shellMu_;
  Shell* shell_ = nullptr;
  mutable std::shared_mutex userMu_;  // guards user_ only
  std::optional<database::User> user_;
  std::atomic<bool> shuttingDown_{false};
  std::stop_source tasksStop_;
  process::TaskGroup tasks_;
};

}  // namespace mavol::app
