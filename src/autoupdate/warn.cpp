/*
 * Turns a warning text into the console command of the given game, matching the slug exactly and
 * adapting the text where the command's syntax needs it.
 */
#include "autoupdate/warn.hpp"

#include <algorithm>
#include <array>

namespace mavol::autoupdate {

std::string WarnCommand(std::string_view gameSlug, std::string_view message) {
  static constexpr std::array<std::string_view, 11> kSay = {
      "cs2",
      "cs-source",
      "team-fortress-2",
      "left-4-dead-2",
      "day-of-defeat-source",
      "garrys-mod",
      "rust",
      "killing-floor-2",
      "terraria",
      "minecraft-java",
      "minecraft-bedrock"};
  if (std::find(kSay.begin(), kSay.end(), gameSlug) != kSay.end())
    return "say " + std::string(message);
  if (gameSlug == "palworld") {
    // Its broadcast takes one argument, so the words are joined.
    std::string text(message);
    // "Restart in 5" becomes "Broadcast Restart_in_5".
    std::replace(text.begin(), text.end(), ' ', '_');
    return "Broadcast " + text;
  }
  if (gameSlug == "project-zomboid") {
    std::string text(message);
    // A double quote in the message would end the quoted argument early, so it becomes a single
    // one.
    std::replace(text.begin(), text.end(), '"', '\'');
    return "servermsg \"" + text + "\"";
  }
  if (gameSlug == "ark-survival-evolved")
    return "ServerChat " + std::string(message);
  return "";
}

} // namespace mavol::autoupdate
