// Project Zomboid: the admin password, the server's ini, the mod lists, the launch and the RCON
// player poller.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "common/dirs.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "process/fixture.hpp"
#include "process/zomboid.hpp"
#include "support/fake_clock.hpp"
#include "support/standins/protocol_standins.hpp"

namespace mavol::process::testing {
namespace {

namespace fs = std::filesystem;
using mavol::testing::FakeClock;
using mavol::testing::FakeSleeper;
using Args = std::vector<std::string>;

// The settings store as a map; the password key is kept like any other.
struct MapDB {
  std::map<std::string, std::string> values;
  int writes = 0;
  // Both functions work on this object's map through the captured this, so the MapDB must outlive
  // the access it hands out and must not be moved meanwhile.
  ZomboidDB access() {
    return {[this](const std::string& k, const std::string& d) {
              auto it = values.find(k);
              return it == values.end() ? d : it->second;
            },
            [this](const std::string& k, const std::string& v) -> Status {
              ++writes;
              values[k] = v;
              return ok();
            }};
  }
  // Replaces the whole settings text of server 1, so a key left out of j is gone afterwards. It
  // does not go through SetSetting and leaves writes unchanged.
  void settings(const Json& j) { values[database::serverKey(1, "game_settings")] = j.dump(); }
};

// Gives the permission bits alone, and 0 when the path cannot be read, which no test here expects
// as a mode.
mode_t modeOf(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

class ZomboidTest : public ::testing::Test {
 protected:
  // The id has to be 1, because MapDB::settings and the password checks build their keys for that
  // server.
  database::Server server(std::string name = "My PZ: Server") {
    database::Server s;
    s.ID = 1;
    s.Name = std::move(name);
    s.Directory = dir.path();
    return s;
  }
  database::Game game() {
    database::Game g;
    g.Slug = "project-zomboid";
    g.DefaultPort = 16261;
    g.RCONPort = 27015;
    return g;
  }
  // The default is the file name made from "My PZ: Server": the space, the colon and the space
  // after it each become an underscore.
  std::string ini(std::string_view name = "My_PZ__Server") {
    return dir / ("Zomboid/Server/" + std::string(name) + ".ini");
  }
  Result<ZomboidLaunch> prepare(const database::Server& s) { return prepareZomboid(db.access(), s, game()); }

  mavol::testing::TempDir dir;
  MapDB db;
};

TEST_F(ZomboidTest, FirstStartMakesThePasswordAndTheIniAndTheSecondReusesThem) {
  auto first = prepare(server());
  ASSERT_TRUE(first) << first.error().message;
  const std::string pw = first->Password;
  ASSERT_EQ(pw.size(), 24u);
  EXPECT_EQ(pw.find_first_not_of("0123456789abcdef"), std::string::npos) << pw;
  EXPECT_EQ(db.values[database::serverKey(1, "rcon_password")], pw);
  EXPECT_EQ(readText(ini()),
            "PublicName=My PZ: Server\nDefaultPort=16261\nUDPPort=16262\nMaxPlayers=16\n"
            "RCONPort=27015\nRCONPassword=" + pw + "\nPublic=false\n");
  EXPECT_EQ(modeOf(ini()), 0600u) << "it holds the admin password";
  EXPECT_EQ(first->JVM, Args{"-Xmx4g"});
  // The / binds tighter than the +, so the folder path is joined first and the option name put
  // before it. The password must be the one written to the ini, since the pollers log in with what
  // the launch carries.
  EXPECT_EQ(first->Extra, (Args{"-cachedir=" + dir / "Zomboid", "-servername", "My_PZ__Server",
                                "-adminpassword", pw}));
  EXPECT_FALSE(first->B41);
  EXPECT_EQ(first->RCONPort, 27015);

  auto second = prepare(server());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Password, pw);
  // Only the first start stored a password; the second found it and wrote nothing.
  EXPECT_EQ(db.writes, 1);
}

TEST_F(ZomboidTest, AnExistingCrLfIniKeepsItsLinesAndGetsTheModsAfterWorkshopItems) {
  fs::create_directories(dir / "Zomboid/Server");
  // The file ends its lines with CRLF and has a blank line at the end. The rewrite changes the
  // plain RCONPassword line, leaves the one with blanks around its key, drops the blank end line
  // and adds the new keys with CRLF as well.
  std::ofstream(ini()) << "Public=true\r\nRCONPassword=old\r\n RCONPassword =older\r\nPVP=false\r\n\r\n";
  ::chmod(ini().c_str(), 0640);
  db.values[database::serverKey(1, "rcon_password")] = "stored";
  // As text the mods are \\ModA, ModB and \ModA. Leading backslashes are taken off before
  // duplicates are dropped, so two mods remain, each written with one backslash. The workshop ids
  // may be parted by line breaks or spaces, and the second 111 goes.
  db.settings({{"mods", "\\\\ModA, ModB;\\ModA"}, {"workshopItems", "111\n222 111"}});
  ASSERT_TRUE(prepare(server()));
  EXPECT_EQ(readText(ini()),
            "Public=true\r\nRCONPassword=stored\r\n RCONPassword =older\r\nPVP=false\r\n"
            "WorkshopItems=111;222\r\nMods=\\ModA;\\ModB\r\n");
  EXPECT_EQ(modeOf(ini()), 0640u) << "a rewrite keeps the file's mode";

  // Build 41 takes the mod names without a backslash. The blanks around 6G are trimmed and the
  // letter is made small, which gives -Xmx6g.
  db.settings({{"mods", "\\\\ModA, ModB;\\ModA"}, {"gameVersion", "b41"}, {"memory", " 6G "}});
  auto b41 = prepare(server());
  ASSERT_TRUE(b41);
  EXPECT_NE(readText(ini()).find("Mods=ModA;ModB\r\n"), std::string::npos) << readText(ini());
  EXPECT_TRUE(b41->B41);
  EXPECT_EQ(b41->B41Template, kZomboidB41Line);
  EXPECT_EQ(b41->JVM, Args{"-Xmx6g"});
}

TEST_F(ZomboidTest, ValuesOfTheSettings) {
  // A size is a number followed directly by g or m in either case. A blank inside, a second
  // letter, a sign or too many digits gives the default 4g, and no error.
  struct MemCase {
    const char* stored;
    const char* want;
  } mem[] = {{"6G", "6g"}, {"512m", "512m"}, {"6 G", "4g"}, {"6GB", "4g"},
             {"", "4g"},   {"1234567g", "4g"}, {"-1g", "4g"}};
  for (const auto& c : mem) {
    db.settings({{"memory", c.stored}});
    EXPECT_EQ(zomboidMemory(db.access(), 1), c.want) << c.stored;
  }
  db.values[database::serverKey(1, "game_settings")] = "not json";
  EXPECT_EQ(zomboidMemory(db.access(), 1), "4g");

  // The second argument has leading backslashes taken off, the third has one put back. With both
  // false the items stay as they are, and only splitting and the removal of duplicates remain.
  EXPECT_EQ(splitModList("\\ModA,ModB;\\\\ModA", true, true), (Args{"\\ModA", "\\ModB"}));
  EXPECT_EQ(splitModList("\\ModA,ModB;\\\\ModA", true, false), (Args{"ModA", "ModB"}));
  EXPECT_EQ(splitModList(" \\ ,\t\r\n;;", true, true), Args{});
  EXPECT_EQ(splitModList("\\1 2 \\1", false, false), (Args{"\\1", "2"})) << "ids are only split";

  // Three dots leave nothing to name a file with, so a fixed name is used. In the next case the
  // outer blank and the dot go and the inner blank becomes an underscore.
  EXPECT_EQ(zomboidServerName(server("...")), "mavol");
  EXPECT_EQ(zomboidServerName(server(" a b.")), "a_b");
}

TEST_F(ZomboidTest, EmptyValuesWriteEmptyListsAndOtherKeysFollow) {
  fs::create_directories(dir / "Zomboid/Server");
  // The last line has no line break and must get one before keys are added, or the next key would
  // run into A=1. Mods is emptied in its place, and WorkshopItems is written before B although it
  // was given after it.
  std::ofstream(ini()) << "Mods=x\nA=1";
  files::Fd root(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(upsertFlatIni(root.get(), "Zomboid/Server/My_PZ__Server.ini",
                            {{"Mods", ""}, {"B", "2"}, {"WorkshopItems", "w"}}));
  EXPECT_EQ(readText(ini()), "Mods=\nA=1\nWorkshopItems=w\nB=2\n");
  auto missing = upsertFlatIni(root.get(), "none.ini", {{"A", "1"}});
  EXPECT_FALSE(missing);
  EXPECT_FALSE(fs::exists(dir / "none.ini"));
}

// A link anywhere on Zomboid/Server/<name>.ini would carry the admin password out of the server
// folder, or an outside file's content into it.
TEST_F(ZomboidTest, ALinkOnTheWayToTheIniStopsTheStartAndTouchesNothingOutside) {
  struct Case {
    const char* link;    // beneath the server folder
    const char* target;  // beneath the outside folder
    const char* error;
  } cases[] = {
      {"Zomboid", "", "create Zomboid config dir: path \"Zomboid/Server\" passes through a symbolic link"},
      {"Zomboid/Server", "", "create Zomboid config dir: path \"Zomboid/Server\" passes through a symbolic link"},
      {"Zomboid/Server/PZ.ini", "theirs.ini",
       "update PZ.ini: path \"Zomboid/Server/PZ.ini\" passes through a symbolic link"},
      {"Zomboid/Server/PZ.ini", "missing.ini",
       "update PZ.ini: path \"Zomboid/Server/PZ.ini\" passes through a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link + std::string(" -> ") + c.target);
    mavol::testing::TempDir outside;
    std::ofstream(outside / "theirs.ini") << "Secret=1\n";
    fs::remove_all(dir / "Zomboid");
    // Only the folders above the link are made, so the link is the one thing in the way. For
    // "Zomboid" the parent is empty and nothing but the server folder is needed.
    fs::create_directories(dir / fs::path(c.link).parent_path().string());
    fs::create_symlink(outside / c.target, dir / c.link);

    auto st = prepare(server("PZ"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.error);
    EXPECT_TRUE(fs::is_symlink(dir / c.link));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(outside.path())) names.push_back(e.path().filename());
    // With the target missing.ini the link points at nothing. A write through it would create that
    // file outside, and the list of names would then have two entries.
    EXPECT_EQ(names, std::vector<std::string>{"theirs.ini"});
    EXPECT_EQ(readText(outside / "theirs.ini"), "Secret=1\n");
  }
}

TEST_F(ZomboidTest, FailuresNameTheirStep) {
  // Written to the ini as it is, the line break would end the password after "pass" and leave
  // "word" as a line of its own.
  db.values[database::serverKey(1, "rcon_password")] = "pass\nword";
  auto st = prepare(server());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "the stored RCON password holds control characters — set a new one in Settings");

  MapDB broken;
  ZomboidDB access = broken.access();
  access.SetSetting = [](const std::string&, const std::string&) -> Status { return fail("disk full"); };
  auto store = prepareZomboid(access, server(), game());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message, "store admin password: disk full");

  // The stored password with the line break would stop the preparation at its own check, so it is
  // cleared to let the folder step be reached.
  db.values.clear();
  std::ofstream(dir / "Zomboid") << "a file";
  auto folder = prepare(server("x"));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "create Zomboid config dir: open Zomboid/Server: not a directory");
}

// A fake server installed as the game's Java, started by the manager with the real hooks.
class ZomboidStartTest : public ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    makeManager({.clock = &clock, .sleeper = &sleeper});
    fs::create_directories(dir + "/jre64/bin");
    fs::create_symlink(fakeServerPath(), dir + "/jre64/bin/java");
  }
  ZomboidDB access() {
    return {[this](const std::string& k, const std::string& d) { return db->GetSettingDefault(k, d); },
            [this](const std::string& k, const std::string& v) { return db->SetSetting(k, v); }};
  }
  void useHooks(std::string password = "secret") {
    Hooks h;
    h.prepareZomboid = [this](const database::Server& s, const database::Game& g, int folderFd,
                              const std::string& gameFolder) {
      return prepareZomboid(access(), s, g, folderFd, gameFolder);
    };
    h.startPlayerPollers = [this, password](Manager& m, const std::shared_ptr<Instance>& inst,
                                            const ZomboidLaunch* z) {
      startPlayerPollers(m, inst, z, password, {.connect = 2000ms, .exchange = 2000ms, .quiet = 50ms});
    };
    mgr->SetHooks(h);
  }
  // The server is taken by value, so the added arguments stay out of the caller's copy. A report
  // that cannot be parsed gives a null Json, on which the caller's checks then fail.
  Json startAndReport(database::Server s, const database::Game& g) {
    const std::string report = tmp / "report.json";
    s.LaunchArgs = "--report " + report + " --stop-cmd quit --echo";
    auto st = mgr->Start(s, g);
    EXPECT_TRUE(st) << st.error().message;
    EXPECT_TRUE(eventually([&] { return fs::exists(report); }));
    return parseJson(readText(report)).value_or(Json());
  }
  FakeClock clock;
  FakeSleeper sleeper{clock};
};

