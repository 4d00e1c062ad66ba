#pragma once
// The application object: one per process, created empty by main and filled by `startup`. It owns
// every shared object, its bound operations are the page's API (see registry.hpp), and the shell
// calls its `startup` and `shutdown` hooks.
//
// Feature files (users.cpp, activity.cpp, ...) add bound operations through their register
// function; operations several files share are declared here (users, sealed settings) or in a
// header of the feature that owns them.

#include <chrono>
#include <cstdint>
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

#include "app/configcheck.hpp"
#include "app/connect.hpp"
#include "app/firewallrules.hpp"
#include "app/backup.hpp"
#include "app/crashrestart.hpp"
#include "app/files.hpp"
#include "app/importserver.hpp"
#include "app/install_tracker.hpp"
#include "app/modupdates.hpp"
#include "app/offsite.hpp"
#include "app/playermanager.hpp"
#include "app/performance.hpp"
#include "app/registry.hpp"
#include "app/remoteaccess.hpp"
#include "app/selfupdate.hpp"
#include "app/serverautoupdate.hpp"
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
struct Hooks;
}
namespace mavol::scheduler {
class Scheduler;
}

namespace mavol::app {

// True for a game whose files SteamCMD installs: it needs SteamCMD and has a Steam app id.
bool installsWithSteamCMD(const database::Game& game);
// How the game's files get onto the PC without a person: "steamcmd", "direct" (an installer of
// our own) or "manual".
std::string installWay(const database::Game& game);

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
  // Called once after the main loop has ended. Drops the shell first, so nothing reaches the
  // window from here on; waits for App's own tasks only for a short while (kTasksGrace).
  void shutdown();
  static constexpr std::chrono::milliseconds kTasksGrace{2000};

  // The process manager's event hook: every process event passes through here.
  void onProcessEvent(const std::string& name, const Json& payload);

  // Sends one event to the page; dropped before startup has stored the shell and after shutdown.
  void emit(std::string_view name, Json payload = nullptr);

  // Runs fn as one of App's own background tasks; shutdown asks it to stop through the token
  // and waits for it no longer than kTasksGrace.
  void spawnTask(std::function<void(std::stop_token)> fn);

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
  // The sealed form of a non-empty value, failing as setSecret does; `what` names it.
  Result<std::string> sealSecret(std::string_view what, std::string_view value);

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
  // Calls off the restart a crashed server waits for (the crash guard's or an update job's),
  // with its activity line; false when none was pending.
  bool cancelCrashRestart(int64_t id);
  Status checkJavaRuntime();
  // Start-up: each server flagged "Start automatically with Mavol" starts through startServer
  // in the background; a failure is an activity error.
  void startAutoStartServers();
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

  // --- config file editing (configcheck.cpp) ---
  Result<std::vector<configcheck::ConfigIssue>> ValidateConfigFile(int64_t id, const std::string& relPath,
                                                                   const std::string& text);
  ConfigSave SaveConfigFile(int64_t id, const std::string& relPath, const std::string& text, bool force);
  Status RevertConfigFile(int64_t id, const std::string& relPath);

  // --- performance view (performance.cpp) ---
  Result<PerfView> GetPerformance(int64_t serverId, const std::string& range);
  // Compacts the metrics at once, then every hour until stop, on the clock and sleeper given
  // (App's at start-up).
  void metricsJanitor(Clock& clock, Sleeper& sleeper, std::stop_token stop);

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

