#include "app/app.hpp"
#include "app/notify.hpp"

#include <mutex>
#include <utility>

#include "common/paths.hpp"
#include "process/manager.hpp"
#include "scheduler/scheduler.hpp"
#include "secretbox/secretbox.hpp"

namespace mavol::app {

// Each feature file registers its bound operations; adding one is its declaration here and its
// entry in kFeatures.
void registerCore(App& app, Registry& reg);
void registerUsers(App& app, Registry& reg);
void registerActivity(App& app, Registry& reg);
void registerServers(App& app, Registry& reg);
void registerGames(App& app, Registry& reg);
void registerFiles(App& app, Registry& reg);
void registerConfigCheck(App& app, Registry& reg);
void registerPerformance(App& app, Registry& reg);
void registerSystem(App& app, Registry& reg);
void registerRcon(App& app, Registry& reg);
void registerCrashRestart(App& app, Registry& reg);
void registerNotify(App& app, Registry& reg);
void registerInstall(App& app, Registry& reg);
void registerPlayerManager(App& app, Registry& reg);
void registerPlayerSafety(App& app, Registry& reg);
void registerBackup(App& app, Registry& reg);
void registerSnapshot(App& app, Registry& reg);
void registerOffsite(App& app, Registry& reg);
void registerRemoteAccess(App& app, Registry& reg);
void registerAccount(App& app, Registry& reg);
void registerSelfUpdate(App& app, Registry& reg);
void registerGameSettings(App& app, Registry& reg);
void registerSchedule(App& app, Registry& reg);
void registerServerAutoUpdate(App& app, Registry& reg);
void registerConnect(App& app, Registry& reg);
void registerFirewallRules(App& app, Registry& reg);
void registerMods(App& app, Registry& reg);
void registerModUpdates(App& app, Registry& reg);
void registerImportServer(App& app, Registry& reg);

namespace {

constexpr void (*kFeatures[])(App&, Registry&) = {
    registerCore,
    registerUsers,
    registerActivity,
    registerServers,
    registerGames,
    registerFiles,
    registerConfigCheck,
    registerPerformance,
    registerSystem,
    registerRcon,
    registerCrashRestart,
    registerNotify,
    registerInstall,
    registerPlayerManager,
    registerPlayerSafety,
    registerBackup,
    registerSnapshot,
    registerOffsite,
    registerRemoteAccess,
    registerAccount,
    registerSelfUpdate,
    registerGameSettings,
    registerSchedule,
    registerServerAutoUpdate,
    registerConnect,
    registerFirewallRules,
    registerMods,
    registerModUpdates,
    registerImportServer,
};

}  // namespace

void registerCore(App& app, Registry& reg) {
  reg.add("GetVersion", [&app] { return app.GetVersion(); });
  reg.add("GetDataDir", [&app] { return app.GetDataDir(); });
}

App::App() {
  for (auto reg : kFeatures) reg(*this, ops_);
}

App::~App() = default;

// The order matters: every later step relies on the objects the earlier ones made.
void App::startup(Shell& shell) {
  {
    std::unique_lock lock(shellMu_);
    ctx_ = &shell;
  }
  if (!loadConfig()) return;
  if (!openDatabase()) return;
  loadSecretBox();
  pm = std::make_shared<process::Manager>(db);
  pm->SetCrashDir(paths::join(cfg.DataDir, "crashes"));
  process::Hooks hooks;
  addPlayerHooks(hooks);
  addLaunchHooks(hooks);
  hooks.startSampler = process::startSampler;
  // `launchvars` is stored sealed when the box is there; an unsealed value reads unchanged.
  hooks.openSealed = [this](const std::string& v) -> std::optional<std::string> {
    if (!v.starts_with(secretbox::kSealedPrefix)) return v;
    if (!box) return std::nullopt;
    auto opened = box->Open(v);
    return opened ? std::optional(*opened) : std::nullopt;
  };
  pm->SetHooks(std::move(hooks));
  tasks_.spawn([this, &c = *clock, &s = *sleeper] { metricsJanitor(c, s, tasksStop_.get_token()); });
  pm->SetEmitter(
      [this](const std::string& name, const Json& payload) { onProcessEvent(name, payload); });
  repairServerStatuses();
  removeUnfinishedImports();
  startScheduler();
  tasks_.spawn([this, &c = *clock, &s = *mods.sleeper] { modWatcher(c, s, tasksStop_.get_token()); });
  tasks_.spawn([this, &c = *clock, &s = *sleeper] { updateWatcher(c, s, tasksStop_.get_token()); });
  startServerAutoUpdater();
  (void)db->Log("info", "Mavol " + std::string(kVersion) + " started", 0);
  startAutoStartServers();
  maybeStartRemote();
}

void App::shutdown() {
  // The window goes after this hook: a late event from a task still running is dropped here.
  {
    std::unique_lock lock(shellMu_);
    ctx_ = nullptr;
  }
  // From here on pending crash restarts are abandoned and new crashes change nothing.
  setShuttingDown();
  stopRemote();
  if (sched) sched->Stop();
  stopServerAutoUpdater();
  // Pending delayed starts end before the servers are killed, so none starts after it. A task
  // that does not heed the stop in time keeps running; the servers are stopped all the same.
  tasksStop_.request_stop();
  (void)tasks_.joinFor(kTasksGrace);
  if (pm) pm->StopAll();
  if (db) (void)db->Close();
}

bool App::loadConfig() {
  auto c = config::Load();
  if (!c) {
    ctx_->fatalError("config load failed: " + c.error().message);
    return false;
  }
  cfg = std::move(*c);
  return true;
}

bool App::openDatabase() {
  auto d = database::DB::Open(cfg.DBPath);
  if (!d) {
    ctx_->fatalError("database open failed: " + d.error().message);
    return false;
  }
  db = std::move(*d);
  return true;
}

void App::loadSecretBox() {
  auto b = secretbox::Load(cfg.DataDir);
  if (!b) {
    (void)db->Log("error", "Credential encryption unavailable: " + b.error().message, 0);
    return;
  }
  box = std::make_shared<secretbox::Box>(std::move(*b));
}

// Processes of an earlier run are never re-attached, so nothing can still be running.
void App::repairServerStatuses() {
  auto servers = db->ListServers();
  if (!servers) return;
  for (const auto& s : *servers) {
    if (s.Status == "stopped") continue;
    (void)db->SetServerStatus(s.ID, "stopped");
    (void)db->SetServerPlayers(s.ID, 0);
  }
}

void App::onProcessEvent(const std::string& name, const Json& payload) {
  emit(name, payload);
  maybeNotify(*this, name, payload);
  // The crash reaction sleeps through its restart delay, so it gets a task of its own; a payload
  // of any other shape is only passed on.
  if (name == "server:crash" && payload.is_object()) {
    int64_t id = 0;
    if (auto it = payload.find("serverId"); it != payload.end() && it->is_number_integer())
      id = asInt(*it, "serverId").value_or(0);  // 0 too when it does not fit 64 bits
    std::string serverName;
    if (auto it = payload.find("name"); it != payload.end() && it->is_string())
      serverName = it->get<std::string>();
    spawnTask([this, id, serverName](std::stop_token) { onServerCrash(id, serverName); });
  }
}

void App::emit(std::string_view name, Json payload) {
  std::shared_lock lock(shellMu_);
  if (ctx_) ctx_->emit(name, std::move(payload));
}

// The shell gives up waiting for the dialog once its main loop has ended, so this never holds
// shutdown up.
void App::spawnTask(std::function<void(std::stop_token)> fn) {
  tasks_.spawn([fn = std::move(fn), stop = tasksStop_.get_token()] { fn(stop); });
}

Result<std::string> App::chooseFolder(std::string_view title) {
  std::shared_lock lock(shellMu_);
  if (!ctx_) return fail("the window is not open");
  return ctx_->chooseFolder(title);
}

void App::openURL(std::string_view url) {
  std::shared_lock lock(shellMu_);
  if (ctx_) ctx_->openURL(url);
}

void App::quit() {
  std::shared_lock lock(shellMu_);
  if (ctx_) ctx_->quit();
}

std::string App::GetVersion() const { return std::string(kVersion); }

std::string App::GetDataDir() const {
  if (!user()) return "";
  return cfg.DataDir;
}

}  // namespace mavol::app
