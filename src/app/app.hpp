#pragma once
// The application object: one per process, created empty by main and filled by `startup`. It owns
// every shared object, its bound operations are the page's API (see registry.hpp), and the shell
// calls its `startup` and `shutdown` hooks.
//
// Feature files (users.cpp, activity.cpp, ...) add bound operations through their register
// function; operations several files share are declared here (users, sealed settings) or in a
// header of the feature that owns them.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/crashrestart.hpp"
#include "app/files.hpp"
#include "app/registry.hpp"
#include "app/remoteaccess.hpp"
#include "app/servers.hpp"
#include "app/shell.hpp"
#include "app/system.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "config/config.hpp"
#include "database/db.hpp"
#include "database/records.hpp"
#include "process/task_group.hpp"
#include "rcon/rcon.hpp"

namespace mavol::secretbox {
class Box;
}
namespace mavol::process {
class Manager;
}

namespace mavol::app {

// The program's version: returned by GetVersion and part of the start-up activity line.
inline constexpr std::string_view kVersion = "1.11.1";

class App {
 public:
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // --- hooks called by the shell ---
  // Called once, before the page can call any operation. A fatal error goes to
  // shell.fatalError and nothing after it runs.
  void startup(Shell& shell);
  // Called once after the main loop has ended.
  void shutdown();

  // The process manager's event hook: every process event passes through here.
  void onProcessEvent(const std::string& name, const Json& payload);

  // Sends one event to the page; dropped before startup has stored the shell.
  void emit(std::string_view name, Json payload = nullptr);

  // Shell services for the feature files; each needs startup to have run.
  Result<std::string> chooseFolder(std::string_view title);  // "" when cancelled
  void openURL(std::string_view url);
  void quit();

  // The bound operations, filled by the constructor.
  const Registry& operations() const { return ops_; }

  // --- core bound operations ---
  std::string GetVersion() const;
  std::string GetDataDir() const;  // "" unless signed in

  // --- users and sign-in (users.cpp) ---
  std::optional<database::User> user() const;
  void setUser(std::optional<database::User> u);
  Status requireLogin() const;  // "sign in to continue"
  Status requireAdmin() const;  // "administrator access required"

  bool IsSetup();
  Result<database::User> CompleteSetup(const std::string& username, const std::string& password);
  Result<database::User> Login(const std::string& username, const std::string& password);
  void Logout();
  Status ChangePassword(const std::string& username, const std::string& currentPassword,
                        const std::string& newPassword);
  Result<Json> GetUsers();
  Result<database::User> CreateAccount(const std::string& username, const std::string& password,
                                       const std::string& role);
  Status DeleteAccount(int64_t id);
  Status ResetUserPassword(int64_t id, const std::string& password);

  // --- sealed settings (secrets.cpp) ---
  // The opened value of a sealed setting; "" when missing, unreadable or undecryptable.
  std::string getSecret(std::string_view key);
  // Seals and stores a value; "" clears the setting. Fails without the credential key.
  Status setSecret(std::string_view key, std::string_view value);

  // --- servers (servers.cpp) ---
  Result<std::vector<database::Server>> GetServers();
  Result<database::Server> GetServer(int64_t id);
  Result<database::Server> CreateServer(const NewServerInput& input);
  Status UpdateServer(const database::Server& server);
  Status DeleteServer(int64_t id, bool deleteFiles);
  Status StartServer(int64_t id);
  Status StopServer(int64_t id);
  Status RestartServer(int64_t id);
  Json GetServerConsole(int64_t id);  // [] when not running; null when nobody is signed in
  // The single start path of every start; a second start of a server while one is under way
  // (or while it runs) is refused with "server is already running".
  Status startServer(int64_t id);
  // Stop, then start once the process is gone (in the background; gives up after about 30 s).
  Status restartServer(int64_t id);
  Status checkJavaRuntime();
  // Starts under way and deletions, one per server at a time.
  ServerClaims claims;

  // --- game catalogue (games.cpp) ---
  Result<std::vector<database::Game>> GetGames();
  Result<database::Game> GetGame(int64_t id);
  Result<database::Game> CreateGame(const database::Game& game);
  Status UpdateGame(const database::Game& game);
  Status DeleteGame(int64_t id);

