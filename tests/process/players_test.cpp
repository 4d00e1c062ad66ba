// Player tracking: the reply parsers and query targets, the believed count and the one routine
// that stores and reports it (on an injected clock), and the pollers of a real process against
// the RCON, A2S and Server List Ping stand-ins on loopback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "process/fixture.hpp"
#include "process/players.hpp"
#include "support/fake_clock.hpp"
#include "support/standins/protocol_standins.hpp"

namespace mavol::process::testing {
namespace {

using mavol::testing::FakeClock;
using mavol::testing::FakeSleeper;
using ::testing::ElementsAre;

// --- parsers ---

TEST(ParseRCONPlayers, CountsPerGame) {
  // A null want means that the reply gives no count at all. That is not the same as 0, which a
  // reply such as "No Players Connected" gives for a server known to be empty.
  struct Case {
    const char *slug, *reply;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"cs-source", "hostname: x\nplayers : 3 humans, 2 bots (24 max)\n# userid name", 3},
      {"cs2", "players  : 1 (24 max)\n", 1},
      {"team-fortress-2", "no players line here", std::nullopt},
      {"cs-source", "players : 99999999999 humans", std::nullopt},  // too big for an int
      {"minecraft-java", "There are 2 of a max of 20 players online: a, b", 2},
      {"minecraft-java", "There are 2/20 players online: a, b", 2},
      {"minecraft-java", "Unknown command", std::nullopt},
      {"ark-survival-evolved", "No Players Connected", 0},
      {"ark-survival-evolved", "0. Bob, 76561198000000001\n1. Al, 76561198000000002\n", 2},
      {"ark-survival-evolved", "Server received, But no response!!", std::nullopt},
      {"palworld", "name,playeruid,steamid\n", 0},
      {"palworld", "NAME,PLAYERUID,STEAMID\r\nBob,1,2\r\n\r\n  \nAl,3,4", 2},
      {"palworld", "Bob,1,2", std::nullopt},
      {"project-zomboid", "Players connected (2):\n-Alice\n-Bob\n", 2},
      {"project-zomboid", "-Alice", std::nullopt},
      {"valheim", "players : 3 humans", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.slug) + ": " + c.reply);
    EXPECT_EQ(ParseRCONPlayers(c.slug, c.reply), c.want);
  }
  // A large garbage reply is no count.
  std::string garbage(8192, '\xff');
  for (const char* slug : {"cs2", "minecraft-java", "palworld", "ark-survival-evolved"})
    EXPECT_EQ(ParseRCONPlayers(slug, garbage), std::nullopt) << slug;
}

TEST(ParseRCONRoster, NamedPlayersPerGame) {
  using R = std::vector<RosterPlayer>;
  struct Case {
    const char *slug, *reply;
    std::optional<R> want;
  };
  // Of the four lines that begin with #, the column header and the BOT row give no player, so two
  // entries remain, in agreement with the 2 humans of the count line. The quotes let a name hold a
  // space, as in Big Bob.
  const char* status =
      "players : 2 humans, 1 bots (24 max)\n"
      "# userid name uniqueid connected ping loss state\n"
      "#      2 \"Big Bob\" STEAM_1:0:123 01:02 40 0 active\n"
      "#      3 \"Al\" STEAM_1:1:456 00:10 30 0 active\n"
      "#      4 \"Bot01\" BOT active\n";
  // Null means a reply that cannot be read, an empty vector that nobody is on. A Palworld line is
  // split at its last two commas: "Smith, Jr.,77,steam_1 " gives the name "Smith, Jr.", drops the
  // 77 and keeps the id steam_1 without its trailing space.
  const Case cases[] = {
      {"cs-source", status, R{{"Big Bob", "STEAM_1:0:123"}, {"Al", "STEAM_1:1:456"}}},
      {"cs2", "players : 0 humans\n# 5 \"x BOT y\" 123\n", R{}},
      {"cs2", "# 5 \"Al\" STEAM_1:1:456", std::nullopt},  // no count line
      {"minecraft-java", "There are 2 of a max of 20 players online: alice, bob ,",
       R{{"alice", ""}, {"bob", ""}}},
      {"minecraft-java", "There are 0/20 players online:", R{}},
      {"minecraft-java", "nothing", std::nullopt},
      {"ark-survival-evolved", "No Players Connected", R{}},
      {"ark-survival-evolved", "0. Bob Smith, 7656119\n", R{{"Bob Smith", "7656119"}}},
      {"ark-survival-evolved", "garbage", std::nullopt},
      {"palworld", "name,playeruid,steamid", R{}},
      {"palworld", "Bob,1", std::nullopt},
      // Two fields are skipped, so is an empty name; a comma in a name stays in it.
      {"palworld",
       "name,playeruid,steamid\nBob,123,steam_7656\nOnlyTwo,1\n,5,6\nSmith, Jr.,77,steam_1 \n",
       R{{"Bob", "steam_7656"}, {"Smith, Jr.", "steam_1"}}},
      {"project-zomboid", "Players connected (1):\n-Rick\n-\n", R{{"Rick", ""}}},
      {"terraria", "anything", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.slug) + ": " + c.reply);
    EXPECT_EQ(ParseRCONRoster(c.slug, c.reply), c.want);
  }
}

