// Folder detection, config reading and unsafe folders, over small fixture folders.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "database/db.hpp"
#include "importer/fifo_guard.hpp"
#include "importer/importer.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mavol::importer {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using Files = std::map<std::string, std::string>;

// Builds small folders on disk, runs Detect, ReadConfig, readProps or UnsafeFolder on paths, and
// compares the results with expected values written in tables. Games come from the default
// catalogue through game, and Folder turns a map of relative paths and contents into files.
// Detection cases are reduced to slug and score by scores; config cases go through check, which
// compares the fields of a Found one by one. Links, pipes and devices are added after the Folder
// exists, since its map can describe only plain files and directories. Reads that might hang on a
// pipe run inside returnsPromptly, which needs the pipe's path to free a stuck reader.
std::vector<database::Game> catalogue() {
  auto games = database::defaultGames();
  // Numbers the games from 1 in list order, so each has its own ID for the GameID checks without a
  // database.
  for (size_t i = 0; i < games.size(); ++i) games[i].ID = static_cast<int64_t>(i + 1);
  return games;
}

database::Game game(const std::string& slug) {
  for (auto& g : catalogue())
    if (g.Slug == slug) return g;
  // An unknown slug fails the test but does not stop it; the caller goes on with a blank game.
  ADD_FAILURE() << slug;
  return {};
}

// Makes a temporary directory and fills it from the map. A key ending in a slash makes an empty
// directory; any other key makes a file with that exact content, and parents are created as
// needed.
class Folder {
 public:
  explicit Folder(const Files& files = {}) {
    for (const auto& [rel, text] : files) {
      const fs::path p = fs::path(dir.path()) / rel;
      if (rel.ends_with("/")) {
        fs::create_directories(p);
        continue;
      }
      // Opening a file for writing doesn't create its directories, so they must exist first.
      fs::create_directories(p.parent_path());
      // Binary mode keeps the bytes and the size exact, which the size limit cases need. The
      // stream is a temporary, so the file is written and closed before the constructor goes on.
      std::ofstream(p, std::ios::binary) << text;
    }
  }
  std::string path() const { return dir.path(); }
  std::string operator/(std::string_view rel) const { return dir / rel; }
  mavol::testing::TempDir dir;
};

// Keeps the order of the candidates, so comparing the result checks both points and ranking.
std::vector<std::pair<std::string, int64_t>> scores(const std::vector<Candidate>& cs) {
  std::vector<std::pair<std::string, int64_t>> out;
  for (const auto& c : cs) out.emplace_back(c.Slug, c.Score);
  return out;
}

