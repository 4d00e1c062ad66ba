// Game settings of a server: what the page reads and saves, and what a start writes.

#include <gtest/gtest.h>

#include <filesystem>

#include "app/gamesettings.hpp"
#include "app/server_fixture.hpp"
#include "common/dirs.hpp"
#include "common/text.hpp"
#include "gamesettings/values.hpp"
#include "secretbox/secretbox.hpp"

namespace mavol::testing {
namespace {

// Serves both as the value expected from the page and as the value the page sends back for a
// password left untouched.
const std::string kMask(gamesettings::kSecretMask);

// Adds views of the same settings at three stages: what the page is served (field), what the
// database holds (stored, launchvars) and what a start does with them (apply). Tests save through
// SetGameSettings, or write the row directly to get past its checks.
class GameSettings : public AppServers {
 protected:
  // A failed create is recorded with EXPECT, since ASSERT cannot be used in a function that
  // returns a value, and the caller then gets a default Server. A port of 0 leaves the choice to
  // the game's default, such as 26900 for 7-days-to-die.
  database::Server server(const std::string& slug, int64_t port = 0, int64_t maxPlayers = 0) {
    app::NewServerInput in;
    in.Name = "My " + slug;
    in.GameID = catalogueGame(slug).ID;
    in.Port = port;
    in.MaxPlayers = maxPlayers;
    auto s = app.servers.CreateServer(in);
    EXPECT_TRUE(s) << errorOf(s);
    return s ? *s : database::Server{};
  }
  // A JSON null means the key was not served at all, which differs from a setting served with an
  // empty value.
  Json field(int64_t id, const std::string& key) {
    auto list = app.gameSettings.GetGameSettings(id);
    EXPECT_TRUE(list) << errorOf(list);
    if (list)
      for (const auto& f : *list)
        if (f["key"] == key) return f;
    return nullptr;
  }
  // Null stands for nothing saved and also for text that does not parse, so a null check cannot
  // tell the two apart.
  Json stored(int64_t id) {
    auto text = app.core.db->GetSetting(database::serverKey(id, "game_settings"));
    return text ? parseJson(*text).value_or(nullptr) : Json(nullptr);
  }
  // The variables may be stored sealed, so they are opened before comparing. The odd fallback text
  // keeps a failed opening distinct from "", which means that nothing was stored.
  std::string launchvars(int64_t id) {
    std::string raw = app.core.db->GetSettingDefault(database::serverKey(id, "launchvars"), "");
    if (raw.starts_with(secretbox::kSealedPrefix)) raw = app.core.box->Open(raw).value_or("<unopenable>");
    return raw;
  }
  // Server and game are read again from the database, so a test that edits its own copy must call
  // UpdateServer first. Both rows must exist, as the results are used unchecked. The folder object
  // stays alive through the call because its descriptor is passed down, and -1 is passed when it
  // could not be opened.
  Status apply(int64_t id) {
    auto s = app.core.db->GetServer(id);
    auto g = app.core.db->GetGame(s->GameID);
    auto folder = app.core.folders.open(*s, false);  // as the start holds it
    return app.gameSettings.applyGameSettings(*s, *g, folder ? folder->get() : -1);
  }
};

TEST_F(GameSettings, PasswordsComeBackMaskedAndTheMaskKeepsWhatIsStored) {
  auto s = server("7-days-to-die");
  // ControlPanelPassword has a non-empty default: shown as set although nothing is stored.
  EXPECT_EQ(field(s.ID, "ControlPanelPassword")["value"], kMask);
  EXPECT_EQ(field(s.ID, "ServerPassword")["value"], "");
  EXPECT_TRUE(field(s.ID, "ServerName").is_null());  // core-bound: never served

  // Five keys go in and two are stored. The mask for ControlPanelPassword has no stored value to
  // keep, ServerName is core-bound and sv_password belongs to another game, so these three are
  // dropped without an error.
  ASSERT_TRUE(app.gameSettings.SetGameSettings(s.ID, {{"ServerPassword", "hunter2"},
                                         {"ControlPanelPassword", kMask},
                                         {"ServerName", "dropped"},
                                         {"sv_password", "other game"},
                                         {"GameDifficulty", "3"}}));
  Json st = stored(s.ID);
  EXPECT_EQ(st.size(), 2u);
  EXPECT_TRUE(st["ServerPassword"].get<std::string>().starts_with("enc:v1:"));
  EXPECT_EQ(st["GameDifficulty"], "3");
  EXPECT_EQ(field(s.ID, "ServerPassword")["value"], kMask);

  std::string sealed = st["ServerPassword"];
  // A save replaces the whole set: GameDifficulty is not sent again and is gone. The mask keeps
  // the exact sealed text and does not seal the password anew, while an empty password is stored
  // as such and shown empty instead of masked.
  ASSERT_TRUE(app.gameSettings.SetGameSettings(s.ID, {{"ServerPassword", kMask}, {"TelnetPassword", ""}}));
  EXPECT_EQ(stored(s.ID), (Json{{"ServerPassword", sealed}, {"TelnetPassword", ""}}));
  EXPECT_EQ(field(s.ID, "TelnetPassword")["value"], "");
}

TEST_F(GameSettings, RefusedValuesStoreNothing) {
  struct Case {
    const char* slug;
    const char* key;
    // A std::string and not a char pointer, because one case holds a NUL in the middle. That case
    // passes the length 3, or the value would end at "a".
    std::string value;
    const char* error;  // "" when accepted
  };
  // Numbers may have a sign and a decimal point but no exponent, so 1.5 and -2 pass and 1e3 does
  // not. Text is judged by where it ends up: "my server" is fine for server.identity, but a space
  // in the cs-source map is refused, and motd may span lines while ServerDescription may not.
  const Case cases[] = {
      {"7-days-to-die", "XPMultiplier", "1.5", ""},
      {"7-days-to-die", "XPMultiplier", "-2", ""},
      {"7-days-to-die", "XPMultiplier", "1e3", "invalid value for \"XP multiplier\": must be a number"},
      {"7-days-to-die", "GameDifficulty", "9", "invalid value for \"Game difficulty\": must be one of its choices"},
      {"7-days-to-die", "EACEnabled", " Yes ", ""},
      {"7-days-to-die", "EACEnabled", "enabled", "invalid value for \"EAC enabled\": must be true or false"},
      {"7-days-to-die", "ServerDescription", "a\nb",
       "invalid value for \"Server description\": must not contain line breaks or control characters"},
      {"left-4-dead-2", "motd", "line one\nline two", ""},
      {"cs-source", "sv_tags", "a\"; quit", "invalid value for \"Tags\": must not contain double quotes"},
      {"cs-source", "map", "de_dust2 +exec x", "invalid value for \"Map\": must not contain spaces"},
      {"rust", "server.identity", "my server", ""},
      {"ark-survival-evolved", "Mods", "1,2?x", "invalid value for \"Mods\": must not contain a question mark"},
      {"valheim", "world", "a\"b", "invalid value for \"World\": must not contain double quotes"},
      // A line break, NUL or trailing backslash would reach the next line of a line-based file.
      {"minecraft-bedrock", "level-name", std::string("a\0b", 3),
       "invalid value for \"Level name\": must not contain line breaks or control characters"},
      {"palworld", "ServerDescription", "a\rb",
       "invalid value for \"Server description\": must not contain line breaks or control characters"},
      {"minecraft-bedrock", "level-name", "C:\\worlds\\", "invalid value for \"Level name\": must not end with a backslash"},
      {"ark-survival-evolved", "MOTDMessage", "hi\\\\ ",
       "invalid value for \"MOTD message\": must not end with a backslash"},
      {"palworld", "ServerDescription", "My server\\\"", ""},  // tuple strings escape their backslashes
      {"cs-source", "sv_tags", "a\\", "invalid value for \"Tags\": must not end with a backslash"},
      {"minecraft-bedrock", "level-name", "\\\\share\\a\\\\b", ""},
      {"7-days-to-die", "ServerDescription", "ends in \\", ""},  // XML: escaped, not line-based
  };
  for (const auto& c : cases) {
    // The value is quoted so that control characters and trailing blanks can be seen in a failure
    // message.
    SCOPED_TRACE(std::string(c.slug) + " " + c.key + " " + mavol::quote(c.value));
    // A new server for each case, so the check that nothing is stored cannot see the leftovers of
    // an earlier accepted value.
    auto s = server(c.slug);
    auto st = app.gameSettings.SetGameSettings(s.ID, {{c.key, c.value}});
    EXPECT_EQ(errorOf(st), c.error);
    if (*c.error != 0) {
      EXPECT_TRUE(stored(s.ID).is_null());
    }
  }
}

TEST_F(GameSettings, PalworldStringsEndingInABackslashLeaveTheNextKeysTheirOwn) {
  auto s = server("palworld", 0, 16);
  ASSERT_TRUE(app.gameSettings.SetGameSettings(s.ID, {{"ServerDescription", "My server\\\""}, {"AdminPassword", "a\\b\\"}}));
  ASSERT_TRUE(apply(s.ID));
  std::string ini = readText(s.Directory + "/Pal/Saved/Config/WindowsServer/PalWorldSettings.ini");
  EXPECT_NE(ini.find(",ServerDescription=\"My server\\\\\","), std::string::npos) << ini;
  EXPECT_NE(ini.find(",AdminPassword=\"a\\\\b\\\\\","), std::string::npos) << ini;  // opened, then escaped
  EXPECT_NE(ini.find(",ServerPlayerMaxNum=16"), std::string::npos) << ini;
}

TEST_F(GameSettings, ProjectZomboidBranchFollowsGameVersion) {
  // b41 maps to the branch legacy41, while b42 and no choice at all both map to the empty branch.
  const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
      {{{"gameVersion", "b41"}}, "legacy41"}, {{{"gameVersion", "b42"}}, ""}, {{}, ""}};
  for (const auto& [values, branch] : cases) {
    auto s = server("project-zomboid");
    // Seeding a wrong branch proves that the save writes it every time. Without this, the two
    // cases that expect an empty branch would pass even if nothing were written.
    ASSERT_TRUE(app.core.db->SetServerSteamBranch(s.ID, "stale"));
    ASSERT_TRUE(app.gameSettings.SetGameSettings(s.ID, values));
    EXPECT_EQ(app.core.db->ServerSteamBranch(s.ID), branch);
    // The installer must come to the same branch as the stored one, or an install would fetch a
    // different version from the one chosen.
    EXPECT_EQ(app.install.steamBranch(s, catalogueGame("project-zomboid")), branch);
  }
  auto s = server("project-zomboid");
  EXPECT_FALSE(app.gameSettings.SetGameSettings(s.ID, {{"gameVersion", "B41"}}));  // not one of its choices
}

TEST_F(GameSettings, StartWritesFilesAndLaunchFragments) {
  auto s = server("7-days-to-die");
  // A negative player count must not reach the file: the start writes 20 in its place. The change
  // goes through the database because apply reads the row from there.
  s.MaxPlayers = -5;
  ASSERT_TRUE(app.core.db->UpdateServer(s));
  // The template has no ServerPassword or GameDifficulty property. The password must therefore be
  // added, with its angle brackets escaped for XML, while a value equal to its default stays out.
  writeText(s.Directory + "/serverconfig.xml",
            "<ServerSettings>\n\t<property name=\"ServerName\" value=\"x\"/>\n\t<property name=\"ServerPort\" value=\"1\"/>\n"
            "\t<property name=\"ServerMaxPlayerCount\" value=\"1\"/>\n\t<property name=\"Region\" value=\"x\"/>\n</ServerSettings>\n");
  ASSERT_TRUE(app.gameSettings.SetGameSettings(s.ID, {{"Region", "Europe"}, {"ServerPassword", "pw<1>"}, {"GameDifficulty", "1"}}));
  ASSERT_TRUE(apply(s.ID)) ;
  std::string xml = readText(s.Directory + "/serverconfig.xml");
  EXPECT_NE(xml.find("name=\"ServerName\" value=\"My 7-days-to-die\""), std::string::npos);
  EXPECT_NE(xml.find("name=\"ServerPort\" value=\"26900\""), std::string::npos) << xml;  // port 0: the default
  EXPECT_NE(xml.find("name=\"ServerMaxPlayerCount\" value=\"20\""), std::string::npos);
  EXPECT_NE(xml.find("name=\"Region\" value=\"Europe\""), std::string::npos);
  EXPECT_NE(xml.find("value=\"pw&lt;1&gt;\""), std::string::npos);
  EXPECT_EQ(xml.find("GameDifficulty"), std::string::npos);  // equal to its default: not written
  // No setting of this game goes on the command line, yet the start still stores an empty
  // fragment. A start that fails stores nothing, as StartFailures shows.
  EXPECT_EQ(launchvars(s.ID), R"({"gameSettings":""})");

  // Set back to the default and cleared: written once more at the next start.
  ASSERT_TRUE(app.gameSettings.SetGameSettings(s.ID, {{"Region", "NorthAmericaEast"}, {"ServerPassword", ""}}));
  ASSERT_TRUE(apply(s.ID));
  xml = readText(s.Directory + "/serverconfig.xml");
  EXPECT_NE(xml.find("name=\"Region\" value=\"NorthAmericaEast\""), std::string::npos);
  EXPECT_NE(xml.find("name=\"ServerPassword\" value=\"\""), std::string::npos);
  // The fallback "x" tells an emptied list from one that was never stored.
  EXPECT_EQ(app.core.db->GetSettingDefault(database::serverKey(s.ID, "game_settings_reset"), "x"), "");
}

TEST_F(GameSettings, LaunchFragmentsOfBoolsBlanksAndRustIdentity) {
  auto r = server("rust");
  ASSERT_TRUE(app.gameSettings.SetGameSettings(r.ID, {{"rcon.web", "false"}, {"server.tickrate", "10"},
                                         {"rcon.password", "s3cret"}, {"server.pve", "TRUE"}}));
  ASSERT_TRUE(apply(r.ID));
  // server.identity was not saved, yet it is passed and also names the folder that holds
  // server.cfg. The boolean rcon.web becomes 0 on the command line, whereas server.pve goes to the
  // file in the spelling it was saved with.
  EXPECT_EQ(launchvars(r.ID),
            R"({"gameSettings":"+server.identity \"mavol\" +rcon.password \"s3cret\" +rcon.web 0 +server.tickrate 10"})");
  EXPECT_EQ(readText(r.Directory + "/server/mavol/cfg/server.cfg"),
            "server.hostname \"My rust\"\nserver.pve \"TRUE\"");
  auto v = server("valheim");
  // Three kinds of fragment: " yes " is read as true and gives "-public 1", a true crossplay gives
  // a bare flag, and world keeps its outer spaces because it is quoted.
  ASSERT_TRUE(app.gameSettings.SetGameSettings(v.ID, {{"public", " yes "}, {"crossplay", "1"}, {"world", " Big World "}}));
  ASSERT_TRUE(apply(v.ID));
  EXPECT_EQ(launchvars(v.ID), R"({"gameSettings":"-world \" Big World \" -public 1 -crossplay"})");
}

