// The compiled-in settings table: it parses, and it holds exactly the rows each game needs.

#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "gamesettings/schema.hpp"
#include "gamesettings/values.hpp"

namespace mavol::gamesettings {
namespace {

// Reads the settings rows of each game through gameSettingsSchema and compares them with numbers
// and texts written out here by hand. One pass counts per game from kCounts, a second counts over
// the whole table and checks which fields may be filled together, and a third compares the launch
// rows with a fixture file. Later tests use find to pick single rows by slug and key, then look at
// their defaults, labels and served JSON. The last test builds its own GameSetting values and
// needs no table. Adding, removing or retyping a row therefore means changing its game's counts
// and the totals together.
struct GameCounts {
  const char* slug;
  int settings, launch, select, boolean, password, core;
};

// The numbers follow the field order of GameCounts. For valheim, 7, 7, 1, 2, 1, 0 means seven
// rows, all launch arguments, with one select, two bools and one password, so the other two types
// share the remaining three; no row has a Core. The first column adds up to the 767 expected by
// the totals test.
const GameCounts kCounts[] = {
    {"7-days-to-die", 80, 0, 15, 8, 3, 3},        {"ark-survival-evolved", 55, 6, 1, 14, 3, 2},
    {"conan-exiles", 49, 1, 3, 8, 3, 2},          {"cs-source", 50, 7, 19, 2, 4, 1},
    {"cs2", 42, 10, 5, 13, 4, 0},                 {"day-of-defeat-source", 38, 5, 14, 1, 4, 1},
    {"dont-starve-together", 31, 0, 3, 9, 3, 1},  {"enshrouded", 67, 0, 9, 18, 4, 3},
    {"garrys-mod", 21, 6, 8, 0, 4, 1},            {"killing-floor-2", 15, 6, 3, 1, 2, 1},
    {"left-4-dead-2", 32, 5, 17, 1, 2, 1},        {"minecraft-bedrock", 24, 0, 6, 7, 0, 3},
    {"minecraft-java", 52, 2, 5, 22, 1, 2},       {"palworld", 66, 0, 5, 17, 2, 2},
    {"rust", 21, 11, 2, 3, 2, 1},                 {"satisfactory", 16, 4, 0, 4, 2, 2},
    {"sons-of-the-forest", 43, 0, 17, 14, 1, 3},  {"team-fortress-2", 35, 4, 13, 1, 4, 1},
    {"terraria", 19, 2, 7, 1, 1, 2},              {"valheim", 7, 7, 1, 2, 1, 0},
    {"project-zomboid", 4, 0, 1, 0, 0, 0},
};

// Each row's Group must be one of these exact spellings. The check runs one way only: a section
// that no row uses goes unnoticed.
const std::set<std::string> kSections = {
    "General", "Access", "Network", "World", "Gameplay", "Saves", "Performance", "Advanced", "Admin & RCON",
    "Difficulty", "Loot", "Zombies", "Land Claim", "Breeding", "Survival", "Combat", "Building", "Purge",
    "Anti-Cheat", "Bots", "SourceTV", "GOTV", "Workshop", "Rates", "Downloads", "Shards", "Communication",
    "Player", "Enemies", "Progression", "Permissions", "Web Admin", "Logging", "RCON", "Query",
    "Resource Pack", "Startup", "Rates & Multipliers", "Bases & Guilds", "World & Items", "Environment", "Mods"};

// Returns the first row whose key matches, or null when the slug or the key has none. The pointer
// outlives the loop, so it relies on the rows living longer than the call to gameSettingsSchema.
const GameSetting* find(std::string_view slug, std::string_view key) {
  for (const auto& s : gameSettingsSchema(slug))
    if (s.Key == key) return &s;
  return nullptr;
}

TEST(GameSettingsTable, ParsesAndHoldsEveryGameWithItsCounts) {
  // A fatal check, because counting rows means nothing if the table did not load.
  ASSERT_TRUE(initTable());
  EXPECT_EQ(gameSlugs().size(), 21u);
  for (const auto& c : kCounts) {
    SCOPED_TRACE(c.slug);
    auto rows = gameSettingsSchema(c.slug);
    int launch = 0, select = 0, boolean = 0, password = 0, core = 0;
    std::set<std::string> keys;
    for (const auto& s : rows) {
      // insert reports false in second when the key is already there, so a repeated key within one
      // game fails. Two games may share a key.
      EXPECT_TRUE(keys.insert(s.Key).second) << "duplicate key " << s.Key;
      // Each comparison adds 0 or 1, which lets one pass fill all the counters.
      launch += s.Apply.Kind == "launcharg";
      select += s.Type == "select";
      boolean += s.Type == "bool";
      password += s.Type == "password";
      core += !s.Core.empty();
    }
    EXPECT_EQ(int(rows.size()), c.settings);
    EXPECT_EQ(launch, c.launch);
    EXPECT_EQ(select, c.select);
    EXPECT_EQ(boolean, c.boolean);
    EXPECT_EQ(password, c.password);
    EXPECT_EQ(core, c.core);
  }
  // A slug the table doesn't know gives no rows and is no error.
  EXPECT_TRUE(gameSettingsSchema("my-own-game").empty());
}

TEST(GameSettingsTable, TotalsAndInvariants) {
  std::map<std::string, int> types, formats, kinds, cores;
  // The last four kinds of launch row are disjoint: with a value, on only, both, off only. They
  // must add up to the launcharg count, 61 + 12 + 2 + 1 = 76, so a bool row with neither argument
  // would show as a shortfall.
  int total = 0, withFormat = 0, onOnly = 0, both = 0, offOnly = 0, servedRows = 0;
  for (const auto& slug : gameSlugs()) {
    for (const auto& s : gameSettingsSchema(slug)) {
      SCOPED_TRACE(slug + " " + s.Key);
      ++total;
      types[s.Type]++;
      kinds[s.Apply.Kind]++;
      // Rows with a Core are counted by its name and the rest as served: 767 - 32 = 735.
      if (!s.Core.empty()) cores[s.Core]++;
      else ++servedRows;
      EXPECT_FALSE(s.Label.empty());
      EXPECT_FALSE(s.Description.empty());
      EXPECT_TRUE(kSections.contains(s.Group)) << s.Group;
      // Works in both directions: a select without options fails, and so do options on another
      // type.
      EXPECT_EQ(s.Type == "select", !s.Options.empty());
      const auto& a = s.Apply;
      // The kind decides which fields may be filled. A configfile row needs a file and a path and
      // carries no arguments; the other kinds carry no file, format or path.
      if (a.Kind == "configfile") {
        formats[a.Format]++;
        EXPECT_FALSE(a.File.empty() || a.Path.empty());
        EXPECT_TRUE(a.ArgFormat.empty() && a.OffArg.empty());
      } else {
        EXPECT_TRUE(a.File.empty() && a.Format.empty() && a.Path.empty());
      }
      if (a.Kind == "launcharg") {
        if (s.Type == "bool") {
          // A bool picks between two fixed arguments, so there is no value to put in a %s.
          EXPECT_EQ(a.ArgFormat.find("%s"), std::string::npos);
          if (!a.ArgFormat.empty() && a.OffArg.empty()) ++onOnly;
          if (!a.ArgFormat.empty() && !a.OffArg.empty()) ++both;
          if (a.ArgFormat.empty() && !a.OffArg.empty()) ++offOnly;
        } else {
          ++withFormat;
          // Exactly one %s is required. If there is none, first + 1 wraps to 0 and the second
          // search finds nothing either, so only the missing placeholder is reported.
          auto first = a.ArgFormat.find("%s");
          EXPECT_NE(first, std::string::npos);
          EXPECT_EQ(a.ArgFormat.find("%s", first + 1), std::string::npos);
          EXPECT_TRUE(a.OffArg.empty());
        }
      } else if (a.Kind == "mavol") {
        EXPECT_TRUE(a.ArgFormat.empty() && a.OffArg.empty());
      }
      if (s.Core == "serverName") {
        EXPECT_EQ(s.Type, "text");
      }
      if (s.Core == "maxPlayers" || s.Core == "port") {
        EXPECT_EQ(s.Type, "number");
      }
      // Settings tied to a core field live in config files, so none may be a launch argument.
      if (!s.Core.empty()) {
        EXPECT_EQ(a.Kind, "configfile");
      }
      // Every default passes the check a saved value must pass.
      EXPECT_TRUE(checkValue(slug, s, s.Default)) << checkValue(slug, s, s.Default).error().message;
      // Only these two rows may come with a password filled in; any other default password fails
      // here.
      if (s.Type == "password" && !s.Default.empty()) {
        EXPECT_TRUE((slug == "7-days-to-die" && s.Default == "PLUMTREE") ||
                    (slug == "dont-starve-together" && s.Default == "riverStones"));
      }
    }
  }
  EXPECT_EQ(total, 767);
  EXPECT_EQ(servedRows, 735);
  EXPECT_EQ(types, (std::map<std::string, int>{
                       {"number", 306}, {"select", 154}, {"bool", 146}, {"text", 111}, {"password", 50}}));
  // These add up to 687, the configfile count below. A configfile row with an empty format would
  // add a key of its own and break the comparison.
  EXPECT_EQ(formats, (std::map<std::string, int>{{"cfg", 191}, {"ini", 148}, {"json", 110}, {"properties", 92},
                                                 {"xml", 80}, {"uetuple", 66}}));
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"configfile", 687}, {"launcharg", 76}, {"mavol", 4}}));
  EXPECT_EQ(cores, (std::map<std::string, int>{{"serverName", 15}, {"maxPlayers", 11}, {"port", 6}}));
  EXPECT_EQ(withFormat, 61);
  EXPECT_EQ(onOnly, 12);
  EXPECT_EQ(both, 2);
  EXPECT_EQ(offOnly, 1);
}