TEST(Detect, RulesPointsAndReasons) {
  // The expected scores are sums. A Windows executable gives 10, a Linux one 8, a present -game
  // folder 6 and a Steam manifest 6, so srcds_linux with cstrike makes 8 + 6 = 14. A missing -game
  // folder costs 12, and results below zero are dropped. Minecraft Java and Project Zomboid files
  // give 12. A Bedrock executable next to a jar leaves only Bedrock in the list.
  struct Case {
    const char* what;
    Files files;
    std::vector<std::pair<std::string, int64_t>> want;
  } cases[] = {
      {"the executable and the -game folder", {{"srcds.exe", ""}, {"cstrike/", ""}}, {{"cs-source", 16}}},
      // every other Source game finds srcds.exe but not its -game folder: 10 - 12 = -2, dropped
      {"a Steam manifest alone", {{"steamapps/appmanifest_258550.acf", ""}}, {{"rust", 6}}},
      {"the -game rule waits for points", {{"cstrike/", ""}}, {}},
      {"a Linux executable", {{"ConanSandbox/Binaries/Linux/ConanSandboxServer", ""}}, {{"conan-exiles", 8}}},
      {"an executable that is a folder", {{"RustDedicated.exe/", ""}}, {}},
      {"a Java server", {{"server.properties", ""}, {"paper.jar", ""}}, {{"minecraft-java", 12}}},
      {"Bedrock beside the jar",
       {{"server.properties", ""}, {"paper.jar", ""}, {"bedrock_server.exe", ""}},
       {{"minecraft-bedrock", 10}}},
      {"Project Zomboid files", {{"java/projectzomboid.jar", ""}}, {{"project-zomboid", 12}}},
      {"Zomboid's start script", {{"StartServer64.bat", ""}}, {{"project-zomboid", 12}}},
      // Linux folders: an executable with a plain name counts, java never does
      {"a Linux Bedrock server", {{"bedrock_server", ""}, {"server.properties", ""}}, {{"minecraft-bedrock", 8}}},
      {"Linux Bedrock beside the jar",
       {{"server.properties", ""}, {"paper.jar", ""}, {"bedrock_server", ""}},
       {{"minecraft-bedrock", 8}}},
      {"a Linux Source server", {{"srcds_linux", ""}, {"cstrike/", ""}}, {{"cs-source", 14}}},
      {"a Linux executable named like a folder", {{"RustDedicated/", ""}}, {}},
      {"java is the runtime, not a server", {{"java", ""}}, {}},
      {"two games, highest first",
       {{"steamapps/appmanifest_258550.acf", ""}, {"valheim_server.exe", ""}},
       {{"valheim", 10}, {"rust", 6}}},
  };
  for (const auto& c : cases) {
    Folder f(c.files);
    EXPECT_EQ(scores(Detect(f.path(), catalogue())), c.want) << c.what;
  }

  // All three kinds of evidence for one game add up: 10 + 6 + 6 = 22. The other games sharing
  // srcds.exe still drop out for lack of their own folder.
  Folder cs({{"srcds.exe", ""}, {"cstrike/", ""}, {"steamapps/appmanifest_232330.acf", ""}});
  auto found = Detect(cs.path(), catalogue());
  ASSERT_EQ(found.size(), 1u);
  // The order of the reasons is part of the check: executable, folder, manifest.
  EXPECT_EQ(found[0].Why, (Strings{"found srcds.exe", "found the cstrike folder", "Steam app 232330 manifest"}));
  EXPECT_EQ(found[0].Score, 22);
  EXPECT_EQ(found[0].GameID, game("cs-source").ID);
  EXPECT_EQ(toJson(found[0])["gameId"], game("cs-source").ID);

  // The file is made with a forward slash, but the reason shows the path with a backslash.
  Folder dst(Files{{"bin64/dontstarve_dedicated_server_nullrenderer_x64.exe", ""}});
  EXPECT_EQ(Detect(dst.path(), catalogue())[0].Why,
            Strings{"found bin64\\dontstarve_dedicated_server_nullrenderer_x64.exe"});
}

// Both games score 6 from their manifests. Reversing the input must reverse the output, so ties
// have to keep the order of the list passed in.
TEST(Detect, EqualScoresKeepTheGivenOrder) {
  Folder f({{"steamapps/appmanifest_258550.acf", ""}, {"steamapps/appmanifest_896660.acf", ""}});
  auto games = catalogue();
  EXPECT_EQ(scores(Detect(f.path(), games)), (std::vector<std::pair<std::string, int64_t>>{{"rust", 6}, {"valheim", 6}}));
  std::reverse(games.begin(), games.end());
  EXPECT_EQ(scores(Detect(f.path(), games)), (std::vector<std::pair<std::string, int64_t>>{{"valheim", 6}, {"rust", 6}}));
}

