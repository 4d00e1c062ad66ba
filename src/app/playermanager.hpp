#pragma once
// Types of the players page and of the player-count report (playermanager.cpp,
// playersafety.cpp) that App's declarations need.

#include <string>
#include <vector>

#include "common/json.hpp"
#include "database/records.hpp"
#include "players/actions.hpp"
#include "process/players.hpp"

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

}  // namespace mavol::app
