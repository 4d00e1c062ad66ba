// The server auto-updater inside the app: the runner's passes at chosen local moments, update jobs
// against the fake steamcmd.sh and an HTTPS stand-in of the Terraria download service, real game
// server processes, and the crash guard and start path around a job that holds a server.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include "app/server_fixture.hpp"
#include "autoupdate/version.hpp"
#include "common/files.hpp"
#include "scheduler/scheduler.hpp"
#include "support/fake_clock.hpp"
#include "support/installpeers/install_peers.hpp"
#include "support/scoped_tz.hpp"
#include "support/temp_dir.hpp"

namespace mavol::testing {
namespace {

namespace fs = std::filesystem;

// The same id stands in kAppInfo and in the name of the manifest steamServer() writes, so change
// all three together.
constexpr const char* kAppId = "896660";
// SteamCMD's app info: the public branch at 200, "beta" at 300.
constexpr const char* kAppInfo =
    "\"896660\"\n{\n\t\"depots\"\n\t{\n\t\t\"branches\"\n\t\t{\n\t\t\t\"public\"\n\t\t\t{\n"
    "\t\t\t\t\"buildid\"\t\t\"200\"\n\t\t\t}\n\t\t\t\"beta\"\n\t\t\t{\n\t\t\t\t\"buildid\"\t\t\"300\"\n"
    "\t\t\t}\n\t\t}\n\t}\n}\n";

// Local moments of 16 December 2026 (CET, +01:00).
int64_t at(int h, int m = 0) { return localSeconds(2026, 12, 16, h, m); }
// The day that at() falls on, written the way the last-day setting and the skip day are stored.
constexpr const char* kToday = "2026-12-16";

// Public throughout, so the table's cases below can drive it.
class AutoUpdate : public AppServers {
 public:
  using AppServers::activity;
  using AppServers::app;
  using AppServers::catalogueGame;
  using AppServers::fakeGame;
  using AppServers::fakeServer;
  using AppServers::statusEvents;
  using AppServers::waitStatus;

  void SetUp() override {
    // The fake clock and sleeper go in before the base set-up starts the app, so that the threads
    // it starts sleep on fake time from the beginning.
    app.core.clock = &clock;
    app.core.sleeper = &sleeper;
    AppServers::SetUp();
    // Each test makes the runner's passes itself; the scheduled-task loop stays out of the way.
    app.autoUpdates.stopServerAutoUpdater();
    app.schedule.stop();
    installFakeSteamCMD(steam());
    // The app info for a build-id look-up; a file "hold-info" or "hold-install" beside the script
    // holds that kind of run until it goes; "fail-info" makes the look-up fail.
    scriptRun(steam(), 0,
              "if [[ \"$*\" == *app_info_print* ]]; then\n"
              "  while [ -e \"$here/hold-info\" ]; do sleep 0.02; done\n"
              "  [ -e \"$here/fail-info\" ] && { echo 'ERROR! Timed out'; exit 7; }\n"
              "  cat <<'EOF'\n" + std::string(kAppInfo) + "EOF\n"
              "else\n"
              "  while [ -e \"$here/hold-install\" ]; do sleep 0.02; done\n"
              "fi\n");
  }

  std::string steam() { return app.core.cfg.SteamCMDDir; }
  // The script polls for these files, so creating one holds or fails the next run and removing it
  // lets a held run go on. Set a hold before starting the job it is meant to catch. Removing a
  // file that is not there does nothing.
  void flag(const std::string& name, bool on) {
    if (on) writeText(steam() + "/" + name, "");
    else fs::remove(steam() + "/" + name);
  }
  // Counts runs, not occurrences: a run with the argument twice counts once. The whole argument
  // must match, so "beta" finds the branch name but not the "-beta" option before it.
  int runsWith(const std::string& arg) {
    int n = 0;
    for (const auto& run : loggedRuns(steam())) n += std::count(run.begin(), run.end(), arg) > 0;
    return n;
  }

