#pragma once
// The process manager: runs every game server as a child process and watches it.
//
// Locks: `mu_` guards only the table and is never held together with an instance's lock. The
// emitter is called on the task that observed the event; for events raised while parsing console
// lines or counting players that server's instance lock is held, so the emitter must never call
// back into the manager for that server. The database is always the innermost lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "common/time.hpp"
#include "database/db.hpp"
#include "database/records.hpp"
#include "process/console_line.hpp"
#include "process/instance.hpp"
#include "process/launch.hpp"
#include "process/task_group.hpp"

namespace mavol::process {

// Event name and its one payload, a JSON object that always holds "serverId".
using Emitter = std::function<void(const std::string& event, const Json& payload)>;

struct ManagerOptions {
  Clock* clock = nullptr;      // null: the system clock
  Sleeper* sleeper = nullptr;  // null: the real sleeper (the stop's kill timer waits on it)
  std::chrono::nanoseconds killAfter = std::chrono::seconds(25);
  // How long the exit watcher waits for the readers to reach the end of their streams, so the
  // last lines a process wrote are in its exit record.
  std::chrono::nanoseconds drainTimeout = std::chrono::seconds(2);
};

// What later units and the application plug in. All optional; set before the first Start.
struct Hooks {
  // Opens the sealed `launchvars` value; unset: sealed values give no fragments.
  OpenSealedFunc openSealed;
  // First-run files of the game (a failure only warns).
  std::function<Status(const database::Server&, const database::Game&)> runBootstrap;
  // Launch preparation of "project-zomboid", given the server's folder as the start holds it (-1
  // when it holds none) and the name the game is given for it; unset: it launches like any other
  // game.
  std::function<Result<ZomboidLaunch>(const database::Server&, const database::Game&, int folderFd,
                                      const std::string& gameFolder)>
      prepareZomboid;
  // Per-server tasks started after the readers and the exit watcher, in this order. Each runs
  // its loop through Manager::spawnTask and ends once inst->exitToken() is stopped.
  std::function<void(Manager&, const std::shared_ptr<Instance>&)> startSampler;
  // `zomboid` is the prepared launch of a Project Zomboid server, else null.
  std::function<void(Manager&, const std::shared_ptr<Instance>&, const ZomboidLaunch* zomboid)>
      startPlayerPollers;
};

// The resource sampler of one server, as the `startSampler` hook.
void startSampler(Manager& mgr, const std::shared_ptr<Instance>& inst);

// The server's folder as the caller of a start opened and checked it: the executable is found and
// made executable through fd and the child works in it, whatever the path names meanwhile; the
// game's library path names it through a descriptor of its own that the start keeps while the
// process runs.
// stillAt, when set, is asked last before the process is started, after the preparations made
// through fd: its error fails the start.
struct HeldFolder {
  int fd = -1;
  std::function<Status()> stillAt;
};

class Manager {
 public:
  explicit Manager(std::shared_ptr<database::DB> db, ManagerOptions options = {});
  // Kills every process group that is still running and waits for every task.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void SetEmitter(Emitter emit);
  void SetCrashDir(std::string folder);
  void SetHooks(Hooks hooks);

  // Returns once the process runs and its tasks are started. `whileRunning` is kept until the
  // process exits (dropped at once when the start fails).
  Status Start(database::Server server, database::Game game, std::shared_ptr<void> whileRunning = nullptr,
               HeldFolder folder = {});
  // Asks the game to stop; returns before the exit.
  Status Stop(int64_t serverId);
  // From here on every Start is refused with "Mavol is closing"; servers already running go on.
  // Shutdown calls it first, so that nothing it waits for can start a server after StopAll.
  void BeginShutdown();
  // Kills every running server at once, without stop commands or waiting; begins the shutdown
  // first when that has not been done.
  void StopAll();
  bool IsRunning(int64_t serverId);
  std::vector<int64_t> RunningIDs();
  // Writes text and "\n" to the process input without ever blocking.
  Status SendCommand(int64_t serverId, std::string_view text);
  // The newest n lines when 0 < n < the number held, else all; empty when not running.
  std::vector<ConsoleLine> Console(int64_t serverId, int n);
  void InjectConsole(int64_t serverId, std::string_view kind, std::string text);
  // Players (players.cpp, roster.cpp). A server that is not running is {0, true, "stopped"}.
  PlayerInfo PlayerState(int64_t serverId);
  int64_t PlayerCount(int64_t serverId);  // -1 while unknown, never taken for 0
  process::Roster Roster(int64_t serverId);

  // --- for the module's units ---
  std::shared_ptr<Instance> find(int64_t serverId);
  // Removes the entry when it still is this instance.
  void remove(int64_t serverId, const Instance* inst);
  void spawnTask(std::function<void()> fn) { tasks_.spawn(std::move(fn)); }
  bool hasEmitter();
  void emitEvent(const std::string& event, const Json& payload);
  database::DB& db() { return *db_; }
  Clock& clock() { return *clock_; }
  Sleeper& sleeper() { return *sleeper_; }
  const ManagerOptions& options() const { return opts_; }
  std::string crashDir();

 private:
  Status startLocked(database::Server& server, database::Game& game, std::shared_ptr<void>& whileRunning,
                     const HeldFolder& held);

  std::shared_ptr<database::DB> db_;
  ManagerOptions opts_;
  Clock* clock_;
  Sleeper* sleeper_;
  const std::string execHelper_;  // makes the servers die with the program; empty: not found
  Hooks hooks_;

  std::mutex mu_;  // guards instances_, starting_, all_ and closing_
  std::map<int64_t, std::shared_ptr<Instance>> instances_;
  std::set<int64_t> starting_;                 // ids with a Start under way
  std::vector<std::weak_ptr<Instance>> all_;   // every instance whose tasks may still run
  // Set under the same lock as an instance enters the table: a start either is in the table when
  // StopAll takes its snapshot, or sees the flag and kills its process itself.
  bool closing_ = false;

  std::mutex emitMu_;
  std::shared_ptr<const Emitter> emit_;
  std::atomic<bool> hasEmit_{false};  // lets a line skip building a payload nobody receives
  std::mutex dirMu_;
  std::string crashDir_;

  TaskGroup tasks_;  // last member: its threads are joined before the rest goes
};

}  // namespace mavol::process