TEST(GameSettingsTable, LaunchRowsMatchTheLaunchTable) {
  // The path is absolute from the source folder, so the test doesn't depend on the directory it
  // runs in.
  std::ifstream in(MAVOL_SOURCE_DIR "/tests/gamesettings/fixtures/launch_args.tsv");
  ASSERT_TRUE(in);
  std::vector<std::vector<std::string>> want;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    size_t at = 0;
    // Splits on tabs and keeps empty fields. The rest of the line after the last tab is pushed
    // separately, so a line ending in a tab still yields its empty last field, as a row without an
    // OffArg needs.
    for (size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1) f.push_back(line.substr(at, tab - at));
    f.push_back(line.substr(at));
    want.push_back(f);
  }
  std::vector<std::vector<std::string>> got;
  for (const auto& slug : gameSlugs())
    for (const auto& s : gameSettingsSchema(slug))
      if (s.Apply.Kind == "launcharg") got.push_back({slug, s.Key, s.Type, s.Default, s.Apply.ArgFormat, s.Apply.OffArg});
  EXPECT_EQ(want.size(), 76u);
  // Compares vectors, so order counts too: the fixture must list rows in the order of gameSlugs
  // and, within a game, in table order.
  EXPECT_EQ(got, want);
}

TEST(GameSettingsTable, RowsWhoseDefaultsCarryBehaviour) {
  struct Case {
    const char* slug;
    const char* key;
    const char* type;
    const char* def;
    std::vector<std::pair<std::string, std::string>> options;  // empty: not checked
  };
  // Option values are compared as stored. A cs2 gameMode value is one string holding two
  // arguments, and the empty value stands for the server's own default. An empty expected label,
  // as for valheim's casual, leaves the wording open.
  const Case cases[] = {
      {"7-days-to-die", "ControlPanelPassword", "password", "PLUMTREE", {}},
      {"dont-starve-together", "cluster_key", "password", "riverStones", {}},
      {"minecraft-bedrock", "transport", "select", "raknet", {{"raknet", "RakNet (recommended)"}, {"nethernet", "NetherNet"}}},
      {"project-zomboid", "memory", "text", "4g", {}},
      {"project-zomboid", "gameVersion", "select", "b42", {{"b42", "Build 42 (stable)"}, {"b41", "Build 41 (legacy)"}}},
      {"project-zomboid", "workshopItems", "text", "", {}},
      {"project-zomboid", "mods", "text", "", {}},
      {"minecraft-java", "eula", "bool", "false", {}},
      {"valheim", "preset", "select", "", {{"", "Normal (default)"}, {"casual", ""}, {"easy", ""}, {"hard", ""},
                                           {"hardcore", ""}, {"immersive", ""}, {"hammer", ""}}},
      {"cs2", "gameMode", "select", "",
       {{"", "Server default"}, {"+game_type 0 +game_mode 0", "Casual"}, {"+game_type 0 +game_mode 1", "Competitive (5v5)"},
        {"+game_type 0 +game_mode 2", "Wingman (2v2)"}, {"+game_type 1 +game_mode 0", "Arms Race"},
        {"+game_type 1 +game_mode 1", "Demolition"}, {"+game_type 1 +game_mode 2", "Deathmatch"},
        {"+game_type 2 +game_mode 0", "Training"}, {"+game_type 3 +game_mode 0", "Custom / Workshop"},
        {"+game_type 4 +game_mode 0", "Guardian (co-op)"}, {"+game_type 4 +game_mode 1", "Co-op Strike"},
        {"+game_type 5 +game_mode 0", "Skirmish"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.slug) + " " + c.key);
    const GameSetting* s = find(c.slug, c.key);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Type, c.type);
    EXPECT_EQ(s->Default, c.def);
    // Fatal because the loop indexes both lists. A case with an empty list passes only if the row
    // has no options.
    ASSERT_EQ(s->Options.size(), c.options.size());
    for (size_t i = 0; i < c.options.size(); ++i) {
      EXPECT_EQ(s->Options[i].Value, c.options[i].first);
      if (!c.options[i].second.empty()) {
        EXPECT_EQ(s->Options[i].Label, c.options[i].second);
      }
      // Applies even where the exact wording is left open, so no option may have a blank label.
      EXPECT_FALSE(s->Options[i].Label.empty());
    }
  }
  // Internal addressing the page never sees.
  EXPECT_EQ(find("sons-of-the-forest", "TreeRegrowth")->JsonPath,
            (std::vector<std::string>{"GameSettings", "Gameplay.TreeRegrowth"}));
  EXPECT_EQ(find("sons-of-the-forest", "EnemySpawn")->JsonPath,
            (std::vector<std::string>{"CustomGameModeSettings", "GameSetting.Vail.EnemySpawn"}));
  EXPECT_TRUE(find("dont-starve-together", "cluster_token")->WholeFile);
  EXPECT_TRUE(find("left-4-dead-2", "motd")->WholeFile);
  EXPECT_EQ(find("enshrouded", "adminPassword")->Apply.Path, "userGroups.0.password");
  EXPECT_EQ(find("palworld", "ServerName")->Apply.Path, "/Script/Pal.PalGameWorldSettings/OptionSettings/ServerName");
}

