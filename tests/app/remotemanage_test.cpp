// Remote commands against a real App with fake game servers, through the Node relay with its
// scripted phone and web-panel account (independent crypto): each op's checks in their order, its
// reply shape and its effects.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/remotemanage.hpp"
#include "app/server_fixture.hpp"
#include "gamesettings/values.hpp"
#include "remote/relay_peer.hpp"
#include "support/fake_clock.hpp"

namespace mavol::testing {
namespace {

namespace fs = std::filesystem;
using remote::testing::RelayPeer;

// Gives each test an App with two remote devices already accepted: a paired phone and a linked
// web-panel account. Requests travel through the relay to the host and on to the App's commands,
// and `run` takes care of budgets and confirmation, so the tests state just the op and its
// arguments. `err` and `data` read the answer as an error text or as a payload.
class RemoteCommands : public AppServers {
 protected:
  void SetUp() override {
    AppServers::SetUp();
    setenv("MAVOL_RELAY_URL", relay.url().c_str(), 1);
    // The policy's clock, so that each action gets past the per-server action budget.
    app.remote.clock = &rclock;
    // The steps depend on one another: the host must be connected before the phone can ask, and
    // each request must be listed on the PC before it can be answered.
    ASSERT_TRUE(app.remote.SetRemoteAccess(true));
    ASSERT_TRUE(app.remote.waitRemoteConnected(80));

    auto p = relay.ctl({{"cmd", "pair"}, {"name", "Pixel"}});
    ASSERT_TRUE(eventually([&] { return !(*app.remote.remoteHost())->PendingPairs().empty(); }));
    ASSERT_TRUE(app.remote.AnswerRemotePairing(p["reqId"], true));
    phone = p["reqId"];

    // An account link is requested after the PC has signed in, and then accepted on the PC much
    // like a phone's pairing.
    ASSERT_TRUE(app.remote.SignInAccount());
    auto l = relay.ctl({{"cmd", "link"}, {"account", std::string(22, 'A')}, {"email", "a@x.test"}});
    ASSERT_TRUE(eventually([&] { return !(*app.remote.remoteHost())->PendingLinks().empty(); }));
    ASSERT_TRUE(app.remote.AnswerAccountLink(l["reqId"], true));
    account = l["reqId"];
    // Waits until both devices know they were accepted, so that a test's first request is not sent
    // too early.
    ASSERT_TRUE(eventually([&] {
      return relay.ctl({{"cmd", "phone"}, {"id", phone}}).value("paired", false) &&
             relay.ctl({{"cmd", "phone"}, {"id", account}}).value("linked", false);
    }));

    game = fakeGame("--game fake --ready --echo");
  }
  void TearDown() override {
    // The host stops before anything else goes: `app.remote.clock` points at `rclock`, a member of
    // this class, which is destroyed before the inherited `app`.
    app.remote.stopRemote();
    unsetenv("MAVOL_RELAY_URL");
    AppServers::TearDown();
  }

  // One request, stamped with the policy's clock; its one answer.
  Json ask(const std::string& dev, Json req) {
    // `run` moves `rclock` far ahead of real time, so a stamp from the wall clock would look old
    // to the policy.
    req["ts"] = std::chrono::duration_cast<std::chrono::milliseconds>(rclock.now().time_since_epoch()).count();
    auto r = relay.ctl({{"cmd", "request"}, {"id", dev}, {"req", req}})["replies"];
    return r.size() == 1 ? r[0] : Json();
  }
  // An op carried out: both confirmation steps when it has them, each far enough after the last
  // to pass the action budgets (three destructive ones in ten minutes).
  Json run(const std::string& dev, Json req) {
    const bool destroys = remote::OpRules().at(req["op"]).Destroy;
    // With 201 seconds between destructive ops, the fourth comes 603 seconds after the first, just
    // outside the ten minutes, so no window holds more than three. Other ops need only 7 seconds.
    // An op missing from `OpRules` makes `at` throw.
    rclock.setNow(rclock.now() + std::chrono::seconds(destroys ? 201 : 7));
    Json first = ask(dev, req);
    if (!first.contains("confirm")) return first;
    // The nonce from the first answer goes back with the same request. The clock is not moved
    // between the two steps, so the confirmation does not age.
    req["confirm"] = first["confirm"]["nonce"];
    req["ack2"] = true;
    return ask(dev, req);
  }
  // The error text of an op, "" on success.
  std::string err(const std::string& dev, Json req) {
    Json r = run(dev, std::move(req));
    EXPECT_TRUE(r.is_object()) << "no answer";
    // An answer without "ok" counts as a failure, and "?" stands for a failure that carries no
    // text, so neither can pass for success.
    return r.value("ok", false) ? "" : r.value("error", "?");
  }
  Json data(const std::string& dev, Json req) {
    Json r = run(dev, std::move(req));
    EXPECT_EQ(r.value("ok", false), true) << r.dump();
    return r.value("data", Json());
  }
  Json acct(Json req) { return data(account, std::move(req)); }