  // --- server file browser (files.cpp) ---
  struct ServerPath {
    std::string root;    // the server folder, absolute
    std::string target;  // root or a path inside it, lexically clean
    std::string rel;     // target relative to root; "." for the root itself
  };
  Result<ServerPath> serverPath(int64_t id, std::string_view relPath);
  Result<std::vector<FileEntry>> ListFiles(int64_t id, const std::string& relPath);
  Result<std::string> ReadFile(int64_t id, const std::string& relPath);
  Status WriteFile(int64_t id, const std::string& relPath, const std::string& content);
  Status CreateFolder(int64_t id, const std::string& relPath);
  Status DeleteFile(int64_t id, const std::string& relPath);

  // --- host statistics (system.cpp) ---
  Result<SystemInfo> GetSystemInfo();
  // The previous reading of the processor times, for the use since then.
  CpuMeter cpuMeter;

  // --- per-server settings and command routing (rcon.cpp) ---
  // Only the options the page uses ("rcon_password", "upnp_mapped"); the password as the mask.
  std::string GetServerSetting(int64_t serverId, const std::string& name);  // "" on any failure
  Status SetServerSetting(int64_t serverId, const std::string& name, const std::string& value);
  Status SendServerCommand(int64_t serverId, const std::string& command);
  // The one route of every command to a game server: RCON or standard input, echoed in the
  // console either way.
  Status sendServerCommand(int64_t serverId, std::string_view command);
  Result<std::string> TestRcon(int64_t serverId, const std::string& password);
  // Deadlines of the RCON exchanges above; tests shorten them.
  rcon::Timeouts rconTimeouts;

  // --- crash guard (crashrestart.cpp) ---
  // The crash reaction; the event hook runs it as a background task for each "server:crash".
  void onServerCrash(int64_t serverId, const std::string& name);
  bool crashRestartEnabled(int64_t serverId);  // `crash_restart` is not exactly "0"
  std::string crashRestartBlocked(int64_t serverId);  // why a due restart is skipped, or ""
  bool isShuttingDown() const;
  void setShuttingDown();
  Result<CrashState> GetCrashState(int64_t serverId);
  Status SetCrashAutoRestart(int64_t serverId, bool on);
  Status CancelCrashRestart(int64_t serverId);
  Status DismissCrash(int64_t serverId);
  // A start by hand begins afresh: no pending crash restart, no crash history, no crash loop.
  void forgetCrashes(int64_t serverId);
  // Crash times, pending restarts and the shutting-down flag.
  CrashGuard crash;

  // --- remote access (remoteaccess.cpp, account.cpp) ---
  Result<Json> GetRemoteAccess();
  Result<Json> SetRemoteAccess(bool on);
  Result<Json> StartRemotePairing();
  void CancelRemotePairing();
  Result<Json> AnswerRemotePairing(const std::string& reqId, bool allow);
  Result<Json> RevokeRemoteDevice(const std::string& id);
  Result<Json> RevokeAllRemoteDevices();
  Result<Json> GetAccount();
  Result<Json> SignInAccount();
  Result<Json> AnswerAccountLink(const std::string& reqId, bool allow);
  Result<Json> SignOutAccount();
  Result<Json> EnrollAccount(const std::string& token);
  void maybeStartRemote();
  Status startRemote();
  void stopRemote();
  Result<std::shared_ptr<remote::Host>> remoteHost();
  std::vector<remote::Device> loadRemoteDevices();
  Json remoteView();
  Json accountView();
  // News for the phones: the relay tells them something happened.
  void remotePush();
  // Waits, outside the lock, for the host to reach the relay.
  bool waitRemoteConnected(int checks);
  RemoteAccess remote;

  // --- shared objects: written once during startup, read freely afterwards ---
  Shell* ctx = nullptr;
  config::Config cfg;
  std::shared_ptr<database::DB> db;
  std::shared_ptr<secretbox::Box> box;  // null when the key file could not be loaded
  std::shared_ptr<process::Manager> pm;

  // Time source and waits of App's own background tasks (the delayed start of a restart);
  // tests replace them before startup.
  Clock* clock = &systemClock();
  Sleeper* sleeper = &realSleeper();

 private:
  bool loadConfig();
  bool openDatabase();
  void loadSecretBox();
  void repairServerStatuses();

  mutable std::shared_mutex mu_;  // guards currentUser_ only
  std::optional<database::User> currentUser_;
  Registry ops_;
  // App's own one-off background tasks; stopped and joined at shutdown. Last, so they are
  // joined before anything they use goes.
  std::stop_source tasksStop_;
  process::TaskGroup tasks_;
};

}  // namespace mavol::app