// Labels read as a user writes the words of the key: names and abbreviations stay whole.
TEST(GameSettingsTable, LabelsKeepMixedCaseWordsWhole) {
  struct Case {
    const char* slug;
    const char* key;
    const char* label;
    const char* description;
  };
  // Descriptions are built around the label, with its first letter lowered unless the word has its
  // own casing: No BattlEye becomes "no BattlEye", PvP stays. Bools read "Turns ... on or off.",
  // selects "Choose the ... the server uses."
  const Case cases[] = {
      {"ark-survival-evolved", "NoBattlEye", "No BattlEye", "Turns no BattlEye on or off. Passed on the command line at start."},
      {"conan-exiles", "IsBattlEyeEnabled", "Is BattlEye enabled", "Turns is BattlEye enabled on or off."},
      {"ark-survival-evolved", "AllowFlyerCarryPvE", "Allow flyer carry PvE", "Turns allow flyer carry PvE on or off."},
      {"palworld", "bIsPvP", "Is PvP", "Turns is PvP on or off."},
      {"minecraft-java", "pvp", "PvP", "Turns PvP on or off."},
      {"sons-of-the-forest", "PvpDamage", "PvP damage", "Choose the PvP damage the server uses."},
      {"palworld", "RESTAPIPort", "REST API port", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const GameSetting* s = find(c.slug, c.key);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Label, c.label);
    // A null description means the text is not checked; comparing a string with a null pointer
    // would not be valid.
    if (c.description) {
      EXPECT_EQ(s->Description, c.description);
    }
  }
}