  // Returns once the status has reached "running". The record returned was read before the start,
  // so its own status field is not updated.
  database::Server runningServer(const std::string& name = "Live") {
    auto s = fakeServer(game, name);
    EXPECT_TRUE(app.servers.startServer(s.ID));
    EXPECT_TRUE(waitStatus(s.ID, "running"));
    return s;
  }

  // Starts at the present time and moves only when `run` sets it.
  FakeClock rclock{std::chrono::time_point_cast<WallClock::duration>(WallClock::now())};
  RelayPeer relay;
  std::string phone, account;
  database::Game game;
};

// Calls the commands directly, without relay or policy, on a request that names no server. Looping
// over `OpRules` means that an op added there is checked here as well, unless it is one of the
// five that take no server.
TEST_F(RemoteCommands, EveryOpButGamesAndCreateNeedsItsServer) {
  remote::Request req;
  req.FromAccount = true;
  for (const auto& [op, rule] : remote::OpRules()) {
    if (op == "hello" || op == "servers" || op == "activity" || op == "games" || op == "create")
      continue;
    auto r = app.remoteCommands.Do(op, req);
    ASSERT_FALSE(r) << op;
    EXPECT_EQ(r.error().message, "server not found") << op;
  }
  EXPECT_EQ(app.remoteCommands.manage("launch", req).error().message, "not allowed");
  // The same request coming from a phone: an op that exists for the account points the user to the
  // web panel, while an unknown one is plainly refused.
  req.FromAccount = false;
  EXPECT_EQ(app.remoteCommands.Do("delete", req).error().message,
            "not allowed from a paired phone: use the web panel");
  EXPECT_EQ(app.remoteCommands.Do("launch", req).error().message, "not allowed from the phone");
}

// `Args` holds raw JSON text, decoded by each op into its own struct. The wanted message shows how
// far a request got: "bad request" means that decoding failed, the line-break message that the
// command was empty, and "isn't running" that the arguments were accepted. Null and a missing key
// both leave the command empty, and unknown keys are ignored.
TEST_F(RemoteCommands, ArgsDecodeByType) {
  auto s = fakeServer(game);
  struct Case {
    std::string args, want;
  } cases[] = {
      {R"("rm -rf")", "bad request"},
      {R"([1])", "bad request"},
      {R"({"command": 5})", "bad request"},
      {R"({"command": ["say", "hi"]})", "bad request"},
      {R"({"command": null})", "enter one command (no line breaks)"},
      {R"({})", "enter one command (no line breaks)"},
      {R"({"command": "say hi", "extra": 1})", "the server isn't running"},
  };
  for (const auto& c : cases) {
    remote::Request req;
    req.Server = s.ID;
    req.Args = c.args;
    EXPECT_EQ(app.remoteCommands.manage("command", req).error().message, c.want) << c.args;
  }
  app::remotecmd::SettingsArgs a;
  remote::Request req;
  req.Args = R"({"values": {"k": 1}})";
  EXPECT_EQ(app::remotecmd::remoteArgs(a, req).error().message, "bad request");
  // A fraction is refused for a whole-number field, not rounded.
  req.Args = R"({"port": 1.5})";
  EXPECT_FALSE(app::remotecmd::remoteArgs(a, req));
  req.Args = R"({"autoStart": "yes"})";
  EXPECT_FALSE(app::remotecmd::remoteArgs(a, req));
  req.Args = R"({"values": {"k": "v"}, "port": 27015, "autoStart": false})";
  ASSERT_TRUE(app::remotecmd::remoteArgs(a, req));
  EXPECT_EQ(a.values.at("k"), "v");
  EXPECT_EQ(a.port, 27015);
  EXPECT_EQ(a.autoStart, false);
  // Fields that were not sent stay unset, which is how `settings_set` can tell "leave it" from a
  // new value.
  EXPECT_FALSE(a.name || a.maxPlayers);
}

TEST_F(RemoteCommands, ServersAndPlayersShowWhatRuns) {
  auto live = runningServer("Live");
  auto idle = fakeServer(game, "Idle");
  auto crashed = fakeServer(game, "Crashed");
  ASSERT_TRUE(app.core.db->SetServerStatus(idle.ID, "running"));  // stale, from a previous run
  ASSERT_TRUE(app.core.db->SetServerStatus(crashed.ID, "crashed"));

  // Stored with a made-up support entry, so that the "mods" answer can be seen to replace it while
  // keeping the count of updates.
  app::ModReport report;
  report.ServerID = crashed.ID;
  report.Updates = 2;
  report.Support = {true, {"stale"}, ""};
  app.mods.saveModReport(report);

  // The account is offered 29 ops, where the phone in the remote access tests is offered 11.
  EXPECT_EQ(data(account, {{"op", "hello"}})["ops"].size(), 29u);
  Json rows = data(phone, {{"op", "servers"}});
  ASSERT_EQ(rows.size(), 3u);
  // Compares the whole object, so an extra or missing key fails. "playersKnown" is copied from the
  // answer itself, which leaves its value unchecked.
  EXPECT_EQ(rows[0], Json({{"id", live.ID}, {"name", "Live"}, {"game", game.Name},
                           {"status", "running"}, {"running", true}, {"players", 0},
                           {"playersKnown", rows[0]["playersKnown"]}, {"maxPlayers", 0},
                           {"modUpdates", 0}}));
  // The database says "running" but no process exists, so the row must say stopped. A stored
  // "crashed", in contrast, is passed on as it is.
  EXPECT_EQ(rows[1]["status"], "stopped");
  EXPECT_EQ(rows[1]["running"], false);
  EXPECT_EQ(rows[2]["status"], "crashed");
  EXPECT_EQ(rows[2]["modUpdates"], 2);
  // The support is the game's own again, not the one stored.
  Json mods = data(phone, {{"op", "mods"}, {"server", crashed.ID}});
  EXPECT_EQ(mods["updates"], 2);
  EXPECT_EQ(mods["support"], app::toJson(*app.mods.GetModUpdates(crashed.ID)).at("support"));

  Json players = data(phone, {{"op", "players"}, {"server", idle.ID}});
  EXPECT_EQ(players["running"], false);
  EXPECT_EQ(players["roster"]["players"], Json::array());
  EXPECT_EQ(players["message"], app.players.playerVisibility(idle.ID).Message);
  EXPECT_EQ(data(phone, {{"op", "players"}, {"server", live.ID}})["running"], true);

  Json view = acct({{"op", "player_manager"}, {"server", live.ID}});
  EXPECT_EQ(view, app::toJson(*app.players.GetPlayers(live.ID)));
  // The expected text comes from making the same call on the App directly, so the op must hand the
  // App's refusal on unchanged.
  EXPECT_EQ(err(account, {{"op", "player_action"}, {"server", live.ID}, {"args", {{"action", "warp"}, {"name", "Bob"}}}}),
            errorOf(app.players.PlayerAction(live.ID, "warp", "Bob", "", "")));
}

TEST_F(RemoteCommands, GraphsCoverADayOnlyFor24h) {
  auto s = fakeServer(game);
  const int64_t now = unixSeconds(app.core.clock->now());
  // Of these four samples, three lie within the last hour. The 24h graph covers them all, and 1800
  // and 1790 seconds ago normally fall into one bucket, giving three points, or four when a bucket
  // boundary lies between them.
  for (int64_t ago : {7200, 1800, 1790, 60})
    ASSERT_TRUE(app.core.db->AddMetric(s.ID, now - ago, 10, 100, 1));
  // The start event is 7000 seconds old: inside the day, outside the hour.
  ASSERT_TRUE(app.core.db->AddServerEvent(s.ID, now - 7000, "start", ""));

  Json day = data(phone, {{"op", "graphs"}, {"server", s.ID}, {"range", "24h"}});
  EXPECT_EQ(day["to"].get<int64_t>() - day["from"].get<int64_t>(), 24 * 3600);
  EXPECT_EQ(day["events"].size(), 1u);
  // 300-second buckets: the two samples ten seconds apart share one unless a bucket starts between.
  ASSERT_GE(day["points"].size(), 3u);
  for (const auto& p : day["points"]) EXPECT_EQ(p["ts"].get<int64_t>() % 300, 0) << p.dump();

  // Every range but "24h" gets the hour, including a longer one such as "7d". The null Json stands
  // for a request without the key.
  for (Json range : {Json("7d"), Json("1h"), Json()}) {
    Json req = {{"op", "graphs"}, {"server", s.ID}};
    if (!range.is_null()) req["range"] = range;
    Json hour = data(phone, req);
    EXPECT_EQ(hour["to"].get<int64_t>() - hour["from"].get<int64_t>(), 3600);
    EXPECT_EQ(hour["points"].size(), 3u) << range;
    EXPECT_EQ(hour["events"], Json::array());
  }
}

// Goes through the phone's start, stop and restart, with a crash between them whose delayed
// restart is held on a fake sleeper, so that the stop can be sent while it is still pending.
TEST_F(RemoteCommands, StartStopAndAPendingCrashRestart) {
  auto s = runningServer();
  EXPECT_EQ(err(phone, {{"op", "start"}, {"server", s.ID}}), "already running");
  Json console = data(phone, {{"op", "console"}, {"server", s.ID}});
  ASSERT_FALSE(console.empty());
  EXPECT_EQ(err(phone, {{"op", "stop"}, {"server", s.ID}}), "");
  ASSERT_TRUE(waitStopped(s.ID));
  EXPECT_EQ(data(phone, {{"op", "console"}, {"server", s.ID}}), Json::array());

  // A crash leaves a restart pending on the App's sleeper; the phone's stop calls it off.
  FakeClock clock;
  FakeSleeper sleeper(clock);
  app.core.sleeper = &sleeper;
  // A copy with other launch arguments, handed straight to the process manager. The stored game
  // stays as it was, so the phone's later start runs the healthy version.
  database::Game crashing = game;
  crashing.LaunchArgs = "--exit 3";
  ASSERT_TRUE(app.core.pm->Start(s, crashing));
  // The restart is pending once its thread sleeps; checking earlier could miss it.
  ASSERT_TRUE(sleeper.waitForSleepers(1));
  ASSERT_TRUE(app.crashes.GetCrashState(s.ID)->Pending);
  EXPECT_EQ(err(phone, {{"op", "stop"}, {"server", s.ID}}), "");
  EXPECT_FALSE(app.crashes.GetCrashState(s.ID)->Pending);
  // The cancellation is the last entry but one, since another entry follows it.
  EXPECT_EQ(activity().end()[-2], "Crash auto-restart cancelled");
  // Time passes while the sleeper is still the fake one. Had the stop not called the restart off,
  // this could have woken it and the server would be up again.
  clock.advance(std::chrono::minutes(5));
  EXPECT_EQ(err(phone, {{"op", "stop"}, {"server", s.ID}}), "already stopped");
  EXPECT_FALSE(app.core.pm->IsRunning(s.ID));
  // `sleeper` and `clock` are local to this test, so the App must be given the real sleeper back
  // before they go out of scope.
  app.core.sleeper = &realSleeper();

  EXPECT_EQ(err(phone, {{"op", "start"}, {"server", s.ID}}), "");
  // The number counts arrivals at "running". `runningServer` made the first, this start makes the
  // second and the restart below the third; the crashed run did not get that far. Without the
  // count, a status left from an earlier run could end the wait.
  EXPECT_TRUE(waitStatus(s.ID, "running", 2));
  EXPECT_EQ(err(phone, {{"op", "restart"}, {"server", s.ID}}), "");
  EXPECT_TRUE(waitStatus(s.ID, "running", 3));
  auto acts = activity();
  EXPECT_TRUE(std::any_of(acts.begin(), acts.end(), [](const std::string& a) {
    return a.starts_with("Remote (Pixel): restarted \"Live\"");
  })) << ::testing::PrintToString(acts);
}

// Takes a backup from the phone, then lists and restores it from the account. The text in
// world.dat shows which state the folder is in after each step.
TEST_F(RemoteCommands, BackupsRestoreAndTheirChecks) {
  auto s = fakeServer(game, "Keep");
  auto other = fakeServer(game, "Other");
  writeText(s.Directory + "/world.dat", "first");
  // An offsite target nothing answers: the copy is attempted and fails.
  offsite::Config off;
  off.kind = "s3";
  off.endpoint = "http://127.0.0.1:9";
  off.bucket = "b";
  off.region = "us-east-1";
  off.accessKey = "a";
  off.secretKey = "s";
  ASSERT_TRUE(app.offsite.SetOffsiteConfig(off)) << errorOf(app.offsite.SetOffsiteConfig(off));

  EXPECT_EQ(acct({{"op", "backups"}, {"server", s.ID}}), Json::array());
  Json made = data(phone, {{"op", "backup"}, {"server", s.ID}});
  ASSERT_TRUE(made["file"].is_string());
  EXPECT_EQ(fs::file_size(app.core.cfg.BackupsDir + "/" + made["file"].get<std::string>()),
            made["size"].get<uint64_t>());
  // The offsite copy is made apart from the answer, so its attempt is waited for. The backup
  // succeeds although the copy has nowhere to go.
  EXPECT_TRUE(eventually([&] { return app.offsite.GetOffsiteStatus().at != 0; }));
  Json list = acct({{"op", "backups"}, {"server", s.ID}});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["filename"], made["file"]);
  const int64_t id = list[0]["id"];