  // --- players (playermanager.cpp, playersafety.cpp) ---
  Result<PlayersView> GetPlayers(int64_t serverId);
  Status PlayerAction(int64_t serverId, const std::string& action, const std::string& name,
                      const std::string& playerId, const std::string& text);
  Result<PlayerVisibility> GetPlayerVisibility(int64_t serverId);
  // (RCON ready, running): RCON is ready on a running server of an RCON game with a password.
  std::pair<bool, bool> playerTransport(const database::Server& server, const database::Game& game);
  // The seven actions and the transport: "rcon", "console", or "" while stopped.
  std::pair<std::vector<players::Capability>, std::string> playerCaps(
      const database::Server& server, const database::Game& game);
  // Also for automation and remote requests; `process::playerArg` turns Live into the count
  // they act on (-1 while unknown).
  PlayerVisibility playerVisibility(int64_t serverId);
  // The process manager's player pollers, with the password stored at each start.
  void addPlayerHooks(process::Hooks& hooks);

  // --- crash guard (crashrestart.cpp) ---
  // The crash reaction; the event hook runs it as a background task for each "server:crash".
  void onServerCrash(int64_t serverId, const std::string& name);
  bool crashRestartEnabled(int64_t serverId);  // `crash_restart` is not exactly "0"
  // Why a due restart is skipped, or "". While an update job holds the server, the restart is
  // handed to the job, which makes it when it ends.
  std::string crashRestartBlocked(int64_t serverId);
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

  // --- game files: SteamCMD and the direct installers (install.cpp) ---
  bool IsSteamCMDReady();
  bool ServerHasFiles(int64_t id);  // false in every failing case
  // Checks, then starts the background install job; its progress goes to "install:line",
  // "install:done", the activity log and `installs`.
  Status InstallServerFiles(int64_t id);
  Status SetupSteamCMD();
  // Brings a SteamCMD game's files up to date before a start, reporting through "update:*".
  Status updateBeforeStart(const database::Server& server, const database::Game& game);
  // The branch SteamCMD installs and updates for a server; "" is the public branch.
  std::string steamBranch(const database::Server& server, const database::Game& game);
  // Project Zomboid's branch from its game settings: "legacy41" for "gameVersion" "b41".
  static std::string zomboidBranch(const std::map<std::string, std::string>& gameSettings);
  // Forces the chosen Bedrock network transport into a server's files after an install. Set by
  // the game-settings feature; while empty an install does nothing here.
  std::function<Status(const database::Server&, const database::Game&)> enforceBedrockTransport;
  // --- game settings (gamesettings.cpp) ---
  // The server's settings with their values (core-bound ones left out; passwords as the mask).
  Result<Json> GetGameSettings(int64_t id);
  // Replaces the values the user set; unknown and core keys are dropped, each value is checked.
  Status SetGameSettings(int64_t id, const std::map<std::string, std::string>& values);
  // Before every start: config-file values written, launch fragments stored in `launchvars`.
  Status applyGameSettings(const database::Server& server, const database::Game& game);
  // The stored values (password values still sealed); empty on any failure.
  std::map<std::string, std::string> gameSettingValues(int64_t id);
  Result<std::pair<database::Server, database::Game>> serverGame(int64_t id);
  // "nethernet" or "raknet" from the stored "transport" setting.
  std::string bedrockTransportChoice(int64_t id);
  // The stored transport forced into a Bedrock server's files; other servers: nothing.
  Status bedrockTransport(const database::Server& server, const database::Game& game);
  // Progress of every server's latest install.
  InstallTracker installs{clock};
  // --- first-run files and Project Zomboid (firstrun.cpp) ---
  // The process manager's first-run and Project Zomboid hooks.
  void addLaunchHooks(process::Hooks& hooks);
  // The folder a server's config-file settings are written in: the server folder, or for the
  // games that read their configuration from the home folder, that folder with its first-run
  // files written first (so a settings write never makes a partial file they would keep).
  Result<std::string> settingsFolder(const database::Server& server, const database::Game& game);
  // --- server import (importserver.cpp) ---
  Result<std::string> PickServerFolder();  // "" when the chooser is cancelled
  Result<ImportScan> ScanImportFolder(const std::string& path, int64_t gameId);
  Result<database::Server> ImportServer(const ImportInput& input);
  Result<ImportScan> scanImport(const std::string& path, int64_t gameId);
  // Copies (or, for a move, first renames) source to target, which must not exist; a copy
  // reports "import:progress" every 500 files. True when the move was a rename; otherwise the
  // copy waits in the staging folder ".import-<id>" beside the target for its rename into place.
  Result<bool> transferFolder(const std::string& source, const std::string& target, bool move,
                              int64_t serverId);
  ImportFaults importFaults;
  // --- backups (backup.cpp) ---
  Result<std::vector<database::Backup>> GetBackups(int64_t serverId);
  Result<database::Backup> CreateBackup(int64_t serverId);
  Status RestoreBackup(int64_t backupId);
  Status DeleteBackup(int64_t backupId);
  // Also made by scheduled tasks, announced restarts and remote commands: no sign-in check.
  Result<database::Backup> createBackup(int64_t serverId);
  ServerLocks backupLocks;