TEST(Detect, NothingOutsideTheFolderCounts) {
  Folder outside({{"bin64/dontstarve_dedicated_server_nullrenderer_x64.exe", ""}, {"cstrike/", ""}, {"x.jar", ""}});
  Folder f({{"srcds.exe", ""}, {"server.properties", ""}});
  // Each link offers evidence from elsewhere: an executable, a -game folder and a jar. Only
  // srcds.exe and server.properties really lie inside, and neither is enough: 10 - 12 drops the
  // Source game, and the properties file without a jar scores nothing.
  fs::create_directory_symlink(outside / "bin64", f / "bin64");
  fs::create_directory_symlink(outside / "cstrike", f / "cstrike");
  fs::create_symlink(outside / "x.jar", f / "x.jar");
  EXPECT_EQ(scores(Detect(f.path(), catalogue())), (std::vector<std::pair<std::string, int64_t>>{}));

  auto g = game("cs-source");
  // Climbs out with .. instead of a link. The two temporary folders must share a parent for this
  // path to reach the other one.
  g.LaunchArgs = "-game ../" + fs::path(outside.path()).filename().string() + "/cstrike";
  fs::create_directory_symlink(outside / "cstrike", f / "inside");
  EXPECT_EQ(scores(Detect(f.path(), {g})), (std::vector<std::pair<std::string, int64_t>>{})) << "10 - 12";
  g.LaunchArgs = "-game inside";  // a link that stays inside is followed
  fs::remove(f / "inside");
  fs::create_directory(f / "real");
  // The link's target is relative, so it resolves next to the link, inside the folder. The -game
  // folder then counts again, 10 + 6 = 16.
  fs::create_directory_symlink("real", f / "inside");
  EXPECT_EQ(scores(Detect(f.path(), {g})), (std::vector<std::pair<std::string, int64_t>>{{"cs-source", 16}}));
}

// One folder and the values ReadConfig should find in it. An empty string or 0 means the value was
// not found or was refused. configFiles lists the files that were used, in order.
struct ConfigCase {
  const char* what;
  const char* slug;
  Files files;
  std::string name;
  int64_t port, max;
  bool rconOn;
  int64_t rconPort;
  std::string password;
  Strings configFiles;
  Strings warnings;  // each the beginning of one warning, in order
};

// Runs one case in a fresh folder. HasRCONPass has no column of its own: it must be true exactly
// when a password is expected.
void check(const ConfigCase& c) {
  SCOPED_TRACE(c.what);
  Folder f(c.files);
  Found got = ReadConfig(f.path(), game(c.slug));
  EXPECT_EQ(got.Name, c.name);
  EXPECT_EQ(got.Port, c.port);
  EXPECT_EQ(got.MaxPlayers, c.max);
  EXPECT_EQ(got.RCONEnabled, c.rconOn);
  EXPECT_EQ(got.RCONPort, c.rconPort);
  EXPECT_EQ(got.RCONPassword, c.password);
  EXPECT_EQ(got.HasRCONPass, !c.password.empty());
  EXPECT_EQ(got.ConfigFiles, c.configFiles);
  // Fatal because the loop below indexes both lists. It leaves only this function, so the caller's
  // remaining cases still run.
  ASSERT_EQ(got.Warnings.size(), c.warnings.size()) << ::testing::PrintToString(got.Warnings);
  for (size_t i = 0; i < c.warnings.size(); ++i)
    EXPECT_TRUE(got.Warnings[i].starts_with(c.warnings[i])) << got.Warnings[i];
}

// Only the start of the warning, which is enough because check compares beginnings.
const std::string kNoRcon = "No RCON password found. Add one in the server's Settings";