  writeText(s.Directory + "/world.dat", "second");
  // The backup id is real but belongs to another server. It gets the same message as an id that
  // does not exist.
  EXPECT_EQ(err(account, {{"op", "restore"}, {"server", other.ID}, {"args", {{"backup", id}}}}),
            "backup not found for this server");
  EXPECT_EQ(err(account, {{"op", "restore"}, {"server", s.ID}, {"args", {{"backup", id + 1}}}}),
            "backup not found for this server");
  EXPECT_EQ(err(account, {{"op", "restore"}, {"server", s.ID}, {"args", "x"}}), "bad request");
  // The refused requests left the folder untouched: it still holds the text written after the
  // backup.
  EXPECT_EQ(readText(s.Directory + "/world.dat"), "second");
  EXPECT_EQ(err(account, {{"op", "restore"}, {"server", s.ID}, {"args", {{"backup", id}}}}), "");
  EXPECT_EQ(readText(s.Directory + "/world.dat"), "first");
}

TEST_F(RemoteCommands, GamesAndCreate) {
  Json games = acct({{"op", "games"}})["games"];
  std::map<std::string, Json> bySlug;
  for (const auto& g : games) bySlug[g["slug"]] = g;
  EXPECT_EQ(bySlug.at("minecraft-java")["install"], "direct");
  EXPECT_EQ(bySlug.at("conan-exiles")["install"], "steamcmd");
  EXPECT_EQ(bySlug.at("fake-game")["install"], "manual");
  EXPECT_EQ(bySlug.at("fake-game"), Json({{"id", game.ID}, {"slug", "fake-game"}, {"name", game.Name},
                                          {"defaultPort", 4242}, {"install", "manual"},
                                          {"verified", false}, {"rcon", false}}));

  // "é" takes two bytes in UTF-8, so this name has 60 characters in 120 bytes. It is accepted and
  // one more character is not, which shows that the limit counts characters.
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "é";
  struct Case {
    // A Json and not a string, so that a row can send a number or, with null, leave the name out.
    Json name;
    std::string want;  // the error, or the name created
    bool ok;
  } cases[] = {
      {"  Spaced  ", "Spaced", true},
      {sixty, sixty, true},
      {sixty + "x", "give the server a name (up to 60 characters)", false},
      {"   ", "give the server a name (up to 60 characters)", false},
      {Json(), "give the server a name (up to 60 characters)", false},
      {5, "bad request", false},
  };
  for (const auto& c : cases) {
    // "launchArgs" is not something this op accepts. It is ignored without an error, and the
    // stored record must have none.
    Json args = {{"gameId", game.ID}, {"port", 25000}, {"maxPlayers", 4}, {"launchArgs", "--evil"}};
    if (!c.name.is_null()) args["name"] = c.name;
    Json r = run(account, {{"op", "create"}, {"args", args}});
    ASSERT_EQ(r.value("ok", false), c.ok) << r.dump();
    if (!c.ok) {
      EXPECT_EQ(r["error"], c.want);
      continue;
    }
    Json d = r["data"];
    EXPECT_EQ(d["name"], c.want);
    EXPECT_EQ(d["port"], 25000);
    auto stored = app.core.db->GetServer(d["id"]);
    ASSERT_TRUE(stored);
    EXPECT_EQ(d["directory"], stored->Directory);
    EXPECT_EQ(stored->LaunchArgs, "");
    EXPECT_EQ(stored->MaxPlayers, 4);
  }
  // Two rows succeed, so two servers exist: none of the refused names left a record behind.
  EXPECT_EQ(app.core.db->ListServers()->size(), 2u);
  // The name is valid here, so the check reached is the one for the missing game.
  EXPECT_EQ(err(account, {{"op", "create"}, {"args", {{"name", "No game"}}}}), "please choose a valid game");
}

TEST_F(RemoteCommands, DeleteRemovesTheFolderOnceStopped) {
  auto s = runningServer("Doomed");
  EXPECT_EQ(err(account, {{"op", "delete"}, {"server", s.ID}}), "stop the server before deleting it");
  ASSERT_TRUE(app.core.pm->Stop(s.ID));
  ASSERT_TRUE(waitStopped(s.ID));
  ASSERT_TRUE(fs::is_directory(s.Directory));
  // Deletion takes the server's own folder and leaves the servers folder above it in place.
  EXPECT_EQ(err(account, {{"op", "delete"}, {"server", s.ID}}), "");
  EXPECT_FALSE(fs::exists(s.Directory));
  EXPECT_TRUE(fs::is_directory(app.core.cfg.ServersDir));
  EXPECT_FALSE(app.core.db->GetServer(s.ID));

  // A folder outside the servers folder (imported in place) is not the deletion's to remove.
  auto imported = fakeServer(game, "Imported");
  const std::string outside = root + "/elsewhere";
  fs::create_directories(outside);
  writeText(outside + "/world.dat", "keep");
  // Points the record at a folder outside `ServersDir`, as an import in place would. The deletion
  // must drop the record and keep the files.
  imported.Directory = outside;
  ASSERT_TRUE(app.core.db->UpdateServer(imported));
  EXPECT_EQ(err(account, {{"op", "delete"}, {"server", imported.ID}}), "");
  EXPECT_FALSE(app.core.db->GetServer(imported.ID));
  EXPECT_EQ(readText(outside + "/world.dat"), "keep");
  auto acts = activity();
  EXPECT_NE(std::find(acts.begin(), acts.end(), "Remote (Mavol account (a@x.test)): deleted \"Doomed\""),
            acts.end());
}

TEST_F(RemoteCommands, InstallAndItsStatus) {
  auto s = fakeServer(game, "Files");
  // "hasFiles" is true although no install has run: it tells what is in the folder, while
  // "install" describes the run.
  Json st = acct({{"op", "install_status"}, {"server", s.ID}});
  EXPECT_EQ(st, Json({{"install", {{"running", false}, {"done", false}, {"ok", false}, {"started", 0}, {"lines", Json::array()}}},
                      {"hasFiles", true}}));
  // A game nobody installs: the install's own refusal comes back.
  EXPECT_EQ(err(account, {{"op", "install"}, {"server", s.ID}}),
            errorOf(app.install.InstallServerFiles(s.ID)));
  // Marks an install as running without starting one, which gives the refusal and the status
  // something steady to look at until `done` ends it.
  app.install.installs.begin(s.ID);
  EXPECT_EQ(err(account, {{"op", "install"}, {"server", s.ID}}), "an install is already running");
  EXPECT_EQ(acct({{"op", "install_status"}, {"server", s.ID}})["install"]["running"], true);
  app.install.installs.done(s.ID, true, "");

  auto live = runningServer();
  EXPECT_EQ(err(account, {{"op", "install"}, {"server", live.ID}}),
            "stop the server before installing or updating its files");
}

TEST_F(RemoteCommands, CommandReachesTheConsole) {
  auto s = fakeServer(game, "Quiet");
  EXPECT_EQ(err(account, {{"op", "command"}, {"server", s.ID}, {"args", {{"command", "say hi"}}}}),
            "the server isn't running");
  auto live = runningServer();
  const std::string bad = "enter one command (no line breaks)";
  // The command is trimmed before it is checked. Two spaces, 500 characters and a line break make
  // 503, yet only the 500 count and the row passes; 501 without padding fails. A line break inside
  // the text is refused, whether it is \n or \r.
  struct Case {
    std::string command, want;
  } cases[] = {
      {std::string(501, 'x'), bad},
      {"say one\nsay two", bad},
      {"say one\rsay two", bad},
      {"   ", bad},
      {"  " + std::string(500, 'y') + "\n", ""},
      {"  say hello  ", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(err(account, {{"op", "command"}, {"server", live.ID}, {"args", {{"command", c.command}}}}),
              c.want)
        << c.command.size();
  // The fake server's echo shows that the command reached the process, and without its surrounding
  // spaces.
  EXPECT_TRUE(eventually([&] {
    auto lines = app.core.pm->Console(live.ID, 100);
    return std::any_of(lines.begin(), lines.end(), [](const auto& l) { return l.Text == "echo: say hello"; });
  }));
}

// Covers the two places a settings change can go: the values of the game's own settings, and the
// server record with its name, port, player limit and autostart.
TEST_F(RemoteCommands, SettingsAndSettingsSet) {
  auto s = fakeServer(catalogueGame("conan-exiles"), "Conan");
  ASSERT_TRUE(app.gameSettings.SetGameSettings(s.ID, {{"ServerMessageOfTheDay", "hello"}, {"ServerPassword", "s3cret"}}));
  // The stored form, where the password is sealed. Comparing it before and after shows whether the
  // password was rewritten, which the masked view could not.
  const auto before = app.gameSettings.gameSettingValues(s.ID);
  ASSERT_NE(before.at("ServerPassword"), "s3cret");  // sealed

  Json view = acct({{"op", "settings"}, {"server", s.ID}});
  EXPECT_EQ(view["fields"], *app.gameSettings.GetGameSettings(s.ID));
  EXPECT_EQ(view["name"], "Conan");
  EXPECT_EQ(view["running"], false);
  EXPECT_EQ(view["autoStart"], false);
  EXPECT_TRUE(view.contains("port") && view.contains("maxPlayers"));

  // One value sent: the others stay, the password sealed as it was.
  EXPECT_EQ(acct({{"op", "settings_set"}, {"server", s.ID}, {"args", {{"values", {{"PVPEnabled", "true"}}}}}}),
            Json({{"message", "Saved."}}));
  auto after = app.gameSettings.gameSettingValues(s.ID);
  EXPECT_EQ(after.at("ServerMessageOfTheDay"), "hello");
  EXPECT_EQ(after.at("ServerPassword"), before.at("ServerPassword"));
  EXPECT_EQ(after.at("PVPEnabled"), "true");
  // The mask sent back keeps the password too; a new one replaces it.
  acct({{"op", "settings_set"}, {"server", s.ID},
        {"args", {{"values", {{"ServerPassword", std::string(gamesettings::kSecretMask)}}}}}});
  EXPECT_EQ(app.gameSettings.gameSettingValues(s.ID).at("ServerPassword"), before.at("ServerPassword"));

  // Only "port": the record is saved and no game setting is written.
  const std::string key = database::serverKey(s.ID, "game_settings");
  // The space added at the end does not change what the JSON means, but writing the settings anew
  // would lose it. Finding it unchanged shows that saving a port does not touch them.
  const std::string raw = app.core.db->GetSettingDefault(key, "") + " ";
  ASSERT_TRUE(app.core.db->SetSetting(key, raw));
  acct({{"op", "settings_set"}, {"server", s.ID}, {"args", {{"port", 27777}}}});
  EXPECT_EQ(app.core.db->GetServer(s.ID)->Port, 27777);
  EXPECT_EQ(app.core.db->GetSettingDefault(key, ""), raw);
  acct({{"op", "settings_set"}, {"server", s.ID},
        {"args", {{"name", "  Renamed  "}, {"maxPlayers", 12}, {"autoStart", true}}}});
  auto rec = app.core.db->GetServer(s.ID);
  EXPECT_EQ(rec->Name, "Renamed");
  EXPECT_EQ(rec->MaxPlayers, 12);
  EXPECT_EQ(rec->AutoStart, true);
  // The port from the previous request stays, since this one did not send it.
  EXPECT_EQ(rec->Port, 27777);
  EXPECT_EQ(err(account, {{"op", "settings_set"}, {"server", s.ID}, {"args", {{"port", 70000}}}}),
            "port must be between 0 and 65535");
  EXPECT_EQ(err(account, {{"op", "settings_set"}, {"server", s.ID}, {"args", {{"name", "  "}, {"port", 1}}}}),
            "give the server a name (up to 60 characters)");
  EXPECT_EQ(app.core.db->GetServer(s.ID)->Name, "Renamed");
  // The App's own refusal is taken first and must not be empty; otherwise the comparison below
  // would also accept a success.
  const std::string refused = errorOf(app.gameSettings.SetGameSettings(s.ID, {{"MaxNudity", "bogus"}}));
  ASSERT_NE(refused, "");
  EXPECT_EQ(err(account, {{"op", "settings_set"}, {"server", s.ID}, {"args", {{"values", {{"MaxNudity", "bogus"}}}}}}),
            refused);

  // While it runs, only "values" can be saved: the record is left alone.
  auto live = runningServer();
  EXPECT_EQ(acct({{"op", "settings_set"}, {"server", live.ID}, {"args", {{"values", {{"anything", "x"}}}}}}),
            Json({{"message", "Saved. Restart the server to apply the changes."}}));
  EXPECT_EQ(err(account, {{"op", "settings_set"}, {"server", live.ID}, {"args", {{"port", 1}}}}),
            "stop the server before editing it");
}

// Uses the catalogue's terraria entry, so that the game has an installer, but runs the fake server
// in its place with two players who join at once.
TEST_F(RemoteCommands, GameUpdatesNeverKickPlayers) {
  auto terraria = catalogueGame("terraria");
  terraria.ExecutableLinux = "fake_server";
  terraria.LaunchArgs = "--game terraria --ready --join Steve --join Alex --echo";
  ASSERT_TRUE(app.core.db->UpdateGame(terraria));
  auto busy = fakeServer(terraria, "Busy");
  ASSERT_TRUE(app.servers.startServer(busy.ID));
  // The refusal depends on the players being counted, so the request waits until both are.
  ASSERT_TRUE(eventually([&] { return app.core.pm->PlayerState(busy.ID).Count == 2; }));
  EXPECT_EQ(err(account, {{"op", "update_now"}, {"server", busy.ID}}),
            "2 player(s) online: the update won't kick them. Turn on auto-update to apply it when "
            "the server is empty, or postpone it");
  EXPECT_FALSE(app.autoUpdates.isRunning(busy.ID));

  // Empty-only stays on whatever the panel sends.
  Json cfg = acct({{"op", "update_config"}, {"server", busy.ID},
                   {"args", {{"enabled", true}, {"hour", 7}, {"emptyOnly", false}}}});
  EXPECT_EQ(cfg["enabled"], true);
  EXPECT_EQ(cfg["hour"], 7);
  EXPECT_EQ(cfg["emptyOnly"], true);
  EXPECT_TRUE(app.autoUpdates.autoUpdateConfig(busy.ID).EmptyOnly);
  EXPECT_EQ(err(account, {{"op", "update_config"}, {"server", busy.ID}, {"args", {{"hour", "7"}}}}),
            "bad request");

  Json status = acct({{"op", "update_status"}, {"server", busy.ID}});
  // Inside the update window the next check is "now", read afresh by each answer.
  EXPECT_FALSE(status["config"]["nextCheck"].get<std::string>().empty());
  // Taken out of both objects because it may differ between two answers; everything else in the
  // configuration must match exactly.
  status["config"].erase("nextCheck");
  cfg.erase("nextCheck");
  EXPECT_EQ(status["config"], cfg);
  EXPECT_EQ(status["canUpdate"], true);  // a direct installer serves it
  EXPECT_EQ(status["checking"], false);
  // The fake game is installed by hand, so there is nothing to update it from.
  EXPECT_EQ(acct({{"op", "update_status"}, {"server", fakeServer(game, "Manual").ID}})["canUpdate"],
            false);
  EXPECT_FALSE(acct({{"op", "update_postpone"}, {"server", busy.ID}})["skipDay"].get<std::string>().empty());
}

// With nobody signed in on the PC, these account ops are refused even though the account itself is
// linked. Requests that fail an op's own checks, or have nothing to save, do not get as far as
// that refusal.
TEST_F(RemoteCommands, WebPanelOpsNeedSomeoneSignedIn) {
  auto s = fakeServer(game, "Guarded");
  app.core.setUser(std::nullopt);
  const std::string need = "sign in to continue";
  // `settings_set` is listed twice because a port and game values are saved by different parts of
  // the App, and each must ask for a sign-in.
  const Json cases[] = {
      {{"op", "games"}},
      {{"op", "create"}, {"args", {{"name", "New"}, {"gameId", game.ID}}}},
      {{"op", "delete"}, {"server", s.ID}},
      {{"op", "install"}, {"server", s.ID}},
      {{"op", "backups"}, {"server", s.ID}},
      {{"op", "settings"}, {"server", s.ID}},
      {{"op", "settings_set"}, {"server", s.ID}, {"args", {{"port", 1}}}},
      {{"op", "settings_set"}, {"server", s.ID}, {"args", {{"values", {{"k", "v"}}}}}},
      {{"op", "player_manager"}, {"server", s.ID}},
      {{"op", "connect"}, {"server", s.ID}},
      {{"op", "mod_check"}, {"server", s.ID}},
      {{"op", "update_now"}, {"server", s.ID}},
      {{"op", "update_config"}, {"server", s.ID}, {"args", {{"enabled", true}}}},
      {{"op", "update_status"}, {"server", s.ID}},
      {{"op", "update_postpone"}, {"server", s.ID}},
      {{"op", "player_action"}, {"server", s.ID}, {"args", {{"action", "kick"}, {"name", "Bob"}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(err(account, c), need) << c.dump();
  // The op's own checks answer first.
  EXPECT_EQ(err(account, {{"op", "command"}, {"server", s.ID}, {"args", {{"command", "a\nb"}}}}),
            "enter one command (no line breaks)");
  EXPECT_EQ(err(account, {{"op", "command"}, {"server", s.ID}, {"args", {{"command", "say"}}}}),
            "the server isn't running");
  EXPECT_EQ(err(account, {{"op", "restore"}, {"server", s.ID}, {"args", {{"backup", 1}}}}),
            "backup not found for this server");
  // Neither a game nor a usable name is given; the name is checked first.
  EXPECT_EQ(err(account, {{"op", "create"}, {"args", {{"name", " "}}}}),
            "give the server a name (up to 60 characters)");
  // With no fields to save there is nothing that needs a sign-in, so the op succeeds.
  EXPECT_EQ(acct({{"op", "settings_set"}, {"server", s.ID}}), Json({{"message", "Saved."}}));
  // The status still answers, but "hasFiles" is false here, while a server made the same way
  // reports true when someone is signed in.
  EXPECT_EQ(acct({{"op", "install_status"}, {"server", s.ID}})["hasFiles"], false);
  // The phone's ops need nobody.
  EXPECT_EQ(data(phone, {{"op", "servers"}}).size(), 1u);
  EXPECT_TRUE(data(phone, {{"op", "backup"}, {"server", s.ID}}).contains("file"));
  EXPECT_EQ(data(phone, {{"op", "mods"}, {"server", s.ID}})["serverId"], s.ID);

  // An operator is enough for these ops, although turning remote access on takes an administrator.
  // The one backup listed is the phone's, made while nobody was signed in.
  signIn("operator");
  EXPECT_EQ(acct({{"op", "backups"}, {"server", s.ID}}).size(), 1u);
  EXPECT_EQ(err(account, {{"op", "settings_set"}, {"server", s.ID}, {"args", {{"port", 2}}}}), "");
}

}  // namespace
}  // namespace mavol::testing