  // --- snapshots (snapshot.cpp) ---
  Result<std::vector<database::Snapshot>> GetSnapshots(int64_t serverId);
  Result<database::Snapshot> CreateSnapshot(int64_t serverId, const std::string& label);
  Status RestoreSnapshot(int64_t snapshotId);
  Status DeleteSnapshot(int64_t snapshotId);
  Result<database::Snapshot> createSnapshot(int64_t serverId, const std::string& label);
  void pruneSnapshots(int64_t serverId);
  ServerLocks snapshotLocks;

  // --- scheduled tasks (schedule.cpp) ---
  Result<std::vector<database::ScheduledTask>> GetScheduledTasks(int64_t serverId);
  Result<database::ScheduledTask> CreateScheduledTask(const database::ScheduledTask& task);
  Status UpdateScheduledTask(const database::ScheduledTask& task);
  Status DeleteScheduledTask(int64_t id);
  // The scheduler's run callback: the action of the task's type.
  void runScheduledTask(database::ScheduledTask task);
  // Start-up: makes `sched` and starts its loop.
  void startScheduler();

  // --- announced restarts (chain.cpp) ---
  // Countdown, wait for an empty server and restart, as the payload's settings say.
  void runAnnouncedRestart(int64_t serverId, const std::string& payload);

  // --- server auto-update (serverautoupdate.cpp) ---
  // The bound operations check the sign-in, then do what the lower-case one of the same name
  // does; remote commands call those directly (whether a job runs: autoUpdater.isRunning).
  Result<AutoUpdateConfig> GetAutoUpdateConfig(int64_t serverId);
  Status SetAutoUpdateConfig(int64_t serverId, const AutoUpdateConfig& c);
  Result<AutoUpdateConfig> PostponeAutoUpdate(int64_t serverId);
  Status RunAutoUpdateNow(int64_t serverId);
  AutoUpdateConfig autoUpdateConfig(int64_t serverId);      // the stored settings, no NextCheck
  AutoUpdateConfig autoUpdateConfigFull(int64_t serverId);  // with NextCheck from App's clock
  // Writes enabled, hour and empty-only; the other members are ignored.
  Status setAutoUpdateConfig(int64_t serverId, const AutoUpdateConfig& c);
  // Stores the day to skip and returns the fresh view.
  Result<AutoUpdateConfig> postponeAutoUpdate(int64_t serverId);
  // Starts a job in the background; "an update check is already running for this server" while
  // one holds the server.
  Status runAutoUpdateNow(int64_t serverId);
  // Start-up and shutdown: the runner wakes every minute on App's clock and sleeper.
  void startServerAutoUpdater();
  void stopServerAutoUpdater();
  // One pass of the runner at `now` (Unix seconds).
  void autoUpdateTick(int64_t now);
  // Runs autoUpdateServer in the background with the claim the caller took; then runs `then`.
  void startAutoUpdateJob(int64_t serverId, std::function<void(AutoUpdateEnd)> then);
  // One update job: versions compared, players warned, the server stopped, updated and started.
  AutoUpdateEnd autoUpdateServer(int64_t serverId);
  void afterDirectUpdate(const std::string& latest, const database::Server& server,
                         const database::Game& game);
  // An activity line at the level, and "[Mavol] " + message in the server's console.
  void autoLog(int64_t serverId, std::string_view level, const std::string& message);
  ServerAutoUpdater autoUpdater;

