// Per-server settings as the page sees them, the command route (RCON or standard input) with its
// console echo, and the RCON check, against a real store, the RCON stand-in on loopback and the
// fake game server run by the process manager.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_fixture.hpp"
#include "database/db.hpp"
#include "process/manager.hpp"
#include "secretbox/secretbox.hpp"
#include "support/standins/protocol_standins.hpp"

namespace mavol::testing {
namespace {

using namespace std::chrono_literals;
using secretbox::kMask;
using ::testing::UnorderedElementsAre;

// Takes a result of whatever type and gives "(no error)" on success, so a call that should have
// failed shows up as a readable text mismatch instead of reading an error that isn't there.
std::string errorOf(const auto& r) {
  return r.has_value() ? std::string("(no error)") : r.error().message;
}

// A console line cut down to what the tests compare. The defaulted equality is what lets whole
// vectors of lines, and the unordered matchers, be checked in one go.
struct Line {
  std::string kind, text;
  bool operator==(const Line&) const = default;
};

// Found by gtest through the namespace of Line, so it has to stay beside the type; without it a
// failed comparison would print raw bytes.
void PrintTo(const Line& l, std::ostream* os) { *os << l.kind << ": " << l.text; }

// Servers made here are only rows and a folder until start() runs them. The RCON route works
// without that, since it needs just a port and a password, while the standard input route needs
// the running process.
class RconApp : public StartedApp {
 protected:
  void SetUp() override {
    StartedApp::SetUp();
    // The tests go on as this signed-in user; the one about signed-out calls has to log out first
    // to be refused.
    ASSERT_TRUE(app.users.CompleteSetup("alice", "secret1"));
    // Short enough to keep the suite fast, long enough for a loaded machine.
    app.commands.rconTimeouts = {.connect = 2000ms, .exchange = 2000ms, .quiet = 100ms};
  }

  struct GameSpec {
    bool rcon = true;
    // 0 leaves the game without an RCON port of its own, and RCON then goes to the server's port.
    int64_t rconPort = 0;
  };

  // A game running the fake server, echoing its standard input, and a server of it.
  database::Server makeServer(GameSpec spec, int64_t port = 27015) {
    // The counter goes up once per call and is reused below, so the first call gives "Test Game
    // 1", slug "test-game-1", folder servers/1 and "Server 1", and a later server in the same test
    // clashes with none of them.
    database::Game g;
    g.Name = "Test Game " + std::to_string(++made_);
    g.Slug = "test-game-" + std::to_string(made_);
    g.ExecutableLinux = "fake_server";
    // With this flag the fake server answers each input line with "echo: " and the line, which is
    // the proof the tests wait for that a command went through standard input.
    g.LaunchArgs = "--echo";
    g.StopCommand = "stop";
    g.SupportsRCON = spec.rcon;
    g.RCONPort = spec.rconPort;
    g.Verified = true;
    auto game = app.core.db->CreateGame(g);
    EXPECT_TRUE(game) << errorOf(game);

    const std::string dir = root + "/servers/" + std::to_string(made_);
    std::filesystem::create_directories(dir);
    // The link carries the name given in ExecutableLinux, so the server's folder holds the program
    // the game asks for without a copy for each server.
    std::filesystem::create_symlink(FAKE_GAME_SERVER, dir + "/fake_server");
    database::Server s;
    s.Name = "Server " + std::to_string(made_);
    s.GameID = game->ID;
    s.Directory = dir;
    s.Port = port;
    auto created = app.core.db->CreateServer(s);
    EXPECT_TRUE(created) << errorOf(created);
    return *created;
  }

  // Goes straight to the process manager with the game read back from the store, so what runs is
  // what was saved.
  void start(const database::Server& s) {
    auto game = app.core.db->GetGame(s.GameID);
    ASSERT_TRUE(game);
    auto started = app.core.pm->Start(s, *game);
    ASSERT_TRUE(started) << errorOf(started);
  }

