#pragma once
// Players: the players page, the player actions and the player-count report (playermanager.cpp,
// playersafety.cpp).

#include <string>
#include <vector>

#include "app/core.hpp"
#include "app/registry.hpp"
#include "common/json.hpp"
#include "database/records.hpp"
#include "players/actions.hpp"
#include "process/players.hpp"

namespace mavol::process {
struct Hooks;
}

namespace mavol::app {

// The players page: who is online, which admin actions work now, everyone ever seen.
struct PlayersView {
  process::Roster Roster;
  std::vector<players::Capability> Capabilities;
  std::vector<database::PlayerRecord> History;
  bool Running = false;
  std::string Transport;  // "rcon", "console", or "" while stopped
};
Json toJson(const PlayersView& v);

// How automation sees a server's count, and the warning when it can't.
struct PlayerVisibility {
  std::string Mode;  // "rcon", "query", "log", "rcon-needs-password", "none"
  process::PlayerInfo Live;
  std::string Message;
};
Json toJson(const PlayerVisibility& v);

class Commands;

class Players {
 public:
  Players(Core& core, Commands& commands)
      : core_(core), commands_(commands) {}
  void registerOps(Registry& reg);
  Result<PlayersView> GetPlayers(int64_t serverId);
  Status PlayerAction(int64_t serverId, const std::string& action, const std::string& name,
                      const std::string& playerId, const std::string& text);
  Result<PlayerVisibility> GetPlayerVisibility(int64_t serverId);
  // Also for automation and remote requests; `process::playerArg` turns Live into the count
  // they act on (-1 while unknown).
  PlayerVisibility playerVisibility(int64_t serverId);
  // The process manager's player pollers, with the password stored at each start.
  void addPlayerHooks(process::Hooks& hooks);

 private:
  void registerSafetyOps(Registry& reg);
  // (RCON ready, running): RCON is ready on a running server of an RCON game with a password.
  std::pair<bool, bool> playerTransport(const database::Server& server, const database::Game& game);
  // The seven actions and the transport: "rcon", "console", or "" while stopped.
  std::pair<std::vector<players::Capability>, std::string> playerCaps(
      const database::Server& server, const database::Game& game);
  Core& core_;
  Commands& commands_;
};

}  // namespace mavol::app
