#include "app/app.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "process/manager.hpp"
#include "secretbox/secretbox.hpp"

namespace mavol::app {

App::App() {
  laterAutoUpdates.set(autoUpdates);
  laterCrashes.set(crashes);
  laterRemote.set(remote);
  system.registerOps(ops_);
  users.registerOps(ops_);
  activity.registerOps(ops_);
  servers.registerOps(ops_);
  otherCopies.registerOps(ops_);
  // Cut work that another copy finds or puts back is followed with the rest of what it does.
  otherCopies.eachLook = [this](const std::vector<database::Server>& list) { core.cutWork.followOthers(list); };
  // What the page lists is what the follow compares from, so a change made elsewhere just after
  // is told.
  servers.beforeList = [this] { otherCopies.lookBeforePageList(); };
  games.registerOps(ops_);
  files.registerOps(ops_);
  configFiles.registerOps(ops_);
  performance.registerOps(ops_);
  commands.registerOps(ops_);
  crashes.registerOps(ops_);
  notifications.registerOps(ops_);
  install.registerOps(ops_);
  players.registerOps(ops_);
  backups.registerOps(ops_);
  snapshots.registerOps(ops_);
  offsite.registerOps(ops_);
  remote.registerOps(ops_);
  selfUpdate.registerOps(ops_);
  gameSettings.registerOps(ops_);
  schedule.registerOps(ops_);
  autoUpdates.registerOps(ops_);
  connect.registerOps(ops_);
  firewall.registerOps(ops_);
  mods.registerOps(ops_);
  imports.registerOps(ops_);
  core.cutWork.registerOps(ops_);
  core.inPlace.registerOps(ops_);
  // A copy that may not work on its data folder changes nothing there, whatever the page asks.
  ops_.refuseWritesWhile([this] { return core.claims.refusedAll(); });
}

// What shutdown leaves running (the process ends right after it) is waited for here, while
// every feature is still there: the scheduled runs, the relay's threads, the background tasks,
// then the process manager, whose exit watchers and pollers call back into the features. The
// teardown has asked each of them to stop, and none can start another task by now.
App::~App() {
  teardown();
  schedule.close();
  remote.joinRelayThreads();
  core.joinTasks();
  core.pm.reset();
  core.dataFolder.release();
}

// The order matters: every later step relies on the objects the earlier ones made.
void App::startup(Shell& shell) {
  core.attachShell(&shell);
  if (!loadConfig()) return;
  noteWhatStartMakes();
  // Before any work that could move files into place, and before the start-up pass settles.
  const Status moves = core.moves.open(paths::join(core.cfg.DataDir, "moves"));
  // Before the store opens: beside a copy on another computer, it is only read.
  const Standing standing = readCopies();
  if (!openDatabase(standing.storeReadOnly)) return;
  if (!moves) (void)core.db->Log("error", "Restores, rollbacks and installs are unavailable: " + moves.error().message, 0);
  loadSecretBox();
  startProcessManager();
  // A copy that shares the data folder with another leaves that one's servers as they are: their
  // statuses, and the starts of those set to start with Mavol, which the other made already.
  const auto copies = lockDataFolder(standing);
  if (copies == DataFolderLocks::Copies::Refused) {
    // Said once at lockDataFolder; every claim says it again.
  } else if (auto shared = core.shareDataFolder(core.cfg.DataDir, copies);
             !shared && !shared.error().is(ErrorKind::Unsupported))
    (void)core.db->Log("warn",
                       copies == DataFolderLocks::Copies::Others
                           ? "Cannot share work with the other Mavol window on this data folder, so this one "
                             "does no work that needs it and runs no background duties: close one of the "
                             "windows. " + shared.error().message
                           : "Cannot share work with other Mavol windows on this data folder: " + shared.error().message,
                       0);
  schedule.startScheduler();
  mods.startWatcher();
  selfUpdate.startWatcher();
  autoUpdates.startServerAutoUpdater();
  otherCopies.startFollowing();
  imports.startWatching();
  (void)core.db->Log("info", "Mavol " + std::string(kVersion) + " started", 0);
  if (copies == DataFolderLocks::Copies::Alone || copies == DataFolderLocks::Copies::Unlockable)
    servers.startAutoStartServers();
  remote.maybeStartRemote();
}

void App::shutdown() { teardown(); }

void App::teardown() {
  if (tornDown_) return;
  tornDown_ = true;
  // The window goes after this hook: a late event from a task still running is dropped here.
  core.attachShell(nullptr);
  // From here on pending crash restarts are abandoned and new crashes change nothing.
  core.setShuttingDown();
  // Nothing that the teardown waits for below can start a server from here on.
  if (core.pm) core.pm->BeginShutdown();
  remote.stopRemote();
  schedule.stop();
  autoUpdates.stopServerAutoUpdater();
  // Pending delayed starts end before the servers are killed, so none starts after it. A task
  // that does not heed the stop in time keeps running; the servers are stopped all the same.
  const bool tasksEnded = core.stopTasks(kTasksGrace);
  // Another copy takes the duties over at its next tick.
  core.leaveDuties();
  // A backup or snapshot being made ends at the same stop and removes its unfinished copy.
  const bool readersEnded = core.claims.waitForReaders(kTasksGrace);
  // A move into place that has begun ends before its server can be stopped; none begins after.
  core.moves.close();
  if (core.pm) core.pm->StopAll();
  if (core.db) (void)core.db->Close();
  // This copy's record and its share of mavol.lock stay while any of its work may still run (a
  // put-back that outlasts the grace, say): a copy starting now must not take the folder for
  // free. They go with the process then, or once the destructor has waited for that work.
  if (tasksEnded && readersEnded) core.dataFolder.release();
}

namespace {

std::string capitalised(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

}  // namespace

// No work of this copy runs yet, so what the pass finds is what cut work left, unless another
// copy holds the data folder too. Where locks are refused, the copies' records tell instead: a
// copy without locks runs only where no other copy lives, and no copy runs beside a live one
// without locks, since neither could see the other's claims. Nor does a copy run beside one on
// another computer, whose locks do not reach this one (nor does the store's WAL).
App::Standing App::readCopies() {
  Standing standing;
  auto copies = core.dataFolder.openFolderLock(core.cfg.DataDir);
  const bool unlockable = copies && *copies == DataFolderLocks::Copies::Unlockable;
  // A copy whose locks work holds mavol.lock while its record is there, so that the others can
  // tell by the lock whether theirs meet it: beside other copies, it shares the lock first, once
  // no start-up pass holds it. (One that can't says so where it shares the lock again.)
  if (copies && *copies == DataFolderLocks::Copies::Others)
    if (auto held = core.dataFolder.shareFolderLock(); !held) standing.lockError = held.error();
  // Every copy leaves its record, whether its locks work or not, so that each kind finds the other.
  auto live = core.dataFolder.announce(core.cfg.DataDir, !unlockable);
  auto refuse = [&](const std::string& why, std::vector<DataFolderLocks::LiveCopy> beside) {
    standing.storeReadOnly = std::ranges::any_of(
        beside, [](const DataFolderLocks::LiveCopy& c) { return c.where == procs::Where::OtherComputer; });
    standing.lines.emplace_back("error", capitalised(why));
    core.claims.refuseAll(why);
    core.leaveDuties();
    core.dataFolder.release();
    core.dataFolder.refusedBeside(std::move(beside));
    standing.copies = DataFolderLocks::Copies::Refused;
    return standing;
  };
  if (unlockable) {
    if (!live)
      return refuse("this data folder's file system refuses locks, and this window can't tell whether another "
                    "Mavol window uses it (" + live.error().message + "), so it does no work on it", {});
    if (!live->empty())
      return refuse(copyShown(live->front()) +
                        " uses this data folder, and this window can't share it with that one: the folder's file "
                        "system refuses it locks, so this window does no work on it" + wayOut(live->front()),
                    *live);
    standing.lines.emplace_back("error",
                                "This data folder's file system refuses locks; no other Mavol window uses it, and "
                                "none can while this one runs");
    standing.copies = DataFolderLocks::Copies::Unlockable;
    standing.settle = true;
    return standing;
  }
  if (!live) {
    standing.lines.emplace_back("warn",
                                "Cannot leave this window's record in the data folder, so a Mavol window whose locks "
                                "are refused may not see this one: " + live.error().message);
  } else {
    std::vector<DataFolderLocks::LiveCopy> beside;
    std::ranges::copy_if(*live, std::back_inserter(beside), [](const DataFolderLocks::LiveCopy& c) {
      return !c.locks || c.where == procs::Where::OtherComputer;
    });
    // Another computer's first: its text holds whether or not its locks work.
    std::ranges::stable_partition(beside, [](const auto& c) { return c.where == procs::Where::OtherComputer; });
    if (!beside.empty() && beside.front().where == procs::Where::OtherComputer)
      return refuse(copyShown(beside.front()) +
                        " uses this data folder, and copies of Mavol on two computers can't share one, so this "
                        "window does no work on it" + wayOut(beside.front()),
                    beside);
    if (!beside.empty())
      return refuse(copyShown(beside.front()) +
                        " uses this data folder where the file system refuses it locks, so the two can't share it "
                        "and this window does no work on it" + wayOut(beside.front()),
                    beside);
    // A live copy of this computer whose locks work holds mavol.lock; where this copy does not see
    // it held, the two reach the folder through mounts whose locks do not meet (two mounts of one
    // share), and neither would see the other's claims or its store's.
    std::ranges::copy_if(*live, std::back_inserter(beside),
                         [](const DataFolderLocks::LiveCopy& c) { return c.where == procs::Where::Here; });
    if (copies && !beside.empty() && !core.dataFolder.othersHoldFolder()) {
      auto refused = refuse(copyShown(beside.front()) +
                                " uses this data folder through another mount of it, whose locks do not meet this "
                                "window's, so the two can't share it and this window does no work on it" +
                                wayOut(beside.front()),
                            beside);
      refused.storeReadOnly = true;
      return refused;
    }
  }
  if (!copies) {
    standing.lockError = copies.error();
  } else {
    standing.copies = *copies;
    standing.settle = *copies == DataFolderLocks::Copies::Alone;
    if (*copies == DataFolderLocks::Copies::Others)
      standing.lines.emplace_back("info",
                                  "Another Mavol is using this data folder; what interrupted work left behind is "
                                  "cleared at a later start");
  }
  standing.share = true;
  return standing;
}

DataFolderLocks::Copies App::lockDataFolder(const Standing& standing) {
  for (const auto& [level, text] : standing.lines) (void)core.db->Log(level, text, 0);
  if (standing.settle) settleWorkCutShort(standing.copies == DataFolderLocks::Copies::Alone);
  if (!standing.share) return standing.copies;
  // Shared from here on; while another copy holds it exclusive for its pass, this waits.
  Status held = standing.lockError ? Status(fail(*standing.lockError)) : core.dataFolder.shareFolderLock();
  if (!held) (void)core.db->Log("warn", "Cannot lock the data folder: " + held.error().message, 0);
  // Without its lock, this copy can't tell the others: it does as beside one.
  return held ? standing.copies : DataFolderLocks::Copies::Others;
}

// Cut moves into place are put back in the background, each under its claim, so the window does
// not wait for them; the rest is quick and done before any work can begin.
void App::settleWorkCutShort(bool kernelAlone) {
  servers.repairServerStatuses();
  servers.finishCutDeletes();
  imports.removeUnfinishedImports(kernelAlone);
  backups.removeUnfinishedBackups();
  snapshots.removeUnfinishedSnapshots();
  core.cutWork.settleAtStart();
}

bool App::loadConfig() {
  auto c = config::Load(&made_.folders);
  if (!c) {
    core.fatalError("config load failed: " + c.error().message);
    return false;
  }
  core.cfg = std::move(*c);
  return true;
}

bool App::openDatabase(bool readOnly) {
  auto d = database::DB::Open(core.cfg.DBPath, {.readOnly = readOnly});
  if (!d) {
    // The store's own locks are refused where the folder's are, and SQLite calls that "locked".
    auto lock = files::FileLock::open(paths::join(core.cfg.DataDir, "mavol.lock"));
    auto probe = lock ? lock->tryExclusive() : Result<bool>(fail(lock.error()));
    const bool refusesLocks = !probe && probe.error().is(ErrorKind::Unsupported);
    core.dataFolder.release();
    removeWhatStartMade(refusesLocks);
    // The reason first: SQLite calls a refused lock "database is locked".
    const std::string failed = "database open failed: " + d.error().message;
    core.fatalError(refusesLocks ? "the file system of the data folder " + core.cfg.DataDir +
                                       " refuses locks, which the database needs: put the data folder on a local "
                                       "disk (set MAVOL_DATA_DIR to a folder there) (" + failed + ")"
                                 : failed);
    return false;
  }
  core.db = std::move(*d);
  return true;
}

void App::noteWhatStartMakes() {
  const auto absent = [](const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
  };
  for (const char* name : {"moves", "copies"})
    if (const auto p = paths::join(core.cfg.DataDir, name); absent(p)) made_.folders.push_back(p);
  for (const char* name : {"mavol.lock", "mavol.db", "mavol.db-journal", "mavol.db-wal", "mavol.db-shm"})
    if (const auto p = paths::join(core.cfg.DataDir, name); absent(p)) made_.files.push_back(p);
}

void App::removeWhatStartMade(bool files) {
  struct stat st;
  if (files)
    for (const auto& f : made_.files)
      if (::lstat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::unlink(f.c_str());
  // rmdir takes only an empty folder: one that holds anything stays, as it is.
  for (auto it = made_.folders.rbegin(); it != made_.folders.rend(); ++it) (void)::rmdir(it->c_str());
}

void App::loadSecretBox() {
  auto b = secretbox::Load(core.cfg.DataDir);
  if (!b) {
    (void)core.db->Log("error", "Credential encryption unavailable: " + b.error().message, 0);
    return;
  }
  core.box = std::make_shared<secretbox::Box>(std::move(*b));
}

// The process manager with the players' pollers, the first-run and Project Zomboid hooks, and
// this object's event hook; the metrics janitor starts beside it.
void App::startProcessManager() {
  core.pm = std::make_shared<process::Manager>(core.db);
  core.pm->SetCrashDir(paths::join(core.cfg.DataDir, "crashes"));
  process::Hooks hooks;
  players.addPlayerHooks(hooks);
  gameSettings.addLaunchHooks(hooks);
  hooks.startSampler = process::startSampler;
  // `launchvars` is stored sealed when the box is there; an unsealed value reads unchanged.
  hooks.openSealed = [this](const std::string& v) -> std::optional<std::string> {
    if (!v.starts_with(secretbox::kSealedPrefix)) return v;
    if (!core.box) return std::nullopt;
    auto opened = core.box->Open(v);
    return opened ? std::optional(*opened) : std::nullopt;
  };
  core.pm->SetHooks(std::move(hooks));
  performance.startJanitor();
  core.pm->SetEmitter(
      [this](const std::string& name, const Json& payload) { onProcessEvent(name, payload); });
}

void App::onProcessEvent(const std::string& name, const Json& payload) {
  core.emit(name, payload);
  notifications.maybeNotify(name, payload);
  // The crash reaction sleeps through its restart delay, so it gets a task of its own; a payload
  // of any other shape is only passed on.
  if (name == "server:crash" && payload.is_object()) {
    int64_t id = 0;
    if (auto it = payload.find("serverId"); it != payload.end() && it->is_number_integer())
      id = asInt(*it, "serverId").value_or(0);  // 0 too when it does not fit 64 bits
    std::string serverName;
    if (auto it = payload.find("name"); it != payload.end() && it->is_string())
      serverName = it->get<std::string>();
    core.spawnTask([this, id, serverName](std::stop_token) { crashes.onServerCrash(id, serverName); });
  }
}

}  // namespace mavol::app
