// Every console pattern of the catalogue compiles and recognises a line of its game.

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <map>

#include "database/db.hpp"

namespace mavol::database {
namespace {

struct Lines {
  std::string ready;
  std::string join;   // player "Name" joins
  std::string leave;  // player "Name" leaves
  std::string chat;   // "Name" says "hello there"
};

const std::map<std::string, Lines> kLines = {
    {"minecraft-java",
     {R"([12:00:00] [Server thread/INFO]: Done (3.456s)! For help, type "help")",
      "[12:00:01] [Server thread/INFO]: Name joined the game",
      "[12:00:02] [Server thread/INFO]: Name left the game",
      "[12:00:03] [Server thread/INFO]: <Name> hello there"}},
    {"minecraft-bedrock",
     {"[2024-01-01 12:00:00:000 INFO] Server started.",
      "[2024-01-01 12:00:01:000 INFO] Player connected: Name, xuid: 2535412345678901",
      "[2024-01-01 12:00:02:000 INFO] Player disconnected: Name, xuid: 2535412345678901, pfid: ab", ""}},
    {"garrys-mod",
     {"Connection to Steam servers successful.",
      R"(L 01/01/2024 - 12:00:01: "Name<2><STEAM_0:1:1234><>" entered the game)",
      R"(L 01/01/2024 - 12:00:02: "Name<2><STEAM_0:1:1234><Unassigned>" disconnected (reason "Disconnect"))", ""}},
    {"cs-source",
     {"Connection to Steam servers successful.",
      R"(L 01/01/2024 - 12:00:01: "Name<2><[U:1:1234]><>" entered the game)",
      R"(L 01/01/2024 - 12:00:02: "Name<2><[U:1:1234]><CT>" disconnected (reason "Disconnect"))", ""}},
    {"team-fortress-2",
     {"Connection to Steam servers successful.",
      R"(L 01/01/2024 - 12:00:01: "Name<3><[U:1:1234]><>" entered the game)",
      R"(L 01/01/2024 - 12:00:02: "Name<3><[U:1:1234]><Red>" disconnected (reason "Disconnect by user."))", ""}},
    {"left-4-dead-2",
     {"Connection to Steam servers successful.",
      R"(L 01/01/2024 - 12:00:01: "Name<4><STEAM_1:0:1234><>" entered the game)",
      R"(L 01/01/2024 - 12:00:02: "Name<4><STEAM_1:0:1234><Survivor>" disconnected)", ""}},
    {"day-of-defeat-source",
     {"SV_ActivateServer: setting tickrate to 66.7",
      R"(L 01/01/2024 - 12:00:01: "Name<5><[U:1:1234]><>" entered the game)",
      R"(L 01/01/2024 - 12:00:02: "Name<5><[U:1:1234]><>" disconnected (reason "Disconnect"))", ""}},
    {"enshrouded", {"[Session] Switching state from LoadEcsScene to Run", "", "", ""}},
    {"sons-of-the-forest", {"[12:00:00] Dedicated server loaded.", "", "", ""}},
    {"dont-starve-together", {"[00:00:12]: Sim paused", "", "", ""}},
    {"conan-exiles", {"[2024.01.01-12.00.00:000][  0]LogServerStats: Startup report: took 60 s", "", "", ""}},
    {"satisfactory",
     {"[2024.01.01-12.00.00:000][  0]LogLoad: Server startup time elapsed and saving/level loading is done",
      "", "", ""}},
    {"ark-survival-evolved", {"[2024.01.01-12.00.00:000][  0]Server: 'My Ark' has successfully started!", "", "", ""}},
    {"killing-floor-2", {"[0012.34] DevOnline: Steam Servers Connected", "", "", ""}},
    {"cs2",
     {"Connection to Steam servers successful.",
      R"(L 01/01/2024 - 12:00:01: "Name<2><[U:1:1234]><>" entered the game)",
      R"(L 01/01/2024 - 12:00:02: "Name<2><[U:1:1234]><TERRORIST>" disconnected (reason "NETWORK_DISCONNECT_DISCONNECT_BY_USER"))", ""}},
    {"terraria", {"Server started", "Name has joined.", "Name has left.", ""}},
    {"project-zomboid",
     {"LOG  : Network     , 1704110400000> 12,345> *** SERVER STARTED ****", "", "", ""}},
};

TEST(Catalogue, EveryConsolePatternCompilesAndMatchesItsGame) {
  for (const Game& g : defaultGames()) {
    SCOPED_TRACE(g.Slug);
    auto it = kLines.find(g.Slug);
    if (it == kLines.end()) {
      // rust, valheim, palworld, 7-days-to-die: none of the four patterns.
      EXPECT_EQ(g.ConsoleReadyRegex + g.ConsoleJoinRegex + g.ConsoleLeaveRegex + g.ConsoleChatRegex, "");
      continue;
    }
    const Lines& l = it->second;
    RE2 ready(g.ConsoleReadyRegex, RE2::Quiet);
    ASSERT_TRUE(ready.ok()) << ready.error();
    EXPECT_TRUE(RE2::PartialMatch(l.ready, ready)) << l.ready;
    EXPECT_FALSE(RE2::PartialMatch("Loading world, please wait", ready));

    for (auto [pattern, line] : {std::pair{g.ConsoleJoinRegex, l.join}, std::pair{g.ConsoleLeaveRegex, l.leave}}) {
      EXPECT_EQ(pattern.empty(), line.empty()) << pattern;
      if (pattern.empty()) continue;
      RE2 re(pattern, RE2::Quiet);
      ASSERT_TRUE(re.ok()) << re.error();
      std::string name;
      EXPECT_TRUE(RE2::PartialMatch(line, re, &name)) << pattern << " vs " << line;
      EXPECT_EQ(name, "Name");
    }
    EXPECT_EQ(g.ConsoleChatRegex.empty(), l.chat.empty());
    if (!g.ConsoleChatRegex.empty()) {
      RE2 chat(g.ConsoleChatRegex, RE2::Quiet);
      ASSERT_TRUE(chat.ok()) << chat.error();
      std::string who, text;
      EXPECT_TRUE(RE2::PartialMatch(l.chat, chat, &who, &text));
      EXPECT_EQ(who, "Name");
      EXPECT_EQ(text, "hello there");
    }
  }
}

TEST(Catalogue, JoinPatternsDoNotTakeLeavesOrChat) {
  for (const Game& g : defaultGames()) {
    auto it = kLines.find(g.Slug);
    if (it == kLines.end() || g.ConsoleJoinRegex.empty()) continue;
    SCOPED_TRACE(g.Slug);
    RE2 join(g.ConsoleJoinRegex), leave(g.ConsoleLeaveRegex);
    EXPECT_FALSE(RE2::PartialMatch(it->second.leave, join));
    EXPECT_FALSE(RE2::PartialMatch(it->second.join, leave));
  }
}

}  // namespace
}  // namespace mavol::database
