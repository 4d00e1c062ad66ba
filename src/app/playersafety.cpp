// How the program can see a server's player count, and the warning when it can't: automation
// never takes an unknown count for an empty server.

#include "app/playermanager.hpp"
#include "app/rcon.hpp"
#include "process/manager.hpp"

namespace mavol::app {

namespace {

constexpr std::string_view kBase =
    "Player count unavailable, so Mavol won't restart or update this server automatically (it "
    "never assumes it's empty).";

// Used once a server's game record has been read and a likely cause can be named; a failed lookup
// reports kBase alone.
std::string warning(std::string_view extra) { return std::string(kBase) + " " + std::string(extra); }

}  // namespace

Json toJson(const PlayerVisibility& v) {
  return Json{{"mode", v.Mode}, {"live", process::toJson(v.Live)}, {"message", v.Message}};
}

// Picks the first source that applies, in the order RCON, query, log. A game with an RCON list
// command but no password still gets "query" if a query target resolves, and is asked for a
// password only when nothing else works.
PlayerVisibility Players::playerVisibility(int64_t serverId) {
  PlayerVisibility v;
  v.Live = core_.pm->PlayerState(serverId);
  auto server = core_.db->GetServer(serverId);
  // A failed server lookup passes its error on as the game's, so the one check below covers both.
  auto game = server ? core_.db->GetGame(server->GameID) : Result<database::Game>(fail(server.error()));
  if (!server || !game) {
    v.Mode = "none";
    v.Message = kBase;
    return v;
  }
  // RCON support alone isn't enough: the game must also have a command that lists its players.
  const bool list = game->SupportsRCON && !process::RCONListCommand(game->Slug).empty();
  // Project Zomboid's password is made at its first start.
  const bool password = !core_.getSecret(database::serverKey(serverId, "rcon_password")).empty() ||
                        game->Slug == "project-zomboid";
  if (list && password) {
    v.Mode = "rcon";
  } else if (!process::ResolveQueryTarget(*server, *game).Kind.empty()) {
    v.Mode = "query";
  } else if (process::HasLogTracking(*game)) {
    v.Mode = "log";
  } else if (list) {
    v.Mode = "rcon-needs-password";
    v.Message = warning("Set an RCON password in Settings so Mavol can see players.");
  } else {
    v.Mode = "none";
    v.Message = warning(
        "This game doesn't report players to Mavol. Use Update now or Restart when you know "
        "nobody is on.");
  }
  // Reached with an empty Message only when a source was chosen. A stopped server gets no warning,
  // since its count is expected to be unknown.
  if (v.Message.empty() && !v.Live.Known && core_.pm->IsRunning(serverId))
    v.Message = warning(
        "Mavol can't reach this server's player count right now. Check that the server finished "
        "starting and its query/RCON port isn't blocked or changed.");
  return v;
}

Result<PlayerVisibility> Players::GetPlayerVisibility(int64_t serverId) {
  if (auto g = core_.requireLogin(); !g) return fail(g.error());
  return playerVisibility(serverId);
}

void Players::registerSafetyOps(Registry& reg) {
  reg.add("GetPlayerVisibility", [this](int64_t id) { return GetPlayerVisibility(id); });
}

}  // namespace mavol::app