  // Needing SteamCMD and having an app id is what makes this game updatable, unlike fakeGame().
  // The default arguments include "--echo" because echoed() looks for the server's "echo: " lines.
  database::Game steamGame(const std::string& slug, const std::string& args = "--game fake --ready --echo") {
    database::Game g;
    g.Name = "Steam " + slug;
    g.Slug = slug;
    g.ExecutableLinux = "fake_server";
    g.LaunchArgs = args;
    g.StopCommand = "stop";
    g.DefaultPort = 4343;
    g.ConsoleReadyRegex = "Server is ready";
    g.RequiresSteamCMD = true;
    g.SteamAppID = kAppId;
    auto created = app.core.db->CreateGame(g);
    EXPECT_TRUE(created) << errorOf(created);
    return created ? *created : g;
  }
  // A Steam server whose installed build is 100.
  database::Server steamServer(const std::string& name = "Vale", const std::string& slug = "steam-fake") {
    auto s = fakeServer(steamGame(slug), name);
    fs::create_directories(s.Directory + "/steamapps");
    // The installed build is read from this manifest. With 100 here and 200 for the public branch
    // in kAppInfo, a check finds the update "100 → 200"; a server on "beta" gets "100 → 300".
    writeText(s.Directory + "/steamapps/appmanifest_896660.acf", "\"AppState\"\n{\n\t\"buildid\"\t\t\"100\"\n}\n");
    return s;
  }
  // Terraria run by the fake game server with Steve online; it broadcasts with "say".
  database::Server terraria(const std::string& name = "Terra") {
    // The catalogue's own record is changed, not a new game created, so the slug stays "terraria".
    // The fake process is told to end on the game's own stop command, so an ordinary stop works on
    // it.
    auto game = catalogueGame("terraria");
    game.ExecutableLinux = "fake_server";
    game.LaunchArgs = "--game terraria --ready --join Steve --stop-cmd " + game.StopCommand + " --echo";
    EXPECT_TRUE(app.core.db->UpdateGame(game));
    auto s = fakeServer(game, name);
    // Marks version 1448 as installed, one behind the 1449 that DirectAutoUpdate serves, so a
    // check there finds an update.
    EXPECT_TRUE(autoupdate::WriteMarker(s.Directory, "1448"));
    return s;
  }
  // Waits for the player count and not just for the process: a job that began before Steve joined
  // could find the server empty. It returns void because the ASSERT macros need that.
  void startWithPlayer(int64_t id) {
    ASSERT_TRUE(app.servers.startServer(id));
    ASSERT_TRUE(eventually([&] { return process::playerArg(app.core.pm->PlayerState(id)) == 1; }));
  }

  // The hour is fixed at 5, which gives the window from 05:00 to 08:00 that the tests step
  // through. With emptyOnly on, players make the job wait; with it off, the job warns them and
  // stops the server.
  void enable(int64_t id, bool emptyOnly = true) {
    app::AutoUpdateConfig c;
    c.Enabled = true;
    c.Hour = 5;
    c.EmptyOnly = emptyOnly;
    ASSERT_TRUE(app.autoUpdates.SetAutoUpdateConfig(id, c));
  }

