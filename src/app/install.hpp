#pragma once
// Game files: SteamCMD, the direct installers, and the progress of each install.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/core.hpp"
#include "app/install_tracker.hpp"
#include "app/later.hpp"
#include "app/registry.hpp"

namespace mavol::app {

// True for a game whose files SteamCMD installs: it needs SteamCMD and has a Steam app id.
bool installsWithSteamCMD(const database::Game& game);
// How the game's files get onto the PC without a person: "steamcmd", "direct" (an installer of
// our own) or "manual".
std::string installWay(const database::Game& game);

class AutoUpdates;
class GameSettings;

class Install {
 public:
  Install(Core& core, const Later<AutoUpdates>& autoUpdates, GameSettings& gameSettings);
  void registerOps(Registry& reg);
  bool IsSteamCMDReady();
  // Whether the server's own folder holds files: false in every failing case, and where another
  // folder is at the path of one imported in place.
  bool ServerHasFiles(int64_t id);
  // Checks, then starts the background install job; its progress goes to "install:line",
  // "install:done", the activity log and `installs`.
  Status InstallServerFiles(int64_t id);
  Status SetupSteamCMD();
  // Brings a SteamCMD game's files up to date before a start, reporting through "update:*".
  Status updateBeforeStart(const database::Server& server, const database::Game& game);
  // Puts the game's files into the server's folder, opened once (made where it is Mavol's own and
  // missing) and checked: a direct installer writes through its descriptor, SteamCMD is given the
  // folder by the descriptor's magic link, so neither writes one found at the path later. Answers
  // ok only while the path still names that folder (FolderOpener::notThere otherwise). A
  // direct install writes the version marker, `marker` or else the version it installed; the
  // version installed is returned ("" for SteamCMD, or where it could not be looked up). `then`,
  // when given, runs once the files are in, in that same folder (its descriptor), before the path
  // is asked again.
  using ThenFunc = std::function<void(int folderFd)>;
  Result<std::string> installFiles(const database::Server& server, const database::Game& game, bool validate,
                                   const std::function<void(const std::string&)>& line, std::string_view marker = {},
                                   const ThenFunc& then = {});
  // The branch SteamCMD installs and updates for a server; "" is the public branch.
  std::string steamBranch(const database::Server& server, const database::Game& game);
  // Progress of every server's latest install; tests drive it too.
  InstallTracker installs;
  // Forces the chosen Bedrock network transport into a server's files after an install, in its
  // folder as the install opened it (folderFd): the game settings' own step. Tests replace it;
  // while empty an install does nothing here.
  std::function<Status(const database::Server&, const database::Game&, int folderFd)> enforceBedrockTransport;
  // Project Zomboid's branch from its game settings: "legacy41" for "gameVersion" "b41".
  static std::string zomboidBranch(const std::map<std::string, std::string>& gameSettings);

 private:
  Result<std::string> installInto(FolderOpener::Restoring& folder, const database::Server& server,
                                  const database::Game& game, bool validate,
                                  const std::function<void(const std::string&)>& line, std::string_view marker,
                                  const ThenFunc& then);

  Core& core_;
  const Later<AutoUpdates>& autoUpdates_;
  GameSettings& gameSettings_;
};

}  // namespace mavol::app