TEST_F(GameSettings, StartFailures) {
  auto s = server("cs-source");
  // The row keeps its ID, so apply still finds the server and fails on the missing directory.
  s.Directory = "";
  ASSERT_TRUE(app.core.db->UpdateServer(s));
  EXPECT_EQ(errorOf(apply(s.ID)), "server has no directory configured");

  auto t = server("7-days-to-die");  // no serverconfig.xml yet
  EXPECT_EQ(errorOf(apply(t.ID)),
            "couldn't apply setting \"Server name\": serverconfig.xml not found \u2014 install the server files first");
  // The start stops at the first file it cannot write, before any launch fragment is stored.
  EXPECT_EQ(launchvars(t.ID), "");

  // A sealed value that cannot be opened reaches no file.
  auto u = server("cs-source");
  // The text has the sealed prefix but cannot be opened. The start skips this one key with a
  // warning and still applies sv_tags, since writing the sealed text would make it the server's
  // actual password.
  ASSERT_TRUE(app.core.db->SetSetting(database::serverKey(u.ID, "game_settings"),
                                 R"({"sv_password":"enc:v1:AAAA","sv_tags":"x"})"));
  ASSERT_TRUE(apply(u.ID));
  std::string cfg = readText(u.Directory + "/cstrike/cfg/server.cfg");
  EXPECT_EQ(cfg.find("enc:v1"), std::string::npos);
  EXPECT_NE(cfg.find("sv_tags \"x\""), std::string::npos);
  auto log = activity();
  auto logs = app.core.db->RecentLogs(1000);
  ASSERT_TRUE(logs);
  auto unsealed = std::find_if(logs->begin(), logs->end(), [](const database::ActivityLog& l) {
    return l.Message == "Game setting \"sv_password\" couldn't be unsealed and was not applied";
  });
  ASSERT_NE(unsealed, logs->end());
  EXPECT_EQ(unsealed->Level, "warn");

  // A value stored before the save checks existed still never reaches the next line.
  auto a = server("ark-survival-evolved");
  // Writing the row directly gets past the check in SetGameSettings. In the raw string the JSON
  // holds two backslashes, which parse to one at the end of "hi". Unlike a value that cannot be
  // unsealed, this one fails the whole start.
  ASSERT_TRUE(app.core.db->SetSetting(database::serverKey(a.ID, "game_settings"), R"({"MOTDMessage":"hi\\"})"));
  EXPECT_EQ(errorOf(apply(a.ID)),
            "couldn't apply setting \"MOTD message\": the value must not end with a backslash");
}