  // Moves fake time on in half-second steps (the job's stop polls and warnings, the crash guard's
  // delay) until cond holds; only while the server's process is gone, so a slow exit never uses
  // up the job's polls.
  bool drive(int64_t id, const std::function<bool()>& cond) {
    // The bound is 4000 turns of at least 5 ms, so some 20 seconds of real time, and at most 2000
    // seconds of fake time. The condition is tried before each step, so a job that is already done
    // moves no time.
    for (int i = 0; i < 4000; ++i) {
      if (cond()) return true;
      if (!app.core.pm->IsRunning(id)) clock.advance(std::chrono::milliseconds(500));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look, since the final turn may have moved the clock after its check.
    return cond();
  }
  // Returns at once when no job is running. While the server's process lives, the clock stands
  // still here, so a test whose job sleeps through a warning must advance the clock itself before
  // calling this.
  bool jobDone(int64_t id) { return drive(id, [&] { return !app.autoUpdates.isRunning(id); }); }
  // One pass of the runner at `moment`, and the job it may have started run to its end.
  void tick(int64_t id, int64_t moment) {
    // The clock is set as well as the moment passed, because drive() may have left it ahead after
    // an earlier pass.
    clock.setNow(moment);
    app.autoUpdates.autoUpdateTick(moment);
    ASSERT_TRUE(jobDone(id));
  }

  // The "<missing>" default tells a setting that was never written from one stored as an empty
  // string; several tests depend on the difference.
  std::string setting(int64_t id, const char* name) {
    return app.core.db->GetSettingDefault(database::serverKey(id, name), "<missing>");
  }
  int logged(const std::string& line) {
    auto a = activity();
    return static_cast<int>(std::count(a.begin(), a.end(), line));
  }
  // Gives "" when no such line was logged, so comparing the result with "info" or "warn" also
  // proves that the line is there.
  std::string levelOf(const std::string& line) {
    auto logs = app.core.db->RecentLogs(1000);
    for (const auto& l : *logs)
      if (l.Message == line) return l.Level;
    return "";
  }
  // Goes through drive() and not a plain wait, because the crash guard writes its line only after
  // a delay on the fake clock.
  bool waitLogged(int64_t id, const std::string& line) {
    return drive(id, [&] { return logged(line) > 0; });
  }
  // The (kind, text) of every console line of the server the page was sent.
  std::vector<std::pair<std::string, std::string>> console(int64_t id) {
    std::vector<std::pair<std::string, std::string>> out;
    // The app adds events from other threads. Returning a copy lets callers search the lines
    // without holding the lock.
    std::lock_guard lock(shell.mu);
    for (const auto& [ev, p] : shell.events)
      if (ev == "server:console" && p.value("serverId", int64_t{0}) == id)
        out.emplace_back(p["line"].value("kind", ""), p["line"].value("text", ""));
    return out;
  }
  // An echo comes from the child process itself, so it proves that the command reached the game
  // server and was not merely sent.
  int echoed(int64_t id, const std::string& command) {
    auto lines = console(id);
    return static_cast<int>(std::count(lines.begin(), lines.end(), std::pair<std::string, std::string>("out", "echo: " + command)));
  }
  // SIGKILL cannot be caught, so the process ends with no stop command and no clean exit, which
  // the app must take for a crash. The server must be running.
  void crash(int64_t id) {
    auto inst = app.core.pm->find(id);
    ASSERT_TRUE(inst);
    ASSERT_EQ(::kill(inst->cmd->pid(), SIGKILL), 0);
  }
  // For the end of a test that leaves a server running, so that its process is gone before the
  // fixture is torn down. A server already down is left alone.
  void stopAndWait(int64_t id) {
    if (!app.core.pm->IsRunning(id)) return;
    ASSERT_TRUE(app.core.pm->Stop(id));
    ASSERT_TRUE(waitStopped(id));
  }

  // The order of these members matters: at() works in local time, so the zone must be set before
  // the clock is given 04:00, and the sleeper needs the clock. 04:00 lies an hour before the
  // window that enable() sets.
  ScopedTz tz{kBerlinTz};
  FakeClock clock{WallTime(std::chrono::seconds(at(4)))};
  FakeSleeper sleeper{clock};
};

// --- the runner's passes: one case per situation the daily window meets ---

struct PassCase {
  // Becomes part of the test's name, so it must be unique in the list and hold only letters,
  // digits and underscores.
  const char* name;
  std::function<void(AutoUpdate&)> run;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PassCase. Without it a failure would print the struct as raw bytes.
void PrintTo(const PassCase& c, std::ostream* os) { *os << c.name; }

// AutoUpdate is already a test fixture, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class AutoUpdatePasses : public AutoUpdate, public ::testing::WithParamInterface<PassCase> {};

// The case's function is the whole test body, so an ASSERT that fails inside it ends the test
// there.
TEST_P(AutoUpdatePasses, Behave) { GetParam().run(*this); }

INSTANTIATE_TEST_SUITE_P(
    Window, AutoUpdatePasses,
    ::testing::Values(
        PassCase{"StoppedServerUpdatedWithoutWarningsAndNotStarted",
                 [](AutoUpdate& f) {
                   const auto s = f.steamServer();
                   f.enable(s.ID);
                   // One minute before the window not even a look-up may run, which the empty run
                   // log shows.
                   f.tick(s.ID, at(4, 59));
                   EXPECT_TRUE(loggedRuns(f.steam()).empty());
                   f.tick(s.ID, at(5));
                   EXPECT_EQ(f.logged("Auto-update: update available (100 \u2192 200)"), 1);
                   EXPECT_EQ(f.logged("Auto-update: Vale updated to 200"), 1);
                   // The public branch when none is set, and no validation.
                   EXPECT_EQ(loggedRuns(f.steam()).back(),
                             (std::vector<std::string>{"+force_install_dir", s.Directory, "+login", "anonymous",
                                                       "+app_update", kAppId, "-beta", "public", "+quit"}));
                   EXPECT_EQ(f.runsWith("validate"), 0);
                   EXPECT_FALSE(f.app.core.pm->IsRunning(s.ID));
                   // The job found the server stopped, so it must leave it stopped: no "starting"
                   // status is sent at any point.
                   EXPECT_EQ(f.statusEvents(s.ID, "starting"), 0);
                   EXPECT_EQ(f.setting(s.ID, "auto_update_last_day"), kToday);
                   // Comparing the number of runs shows that the 05:30 pass made neither a look-up
                   // nor an install, since the day is already recorded.
                   const size_t runs = loggedRuns(f.steam()).size();
                   f.tick(s.ID, at(5, 30));  // done for today
                   EXPECT_EQ(loggedRuns(f.steam()).size(), runs);
                 }},
        PassCase{"NoBroadcastCommandStopsAtOnceWithoutWarning",
                 [](AutoUpdate& f) {
                   // A game that reports no count: unknown counts as players.
                   const auto s = f.steamServer("Quiet", "valheim-like");
                   ASSERT_TRUE(f.app.core.db->SetServerSteamBranch(s.ID, "beta"));
                   // Only-when-empty must be off here: an unknown count is taken as players, and
                   // the job would wait instead of stopping the server.
                   f.enable(s.ID, false);
                   ASSERT_TRUE(f.app.servers.startServer(s.ID));
                   ASSERT_TRUE(f.waitStatus(s.ID, "running"));
                   // Stopped with the fake clock standing still: no warning wait.
                   f.app.autoUpdates.autoUpdateTick(at(5));
                   ASSERT_TRUE(f.waitStatus(s.ID, "stopping"));
                   ASSERT_TRUE(f.jobDone(s.ID));
                   // The look-up names no branch in its arguments, and the job picks the server's
                   // own branch from the output: 300 for "beta", not the public 200.
                   EXPECT_EQ(f.logged("Auto-update: update available (100 \u2192 300)"), 1);
                   EXPECT_EQ(f.logged("Auto-update: Quiet updated to 300"), 1);
                   // The first start's update, the job's install and the start after it.
                   EXPECT_EQ(f.runsWith("beta"), 3);
                   EXPECT_EQ(f.runsWith("public"), 0);
                   ASSERT_TRUE(f.waitStatus(s.ID, "running", 2));  // started again
                   // The game runs with "--echo", so a warning typed into its console would have
                   // come back as an "echo: " line.
                   for (const auto& [kind, text] : f.console(s.ID)) EXPECT_FALSE(text.starts_with("echo: ")) << text;
                   f.stopAndWait(s.ID);
                 }},
        PassCase{"PlayersForTheWholeWindow",
                 [](AutoUpdate& f) {
                   const auto s = f.terraria();
                   f.enable(s.ID);
                   f.startWithPlayer(s.ID);
                   // 36 passes, five minutes apart: m = 0 is 05:00, m = 65 is 06:05 and m = 175 is
                   // 07:55, the last before the window closes at 08:00.
                   for (int m = 0; m < 180; m += 5) f.tick(s.ID, at(5 + m / 60, m % 60));
                   // The line is written once for the window, however many passes find players
                   // online.
                   EXPECT_EQ(f.logged("Auto-update: players are online, will retry every 15 minutes during the update window"), 1);
                   EXPECT_EQ(f.logged("Auto-update waiting: players are online (only-when-empty is on)"), 0);
                   // No day is recorded while the window is open, since that would keep later
                   // passes from trying again. The pass at 08:00 closes the day.
                   EXPECT_EQ(f.setting(s.ID, "auto_update_last_day"), "<missing>");
                   f.tick(s.ID, at(8));
                   const std::string line =
                       "Auto-update skipped today: players were online for the whole update window. Will try again tomorrow.";
                   EXPECT_EQ(f.levelOf(line), "info");
                   EXPECT_EQ(f.setting(s.ID, "auto_update_last_day"), kToday);
                   // With only-when-empty on, the job gives way before the warnings, so the
                   // players hear nothing.
                   EXPECT_EQ(f.echoed(s.ID, "say Server restarting for an update in 5 minutes"), 0);
                   f.stopAndWait(s.ID);
                 }},
        PassCase{"FailingServiceRetriedEveryQuarterThenGivenUp",
                 [](AutoUpdate& f) {
                   const auto s = f.steamServer();
                   f.enable(s.ID);
                   f.flag("fail-info", true);
                   // The same 36 passes give only 12 look-ups, because a failed try is repeated
                   // after 15 minutes and not at the next pass.
                   for (int m = 0; m < 180; m += 5) f.tick(s.ID, at(5 + m / 60, m % 60));
                   EXPECT_EQ(f.runsWith("+app_info_print"), 12);  // 05:00, 05:15, ... 07:45
                   const std::string failed = "Auto-update: couldn't check for updates: exit status 7";
                   EXPECT_EQ(f.logged(failed), 12);
                   EXPECT_EQ(f.levelOf(failed), "warn");
                   f.tick(s.ID, at(8));
                   // The result of the last try chooses the closing line and its level: a failure
                   // gives a warning, while players online give plain information.
                   EXPECT_EQ(f.levelOf("Auto-update skipped today: the last try in the update window failed. Will try again tomorrow."), "warn");
                   EXPECT_EQ(f.setting(s.ID, "auto_update_last_day"), kToday);
                 }},
        PassCase{"RunNowWhileTheRunnersJobHoldsTheServer",
                 [](AutoUpdate& f) {
                   const auto s = f.steamServer();
                   f.enable(s.ID);
                   f.flag("hold-info", true);
                   // The pass is made by hand because tick() waits for the job to end, and this
                   // job is held in its look-up.
                   f.clock.setNow(at(5));
                   f.app.autoUpdates.autoUpdateTick(at(5));
                   // Once the look-up is in the run log, the job surely holds the server, so the
                   // refusal below does not depend on timing.
                   ASSERT_TRUE(eventually([&] { return f.runsWith("+app_info_print") == 1; }));
                   EXPECT_EQ(errorOf(f.app.autoUpdates.RunAutoUpdateNow(s.ID)), "an update check is already running for this server");
                   f.flag("hold-info", false);
                   ASSERT_TRUE(f.jobDone(s.ID));
                   EXPECT_EQ(f.setting(s.ID, "auto_update_last_day"), kToday);
                   // A job started by hand records no day, whatever its result.
                   ASSERT_TRUE(f.app.core.db->SetSetting(database::serverKey(s.ID, "auto_update_last_day"), ""));
                   ASSERT_TRUE(f.app.autoUpdates.RunAutoUpdateNow(s.ID));
                   ASSERT_TRUE(f.jobDone(s.ID));
                   // One look-up is the runner's and one is from the accepted run by hand; the
                   // refused call added none.
                   EXPECT_EQ(f.runsWith("+app_info_print"), 2);
                   // The setting was emptied before the run by hand, so a value here could only
                   // have come from that job.
                   EXPECT_EQ(f.setting(s.ID, "auto_update_last_day"), "");
                 }},
        PassCase{"AJobStillAtWorkWhenTheWindowEndsDecidesTheDay",
                 [](AutoUpdate& f) {
                   const auto s = f.steamServer();
                   f.enable(s.ID);
                   f.flag("hold-info", true);
                   f.clock.setNow(at(7, 45));
                   f.app.autoUpdates.autoUpdateTick(at(7, 45));
                   ASSERT_TRUE(eventually([&] { return f.runsWith("+app_info_print") == 1; }));
                   // The pass that closes the window finds the job still held. It must not record
                   // the day or log a skip, as the job may yet succeed.
                   f.app.autoUpdates.autoUpdateTick(at(8));
                   EXPECT_EQ(f.setting(s.ID, "auto_update_last_day"), "<missing>");
                   f.flag("hold-info", false);
                   ASSERT_TRUE(f.jobDone(s.ID));
                   EXPECT_EQ(f.logged("Auto-update: Vale updated to 200"), 1);
                   EXPECT_EQ(f.setting(s.ID, "auto_update_last_day"), kToday);
                   for (const auto& line : f.activity()) EXPECT_FALSE(line.starts_with("Auto-update skipped today")) << line;
                 }},
        PassCase{"GameOfNeitherKindSkippedOnceADay",
                 [](AutoUpdate& f) {
                   // This game neither needs SteamCMD nor has a direct download. The first pass
                   // logs the skip and records the day, which keeps the two later passes quiet.
                   const auto s = f.fakeServer(f.fakeGame("--game fake --ready"));
                   f.enable(s.ID);
                   f.tick(s.ID, at(5));
                   f.tick(s.ID, at(5, 15));
                   f.tick(s.ID, at(8));
                   EXPECT_EQ(f.logged("Auto-update: Fake game fake-game can't be updated automatically — skipped"), 1);
                   EXPECT_EQ(f.setting(s.ID, "auto_update_last_day"), kToday);
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

// --- warnings, the direct installer and the console copies ---

class DirectAutoUpdate : public AutoUpdate {
 public:
  void SetUp() override {
    AutoUpdate::SetUp();
    // The program lies under "1449/Linux/" in the archive, but the test expects it directly in the
    // server's folder, so the install has to drop those leading folders.
    writeZip(certs / "t.zip", {{ArchiveEntry::File, "1449/Linux/TerrariaServer.bin.x86_64", "bin", 0755}});
    https.serve("/api/download/pc-dedicated-server/terraria-server-1449.zip", *files::readFile(certs / "t.zip"));
    // The list of names is where the newest version comes from; it must name the same archive as
    // the download path above.
    https.serve("/api/get/dedicated-servers-names", R"(["terraria-server-1449.zip"])");
    // Makes this step fail on purpose, so a test can see that the failure is logged while the
    // update still completes.
    app.install.enforceBedrockTransport = [](const database::Server&, const database::Game&, int) -> Status {
      return fail("server.properties is read-only");
    };
  }
  TempDir certs;
  TestCA ca = makeTestCA(certs.path());
  HttpsStandIn https{ca};
  ScopedEnv endpoints{"MAVOL_TEST_ENDPOINTS", "terraria=" + https.base()};
  ScopedEnv trust{"MAVOL_TEST_CA", ca.caCert.string()};
};

TEST_F(DirectAutoUpdate, PlayersHearBothWarningsThenTheServerIsUpdatedAndStarted) {
  const auto s = terraria();
  enable(s.ID, false);
  startWithPlayer(s.ID);
  const std::string five = "say Server restarting for an update in 5 minutes";
  const std::string one = "say Server restarting for an update in 1 minute";
  app.autoUpdates.autoUpdateTick(at(5));
  ASSERT_TRUE(eventually([&] { return echoed(s.ID, five) == 1; }));
  // The job must be asleep before the clock moves, or its sleep would start from the later time.
  // The 240 seconds are the four minutes between the two warnings.
  ASSERT_TRUE(eventually([&] { return sleeper.lastDuration() == std::chrono::nanoseconds(std::chrono::seconds(240)); }));
  // One second short of the sleep. The short real pause after it gives a warning sent too early
  // time to show up.
  clock.advance(std::chrono::seconds(239));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(echoed(s.ID, one), 0);
  // Only the job wakes here; its next sleep is the minute after the second warning.
  const size_t calls = sleeper.calls();
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(eventually([&] { return echoed(s.ID, one) == 1; }));
  // The count was taken before the last second passed, so one more call means that the job has
  // begun its final sleep and the clock may move again.
  ASSERT_TRUE(sleeper.waitForCalls(calls + 1));
  EXPECT_EQ(sleeper.lastDuration(), std::chrono::nanoseconds(std::chrono::seconds(60)));
  // 59 of the last 60 seconds: the server has to be still running. The next second ends the wait
  // and lets the job stop it.
  clock.advance(std::chrono::seconds(59));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(app.core.pm->IsRunning(s.ID));
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(jobDone(s.ID));

  EXPECT_EQ(autoupdate::ReadMarker(s.Directory), "1449");
  EXPECT_TRUE(files::exists(s.Directory + "/TerrariaServer.bin.x86_64"));
  // This is the error from the hook replaced in SetUp(). The next check shows that it did not stop
  // the update.
  EXPECT_EQ(levelOf("Auto-update: couldn't set the Bedrock network transport: server.properties is read-only"), "error");
  EXPECT_EQ(logged("Auto-update: Terra updated to 1449"), 1);
  // The first "running" came from startWithPlayer(), so the second is the job's own start.
  ASSERT_TRUE(waitStatus(s.ID, "running", 2));
  EXPECT_EQ(setting(s.ID, "auto_update_last_day"), kToday);

  // The job's lines reach the console of the server that still ran, prefixed.
  auto lines = console(s.ID);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      std::pair<std::string, std::string>("out", "[Mavol] Auto-update: update available (1448 \u2192 1449)")),
            lines.end());
  // Now up to date; an error line goes in as "err".
  ASSERT_TRUE(app.autoUpdates.RunAutoUpdateNow(s.ID));
  ASSERT_TRUE(jobDone(s.ID));
  EXPECT_EQ(logged("Auto-update: Terra is up to date (1449)"), 1);
  // Called directly because no failing job is at hand; the level "error" is what turns the console
  // kind into "err".
  app.autoUpdates.autoLog(s.ID, "error", "Auto-update failed: disk full");
  ASSERT_TRUE(eventually([&] {
    auto l = console(s.ID);
    return std::find(l.begin(), l.end(), std::pair<std::string, std::string>("err", "[Mavol] Auto-update failed: disk full")) != l.end();
  }));
  stopAndWait(s.ID);
}

// A crash or a stop while the job holds the server: the server ends started once, or stays
// stopped when its owner stopped it.
TEST_F(DirectAutoUpdate, ACrashDuringTheWarningEndsWithTheServerStartedOnce) {
  const auto s = terraria();
  enable(s.ID, false);
  startWithPlayer(s.ID);
  app.autoUpdates.autoUpdateTick(at(5));
  ASSERT_TRUE(eventually([&] { return echoed(s.ID, "say Server restarting for an update in 5 minutes") == 1; }));
  crash(s.ID);
  // Once the process is gone, the wait moves the fake clock through both the guard's delay and
  // what is left of the job's warning.
  ASSERT_TRUE(waitLogged(s.ID, "Crash auto-restart skipped for Terra: a game update is in progress for it (the update restarts it)"));
  ASSERT_TRUE(jobDone(s.ID));
  EXPECT_EQ(logged("Auto-update: Terra updated to 1449"), 1);
  ASSERT_TRUE(waitStatus(s.ID, "running", 2));
  // Two starts: the test's own and the job's. A third would mean that the crash guard had
  // restarted the server as well.
  EXPECT_EQ(statusEvents(s.ID, "starting"), 2);
  stopAndWait(s.ID);
}

TEST_F(DirectAutoUpdate, AStopByTheUserDuringTheWarningLeavesTheServerStopped) {
  const auto s = terraria();
  enable(s.ID, false);
  startWithPlayer(s.ID);
  app.autoUpdates.autoUpdateTick(at(5));
  ASSERT_TRUE(eventually([&] { return echoed(s.ID, "say Server restarting for an update in 5 minutes") == 1; }));
  // The stop goes through the app, as the owner's would, and not straight to the process manager
  // as in stopAndWait(). That is what tells the job not to start the server again.
  ASSERT_TRUE(app.servers.StopServer(s.ID));
  ASSERT_TRUE(waitStopped(s.ID));
  ASSERT_TRUE(jobDone(s.ID));
  EXPECT_EQ(logged("Auto-update: Terra updated to 1449"), 1);
  // A real pause, so that a start made after the job's end would be seen by the two checks below.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(app.core.pm->IsRunning(s.ID));
  EXPECT_EQ(statusEvents(s.ID, "starting"), 1);
}

TEST_F(AutoUpdate, ACrashBeforeTheStopEndsWithTheServerStartedOnce) {
  const auto s = steamServer();
  enable(s.ID, false);
  ASSERT_TRUE(app.servers.startServer(s.ID));
  ASSERT_TRUE(waitStatus(s.ID, "running"));
  // Set after the server is up, so that the job is caught in its look-up, before it has stopped
  // anything.
  flag("hold-info", true);
  app.autoUpdates.autoUpdateTick(at(5));
  ASSERT_TRUE(eventually([&] { return runsWith("+app_info_print") == 1; }));
  crash(s.ID);
  ASSERT_TRUE(waitLogged(s.ID, "Crash auto-restart skipped for Vale: a game update is in progress for it (the update restarts it)"));
  // Let go only after the guard has logged its line, which fixes the order: crash, restart left to
  // the job, then the rest of the job.
  flag("hold-info", false);
  ASSERT_TRUE(jobDone(s.ID));
  EXPECT_EQ(logged("Auto-update: Vale updated to 200"), 1);
  ASSERT_TRUE(waitStatus(s.ID, "running", 2));
  EXPECT_EQ(statusEvents(s.ID, "starting"), 2);
  stopAndWait(s.ID);
}

TEST_F(AutoUpdate, StoppingACrashedServerCancelsTheRestartHandedToTheJob) {
  const auto s = steamServer();
  enable(s.ID, false);
  ASSERT_TRUE(app.servers.startServer(s.ID));
  ASSERT_TRUE(waitStatus(s.ID, "running"));
  flag("hold-info", true);
  app.autoUpdates.autoUpdateTick(at(5));
  ASSERT_TRUE(eventually([&] { return runsWith("+app_info_print") == 1; }));
  crash(s.ID);
  ASSERT_TRUE(waitLogged(s.ID, "Crash auto-restart skipped for Vale: a game update is in progress for it (the update restarts it)"));
  // The process is already dead, yet the stop must succeed: what it cancels is the restart that
  // the guard left to the job.
  ASSERT_TRUE(app.servers.StopServer(s.ID));
  EXPECT_EQ(logged("Crash auto-restart cancelled"), 1);
  flag("hold-info", false);
  ASSERT_TRUE(jobDone(s.ID));
  EXPECT_EQ(logged("Auto-update: Vale updated to 200"), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(app.core.pm->IsRunning(s.ID));
  // Only the test's own start counts. The update was still installed, but the server stayed down.
  EXPECT_EQ(statusEvents(s.ID, "starting"), 1);
}

TEST_F(AutoUpdate, StartsAndInstallsAreRefusedWhileTheJobInstalls) {
  const auto s = steamServer();
  enable(s.ID);
  // Holds the install and lets the look-up through, so the refusals below are met while files are
  // being written.
  flag("hold-install", true);
  app.autoUpdates.autoUpdateTick(at(5));
  ASSERT_TRUE(eventually([&] { return runsWith("+app_update") == 1; }));
  const std::string refused = "a game update is in progress for this server";
  EXPECT_EQ(errorOf(app.servers.StartServer(s.ID)), refused);
  EXPECT_EQ(errorOf(app.servers.RestartServer(s.ID)), refused);
  EXPECT_EQ(errorOf(app.install.InstallServerFiles(s.ID)), refused);
  flag("hold-install", false);
  ASSERT_TRUE(jobDone(s.ID));
  // The server was stopped when the job began, so the job does not start it.
  EXPECT_FALSE(app.core.pm->IsRunning(s.ID));

  // A background install of the server already running: the job waits for another try.
  flag("hold-install", true);
  ASSERT_TRUE(app.install.InstallServerFiles(s.ID));
  ASSERT_TRUE(eventually([&] { return runsWith("+app_update") == 2; }));
  ASSERT_TRUE(app.autoUpdates.RunAutoUpdateNow(s.ID));
  ASSERT_TRUE(jobDone(s.ID));
  EXPECT_EQ(levelOf("Auto-update waiting: game files are being installed"), "info");
  // Still the first job's install and the background one: the job that had to wait ran none of its
  // own.
  EXPECT_EQ(runsWith("+app_update"), 2);
  // The held script loops until this file goes, so it must be removed before the test ends.
  flag("hold-install", false);
}

// An import of the server under way (its record stands, its copy live) is waited for, as other
// work is, and nothing is installed meanwhile.
TEST_F(AutoUpdate, AnImportUnderWayIsWaitedFor) {
  const auto s = steamServer();
  enable(s.ID);
  ASSERT_TRUE(app::writeMadeRecord(app.core.cfg, copyImportOf(s)));
  ASSERT_TRUE(app.autoUpdates.RunAutoUpdateNow(s.ID));
  ASSERT_TRUE(jobDone(s.ID));
  // The text after "Auto-update waiting: " is the reason the server could not be claimed, carried
  // into the log as it stands.
  EXPECT_EQ(levelOf("Auto-update waiting: this server is being imported: wait until its import has finished"), "info");
  EXPECT_EQ(runsWith("+app_update"), 0);
}

// A server deleted while the job looks for an update is not installed again into a folder that
// no record names.
TEST_F(AutoUpdate, AServerDeletedDuringTheCheckIsNotInstalled) {
  const auto s = steamServer();
  enable(s.ID);
  flag("hold-info", true);
  ASSERT_TRUE(app.autoUpdates.RunAutoUpdateNow(s.ID));
  // The deletion has to fall between the start of the look-up and the install, so the test waits
  // until the look-up is running.
  ASSERT_TRUE(eventually([&] { return runsWith("+app_info_print") == 1; }));
  ASSERT_TRUE(app.servers.DeleteServer(s.ID, true));
  ASSERT_FALSE(fs::exists(s.Directory));
  flag("hold-info", false);
  ASSERT_TRUE(jobDone(s.ID));
  EXPECT_EQ(runsWith("+app_update"), 0);
  // Looked at again after the job, because an install into the old path would have created the
  // folder anew.
  EXPECT_FALSE(fs::exists(s.Directory));
}

// --- the settings, postponing and the runner's own loop ---

TEST_F(AutoUpdate, SettingsReadAndWriteAsStored) {
  const auto s = fakeServer(fakeGame("--game fake"));
  // Goes through the named operations with JSON, so the field names and types are checked too.
  // With nothing stored, the defaults are off, hour 5 and only when empty.
  auto get = [&] { return *app.operations().call("GetAutoUpdateConfig", Json::array({s.ID})); };
  EXPECT_EQ(get(), Json::parse(R"({"enabled":false,"hour":5,"emptyOnly":true,"lastDay":"","skipDay":"","nextCheck":""})"));

  auto set = [&](const std::string& config) {
    return app.operations().call("SetAutoUpdateConfig", Json::array({s.ID, Json::parse(config)}));
  };
  EXPECT_EQ(errorOf(set(R"({"enabled":true,"hour":24})")), "hour must be between 0 and 23");
  EXPECT_EQ(errorOf(set(R"({"enabled":true,"hour":-1})")), "hour must be between 0 and 23");
  // A refused hour must leave nothing behind: "enabled" was valid in the same call and is still
  // not stored.
  EXPECT_EQ(setting(s.ID, "auto_update"), "<missing>");
  EXPECT_FALSE(set(R"({"enabled":"yes","hour":6})"));
  EXPECT_FALSE(set(R"({"enabled":true,"hour":6.5})"));
  // A field that is not stored is still checked for its type: a number for lastDay refuses the
  // whole call.
  EXPECT_FALSE(set(R"({"enabled":true,"hour":6,"lastDay":7})"));
  EXPECT_EQ(setting(s.ID, "auto_update"), "<missing>");

  ASSERT_TRUE(set(R"({"enabled":true,"hour":6,"emptyOnly":false,"lastDay":"x","skipDay":"y","nextCheck":"z"})"));
  EXPECT_EQ(setting(s.ID, "auto_update"), "1");
  EXPECT_EQ(setting(s.ID, "auto_update_hour"), "6");
  EXPECT_EQ(setting(s.ID, "auto_update_empty_only"), "0");
  // The days and the next check can be sent but are not taken over, so a page may send back the
  // view it was given.
  EXPECT_EQ(setting(s.ID, "auto_update_last_day"), "<missing>");
  Json view = get();
  EXPECT_EQ(view["nextCheck"], "2026-12-16T06:00:00+01:00");  // now is 04:00
  EXPECT_EQ(view["lastDay"], "");

  // Stored values the interface never writes: only "1" is on, a bad hour reads 5.
  for (const auto& [stored, hour] : std::vector<std::pair<std::string, int>>{{"x", 5}, {"24", 5}, {" 7", 5}, {"23", 23}}) {
    // The hour is read strictly: " 7" with its leading space counts as bad and gives 5, not 7, and
    // 24 is just past the last hour.
    ASSERT_TRUE(app.core.db->SetSetting(database::serverKey(s.ID, "auto_update_hour"), stored));
    EXPECT_EQ(get()["hour"], hour) << stored;
  }
  ASSERT_TRUE(app.core.db->SetSetting(database::serverKey(s.ID, "auto_update"), "true"));
  ASSERT_TRUE(app.core.db->SetSetting(database::serverKey(s.ID, "auto_update_empty_only"), "on"));
  view = get();
  EXPECT_EQ(view["enabled"], false);
  EXPECT_EQ(view["emptyOnly"], false);
  EXPECT_EQ(view["nextCheck"], "");

  // Signing out comes last, because the calls above need the administrator that the fixture signed
  // in.
  app.users.Logout();
  for (const char* op : {"GetAutoUpdateConfig", "PostponeAutoUpdate", "RunAutoUpdateNow"})
    EXPECT_EQ(errorOf(app.operations().call(op, Json::array({s.ID}))), "sign in to continue") << op;
  EXPECT_EQ(errorOf(set(R"({"hour":5})")), "sign in to continue");
}

TEST_F(AutoUpdate, PostponingInsideTheWindowSkipsToday) {
  const auto s = fakeServer(fakeGame("--game fake"));
  enable(s.ID);
  // 06:00 lies inside today's window, so today is the day to skip and the next check moves to
  // tomorrow at 05:00.
  clock.setNow(at(6));
  auto view = app.autoUpdates.PostponeAutoUpdate(s.ID);
  ASSERT_TRUE(view) << errorOf(view);
  EXPECT_EQ(view->SkipDay, kToday);
  EXPECT_EQ(view->NextCheck, "2026-12-17T05:00:00+01:00");
  EXPECT_EQ(levelOf("Auto-update postponed: skipping 2026-12-16"), "info");
  // A pass that looked at this server would log that its game can't be updated, so the missing
  // line shows that the day was skipped.
  tick(s.ID, at(6, 15));
  EXPECT_EQ(logged("Auto-update: Fake game fake-game can't be updated automatically — skipped"), 0);
  // Again: tomorrow replaces today, whose window opens again.
  view = app.autoUpdates.PostponeAutoUpdate(s.ID);
  EXPECT_EQ(view->SkipDay, "2026-12-17");
  // The pass above left the clock at 06:15. Today is no longer skipped and was not recorded as
  // done, so the next check is due at once.
  EXPECT_EQ(view->NextCheck, "2026-12-16T06:15:00+01:00");  // now
}

TEST_F(AutoUpdate, TheRunnerPassesEveryMinuteUntilStopped) {
  const auto s = fakeServer(fakeGame("--game fake"));
  enable(s.ID);
  // One minute before the window, so that a single 60-second step lands on 05:00 and the runner's
  // next pass finds work.
  clock.setNow(at(4, 59));
  // The janitor and the update watcher, then a runner started afresh beside them.
  ASSERT_TRUE(eventually([&] { return sleeper.sleeping() == 2; }));
  app.autoUpdates.startServerAutoUpdater();
  // With the two other sleepers already counted, a third can only be the new runner. Moving the
  // clock before it sleeps would lose the minute.
  ASSERT_TRUE(sleeper.waitForSleepers(3));
  clock.advance(std::chrono::seconds(60));
  const std::string skipped = "Auto-update: Fake game fake-game can't be updated automatically — skipped";
  ASSERT_TRUE(eventually([&] { return logged(skipped) == 1; }));
  app.autoUpdates.stopServerAutoUpdater();
  // Back to two sleepers: the stopped runner has left its sleep, though the fake clock did not
  // move.
  ASSERT_TRUE(eventually([&] { return sleeper.sleeping() == 2; }));
  app.autoUpdates.stopServerAutoUpdater();  // a second stop changes nothing
}

}  // namespace
}  // namespace mavol::testing
