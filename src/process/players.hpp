#pragma once
// Player tracking beside the process manager: the count of every running server from its RCON
// list command, a query probe and the console's join and leave lines; which source is believed;
// the online roster; and the RCON port every part of the program uses for a server.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "database/records.hpp"
#include "process/launch.hpp"
#include "rcon/rcon.hpp"

namespace mavol::process {

class Manager;
class Instance;

inline constexpr std::chrono::seconds kRconPollPeriod{20};
inline constexpr std::chrono::seconds kRconFresh{75};
inline constexpr std::chrono::seconds kQueryPollPeriod{15};
inline constexpr std::chrono::seconds kQueryFresh{60};

// A server's player count as the rest of the program sees it. Source is "rcon", "query", "log",
// "unknown" (Known false, Count 0) or "stopped" (not running: Count 0, Known true).
struct PlayerInfo {
  int64_t Count = 0;
  bool Known = false;
  std::string Source;
  bool operator==(const PlayerInfo&) const = default;
};
Json toJson(const PlayerInfo& info);

// The count automation acts on: -1 while unknown, which everything treats as "may have players".
inline int64_t playerArg(const PlayerInfo& info) { return info.Known ? info.Count : -1; }

// How a server is probed: Kind "a2s", "slp", "bedrock" or "" (no probe); the port the probe goes
// to; the game ports an answer may report (another port means another server answered).
struct QueryTarget {
  std::string Kind;
  int64_t Port = 0;
  std::vector<int64_t> GamePorts;
  bool operator==(const QueryTarget&) const = default;
};

// One player of an RCON list reply; ID may be empty.
struct RosterPlayer {
  std::string Name;
  std::string ID;
  bool operator==(const RosterPlayer&) const = default;
};

struct OnlinePlayer {
  std::string Name;
  std::string PlayerID;
  int64_t JoinedAt = 0;  // Unix seconds
  bool operator==(const OnlinePlayer&) const = default;
};

// The players online now. Named: the list holds the real players (a query probe only counts).
struct Roster {
  std::vector<OnlinePlayer> Players;
  PlayerInfo Info;
  bool Named = false;
};
Json toJson(const Roster& roster);  // "players" is never null

// The port RCON listens on: the server's own port for the Source games (their RCON shares the
// game port), else the game's RCON port, or the server's port when the game names none. A server
// port of 0 stands for the game's default port.
int64_t rconPort(const database::Server& server, const database::Game& game);

// The RCON command that lists players, "" when the game has none.
std::string RCONListCommand(std::string_view slug);
// The player count in an RCON list reply; nullopt when the reply does not parse.
std::optional<int64_t> ParseRCONPlayers(std::string_view slug, std::string_view reply);
// The named players of an RCON list reply; nullopt when it is no roster.
std::optional<std::vector<RosterPlayer>> ParseRCONRoster(std::string_view slug,
                                                         std::string_view reply);
// The names of a Project Zomboid "players" reply; nullopt without its header.
std::optional<std::vector<std::string>> parseZomboidPlayers(std::string_view reply);

// The join and leave patterns of a game, with the built-ins of Don't Starve Together.
std::pair<std::string, std::string> logRegexes(const database::Game& game);
bool HasLogTracking(const database::Game& game);

// Reads the server folder for the games whose query port lives in a config file.
QueryTarget ResolveQueryTarget(const database::Server& server, const database::Game& game);
// The probe's player count; nullopt on any failure or an answer from another server.
std::optional<int64_t> QueryPlayers(const QueryTarget& target, std::string_view host);

// The name of another running server that holds this server's RCON port, if any. The first of
// several servers on one port to start holds it; commands for the others must not reach it.
std::optional<std::string> rconPortHolder(Manager& mgr, const database::Server& server,
                                          const database::Game& game);

// The manager's `startPlayerPollers` hook: the RCON poller (unless another running server holds
// the port) and the query poller, each a task that ends at its first tick after the exit.
// `password` is the server's RCON password as stored at the start.
void startPlayerPollers(Manager& mgr, const std::shared_ptr<Instance>& inst,
                        const ZomboidLaunch* zomboid, std::string password,
                        rcon::Timeouts timeouts = {});

namespace detail {
// The Source-engine games, which share their status reply and their RCON on the game port.
bool sourceGame(std::string_view slug);
// What follows the first Palworld header line ("name,playeruid,steamid"); nullopt without one.
std::optional<std::string_view> linesAfterPalworldHeader(std::string_view reply);
}  // namespace detail

}  // namespace mavol::process
