#pragma once
// Types of the server command layer (servers.cpp) that App's declarations need.

#include <cstdint>
#include <string>

#include "common/json.hpp"
#include "common/result.hpp"

namespace mavol::app {

// The argument of CreateServer. Missing or null members keep their defaults.
struct NewServerInput {
  std::string Name;
  int64_t GameID = 0;
  int64_t Port = 0;  // 0 = the game's default port
  int64_t MaxPlayers = 0;
  std::string LaunchArgs;

  static Result<NewServerInput> fromJson(const Json& j);
};

// Server and game names are shown in lists, titles and messages: at most this many characters.
inline constexpr size_t kMaxNameChars = 200;
// "<what> name must be at most 200 characters" for a longer name.
Status checkNameLength(std::string_view what, std::string_view name);

// A server name reaches launch arguments and config files, where these characters could split or
// end a value: refused on create and on update, as is an overlong name.
Status checkServerName(std::string_view name);

// A created server's folder name, "<id>-<slug of the name>", cut to nameMax bytes (what the file
// system takes for one name) without a trailing "-".
std::string serverFolderName(int64_t id, std::string_view name, size_t nameMax);

// A port outside 0–65535 or a negative player limit: refused on create and on update.
Status checkServerNumbers(int64_t port, int64_t maxPlayers);

}  // namespace mavol::app
