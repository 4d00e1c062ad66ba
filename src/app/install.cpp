// Game files: whether SteamCMD is ready, whether a server's folder holds files, the background
// install job, and the SteamCMD update that runs before a start.

#include <dirent.h>

#include <fmt/format.h>

#include "app/app.hpp"
#include "autoupdate/version.hpp"
#include "common/files.hpp"
#include "common/utf8.hpp"
#include "directinstall/directinstall.hpp"
#include "process/manager.hpp"
#include "steamcmd/steamcmd.hpp"

namespace mavol::app {

namespace {

using database::Game;
using database::Server;

enum class InstallKind { Steam, Direct, Manual };

InstallKind installKind(const Game& game) {
  if (game.RequiresSteamCMD && !utf8::trim(game.SteamAppID).empty()) return InstallKind::Steam;
  if (directinstall::Supported(game.Slug)) return InstallKind::Direct;
  return InstallKind::Manual;
}

bool folderHasEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool any = false;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") {
      any = true;
      break;
    }
  }
  ::closedir(d);
  return any;
}

}  // namespace

bool App::IsSteamCMDReady() { return requireLogin() && steamcmd::IsInstalled(cfg.SteamCMDDir); }

bool App::ServerHasFiles(int64_t id) {
  if (!requireLogin()) return false;
  auto server = db->GetServer(id);
  return server && !server->Directory.empty() && folderHasEntries(server->Directory);
}

Status App::SetupSteamCMD() {
  if (auto g = requireLogin(); !g) return g;
  return steamcmd::Ensure(cfg.SteamCMDDir, nullptr);
}

std::string App::zomboidBranch(const std::map<std::string, std::string>& gameSettings) {
  auto it = gameSettings.find("gameVersion");
  return it != gameSettings.end() && it->second == "b41" ? "legacy41" : "";
}

std::string App::steamBranch(const Server& server, const Game& game) {
  if (game.Slug != "project-zomboid") return db->ServerSteamBranch(server.ID);
  return zomboidBranch(gameSettingValues(server.ID));
}

Status App::InstallServerFiles(int64_t id) {
  if (auto g = requireLogin(); !g) return g;
  auto server = db->GetServer(id);
  if (!server) return fail(server.error());
  if (autoUpdater.isRunning(id)) return fail(std::string(kUpdateInProgress));
  if (pm->IsRunning(id)) return fail("stop the server before installing files");
  auto game = db->GetGame(server->GameID);
  if (!game) return fail(game.error());
  const InstallKind kind = installKind(*game);
  if (kind == InstallKind::Manual)
    return fail(fmt::format("{} must be installed manually — add its files via the Files tab", game->Name));
  if (server->Directory.empty()) return fail("server has no directory configured");
  auto claim = claims.takeShared(id, ServerClaims::Kind::Install);
  if (!*claim) return fail(claim->refusal("stop the server before installing files"));
  // Again under the claim: a start that began after the check above has ended by now.
  if (pm->IsRunning(id)) return fail("stop the server before installing files");

  tasks_.spawn([this, id, kind, server = *server, game = *game, claim]() mutable {
    auto report = [this, id](const std::string& line) {
      installs.line(id, line);
      emit("install:line", Json{{"serverId", id}, {"line", line}});
    };
    auto finish = [&](bool good, const std::string& error) {
      installs.done(id, good, error);
      claim.reset();  // free before the page hears of the end, so its next start is not refused
      emit("install:done", Json{{"serverId", id}, {"ok", good}, {"error", error}});
    };

    installs.begin(id);
    Status result;
    if (kind == InstallKind::Steam) {
      if (auto st = steamcmd::Ensure(cfg.SteamCMDDir, report); !st) {
        report("ERROR: " + st.error().message);
        (void)db->Log("error", "SteamCMD setup failed: " + st.error().message, id);
        finish(false, st.error().message);
        return;
      }
      report(fmt::format("Installing {} files (Steam app {})…", game.Name, game.SteamAppID));
      report("This can take a while for large games.");
      result = steamcmd::Install(cfg.SteamCMDDir, server.Directory, game.SteamAppID, steamBranch(server, game),
                                 true, report);
    } else {
      report(fmt::format("Installing {} files…", game.Name));
      auto version = directinstall::Install(game.Slug, server.Directory, report);
      if (!version) result = fail(version.error());
      // The version on disk, as the installer saw it; "" when it could not be looked up.
      else if (!version->empty()) (void)autoupdate::WriteMarker(server.Directory, *version);
    }

    if (!result) {
      report("ERROR: " + result.error().message);
      (void)db->Log("error", "Install failed: " + server.Name + " — " + result.error().message, id);
      finish(false, result.error().message);
      return;
    }
    if (auto fresh = db->GetServer(id); fresh && enforceBedrockTransport) {
      if (auto st = enforceBedrockTransport(*fresh, game); !st)
        report("Warning: couldn't set the Bedrock network transport: " + st.error().message);
    }
    report("Game files installed successfully.");
    (void)db->Log("info", "Game files installed: " + server.Name, id);
    finish(true, "");
  });
  return ok();
}

Status App::updateBeforeStart(const Server& server, const Game& game) {
  if (server.Directory.empty()) return fail("server has no directory configured");
  const int64_t id = server.ID;
  auto line = [this, id](const std::string& text) {
    emit("update:line", Json{{"serverId", id}, {"line", text}});
  };
  emit("update:start", Json{{"serverId", id}});
  Status st = ok();
  if (!steamcmd::IsInstalled(cfg.SteamCMDDir)) {
    line("Setting up SteamCMD…");
    st = steamcmd::Ensure(cfg.SteamCMDDir, line);
  }
  if (st) {
    line(fmt::format("Checking {} for updates (Steam app {})…", game.Name, game.SteamAppID));
    st = steamcmd::Install(cfg.SteamCMDDir, server.Directory, game.SteamAppID, steamBranch(server, game), false,
                           line);
  }
  if (st) {
    line("Server files are up to date.");
    emit("update:done", Json{{"serverId", id}, {"ok", true}, {"error", ""}});
    return ok();
  }
  const std::string& error = st.error().message;
  line("ERROR: " + error);
  emit("update:done", Json{{"serverId", id}, {"ok", false}, {"error", error}});
  (void)db->Log("error", "Update before start failed: " + server.Name + " — " + error, id);
  return fail(st.error().wrap(fmt::format("couldn't update {} before starting", game.Name)));
}

void registerInstall(App& app, Registry& reg) {
  reg.add("IsSteamCMDReady", [&app] { return app.IsSteamCMDReady(); });
  reg.add("ServerHasFiles", [&app](int64_t id) { return app.ServerHasFiles(id); });
  reg.add("InstallServerFiles", [&app](int64_t id) { return app.InstallServerFiles(id); });
  reg.add("SetupSteamCMD", [&app] { return app.SetupSteamCMD(); });
}

bool installsWithSteamCMD(const Game& game) { return installKind(game) == InstallKind::Steam; }

std::string installWay(const Game& game) {
  switch (installKind(game)) {
    case InstallKind::Steam: return "steamcmd";
    case InstallKind::Direct: return "direct";
    case InstallKind::Manual: break;
  }
  return "manual";
}

}  // namespace mavol::app