TEST(ReadConfig, EveryGameOfTheTable) {
  const std::string pal =
      "[/Script/Pal.PalGameWorldSettings]\nOptionSettings=(Difficulty=None,ServerPlayerMaxNum=32,"
      "ServerName=\"Pals, Inc\",AdminPassword=\"a\\\\d\\\"m\\\\\",PublicPort=8212,RCONEnabled=true,RCONPort=25576)\n";
  // The escaped quotes keep the description open, so the password, the RCON switch and port 1 all
  // belong to its text. The real port is 8211. The closing bracket is left off so that one case
  // can append real keys before it and the other can close it at once. The name decodes to A "B",
  // C and then loses its quotes.
  const std::string palDecoy =
      "[/Script/Pal.PalGameWorldSettings]\n"
      R"(OptionSettings=(ServerDescription="say \",AdminPassword=\"decoy,RCONEnabled=True,PublicPort=1",)"
      R"(ServerName="A \"B\", C",PublicPort=8211)";
  // The quoted max-players must still read as 30, and the name comes from motd.
  const std::string mcProps =
      "#comment\nserver-port=25570\nmax-players=\"30\"\nmotd=A Java world\nenable-rcon=true\n"
      "rcon.port=25580\nrcon.password=mc\n";
  // Some results are derived. Enshrouded's port is its query port; when that is 0 it is the game
  // port plus one, 15636 + 1 = 15637. For 7 Days to Die the telnet settings fill the RCON fields.
  // A Minecraft enable-rcon=TRUE counts as off, while TelnetEnabled TRUE counts as on. A repeated
  // key takes its last value, so hostname New beats Old, and an empty rcon_password counts as
  // none.
  const ConfigCase cases[] = {
      {"palworld", "palworld", {{"Pal/Saved/Config/WindowsServer/PalWorldSettings.ini", pal}},
       "Pals, Inc", 8212, 32, true, 25576, "a\\d\"m\\", {"Pal/Saved/Config/WindowsServer/PalWorldSettings.ini"}, {}},
      {"palworld without its file", "palworld", {}, "", 0, 0, false, 0, "", {}, {kNoRcon}},
      // Keys named inside another key's string belong to that string (a name keeps no quotes).
      {"palworld: keys inside a quoted value", "palworld",
       {{"Pal/Saved/Config/WindowsServer/PalWorldSettings.ini", palDecoy + R"(,AdminPassword="real",RCONEnabled=True))"}},
       "A B, C", 8211, 0, true, 0, "real", {"Pal/Saved/Config/WindowsServer/PalWorldSettings.ini"}, {}},
      {"palworld: only keys inside a quoted value", "palworld",
       {{"Pal/Saved/Config/WindowsServer/PalWorldSettings.ini", palDecoy + ")"}},
       "A B, C", 8211, 0, false, 0, "", {"Pal/Saved/Config/WindowsServer/PalWorldSettings.ini"}, {kNoRcon}},
      {"terraria", "terraria", {{"serverconfig.txt", "port=7778\nmaxplayers=8\nworldname=Isle\n"}},
       "Isle", 7778, 8, false, 0, "", {"serverconfig.txt"}, {"Mavol starts Terraria with world.wld"}},
      {"enshrouded: the query port from the game port", "enshrouded",
       {{"enshrouded_server.json", R"({"name":"Shroud","gamePort":15636,"queryPort":0,"slotCount":16})"}},
       "Shroud", 15637, 16, false, 0, "", {"enshrouded_server.json"}, {}},
      {"enshrouded: its query port", "enshrouded",
       {{"enshrouded_server.json", R"({"gamePort":15636,"queryPort":15700})"}},
       "", 15700, 0, false, 0, "", {"enshrouded_server.json"}, {}},
      {"enshrouded: broken", "enshrouded", {{"enshrouded_server.json", "{"}},
       "", 0, 0, false, 0, "", {"enshrouded_server.json"}, {"enshrouded_server.json isn't valid JSON."}},
      {"conan", "conan-exiles",
       {{"ConanSandbox/Saved/Config/WindowsServer/Engine.ini", "[URL]\nPort=7779\n[OnlineSubsystem]\nServerName=Conan\n"}},
       "Conan", 7779, 0, false, 0, "", {"ConanSandbox/Saved/Config/WindowsServer/Engine.ini"}, {}},
      {"satisfactory", "satisfactory", {}, "", 0, 0, false, 0, "", {}, {"Satisfactory keeps its saves"}},
      {"7 days", "7-days-to-die",
       {{"serverconfig.xml",
         "<ServerSettings>\n<property name=\"ServerName\" value=\"Old\"/>\n<property name=\"ServerName\" value=\"Zed\"/>\n"
         "<property name=\"ServerPort\" value=\"26901\"/>\n<property name=\"TelnetEnabled\" value=\"TRUE\"/>\n"
         "<property name=\"TelnetPort\" value=\"8081\"/>\n<property name=\"TelnetPassword\" value=\"tp\"/>\n"
         "<property name=\"servermaxplayercount\" value=\"99\"/>\n<property name=\"ServerMaxPlayerCount\" value=\"12\"/>\n"}},
       "Zed", 26901, 12, true, 8081, "tp", {"serverconfig.xml"}, {}},
      {"7 days without its config", "7-days-to-die", {}, "", 0, 0, false, 0, "", {},
       {"serverconfig.xml is missing. 7 Days to Die needs it to start."}},
      {"minecraft java", "minecraft-java",
       {{"server.properties", mcProps}, {"eula.txt", "eula=true\n"}, {"server.jar", ""}},
       "A Java world", 25570, 30, true, 25580, "mc", {"server.properties", "eula.txt"}, {}},
      {"minecraft java, RCON off and no eula or jar", "minecraft-java",
       {{"server.properties", "enable-rcon=TRUE\n"}, {"eula.txt", "eula=false"}},
       "", 0, 0, false, 0, "", {"server.properties", "eula.txt"},
       {"RCON is turned off in server.properties.", "eula.txt doesn't say eula=true.",
        "Mavol starts the server with server.jar"}},
      {"minecraft without properties", "minecraft-java", {}, "", 0, 0, false, 0, "", {},
       {"server.properties is missing, so Mavol used the default port."}},
      {"bedrock names by server-name only", "minecraft-bedrock",
       {{"server.properties", "motd=Motd\nserver-port=19133\n"}},
       "", 19133, 0, false, 0, "", {"server.properties"}, {}},
      {"project zomboid", "project-zomboid", {}, "", 0, 0, false, 0, "", {}, {"Project Zomboid keeps its settings"}},
      {"ark", "ark-survival-evolved",
       {{"ShooterGame/Saved/Config/WindowsServer/GameUserSettings.ini",
         "[ServerSettings]\nRCONEnabled=True\nRCONPort=27021\nServerAdminPassword=ark\n[SessionSettings]\nSessionName=Ark One\n"
         "[/Script/Engine.GameSession]\nMaxPlayers=70\n"}},
       "Ark One", 0, 70, true, 27021, "ark", {"ShooterGame/Saved/Config/WindowsServer/GameUserSettings.ini"}, {}},
      {"don't starve", "dont-starve-together", {}, "", 0, 0, false, 0, "", {}, {"Don't Starve Together keeps its cluster"}},
      {"cs2 reads game/csgo", "cs2",
       {{"game/csgo/cfg/server.cfg", "hostname \"CS Two\"\nrcon_password \"pw\"\nsv_password \"x\"\nmaxplayers 24\n"}},
       "CS Two", 0, 24, true, 0, "pw", {"game/csgo/cfg/server.cfg"}, {}},
      {"a Source game reads its -game folder; later lines win", "cs-source",
       {{"cstrike/cfg/server.cfg", "hostname Old\n  hostname \"New\"\nrcon_password \"\"\n"}},
       "New", 0, 0, false, 0, "", {"cstrike/cfg/server.cfg"}, {kNoRcon}},
      {"ranges and the name's length", "terraria",
       {{"serverconfig.txt", "port=70000\nmaxplayers=20000\nworldname=" + std::string(100, 'w') + "\n"}},
       std::string(64, 'w'), 0, 0, false, 0, "", {"serverconfig.txt"}, {"Mavol starts Terraria"}},
      {"a name loses quotes and control characters and is cut on a character", "terraria",
       {{"serverconfig.txt", "worldname=\"a\"\x01" + std::string(62, 'b') + "\xc3\xa9\n"}},
       "a" + std::string(62, 'b'), 0, 0, false, 0, "", {"serverconfig.txt"}, {"Mavol starts Terraria"}},
  };
  // The last two cases test limits. Port 70000 and 20000 players are refused and become 0, and 100
  // letters are cut to 64. In the other name, a and 62 letters b make 63 bytes; the two-byte
  // character would end at 65, so it is dropped whole rather than split.
  for (const auto& c : cases) check(c);
}