TEST(ResetList, AStartTakesOffOnlyTheKeysItWroteAndSawUnchanged) {
  using Keys = std::vector<std::string>;
  // "read" is the state when the start began, "applied" the keys it wrote and "now" the state
  // afterwards. A ResetState holds the listed keys first and the saved values second. A key leaves
  // the list when it was applied and its value is the same in both states. In the third case the
  // start wrote "v" for "a", then a save cleared it, so "a" must stay listed or the file would
  // keep "v".
  struct Case {
    const char* name;
    app::ResetState read;
    std::set<std::string> applied;
    app::ResetState now;
    Keys left;
  } cases[] = {
      {"written and unchanged", {{"a", "b"}, {}}, {"a", "b"}, {{"a", "b"}, {}}, {}},
      {"a save during the start reset another key", {{"a"}, {}}, {"a"}, {{"a", "c"}, {}}, {"c"}},
      {"a save during the start reset the applied key", {{}, {{"a", "v"}}}, {"a"}, {{"a"}, {}}, {"a"}},
      {"a save during the start changed a listed key", {{"a"}, {}}, {"a"}, {{"a"}, {{"a", "v"}}}, {"a"}},
      {"not written by the start", {{"a", "b"}, {}}, {"b"}, {{"a", "b"}, {}}, {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app::remainingResetKeys(c.read, c.applied, c.now), c.left);
  }
}

TEST_F(GameSettings, BedrockTransport) {
  auto s = server("minecraft-bedrock", 0);
  // No server.properties yet: saving and starting leave none behind.
  ASSERT_TRUE(app.gameSettings.SetGameSettings(s.ID, {{"transport", "nethernet"}}));
  ASSERT_TRUE(apply(s.ID));
  EXPECT_FALSE(std::filesystem::exists(s.Directory + "/server.properties"));

  writeText(s.Directory + "/server.properties", "server-name=x\ntransport=raknet\n");
  // Stored directly with mixed case and a trailing space. bedrockTransportChoice trims and
  // lowercases it, so the choice is recognised although the stored text stays as it is.
  ASSERT_TRUE(app.core.db->SetSetting(database::serverKey(s.ID, "game_settings"), R"({"transport":"NetherNet "})"));
  EXPECT_EQ(app.gameSettings.bedrockTransportChoice(s.ID), "nethernet");
  // The folder object is a temporary that lives until the end of this full expression, so its
  // descriptor stays open for the whole call. Enforcing replaces the existing transport line in
  // place and appends server-udp-ports, which the file lacked.
  ASSERT_TRUE(app.install.enforceBedrockTransport(s, catalogueGame("minecraft-bedrock"),
                                                  files::openFolder(s.Directory)->get()));
  EXPECT_EQ(readText(s.Directory + "/server.properties"),
            "server-name=x\ntransport=nethernet\n\nserver-udp-ports=19132");
  EXPECT_TRUE(app::bedrockUsesNetherNet(s.Directory));
  ASSERT_TRUE(apply(s.ID));  // the row then writes the stored text as it stands
  EXPECT_NE(readText(s.Directory + "/server.properties").find("transport=NetherNet \n"), std::string::npos);

  ASSERT_TRUE(app.gameSettings.SetGameSettings(s.ID, {{"transport", "raknet"}}));
  std::string props = readText(s.Directory + "/server.properties");
  EXPECT_NE(props.find("transport=raknet\n"), std::string::npos);
  EXPECT_NE(props.find("server-udp-ports=19132"), std::string::npos);  // left as it was

  // Saved values go into server.properties at once, so a restore under way refuses the save.
  {
    // The claim is held by this local until the block ends. While it exists the save is refused as
    // a whole, so the file and the stored choice both keep raknet, as checked after the block.
    auto restoring = app.core.claims.take(s, app::ServerClaims::Kind::Restore);
    EXPECT_EQ(errorOf(app.gameSettings.SetGameSettings(s.ID, {{"transport", "nethernet"}})),
              "a restore of this server is under way");
  }
  EXPECT_EQ(readText(s.Directory + "/server.properties"), props);
  EXPECT_EQ(app.gameSettings.bedrockTransportChoice(s.ID), "raknet");

  // Commented lines are skipped, and blanks around the key and the value are trimmed, but the case
  // of the value is kept. The comparison with nethernet is therefore left to the caller.
  writeText(s.Directory + "/p", "#transport=nethernet\n  transport =  NETHERNET  \n");
  EXPECT_EQ(app::readProperty(s.Directory + "/p", "transport"), "NETHERNET");
  writeText(s.Directory + "/server.properties", "#transport=nethernet\n");
  EXPECT_FALSE(app::bedrockUsesNetherNet(s.Directory));
}

}  // namespace
}  // namespace mavol::testing

