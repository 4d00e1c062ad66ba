/*
 * Checks the command text WarnCommand builds for a game's slug and a message, with an empty string
 * where it builds none.
 */
#include <gtest/gtest.h>

#include "autoupdate/warn.hpp"

namespace mavol::autoupdate {
namespace {

TEST(WarnCommand, EachGameBroadcastsInItsOwnForm) {
  // The spaces and inner quotes matter: palworld turns spaces into underscores, and
  // project-zomboid wraps the text in double quotes, so inner ones become single.
  const std::string msg = R"(Server restarting for an update in 5 minutes "now")";
  struct Case {
    const char* slug;
    std::string want;
  } cases[] = {
      {"cs2", "say " + msg},
      {"minecraft-bedrock", "say " + msg},
      {"terraria", "say " + msg},
      {"palworld", R"(Broadcast Server_restarting_for_an_update_in_5_minutes_"now")"},
      {"project-zomboid", R"(servermsg "Server restarting for an update in 5 minutes 'now'")"},
      {"ark-survival-evolved", "ServerChat " + msg},
      {"valheim", ""},
      {"satisfactory", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(WarnCommand(c.slug, msg), c.want) << c.slug;
}

}  // namespace
}  // namespace mavol::autoupdate
