#pragma once
// The in-game broadcast with which players are warned before a restart.

#include <string>
#include <string_view>

namespace mavol::autoupdate {

// The game's broadcast command carrying message, or "" when the game has none.
std::string WarnCommand(std::string_view gameSlug, std::string_view message);

}  // namespace mavol::autoupdate
