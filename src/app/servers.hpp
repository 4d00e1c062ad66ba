#pragma once
// The server command layer: server records, start, stop, restart and the console (servers.cpp).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "app/core.hpp"
#include "app/later.hpp"
#include "app/registry.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace mavol::app {

// The argument of CreateServer. Missing or null members keep their defaults.
struct NewServerInput {
  std::string Name;
  int64_t GameID = 0;
  int64_t Port = 0;  // 0 = the game's default port
  int64_t MaxPlayers = 0;
  std::string LaunchArgs;

  static Result<NewServerInput> fromJson(const Json& j);
};

// Server and game names are shown in lists, titles and messages: at most this many characters.
inline constexpr size_t kMaxNameChars = 200;
// "<what> name must be at most 200 characters" for a longer name.
Status checkNameLength(std::string_view what, std::string_view name);

// A server name reaches launch arguments and config files, where these characters could split or
// end a value: refused on create and on update, as is an overlong name.
Status checkServerName(std::string_view name);

// A created server's folder name, "<id>-<slug of the name>", cut to nameMax bytes (what the file
// system takes for one name) without a trailing "-".
std::string serverFolderName(int64_t id, std::string_view name, size_t nameMax);
// The folder for a new server in the servers folder: serverFolderName's, or when something already
// stands there ("<id>-<slug>-2", …) the first free one, so a folder that a cut left without its
// record is never taken over (nor blocks the server). An empty folder is taken when takeEmpty.
std::string newServerFolder(const std::string& serversDir, int64_t id, std::string_view name, bool takeEmpty);
// Whether `base` is one of the names newServerFolder gives a server of that id and name.
bool isServerFolderName(const std::string& serversDir, int64_t id, std::string_view name, std::string_view base);

// A port outside 0–65535 or a negative player limit: refused on create and on update.
Status checkServerNumbers(int64_t port, int64_t maxPlayers);

// What this copy answers for a server that runs in another copy of the program.
inline constexpr std::string_view kRunsElsewhereStop = "this server runs in another Mavol window: stop it there";
inline constexpr std::string_view kRunsElsewhereRestart = "this server runs in another Mavol window: restart it there";

class AutoUpdates;
class Connect;
class Crashes;
class Firewall;
class GameSettings;
class Install;
class Mods;

class Servers {
 public:
  Servers(Core& core, const Later<AutoUpdates>& autoUpdates, Connect& connect, const Later<Crashes>& crashes,
          Firewall& firewall, GameSettings& gameSettings, Install& install, Mods& mods)
      : core_(core),
        autoUpdates_(autoUpdates),
        connect_(connect),
        crashes_(crashes),
        firewall_(firewall),
        gameSettings_(gameSettings),
        install_(install),
        mods_(mods) {}
  void registerOps(Registry& reg);
  // Start-up: processes of an earlier run are never re-attached, so nothing can still be running.
  void repairServerStatuses();
  // Start-up: finishes the deletes (of servers, backups and snapshots) that a cut left, as
  // Mavol's own records of them name them.
  void finishCutDeletes();
  Result<std::vector<database::Server>> GetServers();
  Result<database::Server> GetServer(int64_t id);
  Result<database::Server> CreateServer(const NewServerInput& input);
  Status UpdateServer(const database::Server& server);
  Status DeleteServer(int64_t id, bool deleteFiles);
  // What a deletion with the files would do, for the Delete dialog: {"refusal", "keepsFolder"}.
  Result<Json> CheckDeleteServer(int64_t id);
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
  // Called before GetServers and GetServer read the store, so that what another window changes
  // after the page's list is told to the page (the follow compares from no later than this).
  std::function<void()> beforeList;

 private:
  // What deleting the server's files means: the relative name of its folder beneath the servers
  // folder (empty when the folder is not one Mavol made, which then stays), or why it is refused.
  struct FilesToDelete {
    std::string rel;
    std::string refusal;
  };
  FilesToDelete filesToDelete(const database::Server& server);
  Status dropRecords(const database::Server& server);

  Core& core_;
  const Later<AutoUpdates>& autoUpdates_;
  Connect& connect_;
  const Later<Crashes>& crashes_;
  Firewall& firewall_;
  GameSettings& gameSettings_;
  Install& install_;
  Mods& mods_;
};

}  // namespace mavol::app