TEST_F(ZomboidStartTest, TheLaunchPutsTheHeapFirstAndThePreparedArgumentsLast) {
  useHooks();
  auto g = catalogueGame("project-zomboid");
  auto s = makeServer("My PZ: Server", "project-zomboid");
  ASSERT_TRUE(db->SetSetting(database::serverKey(s.ID, "game_settings"), R"({"memory":"6G"})"));
  Json argv = startAndReport(s, g)["argv"];
  const std::string pw = db->GetSettingDefault(database::serverKey(s.ID, "rcon_password"), "");
  // The expected order is the executable, the heap option, the game's expanded template, the
  // server's own arguments and last the prepared ones.
  Args want = {dir + "/jre64/bin/java", "-Xmx6g"};
  for (auto& a : expandTemplate(g.LaunchArgs, templateVars(s, g))) want.push_back(a);
  for (auto& a : Args{"--report", tmp / "report.json", "--stop-cmd", "quit", "--echo", "-cachedir=" + dir + "/Zomboid",
                      "-servername", "My_PZ__Server", "-adminpassword", pw})
    want.push_back(a);
  EXPECT_EQ(argv.get<Args>(), want);
  EXPECT_NE(g.LaunchArgs.find("-cp java/:java/projectzomboid.jar"), std::string::npos);
  ASSERT_TRUE(mgr->Stop(s.ID));
  ASSERT_TRUE(waitExitHandled(s.ID));

  // Build 41 replaces the game's template with the built-in line.
  ASSERT_TRUE(db->SetSetting(database::serverKey(s.ID, "game_settings"), R"({"gameVersion":"b41"})"));
  // startAndReport waits only until the report exists. The file of the first run would satisfy it
  // at once and its old arguments would be read again.
  fs::remove(tmp / "report.json");
  argv = startAndReport(s, g)["argv"];
  Args b41 = argv.get<Args>();
  ASSERT_GT(b41.size(), 10u);
  EXPECT_EQ(b41[1], "-Xmx4g");
  EXPECT_EQ(b41[2], "-Djava.awt.headless=true");
  auto cp = std::find(b41.begin(), b41.end(), "-cp");
  ASSERT_NE(cp, b41.end());
  EXPECT_TRUE((cp + 1)->starts_with("java/istack-commons-runtime.jar:java/jassimp.jar:"));
  EXPECT_EQ(*(cp + 2), "zombie.network.GameServer");
  // A missing option would give the distance to the end, which is more than 10 here by the size
  // check, so the comparison with 8 covers both presence and place.
  EXPECT_EQ(std::find(b41.begin(), b41.end(), "-Djava.library.path=natives/:linux64/:.") - b41.begin(), 8);
  ASSERT_TRUE(mgr->Stop(s.ID));
  ASSERT_TRUE(waitExitHandled(s.ID));
}