  std::string key(int64_t id) { return database::serverKey(id, "rcon_password"); }
  // Reads the raw stored text, under the masking and the unsealing. The default tells a key that
  // was never written ("<missing>") from one that was cleared ("").
  std::string stored(const std::string& k) { return app.core.db->GetSettingDefault(k, "<missing>"); }

  std::vector<Line> console(int64_t id) {
    std::vector<Line> out;
    for (const auto& l : app.core.pm->Console(id, 0)) out.push_back({l.Kind, l.Text});
    return out;
  }
  // The console without the manager's own lines ("system").
  std::vector<Line> commandLines(int64_t id) {
    std::vector<Line> out;
    for (auto& l : console(id))
      if (l.kind != "system") out.push_back(l);
    return out;
  }
  // The game's output reaches the console some time after the command is sent, so this polls every
  // 5 ms for a line with exactly this text and gives up with false after 15 s.
  bool waitForLine(int64_t id, const std::string& text) {
    auto end = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& l : console(id))
        if (l.text == text) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  standins::RconServer rconServer;  // password "secret"
  // Raised before use, so numbering starts at 1.
  int made_ = 0;
};

// --- per-server settings ---

TEST_F(RconApp, PasswordIsStoredSealedAndShownOnlyAsTheMask) {
  const int64_t id = makeServer({}).ID;
  EXPECT_EQ(app.commands.GetServerSetting(id, "rcon_password"), "");

  ASSERT_TRUE(app.commands.SetServerSetting(id, "rcon_password", "hunter2"));
  // Kept to compare with later: the same sealed text after the mask comes back means the mask was
  // taken as "no change" and not sealed as a new password.
  const std::string sealed = stored(key(id));
  EXPECT_TRUE(sealed.starts_with(secretbox::kSealedPrefix)) << sealed;
  EXPECT_EQ(sealed.find("hunter2"), std::string::npos);
  EXPECT_EQ(app.commands.GetServerSetting(id, "rcon_password"), kMask);
  EXPECT_EQ(app.core.getSecret(key(id)), "hunter2");

  // The page sends the mask back when the field was not touched.
  ASSERT_TRUE(app.commands.SetServerSetting(id, "rcon_password", std::string(kMask)));
  EXPECT_EQ(stored(key(id)), sealed);

  ASSERT_TRUE(app.commands.SetServerSetting(id, "rcon_password", ""));
  // Clearing leaves an empty value, neither a sealed empty string nor a missing row, which is why
  // the page then reads "" and not the mask.
  EXPECT_EQ(stored(key(id)), "");
  EXPECT_EQ(app.commands.GetServerSetting(id, "rcon_password"), "");

  // Another server's password is its own; a server that does not exist has none.
  ASSERT_TRUE(app.commands.SetServerSetting(makeServer({}).ID, "rcon_password", "other"));
  EXPECT_EQ(app.commands.GetServerSetting(id, "rcon_password"), "");
  for (const std::string name : {"rcon_password", "upnp_mapped"})
    EXPECT_EQ(errorOf(app.commands.SetServerSetting(id + 100, name, "x")), "not found") << name;
  // The refused write left no row behind for the server that doesn't exist.
  EXPECT_EQ(stored(key(id + 100)), "<missing>");

  // It is written into an ini line and a launch argument.
  for (const std::string& bad : std::vector<std::string>{"a\nb", "a\rb", std::string("a\0b", 3), "tab\there"})
    EXPECT_EQ(errorOf(app.commands.SetServerSetting(id, "rcon_password", bad)),
              "the RCON password can't contain line breaks or control characters");
  // The password was cleared earlier, so an empty value here shows that none of the four refused
  // texts was stored.
  EXPECT_EQ(stored(key(id)), "");
}

TEST_F(RconApp, WithoutTheCredentialKeyNoPasswordIsSavedButTheMaskStillKeepsOne) {
  const int64_t id = makeServer({}).ID;
  ASSERT_TRUE(app.commands.SetServerSetting(id, "rcon_password", "hunter2"));
  const std::string sealed = stored(key(id));
  // Dropping the box after the first save leaves a sealed password in the store with nothing to
  // seal or open it.
  app.core.box.reset();

  EXPECT_EQ(errorOf(app.commands.SetServerSetting(id, "rcon_password", "new-pass")),
            "credential encryption is unavailable on this machine; not saving " + key(id));
  // Keeping the old password needs no sealing, so the mask is accepted where a new password is
  // refused, and the mask is still shown although the value can't be opened.
  ASSERT_TRUE(app.commands.SetServerSetting(id, "rcon_password", std::string(kMask)));
  EXPECT_EQ(stored(key(id)), sealed);
  EXPECT_EQ(app.commands.GetServerSetting(id, "rcon_password"), kMask);
}

TEST_F(RconApp, OnlyTheOptionsThePageUsesAreReachable) {
  const int64_t id = makeServer({}).ID;
  ASSERT_TRUE(app.commands.SetServerSetting(id, "upnp_mapped", "1"));
  EXPECT_EQ(stored(database::serverKey(id, "upnp_mapped")), "1");
  EXPECT_EQ(app.commands.GetServerSetting(id, "upnp_mapped"), "1");

  // Settings other features own, sealed launch fragments among them, stay out of the page's reach.
  ASSERT_TRUE(app.core.db->SetSetting(database::serverKey(id, "launchvars"), "enc:v1:abc"));
  // Names are matched exactly, so the upper-case spelling and the empty name are refused like the
  // settings owned elsewhere. "launchvars" does hold a value at this point, yet it reads as empty,
  // just like a setting that was never written.
  for (const std::string name : {"launchvars", "game_settings", "crash_loop", "RCON_PASSWORD", ""}) {
    EXPECT_EQ(app.commands.GetServerSetting(id, name), "") << name;
    EXPECT_EQ(errorOf(app.commands.SetServerSetting(id, name, "x")),
              "unknown server setting \"" + name + "\"");
  }
  EXPECT_EQ(stored(database::serverKey(id, "launchvars")), "enc:v1:abc");
  EXPECT_EQ(stored(database::serverKey(id, "game_settings")), "<missing>");
}

TEST_F(RconApp, SignedOutCallsAreRefusedAndReadsAreEmpty) {
  const int64_t id = makeServer({.rconPort = rconServer.port()}).ID;
  ASSERT_TRUE(app.commands.SetServerSetting(id, "rcon_password", "secret"));
  // The password is saved before signing out, so the empty read below comes from the missing
  // sign-in and not from an empty setting.
  app.users.Logout();

  EXPECT_EQ(app.commands.GetServerSetting(id, "rcon_password"), "");
  EXPECT_EQ(errorOf(app.commands.SetServerSetting(id, "rcon_password", "")), "sign in to continue");
  // An unknown name gets the sign-in error too: the user is checked before the name, so a
  // signed-out caller doesn't learn which settings exist.
  EXPECT_EQ(errorOf(app.commands.SetServerSetting(id, "launchvars", "")), "sign in to continue");
  EXPECT_EQ(errorOf(app.commands.SendServerCommand(id, "list")), "sign in to continue");
  EXPECT_EQ(errorOf(app.commands.TestRcon(id, "secret")), "sign in to continue");
  // The core reads the secret without a signed-in user, which shows that the refused attempt to
  // clear it changed nothing.
  EXPECT_EQ(app.core.getSecret(key(id)), "secret");
  EXPECT_EQ(rconServer.connections(), 0);
}

TEST_F(RconApp, BoundOperationsTakeTheirArgumentsInOrder) {
  const int64_t id = makeServer({.rconPort = rconServer.port()}).ID;
  const auto& ops = app.operations();
  ASSERT_TRUE(ops.call("SetServerSetting", Json::array({id, "rcon_password", "secret"})));
  EXPECT_EQ(*ops.call("GetServerSetting", Json::array({id, "rcon_password"})), Json(kMask));
  // The mask passed as an argument stands for the stored password, so the check signs in with
  // "secret".
  EXPECT_EQ(*ops.call("TestRcon", Json::array({id, kMask})),
            Json("RCON connected on port " + std::to_string(rconServer.port())));
  EXPECT_EQ(*ops.call("SendServerCommand", Json::array({id, "list"})), Json(nullptr));
  // The check sends "echo mavol" as its probe, so it comes before the real command in the list.
  EXPECT_EQ(rconServer.commands(), (std::vector<std::string>{"echo mavol", "list"}));
}

// --- the command route ---

TEST_F(RconApp, RconCommandAndItsReplyAppearInTheConsole) {
  rconServer.setReply("list", "There are 2 players:\nalice, bob");
  // A reply of nothing but white space adds no "out" line to the console, unlike the two-line
  // reply above, which is kept as a single entry.
  rconServer.setReply("save-all", " \n\t ");
  auto s = makeServer({.rconPort = rconServer.port()});
  ASSERT_TRUE(app.commands.SetServerSetting(s.ID, "rcon_password", "secret"));
  start(s);

  ASSERT_TRUE(app.commands.sendServerCommand(s.ID, "list"));
  ASSERT_TRUE(app.commands.sendServerCommand(s.ID, "save-all"));
  EXPECT_EQ(rconServer.commands(), (std::vector<std::string>{"list", "save-all"}));

  // Without the password the next command takes standard input; the pipe keeps the order, so
  // once its echo is back the RCON commands would have been echoed too had they gone that way.
  // (The input route echoes the command after the write, so the game's answer may come first.)
  ASSERT_TRUE(app.commands.SetServerSetting(s.ID, "rcon_password", ""));
  ASSERT_TRUE(app.commands.sendServerCommand(s.ID, "marker"));
  ASSERT_TRUE(waitForLine(s.ID, "echo: marker"));

  auto lines = commandLines(s.ID);
  // Two lines for "list", one for "save-all" with its blank reply, and two for "marker" make 5. An
  // RCON command that had also gone to standard input would add an echo and break the count.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(std::vector<Line>(lines.begin(), lines.begin() + 3),
            (std::vector<Line>{
                {"cmd", "> list"},
                {"out", "There are 2 players:\nalice, bob"},
                {"cmd", "> save-all"},
            }));
  EXPECT_THAT(std::vector<Line>(lines.begin() + 3, lines.end()),
              UnorderedElementsAre(Line{"cmd", "> marker"}, Line{"out", "echo: marker"}));
}

TEST_F(RconApp, RconFailureIsReturnedAndShownWithoutThePassword) {
  auto s = makeServer({.rconPort = rconServer.port()});
  // The digits occur nowhere else in the expected texts, so searching the console for them finds
  // any leak of the password.
  ASSERT_TRUE(app.commands.SetServerSetting(s.ID, "rcon_password", "not-the-one-4711"));
  start(s);

  const std::string refused = "RCON authentication failed \u2014 wrong password?";
  EXPECT_EQ(errorOf(app.commands.sendServerCommand(s.ID, "list")), refused);
  // The command is echoed before the attempt is made, so a failed one still shows what was typed,
  // followed by the reason.
  EXPECT_EQ(commandLines(s.ID),
            (std::vector<Line>{{"cmd", "> list"}, {"err", "RCON: " + refused}}));
  // Searches the full console, the manager's own lines included, since those could carry the
  // password as well.
  for (const auto& l : console(s.ID)) EXPECT_EQ(l.text.find("4711"), std::string::npos) << l.text;
  EXPECT_TRUE(rconServer.commands().empty());
}

TEST_F(RconApp, WithoutRconTheCommandGoesToStandardInput) {
  struct Case {
    const char* what;
    bool rcon;
    const char* password;
  };
  // RCON needs both a game that supports it and a password; each case takes one away. In the
  // second the password is the right one, so only the game's missing support keeps the command off
  // RCON.
  const Case cases[] = {
      {"RCON game, no password", true, ""},
      {"game without RCON, password set", false, "secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = makeServer({.rcon = c.rcon, .rconPort = rconServer.port()});
    ASSERT_TRUE(app.commands.SetServerSetting(s.ID, "rcon_password", c.password));
    start(s);
    ASSERT_TRUE(app.commands.sendServerCommand(s.ID, "say hi"));
    ASSERT_TRUE(waitForLine(s.ID, "echo: say hi"));
    EXPECT_THAT(commandLines(s.ID),
                UnorderedElementsAre(Line{"cmd", "> say hi"}, Line{"out", "echo: say hi"}));
  }
  // Checked after both cases, since a connection that was opened and then dropped would leave no
  // command behind but would still be counted.
  EXPECT_EQ(rconServer.connections(), 0);
}

TEST_F(RconApp, StandardInputRouteErrors) {
  auto s = makeServer({.rcon = false});
  EXPECT_EQ(errorOf(app.commands.sendServerCommand(s.ID, "say hi")), "server is not running");
  EXPECT_EQ(errorOf(app.commands.SendServerCommand(s.ID, "say hi")), "server is not running");
  // A server that doesn't exist is told apart from one that is merely stopped.
  EXPECT_EQ(errorOf(app.commands.sendServerCommand(s.ID + 100, "say hi")), "not found");
}

TEST_F(RconApp, PlainStoredPasswordIsStillUsed) {
  // Stored before passwords were sealed; the server was not started by the application.
  auto s = makeServer({.rconPort = rconServer.port()});
  // Written past the settings call, which would have sealed it, so the store holds the bare text.
  ASSERT_TRUE(app.core.db->SetSetting(key(s.ID), "secret"));
  EXPECT_EQ(app.commands.GetServerSetting(s.ID, "rcon_password"), kMask);

  ASSERT_TRUE(app.commands.sendServerCommand(s.ID, "list"));
  auto reply = app.commands.TestRcon(s.ID, std::string(kMask));
  ASSERT_TRUE(reply) << errorOf(reply);
  EXPECT_EQ(*reply, "RCON connected on port " + std::to_string(rconServer.port()));
  EXPECT_EQ(rconServer.commands(), (std::vector<std::string>{"list", "echo mavol"}));
}

TEST_F(RconApp, GameRconPortZeroMeansTheServersOwnPort) {
  auto s = makeServer({.rconPort = 0}, rconServer.port());
  ASSERT_TRUE(app.commands.SetServerSetting(s.ID, "rcon_password", "secret"));
  EXPECT_EQ(*app.commands.TestRcon(s.ID, std::string(kMask)),
            "RCON connected on port " + std::to_string(rconServer.port()));
  ASSERT_TRUE(app.commands.sendServerCommand(s.ID, "list"));
  EXPECT_EQ(rconServer.commands(), (std::vector<std::string>{"echo mavol", "list"}));
}

TEST_F(RconApp, TwoServersOnOneRconPortNeverReachEachOther) {
  auto first = makeServer({.rconPort = rconServer.port()});
  auto second = makeServer({.rconPort = rconServer.port()});
  auto idle = makeServer({.rconPort = rconServer.port()});
  // All three share one password, so signing in would succeed for each of them and can't reveal a
  // mix-up; only the check on the port keeps a command from reaching the wrong game.
  for (const auto& s : {first, second, idle})
    ASSERT_TRUE(app.commands.SetServerSetting(s.ID, "rcon_password", "secret"));
  // The order matters: the server started first holds the port, and the error below names it.
  start(first);
  start(second);
  const std::string used = "RCON port " + std::to_string(rconServer.port()) +
                           " is already used by server \"" + first.Name + "\"";
  EXPECT_EQ(errorOf(app.commands.sendServerCommand(second.ID, "list")), used);
  // A server that isn't running is refused as well, or its command would land in the first
  // server's game.
  EXPECT_EQ(errorOf(app.commands.sendServerCommand(idle.ID, "list")), used);
  ASSERT_TRUE(app.commands.sendServerCommand(first.ID, "list"));
  EXPECT_EQ(rconServer.commands(), std::vector<std::string>{"list"});
  // This refusal comes before the command is echoed, so the console stays empty, unlike after a
  // failed sign-in.
  EXPECT_EQ(commandLines(second.ID), std::vector<Line>{});
}

TEST_F(RconApp, SourceServersTakeRconOnTheirGamePort) {
  auto games = app.core.db->ListGames();
  database::Game cs;
  for (const auto& g : *games)
    if (g.Slug == "cs-source") cs = g;
  auto s = makeServer({}, rconServer.port());
  s.GameID = cs.ID;
  ASSERT_TRUE(app.core.db->UpdateServer(s));
  ASSERT_TRUE(app.commands.SetServerSetting(s.ID, "rcon_password", "secret"));
  // Guards the test itself: were the two ports equal, a connection would not show which of them
  // was used.
  EXPECT_NE(cs.RCONPort, rconServer.port());
  EXPECT_EQ(*app.commands.TestRcon(s.ID, std::string(kMask)),
            "RCON connected on port " + std::to_string(rconServer.port()));
  ASSERT_TRUE(app.commands.sendServerCommand(s.ID, "status"));
  EXPECT_EQ(rconServer.commands(), (std::vector<std::string>{"echo mavol", "status"}));
}

// --- the RCON check ---

TEST_F(RconApp, TestRconChecksTheGivenPasswordOrTheStoredOneForTheMask) {
  auto s = makeServer({.rconPort = rconServer.port()});
  const std::string refused = "RCON authentication failed \u2014 wrong password?";
  const std::string connected = "RCON connected on port " + std::to_string(rconServer.port());

  // Nothing stored yet: the mask stands for the empty password.
  EXPECT_EQ(errorOf(app.commands.TestRcon(s.ID, std::string(kMask))), refused);
  // A typed password is tried as given, without having to be saved first.
  EXPECT_EQ(*app.commands.TestRcon(s.ID, "secret"), connected);

  ASSERT_TRUE(app.commands.SetServerSetting(s.ID, "rcon_password", "secret"));
  EXPECT_EQ(*app.commands.TestRcon(s.ID, std::string(kMask)), connected);
  // The right password is stored by now, so this refusal shows that the typed one was used and not
  // replaced by it.
  EXPECT_EQ(errorOf(app.commands.TestRcon(s.ID, "wrong")), refused);
  // Testing never changes what is stored.
  EXPECT_EQ(app.core.getSecret(key(s.ID)), "secret");
  // Of the four checks so far two signed in, and only those got as far as sending the probe.
  EXPECT_EQ(rconServer.commands(), (std::vector<std::string>{"echo mavol", "echo mavol"}));

  EXPECT_EQ(errorOf(app.commands.TestRcon(s.ID + 100, "secret")), "not found");
}

TEST_F(RconApp, TestRconOnAGameWithoutRconFailsWithoutTouchingTheNetwork) {
  auto s = makeServer({.rcon = false, .rconPort = rconServer.port()}, rconServer.port());
  ASSERT_TRUE(app.commands.SetServerSetting(s.ID, "rcon_password", "secret"));
  const std::string game = app.core.db->GetGame(s.GameID)->Name;
  // The game is checked before the password, so the stored and the typed one give the same error,
  // which carries the game's name, as in "Test Game 1 does not support RCON".
  EXPECT_EQ(errorOf(app.commands.TestRcon(s.ID, std::string(kMask))), game + " does not support RCON");
  EXPECT_EQ(errorOf(app.commands.TestRcon(s.ID, "secret")), game + " does not support RCON");
  EXPECT_EQ(rconServer.connections(), 0);
}

}  // namespace
}  // namespace mavol::testing