namespace mavol::testing {
namespace {

TEST_F(GameSettings, AStartedServerSeesItsFragments) {
  // Runs real starts from saved settings to the argument list a process receives, so quoting,
  // order and template replacement are checked together. "check" looks at the list the fake server
  // reports for its slug.
  struct Case {
    const char* slug;
    std::map<std::string, std::string> values;
    std::function<void(const std::vector<std::string>&)> check;
  };
  const Case cases[] = {
      {"ark-survival-evolved",
       {{"Map", "Ragnarok"}, {"QueryPort", "27100"}, {"NoBattlEye", "true"}},
       [](const std::vector<std::string>& argv) {
         ASSERT_GE(argv.size(), 2u);
         EXPECT_TRUE(argv[1].starts_with("Ragnarok?listen?SessionName=My ark-survival-evolved?")) << argv[1];
         // The stored port takes the template's place; the game would read the first one.
         EXPECT_NE(argv[1].find("?QueryPort=27100?RCONPort="), std::string::npos) << argv[1];
         // The first and last positions agree when the key occurs once. A second QueryPort left
         // over from the template would move the last one.
         EXPECT_EQ(argv[1].find("QueryPort="), argv[1].rfind("QueryPort=")) << argv[1];
         EXPECT_EQ(std::count(argv.begin(), argv.end(), "-NoBattlEye"), 1);
       }},
      {"rust",
       {{"server.tickrate", "20"}},
       [](const std::vector<std::string>& argv) {
         auto id = std::find(argv.begin(), argv.end(), "+server.identity");
         ASSERT_NE(id, argv.end());
         // The stored fragment has this value in quotes. The process must receive it without them,
         // as an argument of its own.
         EXPECT_EQ(*(id + 1), "mavol");
         auto tick = std::find(argv.begin(), argv.end(), "+server.tickrate");
         ASSERT_NE(tick, argv.end());
         EXPECT_EQ(*(tick + 1), "20");
       }},
      {"minecraft-java",
       {{"max-memory", "4096"}},
       [](const std::vector<std::string>& argv) {
         auto jar = std::find(argv.begin(), argv.end(), "-jar");
         auto xmx = std::find(argv.begin(), argv.end(), "-Xmx4096M");
         ASSERT_NE(jar, argv.end());
         // Options placed after -jar and its file go to the program instead of the JVM. A missing
         // -Xmx also fails here, as the search then yields end(), which is not before jar.
         EXPECT_LT(xmx, jar);  // where the JVM reads it
       }},
  };
  // The Java check looks for a runtime on the search path; the fake server stands in for it.
  const std::string bin = app.core.cfg.DataDir + "/bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_symlink(FAKE_GAME_SERVER, bin + "/java");
  // Our folder comes first so that its java wins over an installed one. PATH is tested before use
  // because building a std::string from a null pointer is undefined.
  ScopedEnv path("PATH", bin + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : ""));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slug);
    auto game = catalogueGame(c.slug);
    const std::string report = app.core.cfg.DataDir + "/" + c.slug + ".report";
    // The catalogue row is changed so that a start runs the fake server and needs no SteamCMD. The
    // report options are appended to the game's own launch arguments, which leaves the template
    // under test intact.
    game.ExecutableLinux = "fake_server";
    game.RequiresSteamCMD = false;
    game.LaunchArgs += " --report " + report + " --echo";
    ASSERT_TRUE(app.core.db->UpdateGame(game));
    auto s = server(c.slug);
    std::filesystem::create_symlink(FAKE_GAME_SERVER, s.Directory + "/fake_server");
    ASSERT_TRUE(app.gameSettings.SetGameSettings(s.ID, c.values));
    ASSERT_TRUE(app.servers.StartServer(s.ID)) << errorOf(app.servers.StartServer(s.ID));
    // The report may be missing or half written at first, so the wait lasts until it parses as
    // JSON.
    ASSERT_TRUE(eventually([&] { return parseJson(readText(report)).has_value(); }));
    auto seen = parseJson(readText(report)).value();
    c.check(seen["argv"].get<std::vector<std::string>>());
    ASSERT_TRUE(app.servers.StopServer(s.ID));
    // Waiting for the stop keeps this server from running on into the next case.
    ASSERT_TRUE(waitStopped(s.ID));
  }
}

}  // namespace
}  // namespace mavol::testing