// The preparation writes the folder the start holds, whatever its path names meanwhile: a folder
// replaced after the caller opened it gets the ini there, and nothing lands at the path.
TEST_F(ZomboidStartTest, ThePreparationWritesTheHeldFolderNotThePath) {
  useHooks();
  const auto g = catalogueGame("project-zomboid");
  const auto s = makeServer("PZ", "project-zomboid");
  auto held = files::openFolder(dir);
  ASSERT_TRUE(held);
  const std::string away = dir + "-away";
  fs::rename(dir, away);
  fs::create_directory(dir);
  // The callback fails on purpose, so no process starts. That the ini exists nevertheless shows
  // that the preparation runs before this check, and it lies in the renamed folder because that is
  // the one the descriptor still refers to.
  auto st = mgr->Start(s, g, nullptr, HeldFolder{held->get(), [] { return Status(fail("gone")); }});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "gone");
  EXPECT_TRUE(fs::is_empty(dir)) << "written at the path";
  EXPECT_TRUE(fs::exists(away + "/Zomboid/Server/PZ.ini"));
  fs::remove(dir);
  fs::rename(away, dir);
}

// The game is given its cache folder by a name of the folder the start held: a folder swapped
// at the path after the last check, just before the process starts, is not where it writes.
TEST_F(ZomboidStartTest, TheCacheFolderIsInTheHeldFolderWhateverThePathNamesByThen) {
  useHooks();
  const auto g = catalogueGame("project-zomboid");
  auto s = makeServer("PZ", "project-zomboid");
  s.LaunchArgs = "--report seen.json --stop-cmd quit --echo";
  auto held = files::openFolder(dir);
  ASSERT_TRUE(held);
  const std::string away = dir + "-away";
  // Passed as the start's last check, it succeeds but swaps the folder. The new one gets a Zomboid
  // folder too, so that both paths exist for the comparison below.
  const auto swap = [&]() -> Status {
    fs::rename(dir, away);
    fs::create_directories(dir + "/Zomboid");
    return ok();
  };
  const auto started = mgr->Start(s, g, nullptr, HeldFolder{held->get(), swap});
  // The test gives up its own descriptor, so from here on the folder's name must work for the game
  // without it.
  held->reset();
  ASSERT_TRUE(started) << started.error().message;
  // Waiting until the report parses, not just until it exists, avoids reading it half written.
  ASSERT_TRUE(eventually([&] { return parseJson(readText(away + "/seen.json")).has_value(); }));
  const auto argv = parseJson(readText(away + "/seen.json")).value()["argv"].get<Args>();
  const auto cache = std::find_if(argv.begin(), argv.end(), [](const auto& a) { return a.starts_with("-cachedir="); });
  ASSERT_NE(cache, argv.end());
  // "-cachedir=" is 10 characters long. What follows may be spelled in any way, so the folders are
  // compared by identity and not as text.
  const std::string named = cache->substr(10);
  EXPECT_TRUE(fs::equivalent(named, away + "/Zomboid")) << named;
  EXPECT_FALSE(fs::equivalent(named, dir + "/Zomboid")) << named;
  ASSERT_TRUE(mgr->Stop(s.ID));
  ASSERT_TRUE(waitExitHandled(s.ID));
}

