/*
 * Runs the game file installer end to end against a fixture application, with a scripted SteamCMD
 * and a local HTTPS server in place of the real downloads. An install is a background job: the
 * call returns once the job is accepted, so the tests wait for the "install:done" event before
 * they compare the emitted lines, the tracker's snapshot, the logged command lines, the activity
 * log and the server's folder. The same SteamCMD script also serves the update that runs inside
 * StartServer, which reports through "update:" events and blocks the caller. The last tests swap
 * the server's folder in mid-install to show that writes follow the folder that was opened, not
 * its path.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "app/install_tracker.hpp"
#include "autoupdate/version.hpp"
#include "common/files.hpp"
#include "server_fixture.hpp"
#include "support/fake_clock.hpp"
#include "support/installpeers/install_peers.hpp"
#include "support/temp_dir.hpp"

namespace mavol::testing {
namespace {

namespace fs = std::filesystem;

// The tracker keeps a record per server id, which begin opens and done closes. Without a begin the
// other calls have no effect.
TEST(InstallTracker, KeepsTheNewestFortyLinesAndStartsAfresh) {
  FakeClock fake;
  Clock* clock = &fake;
  app::InstallTracker t(clock);
  auto zero = t.get(7);
  // An id that never began serialises "lines" as an empty array, while one that began but has no
  // line yet gives null. Both shapes are pinned here.
  EXPECT_EQ(app::toJson(zero), Json::parse(R"({"running":false,"done":false,"ok":false,"started":0,"lines":[]})"));
  // A line or a result for an id without a begin must not create a record, so Done stays false
  // below.
  t.line(7, "dropped");
  t.done(7, true, "");
  EXPECT_FALSE(t.get(7).Done);

  t.begin(7);
  EXPECT_TRUE(app::toJson(t.get(7))["lines"].is_null());  // no line yet
  for (int i = 1; i <= 45; ++i) t.line(7, "line " + std::to_string(i));
  auto s = t.get(7);
  ASSERT_EQ(s.Lines->size(), 40u);
  EXPECT_EQ(s.Lines->front(), "line 6");
  EXPECT_EQ(s.Lines->back(), "line 45");
  // The test never advances the fake clock, so the start time can be compared exactly.
  EXPECT_EQ(s.Started, unixSeconds(fake.now()));
  t.done(7, false, "boom");
  EXPECT_EQ(app::toJson(t.get(7))["error"], "boom");
  EXPECT_FALSE(t.get(7).Running);

  // A second begin on a finished, failed record clears the old outcome. Lines is unset again and
  // the JSON leaves out the "error" key instead of carrying "boom" over.
  t.begin(7);
  s = t.get(7);
  EXPECT_TRUE(s.Running);
  EXPECT_FALSE(s.Done);
  EXPECT_FALSE(s.Lines);
  EXPECT_FALSE(app::toJson(s).contains("error"));
}

// Shared helpers for the install tests: they create SteamCMD games and read back the events that
// the jobs emitted, filtered by server.
class Installs : public AppServers {
 protected:
  // A test that needs two of these games passes another slug for one of them. The slug also ends
  // up in the game's name, so the default gives "Steam steam-fake" in the expected messages.
  database::Game steamGame(const std::string& slug = "steam-fake", const std::string& appId = "896660") {
    database::Game g;
    g.Name = "Steam " + slug;
    g.Slug = slug;
    g.ExecutableLinux = "fake_server";
    g.LaunchArgs = "--game fake --ready --echo";
    g.StopCommand = "stop";
    g.DefaultPort = 4343;
    g.ConsoleReadyRegex = "Server is ready";
    g.RequiresSteamCMD = true;
    g.SteamAppID = appId;
    auto created = app.core.db->CreateGame(g);
    EXPECT_TRUE(created);
    return *created;
  }
  std::string steam() { return app.core.cfg.SteamCMDDir; }

  // Copies the matching events while holding the lock, so a caller can walk the result while a job
  // is still emitting. The match is by prefix: "install:" returns lines and done events together,
  // in the order they were recorded.
  std::vector<std::pair<std::string, Json>> events(const std::string& prefix) {
    std::lock_guard lock(shell.mu);
    std::vector<std::pair<std::string, Json>> out;
    for (const auto& e : shell.events)
      if (e.first.starts_with(prefix)) out.push_back(e);
    return out;
  }
  // The text of one server's line events, oldest first. Filtering by id keeps installs of
  // different servers in the same test apart.
  std::vector<std::string> lines(const std::string& event, int64_t id) {
    std::vector<std::string> out;
    for (const auto& [name, p] : events(event))
      if (p["serverId"] == id) out.push_back(p["line"]);
    return out;
  }
  // Satisfied by one done event or more, so it returns at once for a server that has already
  // finished an install. Tests that install the same server again wait for a count of 2 instead.
  bool waitDone(int64_t id) {
    return eventually([&] { return countEvents("install:done", [&](const Json& p) { return p["serverId"] == id; }) > 0; });
  }
  // Returns the first done event of the server, or a null Json if there is none. After a repeated
  // install the newest result has to be read from the back of the event list.
  Json doneOf(int64_t id) {
    for (const auto& [name, p] : events("install:done"))
      if (p["serverId"] == id) return p;
    return nullptr;
  }
};

// Each refusal comes back directly from the call. The expectations at the end confirm that no
// event was emitted and no tracker record was opened.
TEST_F(Installs, ChecksComeInOrderBeforeAnyJob) {
  const auto manual = fakeGame("--game fake", "no-installer");
  const auto s = fakeServer(manual);
  EXPECT_EQ(errorOf(app.install.InstallServerFiles(s.ID)), "Fake game no-installer must be installed manually — add its files via the Files tab");
  EXPECT_EQ(errorOf(app.install.InstallServerFiles(999)), "not found");

  // Needs SteamCMD but has an app id of blanks: manual too.
  const auto blanks = fakeServer(steamGame("blank-id", "   "), "Blanks");
  EXPECT_EQ(errorOf(app.install.InstallServerFiles(blanks.ID)), "Steam blank-id must be installed manually — add its files via the Files tab");

  // This game passes the manual-install check, so the folder check is what answers. The emptied
  // directory has to be stored first because the installer is given only an id.
  auto noDir = fakeServer(steamGame(), "No folder");
  noDir.Directory = "";
  ASSERT_TRUE(app.core.db->UpdateServer(noDir));
  EXPECT_EQ(errorOf(app.install.InstallServerFiles(noDir.ID)), "server has no directory configured");

  const auto running = fakeServer(fakeGame("--game fake --ready --echo", "runner"), "Runner");
  ASSERT_TRUE(app.servers.StartServer(running.ID));
  ASSERT_TRUE(waitStatus(running.ID, "running"));
  EXPECT_EQ(errorOf(app.install.InstallServerFiles(running.ID)), "stop the server before installing files");
  ASSERT_TRUE(app.servers.StopServer(running.ID));
  ASSERT_TRUE(waitStopped(running.ID));

  // This server got the manual-install message above. Signed out it gets the sign-in message, so
  // the session is checked before the game is looked at.
  app.users.Logout();
  EXPECT_EQ(errorOf(app.install.InstallServerFiles(s.ID)), "sign in to continue");
  // Signed out, the two queries answer false rather than returning an error, even for a server
  // that exists.
  EXPECT_FALSE(app.install.IsSteamCMDReady());
  EXPECT_FALSE(app.install.ServerHasFiles(s.ID));
  EXPECT_TRUE(events("install:").empty());
  EXPECT_EQ(app.install.installs.get(s.ID).Started, 0);
}

// What counts is whether the folder has an entry at all, so an empty subfolder is enough. A
// missing folder and an unknown id are plain false, not errors.
TEST_F(Installs, ServerHasFilesOnlyForAFolderWithEntries) {
  const auto s = fakeServer(fakeGame("--game fake"));  // holds the fake_server link
  EXPECT_TRUE(app.install.ServerHasFiles(s.ID));
  fs::remove(s.Directory + "/fake_server");
  EXPECT_FALSE(app.install.ServerHasFiles(s.ID));
  fs::create_directories(s.Directory + "/empty");
  EXPECT_TRUE(app.install.ServerHasFiles(s.ID));
  fs::remove_all(s.Directory);
  EXPECT_FALSE(app.install.ServerHasFiles(s.ID));
  EXPECT_FALSE(app.install.ServerHasFiles(12345));
}

TEST_F(Installs, SteamInstallReportsEveryLineThenOneDone) {
  installFakeSteamCMD(steam());
  scriptRun(steam(), 0, "echo 'Update state (0x61) downloading, progress: 12.50'\necho 'Success! App fully installed.'\n");
  EXPECT_TRUE(app.install.IsSteamCMDReady());
  const auto s = fakeServer(steamGame(), "Vale");
  // The branch is stored with blanks around it. The logged command line below has "beta", so it is
  // trimmed before use.
  ASSERT_TRUE(app.core.db->SetServerSteamBranch(s.ID, " beta "));
  ASSERT_TRUE(app.install.InstallServerFiles(s.ID));
  ASSERT_TRUE(waitDone(s.ID));

  // The first two lines and the last come from the installer itself. The two between them are the
  // script's output, passed on unchanged.
  const std::vector<std::string> want = {
      "Installing Steam steam-fake files (Steam app 896660)…", "This can take a while for large games.",
      "Update state (0x61) downloading, progress: 12.50", "Success! App fully installed.",
      "Game files installed successfully."};
  EXPECT_EQ(lines("install:line", s.ID), want);
  auto all = events("install:");
  EXPECT_EQ(all.back().first, "install:done");  // after the last line, once
  EXPECT_EQ(countEvents("install:done", [&](const Json& p) { return p["serverId"] == s.ID; }), 1);
  EXPECT_EQ(all.back().second, Json::parse(R"({"serverId":)" + std::to_string(s.ID) + R"(,"ok":true,"error":""})"));
  // Exactly one run is logged, so a success is not retried. The install folder comes before the
  // login, as SteamCMD expects, and an install asks for "validate".
  EXPECT_EQ(loggedRuns(steam()), (std::vector<std::vector<std::string>>{
                                     {"+force_install_dir", s.Directory, "+login", "anonymous", "+app_update",
                                      "896660", "-beta", "beta", "validate", "+quit"}}));
  // Read straight after the done event without polling, so the tracker and the activity log must
  // both be complete before that event goes out.
  auto st = app.install.installs.get(s.ID);
  EXPECT_TRUE(st.Done && st.OK && !st.Running);
  EXPECT_EQ(*st.Lines, want);
  EXPECT_EQ(activity().back(), "Game files installed: Vale");
}

TEST_F(Installs, FailuresEndWithErrorLineActivityAndDone) {
  // SteamCMD cannot be set up: nothing answers at the download address.
  ScopedEnv endpoints("MAVOL_TEST_ENDPOINTS", "steamcmd=https://127.0.0.1:1");
  const auto s = fakeServer(steamGame(), "Vale");
  ASSERT_TRUE(app.install.InstallServerFiles(s.ID));
  ASSERT_TRUE(waitDone(s.ID));
  auto ls = lines("install:line", s.ID);
  ASSERT_FALSE(ls.empty());
  EXPECT_EQ(ls.front(), "Downloading SteamCMD…");
  EXPECT_TRUE(ls.back().starts_with("ERROR: download SteamCMD: ")) << ls.back();
  // A failed setup ends the job before the install step, so no "Installing" line may appear.
  for (const auto& l : ls) EXPECT_FALSE(l.starts_with("Installing ")) << l;
  Json done = doneOf(s.ID);
  EXPECT_FALSE(done["ok"]);
  // The done event carries the bare error, and only the line shown to the user gets the "ERROR: "
  // prefix.
  EXPECT_EQ("ERROR: " + done["error"].get<std::string>(), ls.back());
  EXPECT_TRUE(activity().back().starts_with("SteamCMD setup failed: download SteamCMD: "));

  // SteamCMD runs but fails twice.
  installFakeSteamCMD(steam());
  // The same script answers both tries, so the retry fails like the first. The retry notice
  // appears once and the final error is the exit status, not the script's own text.
  scriptRun(steam(), 0, "echo 'Error! App state is 0x202'\nexit 9\n");
  const auto t = fakeServer(steamGame("other"), "Rust box");
  ASSERT_TRUE(app.install.InstallServerFiles(t.ID));
  ASSERT_TRUE(waitDone(t.ID));
  ls = lines("install:line", t.ID);
  EXPECT_EQ(std::count(ls.begin(), ls.end(), "SteamCMD reported an error — retrying once…"), 1);
  EXPECT_EQ(ls.back(), "ERROR: exit status 9");
  EXPECT_EQ(activity().back(), "Install failed: Rust box — exit status 9");
  EXPECT_EQ(app.install.installs.get(t.ID).Error, "exit status 9");
}

TEST_F(Installs, OneInstallOrStartOfAServerAtATime) {
  installFakeSteamCMD(steam());
  const std::string gate = steam() + "/go";
  // The script loops until the gate file exists, which holds the job inside SteamCMD for as long
  // as the test needs.
  scriptRun(steam(), 0, "while [ ! -e '" + gate + "' ]; do sleep 0.05; done\n");
  const auto s = fakeServer(steamGame(), "Held");
  ASSERT_TRUE(app.install.InstallServerFiles(s.ID));
  // Once the run is logged the job is known to be waiting at the gate, so the refusals below do
  // not depend on timing.
  ASSERT_TRUE(eventually([&] { return loggedRuns(steam()).size() == 1; }));
  EXPECT_EQ(errorOf(app.install.InstallServerFiles(s.ID)), "an install is already running");
  EXPECT_EQ(errorOf(app.servers.StartServer(s.ID)), "an install is already running");
  writeText(gate, "");
  ASSERT_TRUE(waitDone(s.ID));
  // The done event can arrive before the server is released, so the call is repeated until it is
  // accepted. The first success ends the loop, so exactly one more install starts, and it passes
  // at once because the gate file still exists.
  ASSERT_TRUE(eventually([&] { return app.install.InstallServerFiles(s.ID).has_value(); }));
  ASSERT_TRUE(eventually([&] { return countEvents("install:done", [&](const Json& p) { return p["serverId"] == s.ID; }) == 2; }));

  // A start whose pre-start update runs holds the server against an install, a backup and a
  // snapshot.
  fs::remove(gate);
  // StartServer does not return until its update has ended, so it needs a thread of its own while
  // the gate is closed.
  std::thread start([&] { (void)app.servers.StartServer(s.ID); });
  // The third run is this update, after the two installs above.
  ASSERT_TRUE(eventually([&] { return loggedRuns(steam()).size() == 3; }));
  EXPECT_EQ(errorOf(app.install.InstallServerFiles(s.ID)), "stop the server before installing files");
  EXPECT_EQ(errorOf(app.backups.CreateBackup(s.ID)), "a start of this server is under way");
  EXPECT_EQ(errorOf(app.snapshots.CreateSnapshot(s.ID, "")), "a start of this server is under way");
  writeText(gate, "");
  start.join();
  ASSERT_TRUE(waitStatus(s.ID, "running"));
  EXPECT_TRUE(app.backups.CreateBackup(s.ID));  // once it runs, as any running server
  ASSERT_TRUE(app.servers.StopServer(s.ID));
  ASSERT_TRUE(waitStopped(s.ID));
}

// The update before a start uses the same SteamCMD path as an install but leaves out "validate"
// and reports under "update:" instead of "install:".
TEST_F(Installs, PreStartUpdateRunsWithoutValidateOnTheServersBranch) {
  installFakeSteamCMD(steam());
  scriptRun(steam(), 0, "echo 'Success! App already up to date.'\n");
  const auto s = fakeServer(steamGame(), "Vale");
  ASSERT_TRUE(app.core.db->SetServerSteamBranch(s.ID, "beta"));
  ASSERT_TRUE(app.servers.StartServer(s.ID));
  ASSERT_TRUE(waitStatus(s.ID, "running"));
  EXPECT_EQ(lines("update:line", s.ID),
            (std::vector<std::string>{"Checking Steam steam-fake for updates (Steam app 896660)…",
                                      "Success! App already up to date.", "Server files are up to date."}));
  // Collects the event names in order: the start event opens the sequence and the done event
  // closes it, with the lines between them.
  std::vector<std::string> names;
  for (const auto& [n, p] : events("update:"))
    if (p["serverId"] == s.ID) names.push_back(n);
  EXPECT_EQ(names.front(), "update:start");
  EXPECT_EQ(names.back(), "update:done");
  EXPECT_EQ(loggedRuns(steam()).back(),
            (std::vector<std::string>{"+force_install_dir", s.Directory, "+login", "anonymous", "+app_update",
                                      "896660", "-beta", "beta", "+quit"}));
  ASSERT_TRUE(app.servers.StopServer(s.ID));
  ASSERT_TRUE(waitStopped(s.ID));

  // Project Zomboid follows its game setting "gameVersion", whatever branch is stored.
  const auto zomboidGame = catalogueGame("project-zomboid");
  app::NewServerInput in;
  in.Name = "Zed";
  in.GameID = zomboidGame.ID;
  const auto zomboid = *app.servers.CreateServer(in);
  // Stored only to be overruled: "unstable" must not show up in the command line below.
  ASSERT_TRUE(app.core.db->SetServerSteamBranch(zomboid.ID, "unstable"));
  ASSERT_TRUE(app.core.db->SetSetting(database::serverKey(zomboid.ID, "game_settings"), R"({"gameVersion":"b41"})"));
  // Called directly, so the update can be checked without launching the game.
  ASSERT_TRUE(app.install.updateBeforeStart(zomboid, zomboidGame));
  EXPECT_EQ(loggedRuns(steam()).back(),
            (std::vector<std::string>{"+force_install_dir", zomboid.Directory, "+login", "anonymous", "+app_update",
                                      "380870", "-beta", "legacy41", "+quit"}));
  // Only the exact text "b41" selects "legacy41". Another version, another case or a leading blank
  // gives no branch, and the stored "unstable" is not used as a fallback either.
  for (const char* v : {"b42", "B41", " b41"}) {
    ASSERT_TRUE(app.core.db->SetSetting(database::serverKey(zomboid.ID, "game_settings"), std::string(R"({"gameVersion":")") + v + "\"}"));
    EXPECT_EQ(app.install.steamBranch(zomboid, zomboidGame), "") << v;
  }
}

TEST_F(Installs, FailedPreStartUpdateAbandonsTheStart) {
  installFakeSteamCMD(steam());
  scriptRun(steam(), 0, "echo 'ERROR! Timed out'\nexit 5\n");
  const auto s = fakeServer(steamGame(), "Vale");
  // The caller gets the reason wrapped with the game's name, while the event, the line and the
  // activity entry carry just the exit status.
  EXPECT_EQ(errorOf(app.servers.StartServer(s.ID)), "couldn't update Steam steam-fake before starting: exit status 5");
  auto ls = lines("update:line", s.ID);
  EXPECT_EQ(ls.back(), "ERROR: exit status 5");
  EXPECT_EQ(events("update:").back().second,
            Json::parse(R"({"serverId":)" + std::to_string(s.ID) + R"(,"ok":false,"error":"exit status 5"})"));
  EXPECT_EQ(activity().back(), "Update before start failed: Vale — exit status 5");
  // The update comes before the launch, so its failure leaves no process and no "starting" status.
  EXPECT_FALSE(app.core.pm->IsRunning(s.ID));
  EXPECT_EQ(statusEvents(s.ID, "starting"), 0);
  for (const auto& run : loggedRuns(steam()))
    EXPECT_EQ(std::count(run.begin(), run.end(), "validate"), 0);

  // SteamCMD missing: it is set up first, and that failure abandons the start too.
  fs::remove_all(steam());
  ScopedEnv endpoints("MAVOL_TEST_ENDPOINTS", "steamcmd=https://127.0.0.1:1");
  EXPECT_TRUE(errorOf(app.servers.StartServer(s.ID)).starts_with("couldn't update Steam steam-fake before starting: download SteamCMD: "));
  // The old line count is the index of the first line from the second attempt, because events from
  // both starts accumulate.
  EXPECT_EQ(lines("update:line", s.ID)[ls.size()], "Setting up SteamCMD…");
}

// Adds a local HTTPS server for games that are downloaded directly. The environment overrides
// point the Terraria downloads at it and supply the test certificate authority.
class DirectInstalls : public Installs {
 protected:
  void SetUp() override {
    Installs::SetUp();
    // The order matters: the server is built from the authority, and the overrides need the
    // server's address and the certificate's path.
    ca = makeTestCA(certs.path());
    https = std::make_unique<HttpsStandIn>(ca);
    endpoints = std::make_unique<ScopedEnv>("MAVOL_TEST_ENDPOINTS", "terraria=" + https->base());
    caEnv = std::make_unique<ScopedEnv>("MAVOL_TEST_CA", ca.caCert.string());
    // The archive nests the binary under "1449/Linux", yet it is expected at the top of the
    // server's folder after an install. The same bytes serve as version 1458, since the tests look
    // at which address was requested and not at the content.
    writeZip(certs / "t.zip", {{ArchiveEntry::File, "1449/Linux/TerrariaServer.bin.x86_64", "bin", 0755}});
    const std::string zip = *files::readFile(certs / "t.zip");
    https->serve("/api/download/pc-dedicated-server/terraria-server-1449.zip", zip);
    https->serve("/api/download/pc-dedicated-server/terraria-server-1458.zip", zip);
  }
  // Declared first and so destroyed last: the certificate files outlive the server and the
  // overrides that refer to them.
  TempDir certs;
  TestCA ca;
  std::unique_ptr<HttpsStandIn> https;
  std::unique_ptr<ScopedEnv> endpoints, caEnv;
};

TEST_F(DirectInstalls, WritesTheInstalledVersionAndRunsTheTransportHook) {
  https->serve("/api/get/dedicated-servers-names", R"(["terraria-server-1449.zip"])");
  const auto s = fakeServer(catalogueGame("terraria"), "Terra");
  // A failing hook costs only a warning. It runs after the files are in place, so its line comes
  // just before the success line and the install still ends ok.
  app.install.enforceBedrockTransport = [](const database::Server&, const database::Game&, int) -> Status {
    return fail("server.properties is read-only");
  };
  ASSERT_TRUE(app.install.InstallServerFiles(s.ID));
  ASSERT_TRUE(waitDone(s.ID));
  auto ls = lines("install:line", s.ID);
  EXPECT_EQ(ls.front(), "Installing Terraria files…");
  EXPECT_EQ(ls[ls.size() - 2], "Warning: couldn't set the Bedrock network transport: server.properties is read-only");
  EXPECT_EQ(ls.back(), "Game files installed successfully.");
  EXPECT_TRUE(doneOf(s.ID)["ok"]);
  // The version is taken from the listed file name: "terraria-server-1449.zip" gives "1449".
  EXPECT_EQ(autoupdate::ReadMarker(s.Directory), "1449");
  EXPECT_TRUE(files::exists(s.Directory + "/TerrariaServer.bin.x86_64"));

  // The names list fails: the fallback version installs, the old marker stays.
  https->on("/api/get/dedicated-servers-names", [](const httplib::Request&, httplib::Response& r) { r.status = 503; });
  app.install.enforceBedrockTransport = nullptr;
  ASSERT_TRUE(eventually([&] { return app.install.InstallServerFiles(s.ID).has_value(); }));
  ASSERT_TRUE(eventually([&] { return countEvents("install:done", [&](const Json& p) { return p["serverId"] == s.ID; }) == 2; }));
  // Takes the newest event, because doneOf would return the result of the first install.
  EXPECT_TRUE(events("install:done").back().second["ok"]);
  EXPECT_EQ(https->count("/api/download/pc-dedicated-server/terraria-server-1458.zip"), 1);
  EXPECT_EQ(autoupdate::ReadMarker(s.Directory), "1449");
}

// The folder replaced right after the install opened it, or while its download runs: the install
// writes only the folder it opened (SteamCMD, which writes in place, too), moves nothing into place
// there once its path names another, and ends not ok with the "not there" text; nothing lands at
// the path.
TEST_F(DirectInstalls, AFolderReplacedAfterItsCheckGetsNothingAndIsNotAnsweredFor) {
  https->serve("/api/get/dedicated-servers-names", R"(["terraria-server-1449.zip"])");
  const std::string zip = *files::readFile(certs / "t.zip");
  installFakeSteamCMD(steam());
  // The second argument is the value after +force_install_dir, so the script writes into whatever
  // folder it was told to use.
  scriptRun(steam(), 0, "echo data > \"$2/steam.dat\"\n");
  enum class When { AfterOpen, DuringDownload };
  const struct {
    const char* name;
    bool steam;
    When when;
  } cases[] = {
      {"direct, after the open", false, When::AfterOpen},
      {"direct, during the download", false, When::DuringDownload},
      {"steam, after the open", true, When::AfterOpen},
  };
  // Gives each case its own server name, and its own slug where it creates a Steam game, so the
  // cases do not collide.
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string n = std::to_string(++round);
    const auto s = fakeServer(c.steam ? steamGame("steam-" + n) : catalogueGame("terraria"), "Vale" + n);
    const std::string folder = s.Directory, away = root + "/away-" + s.Name;
    std::atomic<bool> swapped = false;  // the download's handler runs on the stand-in's thread
    // A rename keeps the folder's identity, so a descriptor opened earlier still leads to the
    // moved folder while the path now names a new, empty one.
    auto swap = [&] {
      // Only the first call swaps. A second would try to move the new folder onto the one already
      // set aside.
      if (swapped.exchange(true)) return;
      fs::rename(folder, away);
      fs::create_directory(folder);
    };
    if (c.when == When::DuringDownload)
      https->on("/api/download/pc-dedicated-server/terraria-server-1449.zip",
                [&](const httplib::Request&, httplib::Response& r) {
                  swap();
                  r.set_content(zip, "application/zip");
                });
    else
      app.core.folders.afterOpen = [&](const database::Server&) { swap(); };
    ASSERT_TRUE(app.install.InstallServerFiles(s.ID));
    ASSERT_TRUE(waitDone(s.ID));
    // The hook refers to this round's locals, so it has to be cleared before they go out of scope.
    app.core.folders.afterOpen = nullptr;
    // Without this, a swap that never ran could be mistaken for an install that handled it.
    ASSERT_TRUE(swapped);
    EXPECT_EQ(doneOf(s.ID)["error"], "this server's folder \"" + folder +
                                         "\" is not there now: mount the disk, or put the folder back, then try again");
    EXPECT_FALSE(doneOf(s.ID)["ok"]);
    EXPECT_TRUE(fs::is_empty(folder)) << "written at the path";
    // SteamCMD writes in place, so its file stays in the folder that was opened. A direct download
    // is moved in only after the path has been checked again, so neither the binary nor the
    // version marker appears.
    if (c.steam) {
      EXPECT_EQ(readText(away + "/steam.dat"), "data\n") << "SteamCMD wrote elsewhere than the folder checked";
    } else {
      EXPECT_FALSE(fs::exists(away + "/TerrariaServer.bin.x86_64")) << "moved into place once the path named another";
      EXPECT_FALSE(fs::exists(away + "/" + std::string(autoupdate::kMarkerFile)));
    }
  }
}

}  // namespace
}  // namespace mavol::testing

namespace mavol::testing {
namespace {

// The transport step after an install goes into the folder installed, by its descriptor: one
// replaced just as the step begins gets it there, nothing lands at the path, and the install is not
// answered for.
TEST_F(DirectInstalls, TheTransportStepWritesTheFolderInstalledAndIsAskedForAfter) {
  https->serve("/api/get/dedicated-servers-names", R"(["terraria-server-1449.zip"])");
  const auto s = fakeServer(catalogueGame("terraria"), "Transport");
  const std::string folder = s.Directory, away = root + "/away-transport";
  // Starts with the other transport, so finding "nethernet" at the end proves that the step wrote
  // this file.
  writeText(folder + "/server.properties", "transport=raknet\n");
  ASSERT_TRUE(app.core.db->SetSetting(database::serverKey(s.ID, "game_settings"), R"({"transport":"nethernet"})"));
  // The server itself is a Terraria one, which installs from the local server. Handing the Bedrock
  // entry to the step makes it act on that install.
  const auto bedrock = catalogueGame("minecraft-bedrock");
  app.install.enforceBedrockTransport = [&](const database::Server& server, const database::Game&, int folderFd) {
    // The swap happens inside the hook, after the game files were installed, so from here only the
    // descriptor still leads to the installed folder.
    fs::rename(folder, away);
    fs::create_directory(folder);
    return app.gameSettings.bedrockTransport(server, bedrock, folderFd);
  };
  ASSERT_TRUE(app.install.InstallServerFiles(s.ID));
  ASSERT_TRUE(waitDone(s.ID));
  app.install.enforceBedrockTransport = nullptr;
  // The files and the setting were written, yet the install ends in an error, so the path must be
  // checked once more after the transport step.
  EXPECT_EQ(doneOf(s.ID)["error"], "this server's folder \"" + folder +
                                       "\" is not there now: mount the disk, or put the folder back, then try again");
  EXPECT_TRUE(fs::is_empty(folder)) << "written at the path";
  EXPECT_NE(readText(away + "/server.properties").find("transport=nethernet"), std::string::npos);
}

}  // namespace
}  // namespace mavol::testing
