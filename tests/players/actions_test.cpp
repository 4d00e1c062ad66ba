// The admin command table: capabilities per game and state, and the command texts with their
// validation.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "players/actions.hpp"

namespace mavol::players {
namespace {

std::string errorOf(const Result<std::string>& r) { return r ? "(ok) " + *r : r.error().message; }

const std::string kNeedsRcon = "Needs RCON. Turn on RCON with a password in the server's settings.";
const std::string kStartFirst = "Start the server (or turn on RCON) to send commands.";
const std::string kConsoleOnly = "The server must be running to take console commands.";

// action -> "ok" or the reason, in action order; "*" marks NeedsID.
std::vector<std::string> summary(const std::vector<Capability>& caps) {
  std::vector<std::string> out;
  for (const auto& c : caps)
    out.push_back(c.Action + (c.NeedsID ? "*" : "") + ": " + (c.Supported ? "ok" : c.Reason));
  return out;
}

TEST(Capabilities, GamesWithoutRowsGiveOneReasonForEveryAction) {
  const std::string valheim =
      "Valheim's dedicated server takes no remote commands. Edit "
      "adminlist/bannedlist/permittedlist.txt instead.";
  for (auto [slug, reason] : {std::pair<std::string, std::string>{"valheim", valheim},
                              {"satisfactory",
                               "Satisfactory is managed in game or through its HTTPS API, which "
                               "Mavol doesn't speak yet."},
                              {"my-own-game", "Mavol doesn't know this game's admin commands."}}) {
    auto caps = Capabilities(slug, true, true);
    ASSERT_EQ(caps.size(), 7u);
    for (size_t i = 0; i < caps.size(); ++i) {
      EXPECT_EQ(caps[i].Action, kActions[i]);
      EXPECT_FALSE(caps[i].Supported);
      EXPECT_EQ(caps[i].Reason, reason) << slug;
    }
  }
}

TEST(Capabilities, RulesApplyInOrderOverSlugRconAndRunning) {
  struct Case {
    std::string slug;
    bool rcon, running;
    std::vector<std::string> want;
  };
  const std::string noWhitelist = "Palworld has no whitelist.";
  const Case cases[] = {
      {"palworld", false, true,
       {"kick*: " + kNeedsRcon, "ban*: " + kNeedsRcon,
        "unban: Palworld's RCON has no unban command. Remove the ID from banlist.txt in the "
        "server's save folder.",
        "whitelist: " + noWhitelist, "unwhitelist: " + noWhitelist,
        "message: Palworld's RCON can't message one player. Use broadcast.",
        "broadcast: " + kNeedsRcon}},
      {"palworld", true, true,
       {"kick*: ok", "ban*: ok",
        "unban: Palworld's RCON has no unban command. Remove the ID from banlist.txt in the "
        "server's save folder.",
        "whitelist: " + noWhitelist, "unwhitelist: " + noWhitelist,
        "message: Palworld's RCON can't message one player. Use broadcast.", "broadcast: ok"}},
      {"minecraft-java", false, false,
       {"kick: " + kStartFirst, "ban: " + kStartFirst, "unban: " + kStartFirst,
        "whitelist: " + kStartFirst, "unwhitelist: " + kStartFirst, "message: " + kStartFirst,
        "broadcast: " + kStartFirst}},
      {"minecraft-java", false, true,
       {"kick: ok", "ban: ok", "unban: ok", "whitelist: ok", "unwhitelist: ok", "message: ok",
        "broadcast: ok"}},
      {"minecraft-java", true, false,
       {"kick: ok", "ban: ok", "unban: ok", "whitelist: ok", "unwhitelist: ok", "message: ok",
        "broadcast: ok"}},
      {"terraria", true, false,
       {"kick: " + kConsoleOnly, "ban: " + kConsoleOnly,
        "unban: Terraria's server console has no unban command. Remove the player from "
        "banlist.txt.",
        "whitelist: Terraria has no whitelist; use a server password.",
        "unwhitelist: Terraria has no whitelist; use a server password.",
        "message: Terraria's console can't message one player. Use broadcast.",
        "broadcast: " + kConsoleOnly}},
      {"cs-source", true, true,
       {"kick: ok", "ban*: ok", "unban*: ok",
        "whitelist: Source servers have no built-in whitelist (that needs a SourceMod plugin).",
        "unwhitelist: Source servers have no built-in whitelist (that needs a SourceMod plugin).",
        "message: Source servers can't message one player without a SourceMod plugin. Use "
        "broadcast.",
        "broadcast: ok"}},
      {"cs2", false, true,
       {"kick: " + kNeedsRcon,
        "ban: CS2 has no working built-in ban command; bans need a plugin (e.g. "
        "CounterStrikeSharp).",
        "unban: CS2 has no working built-in ban command; bans need a plugin (e.g. "
        "CounterStrikeSharp).",
        "whitelist: CS2 has no built-in whitelist.", "unwhitelist: CS2 has no built-in whitelist.",
        "message: CS2 can't message one player without a plugin. Use broadcast.",
        "broadcast: " + kNeedsRcon}},
      {"dont-starve-together", false, true,
       {"kick: DST kicks by internal user ID, which its log doesn't show. Kick from in game.",
        "ban: DST bans by internal user ID, which its log doesn't show. Ban from in game.",
        "unban: This game has no command for that.", "whitelist: This game has no command for that.",
        "unwhitelist: This game has no command for that.",
        "message: This game has no command for that.", "broadcast: ok"}},
      {"minecraft-bedrock", false, true,
       {"kick: ok", "ban: Bedrock Dedicated Server has no ban command. Use the allowlist instead.",
        "unban: Bedrock Dedicated Server has no ban command. Use the allowlist instead.",
        "whitelist: ok", "unwhitelist: ok", "message: ok", "broadcast: ok"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slug + (c.rcon ? " rcon" : "") + (c.running ? " running" : ""));
    EXPECT_EQ(summary(Capabilities(c.slug, c.rcon, c.running)), c.want);
  }
}

TEST(Capabilities, JsonLeavesOutEmptyReasonAndFalseNeedsId) {
  auto caps = Capabilities("palworld", true, true);
  EXPECT_EQ(toJson(caps[0]), Json::parse(R"({"action":"kick","supported":true,"needsId":true})"));
  EXPECT_EQ(toJson(caps[6]), Json::parse(R"({"action":"broadcast","supported":true})"));
  EXPECT_EQ(toJson(caps[5])["reason"], "Palworld's RCON can't message one player. Use broadcast.");
}

TEST(Command, BuildsTheGamesCommandText) {
  struct Case {
    const char *slug, *action, *name, *id, *text, *want;
  };
  const Case cases[] = {
      {"minecraft-java", "kick", "Steve", "", "", "kick Steve"},
      {"minecraft-java", "ban", "Steve", "", "griefing", "ban Steve griefing"},
      {"minecraft-java", "unban", "Steve", "", "", "pardon Steve"},
      {"minecraft-java", "message", "Steve", "", " hi there ", "tell Steve hi there"},
      {"minecraft-bedrock", "whitelist", "Alex Two", "", "", "allowlist add \"Alex Two\""},
      {"cs-source", "kick", "Big Bob", "", "", "kick \"Big Bob\""},
      {"garrys-mod", "ban", "Bob", "STEAM_1:0:123", "", "banid 0 STEAM_1:0:123 kick; writeid"},
      {"team-fortress-2", "unban", "", "[U:1:22]", "", "removeid [U:1:22]; writeid"},
      {"palworld", "kick", "", "steam_7656", "", "KickPlayer steam_7656"},
      {"ark-survival-evolved", "broadcast", "", "", "restart soon", "Broadcast restart soon"},
      {"project-zomboid", "broadcast", "", "", "bye", "servermsg \"bye\""},
      {"project-zomboid", "kick", "Rick Grimes", "", "", "kickuser \"Rick Grimes\""},
      // Each removed character becomes a space; the text is then trimmed, not squeezed.
      {"dont-starve-together", "broadcast", "", "", "Hello \"world\"; bye",
       "c_announce(\"Hello  world   bye\")"},
      // A reason of only spaces is no reason.
      {"minecraft-java", "kick", "Steve", "", "   ", "kick Steve"},
      // One pass: placeholders inside the values stay as they are.
      {"minecraft-java", "message", "{text}", "", "{name} {id}", "tell {text} {name} {id}"},
      {"cs-source", "kick", "{id}", "", "", "kick \"{id}\""},
      {"minecraft-java", "kick", "a{qtext}", "", "{qtext}", "kick a{qtext} {qtext}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.slug) + " " + c.action);
    auto r = Command(c.slug, c.action, c.name, c.id, c.text);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.want);
  }
}

TEST(Command, RefusesWithItsFiveErrors) {
  struct Case {
    const char *slug, *action, *name, *id, *text, *error;
  };
  const char* needsId =
      "this action needs the player's ID (SteamID), which Mavol doesn't have for them";
  const char* spaces = "player names with spaces can't be used with this game's commands";
  const std::string tooLong(65, 'x');
  const Case cases[] = {
      {"valheim", "kick", "Bob", "", "", "kick isn't supported for this game"},
      {"cs2", "ban", "Bob", "", "", "ban isn't supported for this game"},
      {"minecraft-java", "dance", "Bob", "", "", "dance isn't supported for this game"},
      {"minecraft-java", "kick", "", "", "", "invalid player name"},
      {"minecraft-java", "kick", "   ", "", "", "invalid player name"},
      {"minecraft-java", "kick", "a;op me", "", "", "invalid player name"},
      {"minecraft-java", "kick", "a\"b", "", "", "invalid player name"},
      {"minecraft-java", "kick", "a\nb", "", "", "invalid player name"},
      {"minecraft-java", "kick", tooLong.c_str(), "", "", "invalid player name"},
      // A selector would act on every player.
      {"minecraft-java", "kick", "@a", "", "", "invalid player name"},
      {"minecraft-bedrock", "kick", "@e", "", "", "invalid player name"},
      {"terraria", "kick", "Big Bob", "", "", spaces},
      {"minecraft-java", "ban", "a\tb", "", "", spaces},
      {"cs-source", "ban", "Bob", "", "", needsId},
      {"palworld", "kick", "", "id with space", "", needsId},
      {"palworld", "kick", "", "id;quit", "", needsId},
      {"minecraft-java", "message", "Steve", "", "  ", "message is empty"},
      {"terraria", "broadcast", "", "", "\r\n;", "message is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.slug) + " " + c.action + " " + c.name);
    EXPECT_EQ(errorOf(Command(c.slug, c.action, c.name, c.id, c.text)), c.error);
  }
  // 64 characters are fine, also when they are multi-byte; the Source kick needs no id.
  std::string umlauts;
  for (int i = 0; i < 64; ++i) umlauts += "\xc3\xa4";
  EXPECT_TRUE(Command("cs-source", "kick", umlauts, "", ""));
  EXPECT_TRUE(Command("minecraft-java", "kick", "x@a", "", ""));
}

TEST(Clean, CutsAt200BytesOnACharacterBoundary) {
  EXPECT_EQ(clean(std::string(300, 'a')), std::string(200, 'a'));
  // 199 bytes and a two-byte character: the character does not fit and is left out whole.
  EXPECT_EQ(clean(std::string(199, 'a') + "\xc3\xa9" + "zz"), std::string(199, 'a'));
  EXPECT_EQ(clean(std::string(198, 'a') + "\xc3\xa9"), std::string(198, 'a') + "\xc3\xa9");
  EXPECT_EQ(clean(std::string("a\0b\\c", 5)), "a b c");
  auto r = Command("minecraft-java", "broadcast", "", "", std::string(199, 'b') + "\xc3\xa9");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "say " + std::string(199, 'b'));
}

}  // namespace
}  // namespace mavol::players
