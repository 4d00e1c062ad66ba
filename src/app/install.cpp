// Game files: whether SteamCMD is ready, whether a server's folder holds files, the background
// install job, and the SteamCMD update that runs before a start.


#include <unistd.h>

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "app/folder_identity.hpp"
#include "app/gamesettings.hpp"
#include "app/install.hpp"
#include "app/serverautoupdate.hpp"
#include "autoupdate/version.hpp"
#include "common/dirs.hpp"
#include "common/files.hpp"
#include "common/utf8.hpp"
#include "directinstall/directinstall.hpp"
#include "process/manager.hpp"
#include "steamcmd/steamcmd.hpp"

namespace mavol::app {

namespace {

using database::Game;
using database::Server;

// How a game's files reach a server's folder. The choice is made in installKind alone, and the
// install job, installInto and the two helpers at the end all go by it.
enum class InstallKind { Steam, Direct, Manual };

// The order matters: a game that needs SteamCMD and has an app id is Steam even if the direct
// installer supports its slug too. A blank app id, such as "  ", trims to empty, so that game
// falls through to Direct or, when its slug isn't supported, to Manual.
InstallKind installKind(const Game& game) {
  if (game.RequiresSteamCMD && !utf8::trim(game.SteamAppID).empty()) return InstallKind::Steam;
  if (directinstall::Supported(game.Slug)) return InstallKind::Direct;
  return InstallKind::Manual;
}

}  // namespace

// The transport step is kept as a replaceable function, and the install job tests that it is set
// before calling it. It captures this, so the object must stay where it was built.
Install::Install(Core& core, const Later<AutoUpdates>& autoUpdates, GameSettings& gameSettings)
    : installs(core.clock), core_(core), autoUpdates_(autoUpdates), gameSettings_(gameSettings) {
  enforceBedrockTransport = [this](const database::Server& s, const database::Game& g, int folderFd) {
    return gameSettings_.bedrockTransport(s, g, folderFd);
  };
}

bool Install::IsSteamCMDReady() { return core_.requireLogin() && steamcmd::IsInstalled(core_.cfg.SteamCMDDir); }

// False stands for several cases: no login, no such server, no folder set, a failed folder check,
// a folder that can't be opened, or an empty one. Callers can't tell them apart from the answer.
bool Install::ServerHasFiles(int64_t id) {
  if (!core_.requireLogin()) return false;
  auto server = core_.db->GetServer(id);
  if (!server || server->Directory.empty()) return false;
  // Another folder at the path of one imported in place holds none of its files: the page then
  // asks why and shows it before any press.
  if (!core_.inPlace.check(*server)) return false;
  auto dir = files::openFolder(server->Directory);
  return dir && files::holdsEntries(dir->get());
}

Status Install::SetupSteamCMD() {
  if (auto g = core_.requireLogin(); !g) return g;
  return steamcmd::Ensure(core_.cfg.SteamCMDDir, nullptr);
}

// Only "b41" selects a branch: {"gameVersion": "b41"} gives "legacy41", while another value or a
// missing key gives "".
std::string Install::zomboidBranch(const std::map<std::string, std::string>& gameSettings) {
  auto it = gameSettings.find("gameVersion");
  return it != gameSettings.end() && it->second == "b41" ? "legacy41" : "";
}

// Project Zomboid's branch follows from its game settings, so the branch stored for the server is
// not consulted for it; other games use the stored one.
std::string Install::steamBranch(const Server& server, const Game& game) {
  if (game.Slug != "project-zomboid") return core_.db->ServerSteamBranch(server.ID);
  return zomboidBranch(gameSettings_.gameSettingValues(server.ID));
}

// Checks and opens the folder in the caller's thread, then hands the long work to a task. An ok
// here means only that the job was started; its outcome comes with "install:done". Refusals made
// before the task starts come back as the returned error and send no event.
Status Install::InstallServerFiles(int64_t id) {
  if (auto g = core_.requireLogin(); !g) return g;
  auto server = core_.db->GetServer(id);
  if (!server) return fail(server.error());
  if (autoUpdates_->isRunning(id)) return fail(std::string(kUpdateInProgress));
  if (core_.pm->IsRunning(id)) return fail("stop the server before installing files");
  auto game = core_.db->GetGame(server->GameID);
  if (!game) return fail(game.error());
  const InstallKind kind = installKind(*game);
  if (kind == InstallKind::Manual)
    return fail(fmt::format("{} must be installed manually — add its files via the Files tab", game->Name));
  if (server->Directory.empty()) return fail("server has no directory configured");
  auto claimed = core_.claimServer(id, ServerClaims::Kind::Install);
  if (!claimed) return fail(claimed.error());
  if (!claimed->granted()) return fail(claimed->refusal("stop the server before installing files"));
  // Again under the claim: a start that began after the check above has ended by now.
  if (core_.pm->IsRunning(id)) return fail("stop the server before installing files");
  // The job works from the server handed back with the claim, not from the row read before it.
  server = std::move(claimed->server);
  // Shared so that the task still holds the claim after this call has returned; the opened folder
  // below is shared for the same reason.
  auto claim = std::make_shared<ServerClaims::Claim>(std::move(*claimed->claim));
  // Opened once (made where it is Mavol's own and missing) and checked: the install writes this
  // very folder, never one found at the path later (an unmounted disk's bare mount point).
  auto opened = core_.folders.forRestore(*server);
  if (!opened) return fail(opened.error());
  auto folder = std::make_shared<FolderOpener::Restoring>(std::move(*opened));

  // Server and game are captured by value because the locals end with this call. The lambda is
  // mutable so that finish can let go of its claim.
  core_.spawnTask([this, id, kind, server = *server, game = *game, claim, folder](std::stop_token) mutable {
    auto report = [this, id](const std::string& line) {
      installs.line(id, line);
      core_.emit("install:line", Json{{"serverId", id}, {"line", line}});
    };
    // Each way out of the task calls this once. The result is recorded before the event is sent,
    // so a page that asks on hearing it finds the job ended.
    auto finish = [&](bool good, const std::string& error) {
      installs.done(id, good, error);
      claim.reset();  // free before the page hears of the end, so its next start is not refused
      core_.emit("install:done", Json{{"serverId", id}, {"ok", good}, {"error", error}});
    };

    installs.begin(id);
    Status result;
    if (kind == InstallKind::Steam) {
      if (auto st = steamcmd::Ensure(core_.cfg.SteamCMDDir, report); !st) {
        report("ERROR: " + st.error().message);
        (void)core_.db->Log("error", "SteamCMD setup failed: " + st.error().message, id);
        finish(false, st.error().message);
        return;
      }
      report(fmt::format("Installing {} files (Steam app {})…", game.Name, game.SteamAppID));
      report("This can take a while for large games.");
    } else {
      report(fmt::format("Installing {} files…", game.Name));
    }
    // The transport goes into the folder installed, before the path is asked again.
    auto transport = [&](int folderFd) {
      // The row is read again because an install can run long and the server may have been edited
      // meanwhile. A failure here is only a warning: the files are in place, so the install still
      // counts as good.
      if (auto fresh = core_.db->GetServer(id); fresh && enforceBedrockTransport)
        if (auto st = enforceBedrockTransport(*fresh, game, folderFd); !st)
          report("Warning: couldn't set the Bedrock network transport: " + st.error().message);
    };
    // Asks for validation, unlike the update before a start. The empty marker makes a direct
    // install record the version its installer returns.
    if (auto installed = installInto(*folder, server, game, true, report, {}, transport); !installed)
      result = fail(installed.error());

    if (!result) {
      report("ERROR: " + result.error().message);
      (void)core_.db->Log("error", "Install failed: " + server.Name + " — " + result.error().message, id);
      finish(false, result.error().message);
      return;
    }
    report("Game files installed successfully.");
    (void)core_.db->Log("info", "Game files installed: " + server.Name, id);
    finish(true, "");
  });
  return ok();
}

// Runs in the caller's thread and returns once the update has ended, so a start can wait on it. It
// takes no claim itself and sets up SteamCMD whatever the game's kind, so it is meant for games
// where installsWithSteamCMD is true.
Status Install::updateBeforeStart(const Server& server, const Game& game) {
  if (server.Directory.empty()) return fail("server has no directory configured");
  const int64_t id = server.ID;
  auto line = [this, id](const std::string& text) {
    core_.emit("update:line", Json{{"serverId", id}, {"line", text}});
  };
  core_.emit("update:start", Json{{"serverId", id}});
  Status st = ok();
  if (!steamcmd::IsInstalled(core_.cfg.SteamCMDDir)) {
    line("Setting up SteamCMD…");
    st = steamcmd::Ensure(core_.cfg.SteamCMDDir, line);
  }
  // A failed setup skips the update and reaches the same failure path below, so "update:start" is
  // followed by one "update:done" either way.
  if (st) {
    line(fmt::format("Checking {} for updates (Steam app {})…", game.Name, game.SteamAppID));
    if (auto installed = installFiles(server, game, false, line); !installed) st = fail(installed.error());
  }
  if (st) {
    line("Server files are up to date.");
    core_.emit("update:done", Json{{"serverId", id}, {"ok", true}, {"error", ""}});
    return ok();
  }
  // The page and the log get the bare error; the caller gets it wrapped with the game's name.
  const std::string& error = st.error().message;
  line("ERROR: " + error);
  core_.emit("update:done", Json{{"serverId", id}, {"ok", false}, {"error", error}});
  (void)core_.db->Log("error", "Update before start failed: " + server.Name + " — " + error, id);
  return fail(st.error().wrap(fmt::format("couldn't update {} before starting", game.Name)));
}

// For callers that hold no opened folder. The folder opened here lives until installInto returns,
// which keeps its descriptor valid throughout.
Result<std::string> Install::installFiles(const Server& server, const Game& game, bool validate,
                                          const std::function<void(const std::string&)>& line,
                                          std::string_view marker, const ThenFunc& then) {
  auto folder = core_.folders.forRestore(server);
  if (!folder) return fail(folder.error());
  return installInto(*folder, server, game, validate, line, marker, then);
}

// Returns the version the direct installer reported, or "" for a SteamCMD install. The caller must
// keep folder open for the whole call, since the work goes through its descriptor.
Result<std::string> Install::installInto(FolderOpener::Restoring& folder, const Server& server, const Game& game,
                                         bool validate, const std::function<void(const std::string&)>& line,
                                         std::string_view marker, const ThenFunc& then) {
  Result<std::string> result = std::string();
  if (installKind(game) == InstallKind::Steam) {
    // SteamCMD and the programs it runs reach the folder through this process's descriptor.
    const std::string held = fmt::format("/proc/{}/fd/{}", ::getpid(), folder.fd.get());
    // With pid 4321 and descriptor 17 the target is "/proc/4321/fd/17". The pid is spelled out
    // because "/proc/self" would mean SteamCMD's own process.
    if (auto st = steamcmd::Install(core_.cfg.SteamCMDDir, held, game.SteamAppID, steamBranch(server, game), validate,
                                    line);
        !st)
      result = fail(st.error());
  } else {
    result = directinstall::Install(game.Slug, folder.into, line, core_.moves);
    // The version on disk, as the installer saw it; "" when it could not be looked up.
    const std::string version = marker.empty() && result ? *result : std::string(marker);
    // A marker passed in wins over the installer's version: marker "1.2" with result "1.1" writes
    // "1.2", and an empty marker writes "1.1". Nothing is written after a failed install, and a
    // failed write doesn't fail the install.
    if (result && !version.empty()) (void)autoupdate::WriteMarker(files::heldPath(folder.fd.get()), version);
  }
  if (result && then) then(folder.fd.get());
  // Done only in the folder that was checked; one gone meanwhile says so, whatever failed first.
  if (auto there = folder.into.stillAt(); !there) return fail(there.error());
  return result;
}

void Install::registerOps(Registry& reg) {
  reg.add("IsSteamCMDReady", [this] { return IsSteamCMDReady(); });
  reg.add("ServerHasFiles", [this](int64_t id) { return ServerHasFiles(id); });
  reg.add("InstallServerFiles", [this](int64_t id) { return InstallServerFiles(id); });
  reg.add("SetupSteamCMD", [this] { return SetupSteamCMD(); });
}

bool installsWithSteamCMD(const Game& game) { return installKind(game) == InstallKind::Steam; }

// These words are compared elsewhere: the import scan tests for "manual" to choose its warning, so
// a changed word must change there too.
std::string installWay(const Game& game) {
  // The switch has no default, so a compiler that checks enum switches can point out a kind added
  // later; Manual leaves it for the return below.
  switch (installKind(game)) {
    case InstallKind::Steam: return "steamcmd";
    case InstallKind::Direct: return "direct";
    case InstallKind::Manual: break;
  }
  return "manual";
}

}  // namespace mavol::app