TEST(PlayerTables, ListCommandsRconPortsAndLogPatterns) {
  EXPECT_EQ(RCONListCommand("garrys-mod"), "status");
  EXPECT_EQ(RCONListCommand("minecraft-java"), "list");
  EXPECT_EQ(RCONListCommand("palworld"), "ShowPlayers");
  EXPECT_EQ(RCONListCommand("valheim"), "");

  // The RCON port comes before the default port, and 0 stands for a port that is not set.
  auto game = [](const char* slug, int64_t rcon, int64_t def) {
    database::Game g;
    g.Slug = slug;
    g.RCONPort = rcon;
    g.DefaultPort = def;
    return g;
  };
  auto server = [](int64_t port) {
    database::Server s;
    s.Port = port;
    return s;
  };
  // The Source games listen for RCON on their game port; the catalogue's 27015 is its default.
  EXPECT_EQ(rconPort(server(27016), game("cs2", 27015, 27015)), 27016);
  EXPECT_EQ(rconPort(server(0), game("day-of-defeat-source", 27015, 27015)), 27015);
  EXPECT_EQ(rconPort(server(25565), game("minecraft-java", 25575, 25565)), 25575);
  EXPECT_EQ(rconPort(server(8211), game("my-game", 0, 1)), 8211);
  EXPECT_EQ(rconPort(server(0), game("my-game", 0, 7000)), 7000);

  // The game carries no patterns of its own, so they must come from a pair kept for its slug.
  // Changing the slug alone takes the tracking away.
  database::Game dst = game("dont-starve-together", 0, 0);
  EXPECT_TRUE(HasLogTracking(dst));
  EXPECT_EQ(logRegexes(dst).first, R"(\[Join Announcement\] (.+?)\s*$)");
  dst.Slug = "other";
  EXPECT_FALSE(HasLogTracking(dst));
  dst.ConsoleJoinRegex = "j";
  // A pattern of blanks counts as none. Tracking needs both patterns, because a count that saw
  // joins but no leaves could only grow.
  dst.ConsoleLeaveRegex = "  ";
  EXPECT_FALSE(HasLogTracking(dst));
}

class QueryTargetTest : public ::testing::Test {
 protected:
  database::Server server(int64_t port = 15636) {
    database::Server s;
    s.Port = port;
    s.Directory = folder.path();
    return s;
  }
  database::Game game(const char* slug) {
    database::Game g;
    g.Slug = slug;
    g.DefaultPort = 2456;
    return g;
  }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(folder / name) << text;
  }
  mavol::testing::TempDir folder;
};