TEST(GameSettingsTable, ServedJsonLeavesEmptyFieldsOut) {
  const GameSetting* bare = find("project-zomboid", "mods");
  Json j = toJson(*bare);
  EXPECT_EQ(j["key"], "mods");
  EXPECT_EQ(j["apply"], (Json{{"kind", "mavol"}}));
  for (const char* k : {"default", "options", "core"}) EXPECT_FALSE(j.contains(k)) << k;
  Json full = toJson(*find("7-days-to-die", "ServerPort"));
  EXPECT_EQ(full["core"], "port");
  EXPECT_EQ(full["apply"], (Json{{"kind", "configfile"}, {"file", "serverconfig.xml"}, {"format", "xml"}, {"path", "ServerPort"}}));
  Json opt = toJson(*find("valheim", "preset"));
  EXPECT_EQ(opt["options"][0], (Json{{"value", ""}, {"label", "Normal (default)"}}));
  // The empty default is left out, while the option above keeps its empty value, since there it is
  // a real choice.
  EXPECT_FALSE(opt.contains("default"));
  EXPECT_EQ(opt["apply"], (Json{{"kind", "launcharg"}, {"argFormat", "-preset %s"}}));
}

}  // namespace
}  // namespace mavol::gamesettings

namespace mavol::gamesettings {
namespace {

TEST(LaunchFragments, BoolsBlanksAndValuesAsStored) {
  // Fields not named here keep their defaults, so the row has only what rendering needs.
  GameSetting flag{.Type = "bool", .Apply = {.Kind = "launcharg", .ArgFormat = "-on", .OffArg = "-off"}};
  // Spaces around the value and its case don't matter for a bool.
  for (const char* v : {"TRUE", " yes ", "1", "On"}) EXPECT_EQ(renderArgFragment(v, flag), "-on") << v;
  // Everything outside the accepted words counts as off, even y and enabled. A blank bool still
  // gives the off argument.
  for (const char* v : {"false", "0", "", "y", "enabled"}) EXPECT_EQ(renderArgFragment(v, flag), "-off") << v;
  GameSetting text{.Type = "text", .Apply = {.Kind = "launcharg", .ArgFormat = "-world \"%s\""}};
  // A text value of spaces alone drops the whole argument, while any other value goes in
  // untrimmed, as the next check shows.
  EXPECT_EQ(renderArgFragment("   ", text), "");
  EXPECT_EQ(renderArgFragment(" a ", text), "-world \" a \"");
  // Without a %s the format is used as it is and the value does not appear.
  GameSetting fixed{.Type = "select", .Apply = {.Kind = "launcharg", .ArgFormat = "-x"}};
  EXPECT_EQ(renderArgFragment("v", fixed), "-x");
}

}  // namespace
}  // namespace mavol::gamesettings
