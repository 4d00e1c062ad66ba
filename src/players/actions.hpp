#pragma once
// Player admin actions per game: which of the seven actions a server offers right now (and why
// not), and the exact command text of an action. Nothing here sends anything.

#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace mavol::players {

// The actions, always in this order.
inline constexpr std::string_view kActions[] = {"kick",        "ban",     "unban",    "whitelist",
                                                "unwhitelist", "message", "broadcast"};

// One action as the players page sees it.
struct Capability {
  std::string Action;
  bool Supported = false;
  std::string Reason;    // empty when supported
  bool NeedsID = false;  // the command names the player by platform id
  bool operator==(const Capability&) const = default;
};
Json toJson(const Capability& c);  // "reason" left out when empty, "needsId" when false
Json toJson(const std::vector<Capability>& caps);

// The seven actions for a game, given whether RCON is ready and whether the server runs.
std::vector<Capability> Capabilities(std::string_view slug, bool rconReady, bool running);

// The command text of an action. Templates are filled in one pass, so a name or text that holds
// a placeholder stays as written.
Result<std::string> Command(std::string_view slug, std::string_view action, std::string_view name,
                            std::string_view id, std::string_view text);

// A free text made safe for any template: CR, LF, NUL, ";", '"' and '\' become spaces, the
// result is trimmed and cut to 200 bytes on a character boundary.
std::string clean(std::string_view text);

}  // namespace mavol::players