TEST_F(QueryTargetTest, PortsPerGameAndConfigFile) {
  using T = QueryTarget;
  // A target holds the protocol, the port to ask and the game ports that an answer may report. For
  // Minecraft all of them are the server's own port.
  EXPECT_EQ(ResolveQueryTarget(server(25565), game("minecraft-java")), (T{"slp", 25565, {25565}}));
  EXPECT_EQ(ResolveQueryTarget(server(19132), game("minecraft-bedrock")),
            (T{"bedrock", 19132, {19132}}));
  EXPECT_EQ(ResolveQueryTarget(server(27016), game("left-4-dead-2")), (T{"a2s", 27016, {27016}}));
  // Port 0 counts as unset, so the default 2456 takes its place. The query goes one port higher,
  // to 2457, and an answer may name either of the two as its game port.
  EXPECT_EQ(ResolveQueryTarget(server(0), game("valheim")), (T{"a2s", 2457, {2456, 2457}}));
  EXPECT_EQ(ResolveQueryTarget(server(7777), game("satisfactory")), T{});
  auto none = game("minecraft-java");
  none.DefaultPort = 0;
  EXPECT_EQ(ResolveQueryTarget(server(0), none), T{});

  // Enshrouded: without its file the server's port, accepting p - 1 and p.
  EXPECT_EQ(ResolveQueryTarget(server(), game("enshrouded")), (T{"a2s", 15636, {15635, 15636}}));
  // The fraction is cut off, not rounded: 16001.9 gives 16001. The accepted ports move along with
  // it, as p - 1 and p, so the server's 15636 plays no part any more.
  write("enshrouded_server.json", R"({"queryPort": 16001.9, "gamePort": 16000})");
  EXPECT_EQ(ResolveQueryTarget(server(), game("enshrouded")), (T{"a2s", 16001, {16000, 16001}}));
  write("enshrouded_server.json", R"({"queryPort": "16001", "gamePort": 1e30})");
  EXPECT_EQ(ResolveQueryTarget(server(), game("enshrouded")), (T{"a2s", 15636, {15635, 15636}}));
  write("enshrouded_server.json", "{not json");
  EXPECT_EQ(ResolveQueryTarget(server(), game("enshrouded")), (T{"a2s", 15636, {15635, 15636}}));

  // 7 Days to Die: the ServerPort property, else the server's port.
  EXPECT_EQ(ResolveQueryTarget(server(26900), game("7-days-to-die")),
            (T{"a2s", 26900, {26900, 26901, 26902}}));
  write("serverconfig.xml", R"(<property name="ServerPort"   value="26950"/>)");
  EXPECT_EQ(ResolveQueryTarget(server(26900), game("7-days-to-die")),
            (T{"a2s", 26950, {26950, 26951, 26952}}));
  write("serverconfig.xml", R"(<property name="ServerPort" value="99999999999"/>)");
  EXPECT_EQ(ResolveQueryTarget(server(26900), game("7-days-to-die")).Port, 26900);
}

TEST_F(QueryTargetTest, OversizedOrLinkedOutConfigGivesTheFallback) {
  const std::string xml = R"(<property name="ServerPort" value="26950"/>)";
  // The property comes first and the padding alone fills 1 MiB, so a reader that took only the
  // start of the file would still find 26950. Getting 26900 shows that the size rules out the
  // whole file.
  write("serverconfig.xml", xml + std::string((1 << 20), ' '));
  EXPECT_EQ(ResolveQueryTarget(server(26900), game("7-days-to-die")).Port, 26900);

  mavol::testing::TempDir outside;
  std::ofstream(outside / "serverconfig.xml") << xml;
  std::filesystem::remove(folder / "serverconfig.xml");
  std::filesystem::create_symlink(outside / "serverconfig.xml", folder / "serverconfig.xml");
  EXPECT_EQ(ResolveQueryTarget(server(26900), game("7-days-to-die")).Port, 26900);
  std::filesystem::remove(folder / "serverconfig.xml");
  std::filesystem::create_directory(folder / "serverconfig.xml");
  EXPECT_EQ(ResolveQueryTarget(server(26900), game("7-days-to-die")).Port, 26900);
}

// --- the believed count, on an injected clock ---

class CountTest : public ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    makeManager({.clock = &clock, .sleeper = &sleeper});
  }
  // The instance is built directly and never started, so no process or poller feeds it. Without
  // patterns the console gives no count either, which makes unknown a possible state.
  std::unique_ptr<Instance> instance(bool patterns) {
    auto g = catalogueGame("minecraft-java");
    if (!patterns) g.ConsoleJoinRegex = g.ConsoleLeaveRegex = "";
    auto inst = std::make_unique<Instance>(*mgr, makeServer(), g);
    inst->compileRegex();
    return inst;
  }
  // The "server:players" payloads so far, as compact JSON texts.
  std::vector<std::string> published() {
    std::vector<std::string> out;
    for (auto& e : rec.named("server:players")) {
      Json p = e.payload;
      p.erase("serverId");
      out.push_back(p.dump());
    }
    return out;
  }
  // Takes the instance's lock for the read. The tests therefore call it outside at(), which holds
  // the same lock while its step runs.
  PlayerInfo info(Instance& inst) {
    std::lock_guard lock(inst.mu);
    return inst.playerInfo(clock.now());
  }
  // Members are built in the order of their declaration, so the clock must stay above the sleeper
  // that is made from it.
  FakeClock clock;
  FakeSleeper sleeper{clock};
};