TEST_F(ZomboidStartTest, PlayersAreCountedOverRconEvery20SecondsOnceTheServerIsReady) {
  standins::RconServer rcon;
  rcon.setReply("players", "Players connected (2):\n-Alice\n-Bob\n");
  auto g = catalogueGame("project-zomboid");
  g.ExecutableLinux = "fake_server";
  g.LaunchArgs = "--stop-cmd quit --echo";
  g.RCONPort = rcon.port();
  auto s = makeServer("PZ", "project-zomboid");
  ASSERT_TRUE(db->SetSetting(database::serverKey(s.ID, "rcon_password"), "secret"));
  useHooks("not this one");  // the poller uses the prepared launch's password
  ASSERT_TRUE(mgr->Start(s, g));
  size_t calls = 2;  // the RCON and the query poller
  ASSERT_TRUE(sleeper.waitForCalls(calls));
  auto runFor = [&](int seconds, int& elapsed) {
    for (int i = 0; i < seconds; ++i) {
      ++elapsed;
      clock.advance(1s);
      // Each comparison adds 1 when its period is due. The RCON poller sleeps again every 20 s
      // even while it sends nothing, so its calls count before the ready line as well.
      calls += (elapsed % 15 == 0) + (elapsed % 20 == 0);
      ASSERT_TRUE(sleeper.waitForCalls(calls)) << "at " << elapsed << " s";
    }
  };
  int elapsed = 0;
  runFor(40, elapsed);
  EXPECT_TRUE(rcon.commands().empty()) << "nothing goes out before the ready line";

  // With --echo the fake server prints the command back, and that output is taken as the ready
  // line. The status must have arrived before the clock moves, or the poll at 60 s could still
  // find the server not ready.
  ASSERT_TRUE(mgr->SendCommand(s.ID, "SERVER STARTED"));
  ASSERT_TRUE(rec.waitFor([](const auto& ev) {
    for (const auto& e : ev)
      if (e.name == "server:status" && e.payload["status"] == "running") return true;
    return false;
  }));
  runFor(20, elapsed);
  EXPECT_EQ(rcon.commands(), Args{"players"});
  EXPECT_EQ(mgr->PlayerState(s.ID), (PlayerInfo{2, true, "rcon"}));
  auto roster = mgr->Roster(s.ID);
  ASSERT_EQ(roster.Players.size(), 2u);
  EXPECT_EQ((std::set<std::string>{roster.Players[0].Name, roster.Players[1].Name}),
            (std::set<std::string>{"Alice", "Bob"}));
  auto counts = rec.named("server:players");
  ASSERT_FALSE(counts.empty());
  EXPECT_EQ(counts.back().payload, (Json{{"serverId", s.ID}, {"count", 2}}));
  runFor(20, elapsed);
  EXPECT_EQ(rcon.commands(), (Args{"players", "players"}));
  ASSERT_TRUE(mgr->Stop(s.ID));
  ASSERT_TRUE(waitExitHandled(s.ID));
}

}  // namespace
}  // namespace mavol::process::testing
