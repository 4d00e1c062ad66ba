// The players page: the online roster, the admin actions a server offers now, and running one.

#include "app/playermanager.hpp"

#include <cctype>
#include <tuple>

#include "app/rcon.hpp"
#include "common/text.hpp"
#include "process/manager.hpp"

namespace mavol::app {

// Builds the players page of one server and runs the admin actions offered there. GetPlayers and
// PlayerAction both load the server and its game and then call playerCaps, which asks
// playerTransport how commands can be sent at that moment, so the page and the action go by the
// same rules. PlayerAction then settles the player's id, gets the command text from the players
// module and sends it through commands_. Apart from that path, addPlayerHooks gives the process
// manager the function that starts its player pollers.
Json toJson(const PlayersView& v) {
  return Json{{"roster", process::toJson(v.Roster)},
              {"capabilities", players::toJson(v.Capabilities)},
              {"history", database::toJson(v.History)},
              {"running", v.Running},
              {"transport", v.Transport}};
}

// First is whether RCON can be used, second whether the server runs. RCON needs a running server,
// a game that supports it and a stored password that is not empty.
std::pair<bool, bool> Players::playerTransport(const database::Server& server,
                                           const database::Game& game) {
  if (!core_.pm->IsRunning(server.ID)) return {false, false};
  const bool rcon =
      game.SupportsRCON && !core_.getSecret(database::serverKey(server.ID, "rcon_password")).empty();
  return {rcon, true};
}

// The transport is "rcon" whenever that is usable, "console" for a running server without it, and
// "" for a stopped one.
std::pair<std::vector<players::Capability>, std::string> Players::playerCaps(
    const database::Server& server, const database::Game& game) {
  auto [rcon, running] = playerTransport(server, game);
  return {players::Capabilities(game.Slug, rcon, running),
          rcon ? "rcon" : running ? "console" : ""};
}

Result<PlayersView> Players::GetPlayers(int64_t serverId) {
  if (auto g = core_.requireLogin(); !g) return fail(g.error());
  auto server = core_.db->GetServer(serverId);
  if (!server) return fail(server.error());
  auto game = core_.db->GetGame(server->GameID);
  if (!game) return fail(game.error());
  PlayersView v;
  v.Roster = core_.pm->Roster(serverId);
  v.Running = core_.pm->IsRunning(serverId);
  std::tie(v.Capabilities, v.Transport) = playerCaps(*server, *game);
  auto history = core_.db->PlayerHistory(serverId);
  if (!history) return fail(history.error());
  v.History = std::move(*history);
  return v;
}

Status Players::PlayerAction(int64_t serverId, const std::string& action, const std::string& name,
                         const std::string& playerId, const std::string& text) {
  if (auto g = core_.requireLogin(); !g) return g;
  auto server = core_.db->GetServer(serverId);
  if (!server) return fail(server.error());
  auto game = core_.db->GetGame(server->GameID);
  if (!game) return fail(game.error());

  auto [caps, transport] = playerCaps(*server, *game);
  // Points into caps, which must stay alive and unchanged while cap is used. The list is worked
  // out anew here, so an action from an outdated page is judged by the server's present state.
  const players::Capability* cap = nullptr;
  for (const auto& c : caps)
    if (c.Action == action) cap = &c;
  if (!cap) return fail("unknown action " + quote(action));
  if (!cap->Supported) return fail(cap->Reason);

  // An id the page did not send: the online player's, else the one the history recorded.
  std::string id = playerId;
  if (id.empty() && !name.empty()) {
    // Without a break, the last entry of that name wins. If the history has no match or cannot be
    // read either, id stays empty and goes to players::Command like that.
    for (const auto& p : core_.pm->Roster(serverId).Players)
      if (p.Name == name) id = p.PlayerID;
    if (id.empty())
      if (auto history = core_.db->PlayerHistory(serverId))
        for (const auto& p : *history)
          if (p.Name == name) id = p.PlayerID;
  }

  auto command = players::Command(game->Slug, action, name, id, text);
  if (!command) return fail(command.error());
  if (auto sent = commands_.sendServerCommand(serverId, *command); !sent) return sent;

  std::string verb = action;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  // "kick" becomes "Kick".
  verb[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(verb[0])));
  // The log entry is written only once the command was sent, and a failure to write it does not
  // turn the action into an error.
  const auto who = core_.user();
  (void)core_.db->Log("info",
                "Players: " + verb + " " + (name.empty() ? "everyone" : name) + " on " +
                    server->Name + " (by " + (who ? who->Username : "someone") + ")",
                serverId);
  return ok();
}

void Players::addPlayerHooks(process::Hooks& hooks) {
  // The hook keeps this, so the Players object must outlive it. The RCON password is read when the
  // hook runs, not when it is installed.
  hooks.startPlayerPollers = [this](process::Manager& m,
                                    const std::shared_ptr<process::Instance>& inst,
                                    const process::ZomboidLaunch* zomboid) {
    process::startPlayerPollers(m, inst, zomboid,
                                core_.getSecret(database::serverKey(inst->id(), "rcon_password")),
                                commands_.rconTimeouts);
  };
}

void Players::registerOps(Registry& reg) {
  registerSafetyOps(reg);
  reg.add("GetPlayers", [this](int64_t id) { return GetPlayers(id); });
  reg.add("PlayerAction", [this](int64_t id, const std::string& action, const std::string& name,
                                 const std::string& playerId, const std::string& text) {
    return PlayerAction(id, action, name, playerId, text);
  });
}

}  // namespace mavol::app
