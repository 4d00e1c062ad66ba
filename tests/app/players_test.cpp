// The players page and player actions through App: the roster view, capabilities, the commands
// that reach the RCON stand-in with their activity lines, and the player-count report.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/app_fixture.hpp"
#include "database/db.hpp"
#include "process/manager.hpp"
#include "support/eventually.hpp"
#include "support/installpeers/install_peers.hpp"
#include "support/standins/protocol_standins.hpp"

namespace mavol::testing {
namespace {

using namespace std::chrono_literals;

// Takes any Result-like value. A success reads "(no error)", so comparing it with an expected
// message fails with readable text instead of touching an error that isn't there.
std::string errorOf(const auto& r) { return r ? std::string("(no error)") : r.error().message; }

// Each test builds on a started app with alice signed in. A test creates a row with server(), may
// give it an RCON password, and then starts it. password() also works on a running server, and the
// next action uses the new value.
class PlayersApp : public StartedApp {
 protected:
  void SetUp() override {
    StartedApp::SetUp();
    ASSERT_TRUE(app.users.CompleteSetup("alice", "secret1"));
    // The catalogue's Steam games update before they start: the fake SteamCMD answers that.
    installFakeSteamCMD(app.core.cfg.SteamCMDDir);
    app.commands.rconTimeouts = {.connect = 2000ms, .exchange = 2000ms, .quiet = 100ms};
  }

  // A server of a catalogue game whose executable is the fake game server, echoing its input.
  database::Server server(const std::string& slug, int64_t port, const std::string& name) {
    // The change is made to the catalogue's game row, not to one server, so within a test every
    // server of this slug runs the fake. The slug must exist in the catalogue, otherwise g stays a
    // default-constructed game.
    auto games = app.core.db->ListGames();
    database::Game g;
    for (const auto& x : *games)
      if (x.Slug == slug) g = x;
    g.ExecutableLinux = "fake_server";
    g.LaunchArgs = "--echo";
    EXPECT_TRUE(app.core.db->UpdateGame(g));
    const std::string dir = root + "/servers/" + name;
    std::filesystem::create_directories(dir);
    // The link's name has to match ExecutableLinux above. create_symlink throws if the link
    // already exists, so server names must be unique within a test.
    std::filesystem::create_symlink(FAKE_GAME_SERVER, dir + "/fake_server");
    database::Server s;
    s.Name = name;
    s.GameID = g.ID;
    s.Directory = dir;
    s.Port = port;
    auto created = app.core.db->CreateServer(s);
    EXPECT_TRUE(created) << errorOf(created);
    return *created;
  }
  // ASSERT_TRUE needs a void function, and on failure it leaves only this helper; the calling test
  // carries on.
  void start(const database::Server& s) {
    auto started = app.servers.startServer(s.ID);
    ASSERT_TRUE(started) << errorOf(started);
  }
  void password(const database::Server& s, const std::string& pw) {
    ASSERT_TRUE(app.commands.SetServerSetting(s.ID, "rcon_password", pw));
  }
  // Keeps only the lines of player actions, so other activity, such as a server start, can't
  // disturb an exact comparison.
  std::vector<std::string> playerLines() {
    std::vector<std::string> out;
    for (auto& m : activity())
      if (m.starts_with("Players: ")) out.push_back(m);
    return out;
  }

