#pragma once
// The Bedrock network transport: the stored choice forced into server.properties whenever the
// server's files may have changed, and the game-settings feature (gamesettings.cpp, firstrun.cpp).

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/core.hpp"
#include "app/registry.hpp"
#include "common/result.hpp"
#include "database/records.hpp"

namespace mavol::process {
struct Hooks;
}

namespace mavol::app {


// Sets "transport" in server.properties of the server folder open at folderFd (and, for NetherNet
// with a port, pins "server-udp-ports" to it). A missing file is left missing: the install writes
// it later.
Status writeBedrockTransport(int folderFd, std::string_view transport, int port);

// The trimmed value of the first `key=` line of a properties file; "" when absent or unreadable.
std::string readProperty(const std::string& file, std::string_view key);

// Whether the server folder's server.properties says NetherNet.
bool bedrockUsesNetherNet(const std::string& folder);

// A server's reset list (the config-file keys set back to their defaults, which the next start
// writes once more) and its stored game settings, read together.
struct ResetState {
  std::vector<std::string> keys;
  std::map<std::string, std::string> values;
};
// The reset list a start leaves: the list as it is `now`, without the keys the start read from it
// and wrote (`applied`) whose stored value is still the one it read. A key a save added or
// changed while the start ran stays for the next start.
std::vector<std::string> remainingResetKeys(const ResetState& read, const std::set<std::string>& applied,
                                            const ResetState& now);


class Firewall;

class GameSettings {
 public:
  GameSettings(Core& core, Firewall& firewall)
      : core_(core), firewall_(firewall) {}
  void registerOps(Registry& reg);
  // The server's settings with their values (core-bound ones left out; passwords as the mask).
  Result<Json> GetGameSettings(int64_t id);
  // Replaces the values the user set; unknown and core keys are dropped, each value is checked.
  Status SetGameSettings(int64_t id, const std::map<std::string, std::string>& values);
  // Before every start: config-file values written, launch fragments stored in `launchvars`.
  // folderFd is the server's folder as the start opened and checked it: the files are written
  // there, never in a folder found at its path meanwhile.
  Status applyGameSettings(const database::Server& server, const database::Game& game, int folderFd);
  // The stored values (password values still sealed); empty on any failure.
  std::map<std::string, std::string> gameSettingValues(int64_t id);
  // "nethernet" or "raknet" from the stored "transport" setting.
  std::string bedrockTransportChoice(int64_t id);
  // The stored transport forced into a Bedrock server's files, in its folder open at folderFd;
  // other servers: nothing.
  Status bedrockTransport(const database::Server& server, const database::Game& game, int folderFd);
  // The launch-argument fragments the next start will store from the server's game settings.
  std::vector<std::string> launchFragments(const database::Server& server, const database::Game& game);
  // The process manager's first-run and Project Zomboid hooks.
  void addLaunchHooks(process::Hooks& hooks);

 private:
  // The folder a server's config-file settings are written in, for the games that read their
  // configuration from the home folder: that folder with its first-run files written first (so a
  // settings write never makes a partial file they would keep). Other games: the server folder.
  Result<std::string> settingsFolder(const database::Server& server, const database::Game& game);
  Core& core_;
  Firewall& firewall_;
  // Saves add keys to a server's reset list and starts take away the keys they applied; each of
  // those reads and rewrites the list whole, so they take turns.
  std::mutex resetListMu_;
};

}  // namespace mavol::app
