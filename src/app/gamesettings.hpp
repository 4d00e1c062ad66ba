#pragma once
// The Bedrock network transport: the stored choice forced into server.properties whenever the
// server's files may have changed. The settings service itself is App's, in gamesettings.cpp.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "database/records.hpp"

namespace mavol::app {

class App;

// Sets "transport" in folder/server.properties (and, for NetherNet with a port, pins
// "server-udp-ports" to it). A missing file is left missing: the install writes it later.
Status writeBedrockTransport(const std::string& folder, std::string_view transport, int port);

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

// The launch-argument fragments the next start will store from the server's game settings.
std::vector<std::string> launchFragments(App& app, const database::Server& server, const database::Game& game);

}  // namespace mavol::app