namespace mavol::testing {
namespace {

// Sons of the Forest and Don't Starve Together read only their home-folder files: the settings
// land there, in files the first-run step made complete first.
TEST_F(GameSettings, HomeFolderGamesGetTheirSettingsInTheFirstRunFiles) {
  const std::string home = root + "/home";
  std::filesystem::create_directories(home);
  ScopedEnv env("HOME", home);
  // The port is set so that QueryPort can be traced: the first-run file gets 9000 + 1 = 9001, a
  // value that does not come from the saved settings.
  auto sotf = server("sons-of-the-forest", 9000);
  ASSERT_TRUE(app.gameSettings.SetGameSettings(sotf.ID, {{"LanOnly", "true"}}));
  ASSERT_TRUE(apply(sotf.ID));
  const std::string cfgPath = home + "/AppData/LocalLow/Endnight/SonsOfTheForestDS/dedicatedserver.cfg";
  auto cfg = parseJson(readText(cfgPath));
  ASSERT_TRUE(cfg && cfg->is_object()) << readText(cfgPath);
  // The setting was saved as the text "true" but must land in the file as a JSON boolean.
  EXPECT_EQ((*cfg)["LanOnly"], true);
  EXPECT_EQ((*cfg)["QueryPort"], 9001) << "the first-run file was complete before the settings";
  EXPECT_EQ((*cfg)["SaveSlot"], 1);
  EXPECT_FALSE(std::filesystem::exists(sotf.Directory + "/dedicatedserver.cfg"));

  auto dst = server("dont-starve-together");
  ASSERT_TRUE(app.gameSettings.SetGameSettings(dst.ID, {{"pvp", "true"}}));
  ASSERT_TRUE(apply(dst.ID));
  std::string ini = readText(home + "/Documents/Klei/DoNotStarveTogether/My dont-starve-together/cluster.ini");
  // This line comes from the first-run file and the pvp line from the settings. Finding both shows
  // that the settings were merged into the file and did not replace it. The server's name is used
  // for the cluster folder.
  EXPECT_NE(ini.find("game_mode = survival"), std::string::npos) << ini;
  EXPECT_NE(ini.find("\npvp=true\n"), std::string::npos) << ini;

  // Without a home folder nothing is written anywhere, and the start goes on to report why.
  ScopedEnv noHome("HOME", std::nullopt);
  auto other = server("sons-of-the-forest");
  ASSERT_TRUE(apply(other.ID));
  EXPECT_FALSE(std::filesystem::exists(other.Directory + "/dedicatedserver.cfg"));
}

}  // namespace
}  // namespace mavol::testing