// RCON outranks the query and is believed up to an age of 75 s, the query up to 60 s. In seconds
// from the start, the query says 5 at 15 and 65, RCON says 3 at 20 and 40. At 116 RCON is 76 s
// old, so the query takes over at an age of 51 s. At 126 the query is 61 s old and nothing is
// believed, until RCON answers again at 146.
TEST_F(CountTest, PriorityFreshnessAndOnePublishPerChange) {
  auto inst = instance(false);
  auto at = [&](int s, auto fn) {
    clock.advance(std::chrono::seconds(s));
    std::lock_guard lock(inst->mu);
    fn();
  };
  const auto tick = [&] { inst->publishPlayers(); };  // the query tick without an answer
  EXPECT_EQ(info(*inst), (PlayerInfo{0, false, "unknown"}));

  at(15, [&] { inst->recordQueryCount(5); });
  at(5, [&] { inst->recordRCONCount(3); });
  at(20, [&] { inst->recordRCONCount(3); });  // the same count again: no write, no event
  at(25, [&] { inst->recordQueryCount(5); });
  at(5, tick);  // rcon 30 s old, query 5 s old
  EXPECT_EQ(info(*inst), (PlayerInfo{3, true, "rcon"}));
  db->Flush();
  EXPECT_EQ(db->GetServer(inst->id())->PlayerCount, 3);
  at(45, tick);  // rcon 75 s old: still believed
  EXPECT_EQ(info(*inst).Source, "rcon");
  at(1, tick);  // 76 s: the query count, 51 s old
  EXPECT_EQ(info(*inst), (PlayerInfo{5, true, "query"}));
  at(9, tick);  // the query 60 s old
  at(1, tick);  // stale: unknown, reported once
  at(15, tick);
  db->Flush();
  EXPECT_EQ(db->GetServer(inst->id())->PlayerCount, -1);
  // A count is compared with what was last reported, here unknown, and not with RCON's own last
  // number. Otherwise this equal 3 would be dropped and the stored -1 would stay.
  at(5, [&] { inst->recordRCONCount(3); });  // RCON answers again with the same number
  db->Flush();
  EXPECT_EQ(db->GetServer(inst->id())->PlayerCount, 3);
  // RCON's events carry the count alone, while query and unknown add known and source. The single
  // unknown entry shows that the later tick repeated nothing.
  EXPECT_EQ(published(), (std::vector<std::string>{
                             R"({"count":5,"known":true,"source":"query"})",
                             R"({"count":3})",
                             R"({"count":5,"known":true,"source":"query"})",
                             R"({"count":-1,"known":false,"source":"unknown"})",
                             R"({"count":3})",
                         }));
}

TEST_F(CountTest, ConsoleJoinsCountOnlyWhileNoSourceIsBelieved) {
  auto inst = instance(true);
  // With patterns the count is known from the start: nobody has joined yet, so 0 is a real count
  // and not a placeholder for unknown.
  EXPECT_EQ(info(*inst), (PlayerInfo{0, true, "log"}));
  inst->handleLine("out", "[12:00:00] [Server thread/INFO]: Steve joined the game");
  EXPECT_EQ(info(*inst), (PlayerInfo{1, true, "log"}));
  {
    std::lock_guard lock(inst->mu);
    inst->recordRCONCount(4);
  }
  // A join while RCON is believed opens the session but leaves the count and the record.
  inst->handleLine("out", "[12:00:01] [Server thread/INFO]: Alex joined the game");
  db->Flush();
  EXPECT_EQ(db->GetServer(inst->id())->PlayerCount, 4);
  EXPECT_EQ(published(), (std::vector<std::string>{R"({"count":1})", R"({"count":4})"}));
  EXPECT_EQ(rec.named("server:playerjoin").size(), 2u);
  EXPECT_EQ(mgr->PlayerState(inst->id()), (PlayerInfo{0, true, "stopped"})) << "no process";
  EXPECT_EQ(mgr->PlayerCount(inst->id()), 0);
}

// --- the pollers of real processes ---

