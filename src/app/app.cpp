#include "app/app.hpp"
#include "app/notify.hpp"

#include <mutex>
#include <utility>

#include "common/paths.hpp"
#include "process/manager.hpp"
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
void registerSystem(App& app, Registry& reg);
void registerRcon(App& app, Registry& reg);
void registerCrashRestart(App& app, Registry& reg);
void registerNotify(App& app, Registry& reg);
void registerRemoteAccess(App& app, Registry& reg);
void registerAccount(App& app, Registry& reg);

namespace {

constexpr void (*kFeatures[])(App&, Registry&) = {
    registerCore,
    registerUsers,
    registerActivity,
    registerServers,
    registerGames,
    registerFiles,
    registerSystem,
    registerRcon,
    registerCrashRestart,
    registerNotify,
    registerRemoteAccess,
    registerAccount,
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
  ctx = &shell;
  if (!loadConfig()) return;
  if (!openDatabase()) return;
  loadSecretBox();
  pm = std::make_shared<process::Manager>(db);
  pm->SetCrashDir(paths::join(cfg.DataDir, "crashes"));
  pm->SetEmitter(
      [this](const std::string& name, const Json& payload) { onProcessEvent(name, payload); });
  repairServerStatuses();
  (void)db->Log("info", "Mavol " + std::string(kVersion) + " started", 0);
  maybeStartRemote();
}

void App::shutdown() {
  // From here on pending crash restarts are abandoned and new crashes change nothing.
  setShuttingDown();
  stopRemote();
  // Pending delayed starts end before the servers are killed, so none starts after it.
  tasksStop_.request_stop();
  tasks_.joinAll();
  if (pm) pm->StopAll();
  if (db) (void)db->Close();
}

bool App::loadConfig() {
  auto c = config::Load();
  if (!c) {
    ctx->fatalError("config load failed: " + c.error().message);
    return false;
  }
  cfg = std::move(*c);
  return true;
}

bool App::openDatabase() {
  auto d = database::DB::Open(cfg.DBPath);
  if (!d) {
    ctx->fatalError("database open failed: " + d.error().message);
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
    tasks_.spawn([this, id, serverName] { onServerCrash(id, serverName); });
  }
}

void App::emit(std::string_view name, Json payload) {
  if (ctx) ctx->emit(name, std::move(payload));
}

Result<std::string> App::chooseFolder(std::string_view title) {
  if (!ctx) return fail("the window is not open");
  return ctx->chooseFolder(title);
}

void App::openURL(std::string_view url) {
  if (ctx) ctx->openURL(url);
}

void App::quit() {
  if (ctx) ctx->quit();
}

std::string App::GetVersion() const { return std::string(kVersion); }

std::string App::GetDataDir() const {
  if (!user()) return "";
  return cfg.DataDir;
}

}  // namespace mavol::app
