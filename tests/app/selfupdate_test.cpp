#include <gtest/gtest.h>

#include <filesystem>

#include "app/server_fixture.hpp"
#include "common/files.hpp"
#include "scheduler/scheduler.hpp"
#include "support/fake_clock.hpp"
#include "support/installpeers/install_peers.hpp"
#include "support/release_signer.hpp"
#include "support/temp_dir.hpp"

namespace mavol::testing {
namespace {

namespace fs = std::filesystem;

// The update watcher started by startup runs on a fake clock and sleeper; the release service
// is an HTTPS stand-in signing with a key made for the test; the program file is a copy.
class SelfUpdateApp : public AppServers {
 protected:
  // The constructor body runs before SetUp, so the fake clock, the test key and the copied program
  // file are in place before the app's loops start.
  SelfUpdateApp() {
    app.core.clock = &clock;
    app.core.sleeper = &sleeper;
    app.selfUpdate.publicKeyHex = signer.publicKeyHex();
    fs::create_directory(tmp / "bin");
    (void)files::writeAtomic(program, "OLD PROGRAM", 0755);
    app.selfUpdate.programPath = program;
  }
  void SetUp() override {
    AppServers::SetUp();
    // The scheduled-task loop and the server auto-updater sleep on the same fake sleeper; out of
    // the way, each pass below wakes the update watcher alone.
    app.schedule.stop();
    app.autoUpdates.stopServerAutoUpdater();
    // The count has to fall to exactly two: pass and driveInstall both take two sleepers as the
    // idle state.
    ASSERT_TRUE(eventually([&] { return sleeper.sleeping() == 2; }));
    // The janitor's first hourly sleep and the watcher's first 10 s.
    ASSERT_TRUE(sleeper.waitForSleepers(2));
  }

  // Serves a release of that version whose file is `bytes` (its digest `digest` when given).
  void publish(const std::string& version, const std::string& bytes, std::string digest = "") {
    // The manifest is signed after the digest is chosen, so a wrong `digest` still carries a valid
    // signature and only the comparison with the downloaded file can fail.
    server.serve("/agent", bytes);
    updater::Manifest m{version, server.base() + "/agent", digest.empty() ? sha256Hex(bytes) : digest,
                        "Better things.", "2026-12-01", ""};
    server.serve("/m.json", ReleaseSigner::toJson(signer.signed_(m)), "application/json");
  }

  // One watcher pass: the sleep it waits in ends, and it has gone back to sleep.
  void pass(std::chrono::seconds sleep = std::chrono::seconds(60)) {
    // The call count is read before time moves. Waiting only for two sleepers could succeed at
    // once, while the watcher has not yet woken; one more sleep call shows that its pass is over.
    size_t calls = sleeper.calls();
    clock.advance(sleep);
    ASSERT_TRUE(sleeper.waitForCalls(calls + 1));
    ASSERT_TRUE(sleeper.waitForSleepers(2));
  }
  // The watcher's first sleep is 10 s, the later ones 60 s, so a test calls this once, before any
  // plain pass.
  void firstPass() { pass(std::chrono::seconds(10)); }
  // Wall time moves on without waking anyone.
  void later(std::chrono::seconds d) { clock.setNow(clock.now() + d); }

  int progressEvents(const std::string& stage) {
    return countEvents("appupdate:progress", [&](const Json& p) { return p.value("stage", "") == stage; });
  }
  // Counts activity lines by prefix, so a test can leave out a variable ending such as a player
  // count.
  int lines(const std::string& prefix) {
    int n = 0;
    for (const auto& m : activity()) n += m.starts_with(prefix);
    return n;
  }
  // Wakes every wait of the install task until the program asks to quit.
  bool driveInstall() {
    return eventually([&] {
      if (shell.quits > 0) return true;
      // More than two sleepers means the install task is waiting too. Fake time then jumps to the
      // nearest wake, so warning countdowns of minutes finish in moments.
      if (sleeper.sleeping() > 2) sleeper.advanceToNextWake();
      return false;
    });
  }