namespace mavol::testing {
namespace {

// The admin password Project Zomboid's start makes is a credential like any RCON password.
TEST_F(GameSettings, ZomboidStartSealsTheAdminPasswordItMakes) {
  // The hook is called directly, so the password handling is tested without launching a game.
  process::Hooks hooks;
  app.gameSettings.addLaunchHooks(hooks);
  auto s = server("project-zomboid");
  auto launch = hooks.prepareZomboid(s, catalogueGame("project-zomboid"), -1, "");
  ASSERT_TRUE(launch) << errorOf(launch);
  const std::string key = database::serverKey(s.ID, "rcon_password");
  const std::string stored = app.core.db->GetSettingDefault(key, "");
  EXPECT_TRUE(stored.starts_with(secretbox::kSealedPrefix)) << stored;
  // One password seen in three ways: the raw setting is sealed, getSecret opens it to the value
  // handed to the launch, and the page's GetServerSetting gets the mask.
  EXPECT_EQ(app.core.getSecret(key), launch->Password);
  EXPECT_EQ(app.commands.GetServerSetting(s.ID, "rcon_password"), std::string(secretbox::kMask));
  auto again = hooks.prepareZomboid(s, catalogueGame("project-zomboid"), -1, "");
  ASSERT_TRUE(again);
  // A second start must reuse the stored password. A new one on every start would lock out whoever
  // had noted the first.
  EXPECT_EQ(again->Password, launch->Password);
  // The game's own file holds the password in plain text, which it needs to accept logins. The
  // file name comes from the server's name with the space turned into an underscore.
  EXPECT_NE(readText(s.Directory + "/Zomboid/Server/My_project-zomboid.ini").find("RCONPassword=" + launch->Password),
            std::string::npos);
}

}  // namespace
}  // namespace mavol::testing
