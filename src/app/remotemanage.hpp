#pragma once
// Remote commands: what a request from a paired phone or the linked web panel does once the
// request policy has let it through. Phone ops call the application's internal operations and
// need nobody signed in on the PC; web-panel ops go through the window's own bound operations, so
// their access checks apply with the PC's signed-in user.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "app/core.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "database/records.hpp"
#include "remote/policy.hpp"

namespace mavol::app {
class AutoUpdates;
class Backups;
class Commands;
class Connect;
class Crashes;
class Games;
class GameSettings;
class Install;
class Mods;
class Players;
class Servers;
}

namespace mavol::app::remotecmd {

// What remote requests act on: the core and the features whose operations they call.
struct Targets {
  Core& core;
  AutoUpdates& autoUpdates;
  Backups& backups;
  Commands& commands;
  Connect& connect;
  Crashes& crashes;
  Games& games;
  GameSettings& gameSettings;
  Install& install;
  Mods& mods;
  Players& players;
  Servers& servers;
};

// Argument records of the ops that take "args". Members a request leaves out, or sends as null,
// keep their zero values; a member of another JSON type makes the request "bad request".
struct RestoreArgs {
  int64_t backup = 0;
  static Result<RestoreArgs> fromJson(const Json& j);
};
struct CommandArgs {
  std::string command;
  static Result<CommandArgs> fromJson(const Json& j);
};
struct SettingsArgs {
  std::map<std::string, std::string> values;
  std::optional<std::string> name;
  std::optional<int64_t> port, maxPlayers;
  std::optional<bool> autoStart;
  static Result<SettingsArgs> fromJson(const Json& j);
};
struct PlayerActionArgs {
  std::string action, name, playerId, text;
  static Result<PlayerActionArgs> fromJson(const Json& j);
};

// The request's "args" parsed; null when absent or the literal null; "bad request" when the text
// does not parse.
Result<Json> requestArgs(const remote::Request& req);

// Decodes the request's "args" into target: empty "args" leave it as it is, anything that does
// not decode as T is "bad request".
template <class T>
Status remoteArgs(T& target, const remote::Request& req) {
  auto j = requestArgs(req);
  if (!j) return fail(j.error());
  if (j->is_null()) return ok();
  auto r = T::fromJson(*j);
  if (!r) return fail("bad request");
  target = std::move(*r);
  return ok();
}


}  // namespace mavol::app::remotecmd

namespace mavol::app {

// The remote commands as one feature: what the relay host hands over for each request.
class RemoteCommands {
 public:
  RemoteCommands(Core& core, AutoUpdates& autoUpdates, Backups& backups, Commands& commands, Connect& connect,
                 Crashes& crashes, Games& games, GameSettings& gameSettings, Install& install, Mods& mods,
                 Players& players, Servers& servers)
      : targets_{core,  autoUpdates, backups, commands, connect, crashes, games,
                 gameSettings, install, mods, players,  servers} {}

  // A request the policy let through: the phone ops, the account's web-panel ops, or a refusal.
  Result<Json> Do(const std::string& op, const remote::Request& req);
  // The web-panel ops.
  Result<Json> manage(const std::string& op, const remote::Request& req);
  // What the relay tells about a server's players.
  remote::PlayerState playersOf(const database::Server& s);

 private:
  remotecmd::Targets targets_;
};

}  // namespace mavol::app