  // --- offsite copies (offsite.cpp) ---
  Result<offsite::Config> GetOffsiteConfig();  // the credential masked
  Status SetOffsiteConfig(const offsite::Config& in);
  // The server key fingerprint for SFTP, "" for S3; nothing is stored.
  Result<std::string> TestOffsite(const offsite::Config& in);
  OffsiteStatus GetOffsiteStatus();  // the zero status when not signed in
  offsite::Config offsiteConfig();   // the credential unsealed
  Result<offsite::Config> resolveOffsite(const offsite::Config& in);
  Status saveOffsite(const offsite::Config& c);
  void setOffsiteStatus(bool ok, const std::string& message);
  // The offsite copy of a new backup, started by createBackup as a background task.
  void uploadOffsite(const database::Backup& backup);
  OffsiteLocks offsiteLocks;

  // --- mods (mods.cpp, modupdates.cpp) ---
  Result<std::vector<database::Mod>> GetMods(int64_t serverId);
  Result<database::Mod> InstallWorkshopMod(int64_t serverId, const std::string& itemId);
  Status RemoveMod(int64_t modId);
  // The stored report with a fresh Support; no network use.
  Result<ModReport> GetModUpdates(int64_t serverId);
  // The stored report during the 120 s cooldown or before its RetryAt, else a new check.
  Result<ModReport> CheckModUpdates(int64_t serverId);
  modcheck::Client& modClient();
  // The stored report and whether there was one (else a report holding only the server id).
  std::pair<ModReport, bool> cachedModReport(int64_t serverId);
  // SupportFor of the server's game; a failed lookup is unsupported with the error as reason.
  modcheck::Support modSupport(int64_t serverId);
  // One check under the mod-check lock; only a missing server or game is an error, the
  // registries' failures are in the report.
  Result<ModReport> checkMods(const modcheck::Context& ctx, int64_t serverId);
  void saveModReport(const ModReport& report);
  // Announces the updates not yet announced (keys "<key>@<latest>"), once per version.
  void alertModUpdates(int64_t serverId, const std::string& serverName, const std::vector<std::string>& names,
                       const std::vector<std::string>& keys);
  void deleteModData(int64_t serverId);  // the report and the announced keys
  // 180 s after start, then every 1800 s: checks every server that is due.
  void modWatcher(Clock& clock, Sleeper& sleeper, std::stop_token stop);
  void checkDueMods(Sleeper& sleeper, std::stop_token stop);
  ModChecks mods;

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

  // --- self-update (selfupdate.cpp) ---
  Result<UpdateInfo> CheckForUpdate();
  UpdateInfo GetPendingUpdate();
  bool GetAutoCheckUpdates();
  Status SetAutoCheckUpdates(bool on);
  SelfUpdatePrefs GetSelfUpdatePrefs();
  Status SnoozeUpdate(const std::string& until);
  Status ScheduleUpdate(const std::string& at, bool force);
  Status CancelScheduledUpdate();
  Status SetUpdateWhenEmpty(bool on);  // on needs the role "admin"
  Json GetOccupiedServers();
  Status InstallUpdate(bool warn);
  // MAVOL_UPDATE_MANIFEST_URL, or the built-in address for this platform.
  std::string manifestURL();
  bool autoCheckUpdates();
  SelfUpdatePrefs selfUpdatePrefs();
  // The pending release while it is newer than the running version.
  std::optional<updater::Manifest> pendingManifest();
  // Fetches and verifies the manifest; a newer release becomes the pending one.
  UpdateInfo checkForUpdate();
  std::vector<OccupiedServer> occupiedServers();
  // Automatic checks, the schedule and "when empty": 10 s after start, then every minute, on the
  // clock and sleeper given (App's at start-up).
  void updateWatcher(Clock& clock, Sleeper& sleeper, std::stop_token stop);
  // Claims and re-verifies the pending release, then installs it in the background.
  Status startInstall(bool warn);
  void installUpdate(const updater::Manifest& m, bool warn, std::stop_token stop);
  // Sends message to each occupied server whose game can broadcast; the sends that succeeded.
  int broadcastToPlayers(std::string_view message);
  void warnAllPlayers(std::stop_token stop);
  // Each running server's own stop, then their exits awaited (30 s at most).
  void stopServersForUpdate(std::stop_token stop);
  SelfUpdate selfUpdate;