class PollerTest : public CountTest {
 protected:
  // rconPollers is the number of RCON pollers this start should bring: 0 when another server holds
  // the port or the game has none. Each poller goes to sleep once before its first poll, so
  // waiting for that many sleeper calls makes sure that they are asleep when the clock first
  // moves.
  void start(const database::Server& s, const database::Game& g, int rconPollers) {
    Hooks h;
    h.startPlayerPollers = [this](Manager& m, const std::shared_ptr<Instance>& inst,
                                  const ZomboidLaunch* z) {
      startPlayerPollers(m, inst, z, "secret", {.connect = 2000ms, .exchange = 2000ms, .quiet = 50ms});
    };
    mgr->SetHooks(h);
    auto started = mgr->Start(s, g);
    ASSERT_TRUE(started) << started.error().message;
    rconPollers_ += rconPollers;
    queryPollers_ += 1;
    calls_ += static_cast<size_t>(rconPollers + 1);
    ASSERT_TRUE(sleeper.waitForCalls(calls_));
  }
  // Moves the clock a second at a time, each poll done before the next second.
  void runFor(int seconds) {
    // elapsed_ runs on over several calls, because the periods count from the start: 15 s for a
    // query poller, 20 s for an RCON poller. With one of each, the first 20 seconds add one call
    // at 15 and one at 20, and second 60 adds two.
    for (int i = 0; i < seconds; ++i) {
      ++elapsed_;
      clock.advance(1s);
      // A finished poll ends in another sleeper call, so the running total tells when the polls of
      // this second are done. Only then may the clock move on.
      calls_ += static_cast<size_t>((elapsed_ % 15 == 0) * queryPollers_ +
                                    (elapsed_ % 20 == 0) * rconPollers_);
      ASSERT_TRUE(sleeper.waitForCalls(calls_)) << "at " << elapsed_ << " s";
    }
  }
  database::Game game(const std::string& slug, int64_t rconPort = 0) {
    auto g = fakeGame("--echo", slug);
    if (rconPort) g.RCONPort = rconPort;
    return g;
  }
  database::Server server(const std::string& slug, int64_t port, const std::string& name = "S") {
    auto s = makeServer(name, slug);
    s.Port = port;
    s.Directory = serverFolder(std::to_string(s.ID) + "-" + name);  // one folder per server
    EXPECT_TRUE(db->UpdateServer(s));
    return s;
  }

  standins::RconServer rcon;
  int rconPollers_ = 0, queryPollers_ = 0, elapsed_ = 0;
  size_t calls_ = 0;
};

TEST_F(PollerTest, SourceServerIsPolledOnItsOwnPort) {
  rcon.setReply("status",
                "players : 2 humans, 0 bots (24 max)\n"
                "#      2 \"Big Bob\" STEAM_1:0:123 01:02 40 0 active\n"
                "#      3 \"Al\" STEAM_1:1:456 00:10 30 0 active\n");
  // The loopback RCON server's port is given as the server's own port and is not set in the game.
  // The poll can reach it only because a Source game is asked on the port it plays on.
  auto s = server("cs-source", rcon.port());
  start(s, game("cs-source"), 1);
  runFor(19);
  EXPECT_TRUE(rcon.commands().empty()) << "the first poll comes one period after the start";
  runFor(1);
  EXPECT_EQ(rcon.commands(), std::vector<std::string>{"status"});
  EXPECT_EQ(mgr->PlayerState(s.ID), (PlayerInfo{2, true, "rcon"}));
  auto roster = mgr->Roster(s.ID);
  EXPECT_TRUE(roster.Named);
  ASSERT_EQ(roster.Players.size(), 2u);
  std::set<std::string> ids{roster.Players[0].PlayerID, roster.Players[1].PlayerID};
  EXPECT_EQ(ids, (std::set<std::string>{"STEAM_1:0:123", "STEAM_1:1:456"}));
  db->Flush();
  EXPECT_EQ(db->GetServer(s.ID)->PlayerCount, 2);
}

TEST_F(PollerTest, OnlyTheFirstOfTwoServersOnOneRconPortIsPolled) {
  rcon.setReply("list", "There are 1 of a max of 20 players online: Steve");
  auto g = game("minecraft-java", rcon.port());
  auto first = server("minecraft-java", 25565, "First");
  auto second = server("minecraft-java", 25566, "Second");
  start(first, g, 1);
  // Both servers use the same game and so the same RCON port, and the reply does not say whose
  // players it lists. The second start therefore brings a query poller only, hence the 0.
  start(second, g, 0);
  EXPECT_EQ(rconPortHolder(*mgr, second, g), "First");
  EXPECT_EQ(rconPortHolder(*mgr, first, g), std::nullopt);
  runFor(20);
  EXPECT_EQ(rcon.commands(), std::vector<std::string>{"list"});
  EXPECT_EQ(mgr->PlayerState(first.ID).Source, "rcon");
  EXPECT_EQ(mgr->PlayerState(second.ID).Source, "log");
}