  // A Terraria server run by the fake game server: one player joins, input is echoed, "exit" stops it.
  database::Server terraria(const std::string& name) {
    database::Game g = catalogueGame("terraria");
    g.ExecutableLinux = "fake_server";
    // The stop command given to the fake server has to match the one the app sends for this game,
    // "exit"; otherwise the server would merely echo it and keep running.
    g.LaunchArgs = "--game terraria --ready --join Bob --stop-cmd exit --echo";
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
    // function returns a Server.
    EXPECT_TRUE(app.core.db->UpdateGame(g));
    const std::string dir = root + "/servers/" + name;
    fs::create_directories(dir);
    // The link carries the name set in ExecutableLinux, so the server's own folder holds the
    // program the game row asks for.
    fs::create_symlink(FAKE_GAME_SERVER, dir + "/fake_server");
    database::Server s;
    s.Name = name;
    s.GameID = g.ID;
    s.Directory = dir;
    s.Port = 7777;
    auto created = app.core.db->CreateServer(s);
    EXPECT_TRUE(created) << errorOf(created);
    EXPECT_TRUE(app.servers.startServer(created->ID));
    return *created;
  }
  std::vector<std::string> consoleOf(int64_t id) {
    std::vector<std::string> out;
    // Events are recorded by other threads while a test reads them, so the list is walked under
    // the shell's lock.
    std::lock_guard lock(shell.mu);
    for (const auto& [ev, p] : shell.events)
      if (ev == "server:console" && p.value("serverId", int64_t{0}) == id) out.push_back(p.dump());
    return out;
  }