  // --- reachability: addresses and the router's port mapping (connect.cpp) ---
  Result<ConnectInfo> GetConnectInfo(int64_t serverId);
  // Mapping failures come back in the view's message, not as an error.
  Result<ConnectInfo> OpenServerPort(int64_t serverId);
  Status CloseServerPort(int64_t serverId);
  // The port this program has mapped on the router for the server; 0 when none.
  int mappedPort(int64_t serverId);

  // --- firewall rules (firewallrules.cpp) ---
  Result<FirewallStatus> GetFirewallStatus(int64_t serverId);
  Result<FirewallStatus> AddFirewallRules(int64_t serverId);
  Result<FirewallStatus> RemoveFirewallRules(int64_t serverId);
  Status DeclineFirewall(int64_t serverId);
  std::string GetFirewallMode();
  // Whether the platform firewall is managed here, so the Settings page offers modes only then.
  bool GetFirewallSupported();
  Status SetFirewallMode(const std::string& mode);
  FirewallSpec fwSpec(const database::Server& server, const database::Game& game);
  std::string firewallMode();  // "ask" unless the setting is "auto" or "off"
  std::string fwRuleName(const database::Server& server);
  // The status and the failure beside it (a failed load keeps Supported and Mode).
  std::pair<FirewallStatus, Status> firewallStatus(int64_t serverId);
  std::pair<FirewallStatus, Status> applyFirewall(int64_t serverId);
  void emitFirewall(int64_t serverId, const FirewallStatus& status);
  // For a server just deleted: only a safe stored name is ever removed.
  void removeFirewall(int64_t serverId, const std::string& ruleName);
  // After a server is created, imported or started, or a Bedrock server's settings are saved:
  // the offer (or an automatic apply), or where the firewall isn't managed the "ufw" hint line.
  void offerFirewall(int64_t serverId);
  void logFirewallHint(int64_t serverId);
  FirewallApplying fwApplying;

  // --- shared objects: written once during startup, read freely afterwards ---
  config::Config cfg;
  std::shared_ptr<database::DB> db;
  std::shared_ptr<secretbox::Box> box;  // null when the key file could not be loaded
  std::shared_ptr<process::Manager> pm;

  // Time source and waits of App's own background tasks (the delayed start of a restart);
  // tests replace them before startup.
  Clock* clock = &systemClock();
  Sleeper* sleeper = &realSleeper();
  // The scheduled-task loop, from start-up; destroyed before the objects its runs use.
  std::unique_ptr<scheduler::Scheduler> sched;

 private:
  bool loadConfig();
  bool openDatabase();
  void loadSecretBox();
  void repairServerStatuses();
  void removeUnfinishedImports();

  // The shell, from startup until shutdown drops it; held shared for each use.
  std::shared_mutex shellMu_;
  Shell* ctx_ = nullptr;

  mutable std::shared_mutex mu_;  // guards currentUser_ only
  std::optional<database::User> currentUser_;
  Registry ops_;
  // App's own one-off background tasks; stopped and joined at shutdown. Last, so they are
  // joined before anything they use goes.
  std::stop_source tasksStop_;
  process::TaskGroup tasks_;
};

}  // namespace mavol::app