TEST(ReadConfig, LaunchScripts) {
  // Scripts fill only what is still empty. Byte order puts capitals first, so B.bat gives port
  // 2470, a.sh gives the name First, and b.sh has nothing left to add and is not listed. In the
  // same way the port from server.properties beats the one in start.sh. An RCON port alone does
  // not turn RCON on. The opening "-port 28041 " is 12 characters, so the padding brings that file
  // to exactly 262,144 bytes, the largest size read.
  const ConfigCase cases[] = {
      {"rows 1, 4, 6, 7, 10", "rust",
       {{"start.bat", "RustDedicated.exe -port 28020 +rcon.port 28021 +rcon.password \"rpw\" -name \"Rusty\" -maxplayers 50"}},
       "Rusty", 28020, 50, true, 28021, "rpw", {"start.bat"}, {}},
      {"rows 2, 5, 9, 12", "ark-survival-evolved",
       {{"run.cmd", "ShooterGameServer TheIsland?SessionName=Isle?Port=7780?RCONPort=27030?MaxPlayers=40 -server"}},
       "Isle", 7780, 40, false, 27030, "", {"run.cmd"}, {kNoRcon}},
      {"rows 3, 8, 11", "rust",
       {{"a.sh", "./RustDedicated +server.port 28030 +server.hostname \"Host\" +server.maxplayers 60"}},
       "Host", 28030, 60, false, 0, "", {"a.sh"}, {kNoRcon}},
      {"row 13", "palworld", {{"s.sh", "PalServer.sh -players=16"}}, "", 0, 16, false, 0, "", {"s.sh"}, {kNoRcon}},
      {"scripts in byte order, the first to fill a field wins", "valheim",
       {{"b.sh", "valheim -name \"Second\" -port 2460"}, {"a.sh", "valheim -name \"First\""}, {"B.bat", "x -port 2470"}},
       "First", 2470, 0, false, 0, "", {"B.bat", "a.sh"}, {}},
      {"a script with only a port after server.properties gave one", "minecraft-java",
       {{"server.properties", "server-port=25570\nenable-rcon=true\n"}, {"eula.txt", "eula=true"}, {"server.jar", ""},
        {"start.sh", "java -jar server.jar --port 25590"}},
       "", 25570, 0, true, 0, "", {"server.properties", "eula.txt"}, {}},
      {"a script over 256 KiB is ignored", "rust",
       {{"big.sh", "-port 28040 " + std::string(300'000 - 12, '#')}}, "", 0, 0, false, 0, "", {}, {kNoRcon}},
      {"exactly 256 KiB is read", "rust",
       {{"edge.sh", "-port 28041 " + std::string(262'144 - 12, '#')}}, "", 28041, 0, false, 0, "", {"edge.sh"}, {kNoRcon}},
  };
  for (const auto& c : cases) check(c);
}

TEST(ReadConfig, FilesOutsideTheFolderAreAbsent) {
  Folder outside({{"server.properties", "server-port=25599\n"}, {"cfg/server.cfg", "hostname \"Out\"\n"},
                  {"start.sh", "-port 28050"}});
  Folder f;
  // Links to files that do exist and hold usable settings; only their place outside the folder
  // makes them count as absent. Both ports must stay unread.
  fs::create_symlink(outside / "server.properties", f / "server.properties");
  fs::create_symlink(outside / "start.sh", f / "start.sh");
  Found mc = ReadConfig(f.path(), game("minecraft-java"));
  EXPECT_EQ(mc.Port, 0);
  // A file that was not read must not be listed as used either.
  EXPECT_EQ(mc.ConfigFiles, Strings{});
  EXPECT_EQ(mc.Warnings, Strings{"server.properties is missing, so Mavol used the default port."});

  auto g = game("cs-source");
  // Reaches for the outside cfg/server.cfg, first by climbing with .. and then by an absolute
  // path. Reading it either way would set the name to Out.
  g.LaunchArgs = "-game ../" + fs::path(outside.path()).filename().string();
  EXPECT_EQ(ReadConfig(f.path(), g).Name, "");
  g.LaunchArgs = "-game " + outside.path();
  EXPECT_EQ(ReadConfig(f.path(), g).Name, "");
}

// Pipes, devices and huge files standing in for config files and scripts are passed over with a
// warning: never waited on, never read into memory.
TEST(ReadConfig, SpecialAndHugeFilesAreSkipped) {
  const std::string missing = "server.properties is missing, so Mavol used the default port.";
  const std::string notRegular = "server.properties isn't a regular file, so Mavol skipped it.";
  // Filler of one MiB made of comment characters, so it adds size to a properties file but no
  // keys.
  const std::string mib(1 << 20, '#');
  // A skipped file also counts as missing, so a required config gives two warnings, the reason
  // first. The setting line is 18 bytes, and cutting 18 from the filler makes a file of exactly 1
  // MiB, which is still read. A null fifo means the case needs no pipe.
  struct Case {
    const char* what;
    const char* slug;
    Files files;
    const char* fifo;  // made a FIFO in the folder
    Strings warnings;
    int64_t port;
  } cases[] = {
      {"a FIFO for server.properties", "minecraft-bedrock", {}, "server.properties", {notRegular, missing}, 0},
      {"a FIFO among the launch scripts; the next one is still read", "valheim",
       {{"b.sh", "-port 2460"}}, "a.sh",
       {"The launch script \"a.sh\" isn't a regular file, so Mavol skipped it."}, 2460},
      {"a FIFO for a whole-text config", "7-days-to-die", {}, "serverconfig.xml",
       {"serverconfig.xml isn't a regular file, so Mavol skipped it.",
        "serverconfig.xml is missing. 7 Days to Die needs it to start."}, 0},
      {"a config of 2 MiB", "minecraft-bedrock",
       {{"server.properties", "server-port=19140\n" + mib + mib}}, nullptr,
       {"server.properties is larger than 1 MiB, so Mavol skipped it.", missing}, 0},
      {"a config of exactly 1 MiB is read", "minecraft-bedrock",
       {{"server.properties", "server-port=19140\n" + mib.substr(18)}}, nullptr, {}, 19140},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Folder f(c.files);
    std::vector<std::string> fifos;
    if (c.fifo) {
      fifos.push_back(f / c.fifo);
      // Fatal, since without the pipe the case would test only a missing file.
      ASSERT_EQ(::mkfifo(fifos.back().c_str(), 0600), 0);
    }
    Found got;
    // The result is assigned on another thread, which is joined before the call returns, so the
    // checks below see a finished value. The pipe paths are passed along so that a blocked read
    // can be released.
    mavol::testing::returnsPromptly([&] { got = ReadConfig(f.path(), game(c.slug)); }, fifos);
    EXPECT_EQ(got.Warnings, c.warnings);
    EXPECT_EQ(got.Port, c.port);
  }

  // A link to a device leads out of the folder; a device inside it (where one may be made) is
  // no regular file.
  Folder f;
  // Gives only the missing warning: a link leading out is treated as absent before its type
  // matters.
  fs::create_symlink("/dev/zero", f / "server.properties");
  EXPECT_EQ(ReadConfig(f.path(), game("minecraft-bedrock")).Warnings, Strings{missing});
  fs::remove(f / "server.properties");
  // Creating a device usually needs extra rights, so this part is skipped when the call fails.
  // Where it succeeds, the device lies inside the folder and gives both warnings.
  if (::mknod((f / "server.properties").c_str(), S_IFCHR | 0600, ::makedev(1, 5)) == 0) {
    Found got = ReadConfig(f.path(), game("minecraft-bedrock"));
    EXPECT_EQ(got.Warnings, (Strings{notRegular, missing}));
    EXPECT_EQ(got.ConfigFiles, Strings{});
  }
}

TEST(ReadConfig, ThePasswordIsNeverSerialised) {
  Folder f(Files{{"game/csgo/cfg/server.cfg", "rcon_password \"topsecret\"\n"}});
  Found got = ReadConfig(f.path(), game("cs2"));
  // Checked first because the search below would prove nothing if the password had not been read.
  ASSERT_EQ(got.RCONPassword, "topsecret");
  Json j = toJson(got);
  // Searches the whole serialised text, so the password would be found under any field name. The
  // JSON says only that there is one.
  EXPECT_EQ(j.dump().find("topsecret"), std::string::npos);
  EXPECT_EQ(j["hasRconPassword"], true);
  EXPECT_EQ(j["configFiles"], Json(Strings{"game/csgo/cfg/server.cfg"}));
}

TEST(ReadProps, SectionsCommentsQuotesAndLongLines) {
  // The section, comment and noequals lines give no entry. Key and key count as the same name,
  // stored in lower case, and the later value wins. A key with nothing after the equals sign is
  // kept with an empty value.
  Folder f({{"a.ini", "[S]\n; c\n# c\n Key = \"\"v\"\" \nnoequals\nkey=later\nx=\n"},
            {"long.ini", "a=1\n" + std::string(70 * 1024, 'z') + "\nb=2\n"}});
  EXPECT_EQ(readProps(f / "a.ini"), (std::map<std::string, std::string>{{"key", "later"}, {"x", ""}}));
  EXPECT_EQ(readProps(f / "long.ini"), (std::map<std::string, std::string>{{"a", "1"}}));
  // An absent file gives no map at all, which differs from a file without entries.
  EXPECT_EQ(readProps(f / "none.ini"), std::nullopt);

  ASSERT_EQ(::mkfifo((f / "pipe.ini").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", f / "zero.ini");
  std::optional<std::map<std::string, std::string>> pipe, zero;
  // The comma runs both reads in order under one time limit. Only the pipe is listed for release,
  // because opening it for writing is what frees a waiting reader.
  mavol::testing::returnsPromptly([&] { pipe = readProps(f / "pipe.ini"), zero = readProps(f / "zero.ini"); },
                                  {f / "pipe.ini"});
  EXPECT_EQ(pipe, std::nullopt);
  EXPECT_EQ(zero, std::nullopt) << "a link is not followed";
}

TEST(UnsafeFolder, Reasons) {
  // A temporary home keeps the expected answers independent of the account running the test.
  // USERPROFILE is unset so that only HOME names a user folder here.
  mavol::testing::TempDir home;
  mavol::testing::ScopedEnv env("HOME", home.path());
  mavol::testing::ScopedEnv profile("USERPROFILE", std::nullopt);
  const std::string drive = "a whole drive can't be a server folder; choose the folder the server is in";
  const std::string user = "that is a system or user folder; choose the folder the server is in";
  // want is the full message, and an empty one means the folder is accepted. The home folder is
  // refused with or without a trailing slash, but a folder below it is fine. /usr is refused while
  // /usr/local/games/server is not; under /proc and /dev deeper paths are refused as well. The
  // last case mixes separators, so a backslash must also split the path.
  struct Case {
    std::string folder, want;
  } cases[] = {
      {"/", drive},
      {"//", drive},
      {"servers/mine", "choose a full folder path"},
      {"", "choose a full folder path"},
      {home.path(), user},
      {home.path() + "/", user},
      {home.path() + "/games", ""},
      {"/usr", "that is a system folder"},
      {"/var/", "that is a system folder"},
      {"/proc/1", "that is a system folder"},
      {"/dev/shm/x", "that is a system folder"},
      {"/sys", "that is a system folder"},
      {"/usr/local/games/server", ""},
      {"/srv/game", ""},
      {"/mnt/c\\Windows", "that is a system folder"},
  };
  for (const auto& c : cases) EXPECT_EQ(UnsafeFolder(c.folder), c.want) << c.folder;
  // Changes HOME to a spelling that differs from the tested path only in case, and neither path
  // has to exist.
  mavol::testing::ScopedEnv upper("HOME", "/HOME/Player");
  EXPECT_EQ(UnsafeFolder("/home/player"), user) << "compared ignoring case";
}

}  // namespace
}  // namespace mavol::importer