  // A fixed start, after the past time and before the future times that PrefsTimesAndRights passes
  // in. An earlier or later start could turn its accepted times into refused ones, or the reverse.
  FakeClock clock{WallTime(std::chrono::seconds(1'780'000'000))};
  // Declaration order matters from here on: the sleeper needs the clock, the CA the temp folder,
  // the server the CA, and the manifest variable the server's address.
  FakeSleeper sleeper{clock};
  TempDir tmp;
  TestCA ca = makeTestCA(tmp.path());
  ScopedEnv trust{"MAVOL_TEST_CA", ca.caCert.string()};
  HttpsStandIn server{ca};
  // The blanks and the newline around the address are part of the test: the manifest is still
  // fetched with them there.
  ScopedEnv manifestAt{"MAVOL_UPDATE_MANIFEST_URL", "  " + server.base() + "/m.json\n"};
  ReleaseSigner signer;
  std::string program = tmp / "bin/mavol";
};

TEST_F(SelfUpdateApp, AutomaticChecksAndTheSnooze) {
  publish("1.12.0", "NEW PROGRAM");
  ASSERT_TRUE(app.selfUpdate.SetAutoCheckUpdates(false));
  EXPECT_FALSE(app.selfUpdate.GetAutoCheckUpdates());
  firstPass();
  // 13 hours is past the 12-hour check interval, so only the switched-off setting can explain the
  // missing request.
  later(std::chrono::hours(13));
  pass();
  EXPECT_EQ(server.count("/m.json"), 0) << "checks are off and nothing is scheduled";

  // Snoozed until tomorrow: the check still runs every 12 hours, the notice stays hidden.
  ASSERT_TRUE(app.selfUpdate.SetAutoCheckUpdates(true));
  // The snooze ends 30 h from now. The passes below fall at about 1 min, 2 min, 12 h 3 min and 31
  // h 4 min, so the first three lie inside it and the last one after it.
  ASSERT_TRUE(app.selfUpdate.SnoozeUpdate(formatRfc3339Local(unixSeconds(clock.now()) + 30 * 3600)));
  pass();
  EXPECT_EQ(server.count("/m.json"), 1);
  pass();
  EXPECT_EQ(server.count("/m.json"), 1) << "not again within 12 hours";
  later(std::chrono::hours(12));
  pass();
  EXPECT_EQ(server.count("/m.json"), 2);
  EXPECT_EQ(countEvents("appupdate:available", [](const Json&) { return true; }), 0);
  // The snooze hides only the event; the release found by the check is already pending and can be
  // asked for.
  EXPECT_TRUE(app.selfUpdate.GetPendingUpdate().Available);
  later(std::chrono::hours(19));
  pass();
  EXPECT_EQ(countEvents("appupdate:available", [](const Json& p) {
              return p.value("version", "") == "1.12.0" && p.value("currentVersion", "") == "1.11.1" &&
                     p.value("notes", "") == "Better things." && p.value("checked", false);
            }),
            1);
  EXPECT_EQ(app.selfUpdate.GetSelfUpdatePrefs().SnoozeUntil, "") << "the snooze is over";
}

TEST_F(SelfUpdateApp, ACheckReportsVerificationFailuresOnly) {
  // Nothing has been published yet, so the check succeeds as a call but reports Checked as false.
  auto info = app.selfUpdate.CheckForUpdate();
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->Checked);
  EXPECT_EQ(lines("Ignored an update manifest"), 0) << "no manifest is not worth a warning";
  publish("1.12.0", "NEW PROGRAM");
  // A fresh signer has another key pair, so the manifest's genuine signature does not match the
  // key the app now holds.
  app.selfUpdate.publicKeyHex = ReleaseSigner().publicKeyHex();
  info = app.selfUpdate.CheckForUpdate();
  EXPECT_FALSE(info->Checked);
  EXPECT_FALSE(info->Available);
  EXPECT_EQ(lines("Ignored an update manifest that failed verification: release manifest signature is invalid"), 1);
  app.selfUpdate.publicKeyHex = signer.publicKeyHex();
  info = app.selfUpdate.CheckForUpdate();
  EXPECT_TRUE(info->Checked && info->Available);
  EXPECT_EQ(info->Version, "1.12.0");
  // The same version as the running one: the manifest verifies, so Checked is true, but there is
  // nothing newer to offer.
  publish("1.11.1", "SAME");
  info = app.selfUpdate.CheckForUpdate();
  EXPECT_TRUE(info->Checked);
  EXPECT_FALSE(info->Available);
  EXPECT_TRUE(app.selfUpdate.GetPendingUpdate().Available) << "an older answer leaves the pending release";
  app.users.Logout();
  // Signing out hides the pending release rather than failing: the answer still carries the
  // current version, whereas a check returns an error.
  EXPECT_FALSE(app.selfUpdate.GetPendingUpdate().Available);
  EXPECT_EQ(app.selfUpdate.GetPendingUpdate().CurrentVersion, "1.11.1");
  EXPECT_EQ(errorOf(app.selfUpdate.CheckForUpdate()), "sign in to continue");
}

TEST_F(SelfUpdateApp, PrefsTimesAndRights) {
  // The expected log texts below hold local weekdays and hours, so the zone is pinned; tzset makes
  // the C library read the changed variable.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(errorOf(app.selfUpdate.SnoozeUpdate("tomorrow")), "invalid snooze time");
  EXPECT_EQ(errorOf(app.selfUpdate.ScheduleUpdate("2026-13-01T00:00:00Z", false)), "invalid schedule time");
  // Times that are not ahead of the clock, down to the clock's own second, change nothing.
  const int64_t now = unixSeconds(clock.now());
  // Force is passed as true each time, so the checks after the loop also show that a refused call
  // stores neither the time nor the flag.
  for (const std::string& at : {std::string("2020-01-01T04:00:00Z"), formatRfc3339Local(now - 1), formatRfc3339Local(now)})
    EXPECT_EQ(errorOf(app.selfUpdate.ScheduleUpdate(at, true)), "schedule time is not in the future") << at;
  EXPECT_EQ(app.selfUpdate.GetSelfUpdatePrefs().ScheduledAt, "");
  EXPECT_FALSE(app.selfUpdate.GetSelfUpdatePrefs().Force);
  EXPECT_EQ(lines("Mavol update scheduled"), 0);
  // One second ahead is the nearest time accepted, the other side of the limit tried in the loop.
  ASSERT_TRUE(app.selfUpdate.ScheduleUpdate(formatRfc3339Local(now + 1), false));
  ASSERT_TRUE(app.selfUpdate.SnoozeUpdate("2026-12-15T20:00:00Z"));
  // The blanks around the time are dropped before it is stored, as the ScheduledAt check below
  // shows.
  ASSERT_TRUE(app.selfUpdate.ScheduleUpdate(" 2027-03-03T04:00:00Z ", true));
  EXPECT_EQ(lines("Mavol update snoozed until Tue 8:00 PM"), 1);
  EXPECT_EQ(lines("Mavol update scheduled for Wed Mar 3 4:00 AM"), 1);
  auto prefs = app.selfUpdate.GetSelfUpdatePrefs();
  EXPECT_EQ(prefs.ScheduledAt, "2027-03-03T04:00:00Z");
  EXPECT_TRUE(prefs.Force);
  ASSERT_TRUE(app.selfUpdate.CancelScheduledUpdate());
  prefs = app.selfUpdate.GetSelfUpdatePrefs();
  EXPECT_EQ(prefs.ScheduledAt, "");
  EXPECT_FALSE(prefs.Force);

  // An operator may snooze, cancel and turn "when empty" off, but never start an install.
  signIn("operator");
  EXPECT_EQ(errorOf(app.selfUpdate.InstallUpdate(false)), "only an admin can install Mavol updates");
  EXPECT_EQ(errorOf(app.selfUpdate.ScheduleUpdate("2026-12-15T20:00:00Z", false)), "only an admin can schedule Mavol updates");
  // Turning this on would let an install start by itself, so it needs the same right as
  // InstallUpdate; turning it off does not.
  EXPECT_EQ(errorOf(app.selfUpdate.SetUpdateWhenEmpty(true)), "only an admin can install Mavol updates");
  EXPECT_TRUE(app.selfUpdate.SetUpdateWhenEmpty(false));
  EXPECT_TRUE(app.selfUpdate.SnoozeUpdate("2026-12-15T21:00:00Z"));
  EXPECT_TRUE(app.selfUpdate.CancelScheduledUpdate());
  EXPECT_FALSE(app.selfUpdate.GetSelfUpdatePrefs().WhenEmpty);
  // The environment belongs to the whole process, so the zone is released again for the tests that
  // follow.
  unsetenv("TZ");
  tzset();
}

TEST_F(SelfUpdateApp, InstallRefusalsAndAFailedDownload) {
  EXPECT_EQ(errorOf(app.selfUpdate.InstallUpdate(false)), "no update is available — check for updates first");
  // 64 hex digits are the right length for a SHA-256, so the manifest is accepted and the mismatch
  // shows only once the file has been downloaded.
  publish("1.12.0", "NEW PROGRAM", std::string(64, 'c'));
  ASSERT_TRUE(app.selfUpdate.CheckForUpdate()->Available);
  // The call returns true because the download runs in the background; its failure arrives later
  // as a progress event.
  ASSERT_TRUE(app.selfUpdate.InstallUpdate(false));
  EXPECT_TRUE(eventually([&] { return progressEvents("error") == 1; }));
  EXPECT_EQ(lines("Mavol update failed: downloaded installer does not match the signed SHA-256"), 1);
  EXPECT_EQ(readText(program), "OLD PROGRAM");
  EXPECT_EQ(shell.quits, 0);
  // The flag is clear again: a retry gets as far as the download.
  ASSERT_TRUE(app.selfUpdate.InstallUpdate(false));
  EXPECT_TRUE(eventually([&] { return progressEvents("error") == 2; }));
}

TEST_F(SelfUpdateApp, ASecondInstallWaitsForTheFirst) {
  publish("1.12.0", "NEW PROGRAM");
  ASSERT_TRUE(app.selfUpdate.CheckForUpdate()->Available);
  Gate gate;
  // Replaces the handler set by publish. The download is held inside the request, which keeps the
  // first install in progress while the second one is tried.
  server.on("/agent", [&](const httplib::Request&, httplib::Response& res) {
    gate.hold();
    res.set_content("NEW PROGRAM", "application/octet-stream");
  });
  ASSERT_TRUE(app.selfUpdate.InstallUpdate(false));
  ASSERT_TRUE(gate.waitArrived());
  EXPECT_EQ(errorOf(app.selfUpdate.InstallUpdate(false)), "an update is already being installed");
  gate.release();
  ASSERT_TRUE(driveInstall());
  EXPECT_EQ(readText(program), "NEW PROGRAM");
  EXPECT_EQ(lines("Installing Mavol 1.12.0 — Mavol will restart"), 1);
  // One event of each stage shows that the refused call started no work of its own.
  EXPECT_EQ(progressEvents("verified"), 1);
  EXPECT_EQ(progressEvents("installing"), 1);
}

TEST_F(SelfUpdateApp, AScheduleWaitsForPlayersThenForcesWithWarnings) {
  publish("1.12.0", "NEW PROGRAM");
  const auto s = terraria("World");
  ASSERT_TRUE(eventually([&] { return !app.selfUpdate.occupiedServers().empty(); }));
  // Due one second on: the first pass comes 10 s later.
  ASSERT_TRUE(app.selfUpdate.ScheduleUpdate(formatRfc3339Local(unixSeconds(clock.now()) + 1), false));
  // With automatic checks off, the manifest request counted below can come only from the schedule.
  ASSERT_TRUE(app.selfUpdate.SetAutoCheckUpdates(false));
  firstPass();  // the scheduled check finds the release, then it waits
  EXPECT_EQ(server.count("/m.json"), 1);
  EXPECT_EQ(progressEvents("waiting"), 1);
  pass();
  EXPECT_EQ(progressEvents("waiting"), 1) << "not again within 15 minutes";
  // The progress event repeats after 15 minutes, but the activity line does not: two events, one
  // line.
  later(std::chrono::minutes(15));
  pass();
  EXPECT_EQ(progressEvents("waiting"), 2);
  auto waiting = lines("Scheduled Mavol update is waiting: World (");
  EXPECT_EQ(waiting, 1) << "the line is written once";
  EXPECT_EQ(readText(program), "OLD PROGRAM");

  // Forced: players are warned twice, the server stops by its own command, then the program quits.
  ASSERT_TRUE(app.selfUpdate.ScheduleUpdate(formatRfc3339Local(unixSeconds(clock.now()) + 1), true));
  later(std::chrono::minutes(15));
  pass();
  EXPECT_EQ(lines("Starting scheduled Mavol update"), 1);
  ASSERT_TRUE(driveInstall());
  EXPECT_EQ(readText(program), "NEW PROGRAM");
  // In a warning event `done` holds the minutes left, here 5 and then 1, matching the two messages
  // sent to the players.
  EXPECT_EQ(countEvents("appupdate:progress", [](const Json& p) { return p.value("stage", "") == "warning" && p.value("done", 0) == 5; }), 1);
  EXPECT_EQ(countEvents("appupdate:progress", [](const Json& p) { return p.value("stage", "") == "warning" && p.value("done", 0) == 1; }), 1);
  std::string console;
  for (const auto& l : consoleOf(s.ID)) console += l + "\n";
  EXPECT_NE(console.find("say Mavol is updating - server restarting in 5 minutes"), std::string::npos) << console;
  EXPECT_NE(console.find("say Mavol is updating - server restarting in 1 minute"), std::string::npos) << console;
  EXPECT_FALSE(app.core.pm->IsRunning(s.ID)) << "stopped by its own command before the quit";
  EXPECT_NE(console.find("Stopping the server"), std::string::npos) << console;
  EXPECT_EQ(app.selfUpdate.GetSelfUpdatePrefs().ScheduledAt, "");
}

TEST_F(SelfUpdateApp, WhenEmptyWaitsSilentlyForAnUnknownCountThenInstalls) {
  publish("1.12.0", "NEW PROGRAM");
  ASSERT_TRUE(app.selfUpdate.SetUpdateWhenEmpty(true));
  const auto s = fakeServer(fakeGame("--game fake --ready --echo"), "Quiet");
  ASSERT_TRUE(app.servers.startServer(s.ID));
  ASSERT_TRUE(eventually([&] { return !app.selfUpdate.occupiedServers().empty(); }));
  // -1 stands for an unknown player count. Such a server counts as occupied, since someone might
  // be playing on it.
  EXPECT_EQ(app.selfUpdate.occupiedServers().front().Players, -1);
  firstPass();
  EXPECT_TRUE(app.selfUpdate.GetPendingUpdate().Available);
  EXPECT_EQ(progressEvents("waiting"), 0);
  EXPECT_EQ(lines("Scheduled Mavol update"), 0);

  ASSERT_TRUE(app.servers.StopServer(s.ID));
  // The server has to be down before the next pass, or the watcher would still find it occupied
  // and go back to sleep.
  ASSERT_TRUE(waitStopped(s.ID));
  pass();
  EXPECT_EQ(lines("Starting scheduled Mavol update"), 1);
  ASSERT_TRUE(driveInstall());
  EXPECT_EQ(readText(program), "NEW PROGRAM");
}

}  // namespace
}  // namespace mavol::testing