  standins::RconServer rcon;  // password "secret"
};

TEST_F(PlayersApp, StoppedServerShowsTheStoppedRosterAndNoAction) {
  auto s = server("palworld", 8211, "Pals");
  auto view = app.players.GetPlayers(s.ID);
  ASSERT_TRUE(view) << errorOf(view);
  Json j = app::toJson(*view);
  // A stopped server counts as known to be empty: zero with known true, unlike the unknown zero of
  // a running server that can't be asked.
  EXPECT_EQ(j["roster"], Json::parse(
                             R"({"players":[],"info":{"count":0,"known":true,"source":"stopped"},"named":true})"));
  EXPECT_EQ(j["running"], false);
  EXPECT_EQ(j["transport"], "");
  EXPECT_EQ(j["history"], Json::array());
  ASSERT_EQ(j["capabilities"].size(), 7u);
  for (const auto& c : j["capabilities"]) {
    EXPECT_EQ(c["supported"], false);
    EXPECT_FALSE(c["reason"].get<std::string>().empty());
  }
  EXPECT_EQ(j["capabilities"][0]["reason"],
            "Needs RCON. Turn on RCON with a password in the server's settings.");
  EXPECT_EQ(j["capabilities"][0]["needsId"], true);

  EXPECT_EQ(errorOf(app.players.GetPlayers(s.ID + 50)), "not found");
  app.users.Logout();
  EXPECT_EQ(errorOf(app.players.GetPlayers(s.ID)), "sign in to continue");
  EXPECT_EQ(errorOf(app.players.PlayerAction(s.ID, "kick", "a", "", "")), "sign in to continue");
  EXPECT_EQ(errorOf(app.players.GetPlayerVisibility(s.ID)), "sign in to continue");
}

TEST_F(PlayersApp, ActionsReachTheServerAndLeaveOneActivityLineEach) {
  // A Source server on a port of its own: RCON shares it.
  auto s = server("cs-source", rcon.port(), "Dust");
  password(s, "secret");
  start(s);
  // Bob played before; only his id from then is known.
  ASSERT_TRUE(app.core.db->PlayerJoined(s.ID, "Bob", "STEAM_1:0:99", 1000));
  ASSERT_TRUE(app.core.db->PlayerLeft(s.ID, "Bob", 1100));

  // The kick command carries the quoted name, which keeps "Big Al" one argument; the reason text
  // is not sent.
  ASSERT_TRUE(app.players.PlayerAction(s.ID, "kick", "Big Al", "", "ignored"));
  // The id argument is empty, so the ban takes STEAM_1:0:99 from Bob's stored session. Carl,
  // further down, has no such session and is refused.
  ASSERT_TRUE(app.players.PlayerAction(s.ID, "ban", "Bob", "", "cheating"));
  // Both double quotes and the semicolon each become a space, giving two spaces before and after
  // "min". Without that, the semicolon would end the say command and "quit" would run as a command
  // of its own.
  ASSERT_TRUE(app.players.PlayerAction(s.ID, "broadcast", "", "", "restart in 5 \"min\";quit"));
  EXPECT_EQ(rcon.commands(), (std::vector<std::string>{"kick \"Big Al\"",
                                                       "banid 0 STEAM_1:0:99 kick; writeid",
                                                       "say restart in 5  min  quit"}));
  auto received = rcon.received();
  // The expected packet is rebuilt with the id that was received, so the check covers the exact
  // bytes without fixing the id.
  EXPECT_EQ(received.back().wire,
            standins::rconPacketBytes(received.back().id, 2, "say restart in 5  min  quit"));

  // Failures leave no line: the table's refusals, the command's errors, the route's.
  EXPECT_EQ(errorOf(app.players.PlayerAction(s.ID, "dance", "Bob", "", "")), "unknown action \"dance\"");
  EXPECT_EQ(errorOf(app.players.PlayerAction(s.ID, "message", "Bob", "", "hi")),
            "Source servers can't message one player without a SourceMod plugin. Use broadcast.");
  EXPECT_EQ(errorOf(app.players.PlayerAction(s.ID, "ban", "Carl", "", "")),
            "this action needs the player's ID (SteamID), which Mavol doesn't have for them");
  // A message of blanks alone counts as empty.
  EXPECT_EQ(errorOf(app.players.PlayerAction(s.ID, "broadcast", "", "", "  ")), "message is empty");
  password(s, "wrong");
  EXPECT_EQ(errorOf(app.players.PlayerAction(s.ID, "kick", "Bob", "", "")),
            "RCON authentication failed \u2014 wrong password?");
  // Still the three commands from above: neither the refused actions nor the failed login got a
  // command through.
  EXPECT_EQ(rcon.commands().size(), 3u);

  // The line names the target as the caller gave it, Bob rather than his Steam id, and an empty
  // target reads "everyone".
  EXPECT_EQ(playerLines(), (std::vector<std::string>{
                               "Players: Kick Big Al on Dust (by alice)",
                               "Players: Ban Bob on Dust (by alice)",
                               "Players: Broadcast everyone on Dust (by alice)",
                           }));
}

TEST_F(PlayersApp, BoundOperationsRefuseWrongArgumentTypes) {
  auto s = server("valheim", 2456, "Vik");
  const auto& ops = app.operations();
  // Arguments are positional JSON. A wrong type, a missing argument and a null must each come back
  // as an error, not be converted or filled in.
  EXPECT_FALSE(ops.call("GetPlayers", Json::array({"one"})));
  EXPECT_FALSE(ops.call("PlayerAction", Json::array({s.ID, 5, "a", "", ""})));
  EXPECT_FALSE(ops.call("PlayerAction", Json::array({s.ID, "kick"})));
  EXPECT_FALSE(ops.call("GetPlayerVisibility", Json::array({nullptr})));
  auto v = ops.call("GetPlayerVisibility", Json::array({s.ID}));
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ((*v)["mode"], "query");
  EXPECT_EQ((*v)["message"], "");
  EXPECT_EQ((*v)["live"], Json::parse(R"({"count":0,"known":true,"source":"stopped"})"));
}

TEST_F(PlayersApp, VisibilityModesAndWarnings) {
  const std::string base =
      "Player count unavailable, so Mavol won't restart or update this server automatically (it "
      "never assumes it's empty).";
  auto pals = server("palworld", 8211, "Pals");
  auto v = app.players.playerVisibility(pals.ID);
  // The missing password is reported even while the server is stopped, before its player count
  // matters.
  EXPECT_EQ(v.Mode, "rcon-needs-password");
  EXPECT_EQ(v.Message, base + " Set an RCON password in Settings so Mavol can see players.");

  password(pals, "secret");
  v = app.players.playerVisibility(pals.ID);
  EXPECT_EQ(v.Mode, "rcon");
  // With the password set there is nothing to warn about yet, because a stopped server's count is
  // known.
  EXPECT_EQ(v.Message, "");
  start(pals);
  v = app.players.playerVisibility(pals.ID);
  // The server runs but gives no count. The 0 here means nothing, since known is false, and
  // callers must not read it as an empty server.
  EXPECT_EQ(v.Live, (process::PlayerInfo{0, false, "unknown"}));
  EXPECT_EQ(v.Message, base +
                           " Mavol can't reach this server's player count right now. Check that "
                           "the server finished starting and its query/RCON port isn't blocked "
                           "or changed.");
  // The unknown count turns into -1, which keeps it apart from a real zero; the process manager
  // reports the same value.
  EXPECT_EQ(process::playerArg(v.Live), -1);
  EXPECT_EQ(app.core.pm->PlayerCount(pals.ID), -1);

  auto sat = server("satisfactory", 7777, "Fact");
  v = app.players.playerVisibility(sat.ID);
  EXPECT_EQ(v.Mode, "none");
  EXPECT_EQ(v.Message, base +
                           " This game doesn't report players to Mavol. Use Update now or Restart "
                           "when you know nobody is on.");
  auto terra = server("terraria", 7777, "Terra");
  EXPECT_EQ(app.players.playerVisibility(terra.ID).Mode, "log");
  // An ID without a row is no error at this level: it gives mode "none" and the general warning,
  // without advice for a particular game.
  EXPECT_EQ(app.players.playerVisibility(sat.ID + 100).Mode, "none");
  EXPECT_EQ(app.players.playerVisibility(sat.ID + 100).Message, base);
}

}  // namespace
}  // namespace mavol::testing