TEST_F(PollerTest, QueryAnswerFromAnotherGamePortIsIgnored) {
  standins::A2SServer a2s;
  const int64_t p = a2s.port() - 1;  // Valheim answers queries on its port + 1
  auto opts = standins::A2SServer::Options{};
  opts.info.players = 3;
  // For a server port p the accepted game ports are p and p + 1. An answer that names p + 7
  // therefore belongs to some other server.
  opts.info.gamePort = static_cast<uint16_t>(p + 7);
  a2s.setOptions(opts);
  auto s = server("valheim", p);
  start(s, game("valheim"), 0);
  runFor(15);
  // The request count shows that the query did go out and reach the server, which reports 3
  // players. The state is unknown because the answer was refused, not because none came, and
  // unknown is stored as -1.
  EXPECT_EQ(a2s.requests().size(), 1u);
  EXPECT_EQ(mgr->PlayerState(s.ID), (PlayerInfo{0, false, "unknown"}));
  db->Flush();
  EXPECT_EQ(db->GetServer(s.ID)->PlayerCount, -1);

  opts.info.gamePort = static_cast<uint16_t>(p);
  a2s.setOptions(opts);
  runFor(15);
  EXPECT_EQ(mgr->PlayerState(s.ID), (PlayerInfo{3, true, "query"}));
  auto roster = mgr->Roster(s.ID);
  EXPECT_FALSE(roster.Named) << "a probe only counts";
  EXPECT_TRUE(roster.Players.empty());
  EXPECT_EQ(toJson(roster)["players"], Json::array());
  auto ev = rec.named("server:players");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].payload["count"], -1);
  EXPECT_EQ(ev[1].payload["source"], "query");
}

TEST_F(PollerTest, RostersReplaceTheConsolesNamesAndSessionsCloseAtTheExit) {
  rcon.setReply("list", "There are 1 of a max of 20 players online: Alex");
  auto s = server("minecraft-java", 25565);
  auto g = fakeGame("--join Steve --echo", "minecraft-java");
  g.RCONPort = rcon.port();
  start(s, g, 1);
  ASSERT_TRUE(rec.waitForEvent("server:playerjoin"));
  EXPECT_EQ(mgr->PlayerState(s.ID), (PlayerInfo{1, true, "log"}));
  // The RCON polls fall at 20 and 40 s. The first replaces the console's Steve with Alex; the
  // second brings the same list and must neither open nor close a session.
  runFor(40);  // the same roster twice
  auto names = [&](const char* event) {
    std::vector<std::string> out;
    for (auto& e : rec.named(event)) out.push_back(e.payload["player"]);
    return out;
  };
  EXPECT_EQ(names("server:playerjoin"), (std::vector<std::string>{"Steve", "Alex"}));
  EXPECT_EQ(names("server:playerleave"), std::vector<std::string>{"Steve"});
  auto history = db->PlayerHistory(s.ID);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 2u);
  for (const auto& p : *history) {
    EXPECT_EQ(p.Sessions, 1) << p.Name;
    EXPECT_EQ(p.Online, p.Name == "Alex") << p.Name;
  }

  ASSERT_TRUE(mgr->Stop(s.ID));
  ASSERT_TRUE(waitExitHandled(s.ID));
  EXPECT_EQ(mgr->PlayerState(s.ID), (PlayerInfo{0, true, "stopped"}));
  EXPECT_TRUE(mgr->Roster(s.ID).Named);
  history = db->PlayerHistory(s.ID);
  for (const auto& p : *history) EXPECT_FALSE(p.Online) << p.Name;
  db->Flush();
  // A stopped server is known to be empty, so 0 is stored and not the -1 of an unknown count.
  EXPECT_EQ(db->GetServer(s.ID)->PlayerCount, 0);
  EXPECT_EQ(rec.named("server:players").back().payload, (Json{{"serverId", s.ID}, {"count", 0}}));
}

}  // namespace
}  // namespace mavol::process::testing
