// The server command layer: records, folders, start, stop, restart and the Java check, with real
// child processes of the fake game server.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "claim_holder.hpp"
#include "cut_child.hpp"
#include "server_fixture.hpp"
#include "support/fake_clock.hpp"

namespace mavol::testing {
namespace {

namespace fs = std::filesystem;
using ServerRecords = AppServers;

TEST_F(ServerRecords, CreateFillsTheDefaultPortAndNamesTheFolderAfterIdAndSlug) {
  const auto valheim = catalogueGame("valheim");
  app::NewServerInput in;
  in.Name = "  My Valheim World!  ";
  in.GameID = valheim.ID;
  in.MaxPlayers = 10;
  in.LaunchArgs = "-public 1";
  auto s = app.servers.CreateServer(in);
  ASSERT_TRUE(s) << errorOf(s);
  EXPECT_EQ(s->Name, "My Valheim World!");
  EXPECT_EQ(s->Port, 2456);
  EXPECT_EQ(s->MaxPlayers, 10);
  EXPECT_EQ(s->LaunchArgs, "-public 1");
  EXPECT_EQ(s->Status, "stopped");
  EXPECT_EQ(s->Directory, app.core.cfg.ServersDir + "/" + std::to_string(s->ID) + "-my-valheim-world");
  struct stat st{};
  ASSERT_EQ(stat(s->Directory.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The firewall hint follows the created line.
  auto lines = activity();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "Server created: My Valheim World!");
  EXPECT_EQ(lines.back(), "Firewall: Mavol doesn't change the Linux firewall. If one is on, open: "
                          "ufw allow 2456/udp; ufw allow 2457/udp; ufw allow 2458/udp");

  in.Name = "Second";
  in.Port = 2500;
  auto second = app.servers.CreateServer(in);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Port, 2500);
  EXPECT_EQ(second->Directory, app.core.cfg.ServersDir + "/" + std::to_string(second->ID) + "-second");

  // Through the page's call, as JSON.
  auto viaPage = app.operations().call(
      "CreateServer", Json::array({{{"name", "Third"}, {"gameId", valheim.ID}, {"port", 0}}}));
  ASSERT_TRUE(viaPage) << errorOf(viaPage);
  EXPECT_EQ((*viaPage)["port"], 2456);
}

TEST_F(ServerRecords, CreateRefusesAMissingNameOrGame) {
  app::NewServerInput in;
  in.Name = " \t ";
  in.GameID = catalogueGame("valheim").ID;
  EXPECT_EQ(errorOf(app.servers.CreateServer(in)), "server name is required");
  in.Name = "\xc2\xa0\xe3\x80\x80";  // no-break and ideographic spaces are white space too
  EXPECT_EQ(errorOf(app.servers.CreateServer(in)), "server name is required");
  in.Name = "ok";
  in.GameID = 999999;
  EXPECT_EQ(errorOf(app.servers.CreateServer(in)), "please choose a valid game");
  EXPECT_EQ(errorOf(app.operations().call("CreateServer", Json::array({{{"gameId", "7"}}}))),
            "CreateServer: argument 1: field \"gameId\" must be a number");
  auto servers = app.servers.GetServers();
  ASSERT_TRUE(servers);
  EXPECT_TRUE(servers->empty());
}

// These characters could end or split a value where the name is written (launch arguments,
// config files).
TEST_F(ServerRecords, NamesHoldingQuotesLineBreaksOrNulAreRefused) {
  const auto game = catalogueGame("valheim");
  app::NewServerInput in;
  in.Name = "Fine";
  in.GameID = game.ID;
  auto s = app.servers.CreateServer(in);
  ASSERT_TRUE(s);
  const std::string refused = "server name must not contain double quotes, line breaks or NUL characters";
  for (std::string bad : {std::string("My \"World\""), std::string("a\rb"), std::string("a\nb"),
                          std::string("a\0b", 3)}) {
    in.Name = bad;
    EXPECT_EQ(errorOf(app.servers.CreateServer(in)), refused) << quote(bad);
    auto edited = *s;
    edited.Name = bad;
    EXPECT_EQ(errorOf(app.servers.UpdateServer(edited)), refused) << quote(bad);
  }
  EXPECT_EQ(app.servers.GetServers()->size(), 1u);
  EXPECT_EQ(app.servers.GetServer(s->ID)->Name, "Fine");
}

TEST_F(ServerRecords, OverlongNamesPortsAndPlayerLimitsOutOfRangeAreRefused) {
  app::NewServerInput in;
  in.Name = "Fine";
  in.GameID = catalogueGame("valheim").ID;
  auto s = app.servers.CreateServer(in);
  ASSERT_TRUE(s);
  std::string e200;
  for (int i = 0; i < 200; ++i) e200 += "\xc3\xa9";
  struct Case {
    std::string name;
    int64_t port, maxPlayers;
    std::string error;  // "" = accepted
  };
  const Case cases[] = {
      {e200 + "x", 0, 0, "server name must be at most 200 characters"},
      {"p", -1, 0, "port must be between 0 and 65535"},
      {"p", 65536, 0, "port must be between 0 and 65535"},
      {"p", int64_t{1} << 40, 0, "port must be between 0 and 65535"},
      {"m", 2456, -1, "max players must not be negative"},
      {e200, 65535, 0, ""},
      {"edge", 1, 0, ""},
  };
  for (const auto& c : cases) {
    in.Name = c.name;
    in.Port = c.port;
    in.MaxPlayers = c.maxPlayers;
    EXPECT_EQ(errorOf(app.servers.CreateServer(in)), c.error) << c.name.size() << " " << c.port;
    auto edited = *s;
    edited.Name = c.name;
    edited.Port = c.port;
    edited.MaxPlayers = c.maxPlayers;
    EXPECT_EQ(errorOf(app.servers.UpdateServer(edited)), c.error) << c.name.size() << " " << c.port;
  }
  EXPECT_EQ(app.servers.GetServers()->size(), 3u);
  auto last = app.servers.GetServer(s->ID);
  EXPECT_EQ(last->Name, "edge");
  EXPECT_EQ(last->Port, 1);
}

// The row and its folder are one step: a folder that cannot be made takes the row with it.
TEST_F(ServerRecords, ACreateWhoseFolderFailsLeavesNoServer) {
  app::NewServerInput in;
  in.Name = "Nowhere";
  in.GameID = catalogueGame("valheim").ID;
  const std::string servers = app.core.cfg.ServersDir;
  writeText(root + "/blocker", "a file where a folder should be");
  app.core.cfg.ServersDir = root + "/blocker/servers";
  auto failed = app.servers.CreateServer(in);
  app.core.cfg.ServersDir = servers;
  EXPECT_EQ(errorOf(failed), "mkdir " + root + "/blocker: not a directory");
  EXPECT_EQ(app.servers.GetServers()->size(), 0u);
  for (const auto& line : activity()) EXPECT_FALSE(line.starts_with("Server created")) << line;

  auto made = app.servers.CreateServer(in);
  ASSERT_TRUE(made) << errorOf(made);
  EXPECT_TRUE(fs::is_directory(made->Directory));
  EXPECT_EQ(app.servers.GetServers()->size(), 1u);
}

// Creates killed (kill -9) at whatever moment of a flood of them: at the next start every server
// listed has its folder, and each one answered ok is listed.
class CreateCutShort : public TempDataDir {};

TEST_F(CreateCutShort, ACreateKilledAtAnyMomentLeavesNoServerWithoutItsFolder) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    FakeShell childShell;
    CutChild child;
    child.spawn(childShell, [round](app::App& program, const CutChild::Say& say) {
      app::NewServerInput in;
      in.GameID = program.core.db->ListGames().value().front().ID;
      for (int i = 0;; ++i) {
        in.Name = fmt::format("Flood {} {}", round, i);
        auto s = program.servers.CreateServer(in);
        say(s ? "ok " + s->Name : "error: " + s.error().message);
      }
    });
    std::vector<std::string> answered;
    for (int i = 0; i < 3 + 4 * round; ++i) {
      const std::string line = child.heard();
      ASSERT_TRUE(line.starts_with("ok ")) << line;
      answered.push_back(line.substr(3));
    }
    child.kill();

    FakeShell shell;
    app::App app;
    app.startup(shell);
    ASSERT_TRUE(shell.fatals.empty());
    const auto listed = app.core.db->ListServers();
    ASSERT_TRUE(listed);
    std::vector<std::string> names;
    for (const auto& s : *listed) {
      names.push_back(s.Name);
      EXPECT_TRUE(!s.Directory.empty() && fs::is_directory(s.Directory)) << s.Name << ": " << s.Directory;
    }
    for (const auto& n : answered) EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
    // Nor is a folder left that no server has: the create cut before its commit made it empty.
    for (const auto& e : fs::directory_iterator(app.core.cfg.ServersDir))
      EXPECT_TRUE(std::ranges::any_of(*listed, [&](const auto& s) { return s.Directory == e.path().string(); }))
          << e.path();
    EXPECT_FALSE(fs::exists(dataDir + "/creating") && !fs::is_empty(dataDir + "/creating"));
    app.shutdown();
  }
}

TEST(ServerFolders, NamesAreCutToWhatTheFileSystemTakes) {
  EXPECT_EQ(app::serverFolderName(12, "My Valheim World", 255), "12-my-valheim-world");
  EXPECT_EQ(app::serverFolderName(12, "My Valheim World", 10), "12-my-valh");
  EXPECT_EQ(app::serverFolderName(12, "ab cd", 6), "12-ab");  // no "-" left at the end
  EXPECT_EQ(app::serverFolderName(7, "!!!", 255), "7-server");
}

TEST_F(ServerRecords, UpdateKeepsTheStoredFolderAndStoresTheRest) {
  app::NewServerInput in;
  in.Name = "Before";
  in.GameID = catalogueGame("valheim").ID;
  auto s = app.servers.CreateServer(in);
  ASSERT_TRUE(s);
  auto edited = *s;
  edited.Name = "  After  ";
  edited.Directory = "/tmp/elsewhere";
  edited.Port = 3000;
  edited.MaxPlayers = 4;
  edited.LaunchArgs = "-x";
  edited.AutoStart = true;
  ASSERT_TRUE(app.servers.UpdateServer(edited));
  auto stored = app.servers.GetServer(s->ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Directory, s->Directory);
  EXPECT_EQ(stored->Name, "  After  ");  // stored as sent
  EXPECT_EQ(stored->Port, 3000);
  EXPECT_EQ(stored->MaxPlayers, 4);
  EXPECT_EQ(stored->LaunchArgs, "-x");
  EXPECT_TRUE(stored->AutoStart);

  edited.ID = 999999;
  EXPECT_EQ(errorOf(app.servers.UpdateServer(edited)), "not found");
}

// Which folders DeleteServer may remove: only one strictly inside the servers folder, and never
// through a symlink that leads out of it.
TEST_F(ServerRecords, DeleteRemovesOnlyAFolderStrictlyInsideTheServersFolder) {
  const auto game = catalogueGame("valheim");
  const std::string servers = app.core.cfg.ServersDir;
  const std::string outside = root + "/outside";
  fs::create_directories(outside + "/victim");
  writeText(outside + "/victim/keep.txt", "keep");
  writeText(outside + "/keep.txt", "keep");
  fs::create_symlink(outside, servers + "/escape");          // a link out of the servers folder
  fs::create_symlink(outside + "/victim", servers + "/9-link");  // a server folder that is a link

  struct Case {
    const char* what;
    std::string directory;  // "" = the folder CreateServer made
    bool deleteFiles;
    bool removed;           // the directory is gone afterwards
    std::vector<std::string> keep;  // files that must survive
  };
  const Case cases[] = {
      {"own folder", "", true, true, {}},
      {"own folder, files kept", "", false, false, {}},
      {"imported in place", outside + "/victim", true, false, {outside + "/victim/keep.txt"}},
      {"the servers folder itself", servers, true, false, {}},
      {"the servers folder, uncleaned", servers + "/sub/..", true, false, {}},
      {"climbing out", servers + "/../../outside", true, false, {outside + "/keep.txt"}},
      {"a prefix sibling", servers + "-old", true, false, {}},
      {"through a symlinked parent", servers + "/escape/victim", true, false,
       {outside + "/victim/keep.txt"}},
      {"a folder that is a symlink", servers + "/9-link", true, true,
       {outside + "/victim/keep.txt"}},
  };
  fs::create_directories(servers + "-old");
  for (const auto& c : cases) {
    app::NewServerInput in;
    in.Name = c.what;
    in.GameID = game.ID;
    auto s = app.servers.CreateServer(in);
    ASSERT_TRUE(s) << c.what;
    std::string dir = s->Directory;
    writeText(dir + "/world.db", "data");
    if (!c.directory.empty()) {
      auto moved = *s;
      moved.Directory = dir = c.directory;
      ASSERT_TRUE(app.core.db->UpdateServer(moved));
    }
    ASSERT_TRUE(app.servers.DeleteServer(s->ID, c.deleteFiles)) << c.what;
    EXPECT_EQ(errorOf(app.servers.GetServer(s->ID)), "not found") << c.what;
    EXPECT_EQ(!fs::exists(fs::symlink_status(paths::clean(dir))), c.removed) << c.what;
    for (const auto& f : c.keep) EXPECT_EQ(readText(f), "keep") << c.what << ": " << f;
    EXPECT_TRUE(fs::is_directory(servers)) << c.what;
    EXPECT_EQ(activity().back(), std::string("Server deleted: ") + c.what);
    auto last = app.core.db->RecentLogs(1);
    ASSERT_TRUE(last && !last->empty());
    EXPECT_EQ((*last)[0].ServerID, 0);
  }
  EXPECT_EQ(errorOf(app.servers.DeleteServer(999999, true)), "not found");
}

// A server imported in place from a folder inside another's: deleting the outer one with its
// files is refused before anything goes, and says so beforehand. The inner one, imported in
// place, keeps its files when deleted, which the check names; the outer one then goes whole.
TEST_F(ServerRecords, DeletingAFolderThatHoldsAnotherServersKeepsBoth) {
  app::NewServerInput in;
  in.Name = "Outer";
  in.GameID = catalogueGame("valheim").ID;
  auto outer = app.servers.CreateServer(in);
  ASSERT_TRUE(outer);
  const std::string innerDir = outer->Directory + "/pack";
  fs::create_directories(innerDir);
  writeText(innerDir + "/world.db", "inner");
  in.Name = "Inner";
  auto inner = app.servers.CreateServer(in);
  ASSERT_TRUE(inner);
  auto moved = *inner;
  moved.Directory = innerDir;
  ASSERT_TRUE(app.core.db->UpdateServer(moved));

  const std::string refusal =
      "This server's folder holds the folder of your Mavol server \"Inner\": delete that server first, "
      "or delete this one without its files";
  EXPECT_EQ(app.servers.CheckDeleteServer(outer->ID).value(), (Json{{"refusal", refusal}, {"keepsFolder", ""}}));
  EXPECT_EQ(app.servers.CheckDeleteServer(inner->ID).value(), (Json{{"refusal", ""}, {"keepsFolder", innerDir}}));
  EXPECT_EQ(errorOf(app.servers.DeleteServer(outer->ID, true)), refusal);
  EXPECT_TRUE(app.servers.GetServer(outer->ID));
  EXPECT_EQ(readText(innerDir + "/world.db"), "inner");

  ASSERT_TRUE(app.servers.DeleteServer(inner->ID, true));
  EXPECT_EQ(readText(innerDir + "/world.db"), "inner");
  EXPECT_EQ(app.servers.CheckDeleteServer(outer->ID).value(), (Json{{"refusal", ""}, {"keepsFolder", ""}}));
  ASSERT_TRUE(app.servers.DeleteServer(outer->ID, true));
  EXPECT_FALSE(fs::exists(outer->Directory));
}

TEST_F(ServerRecords, DeleteTakesTheServersHistoryWithIt) {
  app::NewServerInput in;
  in.Name = "Old";
  in.GameID = catalogueGame("valheim").ID;
  auto s = app.servers.CreateServer(in);
  ASSERT_TRUE(s);
  ASSERT_TRUE(app.core.db->AddMetric(s->ID, 100, 1.0, 10.0, 1));
  ASSERT_TRUE(app.core.db->AddServerEvent(s->ID, 100, "start", ""));
  ASSERT_TRUE(app.core.db->PlayerJoined(s->ID, "steve", "", 100));
  ASSERT_TRUE(app.core.db->SetSetting(database::serverKey(s->ID, "mod_report"), "{}"));
  ASSERT_TRUE(app.servers.DeleteServer(s->ID, true));
  EXPECT_EQ(app.core.db->GetSettingDefault(database::serverKey(s->ID, "mod_report"), "gone"), "gone");
  auto series = app.core.db->Metrics(s->ID, 0);
  ASSERT_TRUE(series);
  EXPECT_TRUE(series->Metrics.empty());
  EXPECT_TRUE(series->Events.empty());
  EXPECT_TRUE(app.core.db->PlayerHistory(s->ID)->empty());
}

TEST_F(ServerRecords, EveryOperationNeedsASignIn) {
  app.users.Logout();
  const std::pair<const char*, Json> calls[] = {
      {"GetServers", Json::array()},
      {"GetServer", {1}},
      {"CreateServer", Json::array({{{"name", "x"}, {"gameId", 1}}})},
      {"UpdateServer", Json::array({{{"id", 1}, {"name", "x"}}})},
      {"DeleteServer", {1, true}},
      {"CheckDeleteServer", {1}},
      {"StartServer", {1}},
      {"StopServer", {1}},
      {"RestartServer", {1}},
  };
  for (const auto& [op, args] : calls)
    EXPECT_EQ(errorOf(app.operations().call(op, args)), "sign in to continue") << op;
  // The console has no error of its own: no list at all.
  auto console = app.operations().call("GetServerConsole", {1});
  ASSERT_TRUE(console);
  EXPECT_TRUE(console->is_null());
}

using RunningServers = AppServers;

TEST_F(RunningServers, StartRunsTheServerAndASecondStartIsRefused) {
  const auto game = fakeGame("--game fake --ready --echo");
  const auto s = fakeServer(game);
  ASSERT_TRUE(app.servers.StartServer(s.ID)) << "first start";
  ASSERT_TRUE(waitStatus(s.ID, "running"));  // through the installed event hook
  EXPECT_EQ(statusEvents(s.ID, "starting"), 1);
  EXPECT_EQ(app.core.db->GetSettingDefault(database::serverKey(s.ID, "crash_loop"), "unset"), "");

  EXPECT_EQ(errorOf(app.servers.StartServer(s.ID)), "server is already running");
  EXPECT_EQ(serverEvents(s.ID, "start"), 1);
  ASSERT_TRUE(app.servers.StopServer(s.ID));
  ASSERT_TRUE(waitStopped(s.ID));
}

TEST_F(RunningServers, ARunningServerIsNeitherEditedNorDeleted) {
  const auto game = fakeGame("--game fake --ready --echo");
  const auto s = fakeServer(game);
  ASSERT_TRUE(app.servers.StartServer(s.ID));
  EXPECT_EQ(errorOf(app.servers.UpdateServer(s)), "stop the server before editing it");
  EXPECT_EQ(errorOf(app.servers.DeleteServer(s.ID, true)), "stop the server before deleting it");
  EXPECT_TRUE(fs::exists(s.Directory));

  ASSERT_TRUE(waitStatus(s.ID, "running"));
  auto console = app.servers.GetServerConsole(s.ID);
  ASSERT_TRUE(console.is_array());
  bool sawReady = false;
  for (const auto& line : console) sawReady |= line["text"] == "Server is ready";
  EXPECT_TRUE(sawReady) << console.dump();

  ASSERT_TRUE(app.servers.StopServer(s.ID));
  ASSERT_TRUE(waitStopped(s.ID));
  EXPECT_EQ(app.servers.GetServer(s.ID)->Status, "stopped");
  EXPECT_EQ(app.servers.GetServerConsole(s.ID), Json::array());
  EXPECT_EQ(errorOf(app.servers.StopServer(s.ID)), "server is not running");

  // The exit watcher writes its activity line after the process is gone; wait for it, so the
  // line below is the last one.
  ASSERT_TRUE(eventually([&] {
    auto lines = activity();
    return std::find(lines.begin(), lines.end(), "Server stopped: " + s.Name) != lines.end();
  }));

  // A stopped server waiting for its crash restart: the stop cancels the restart instead.
  app.crashes.crash.schedule(s.ID);
  EXPECT_TRUE(app.servers.StopServer(s.ID));
  EXPECT_FALSE(app.crashes.crash.isPending(s.ID));
  EXPECT_EQ(activity().back(), "Crash auto-restart cancelled");
  EXPECT_EQ(errorOf(app.servers.StopServer(s.ID)), "server is not running");
}

// The pre-start work of one server never runs twice at once: of many starts at the same moment
// exactly one goes ahead.
TEST_F(RunningServers, ConcurrentStartsStartOneProcess) {
  const auto game = fakeGame("--game fake --ready --echo");
  const auto s = fakeServer(game);
  constexpr int kStarts = 8;
  std::atomic<int> started{0}, refused{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kStarts; ++i)
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      auto st = app.servers.StartServer(s.ID);
      if (st) ++started;
      else if (st.error().message == "server is already running") ++refused;
    });
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(started, 1);
  EXPECT_EQ(refused, kStarts - 1);
  EXPECT_EQ(serverEvents(s.ID, "start"), 1);
  ASSERT_TRUE(app.servers.StopServer(s.ID));
  ASSERT_TRUE(waitStopped(s.ID));
}

// Flagged servers start with the program; one whose start fails says so in the activity log and
// keeps the others from nothing.
TEST_F(RunningServers, FlaggedServersStartWithTheProgram) {
  const auto game = fakeGame("--game fake --ready --echo");
  auto flagged = fakeServer(game, "Flagged");
  auto broken = fakeServer(game, "Broken");
  const auto plain = fakeServer(game, "Plain");
  flagged.AutoStart = broken.AutoStart = true;
  ASSERT_TRUE(app.servers.UpdateServer(flagged));
  ASSERT_TRUE(app.servers.UpdateServer(broken));
  fs::remove(broken.Directory + "/fake_server");

  app.servers.startAutoStartServers();
  ASSERT_TRUE(waitStatus(flagged.ID, "running"));
  ASSERT_TRUE(eventually([&] {
    for (const auto& line : activity())
      if (line.starts_with("Couldn't start Broken automatically: ")) return true;
    return false;
  }));
  EXPECT_FALSE(app.core.pm->IsRunning(plain.ID));
  ASSERT_TRUE(app.servers.StopServer(flagged.ID));
  ASSERT_TRUE(waitStopped(flagged.ID));
}

TEST_F(RunningServers, RestartOfAStoppedServerIsAPlainStart) {
  const auto game = fakeGame("--game fake --ready --echo");
  const auto s = fakeServer(game);
  ASSERT_TRUE(app.servers.RestartServer(s.ID));
  EXPECT_TRUE(app.core.pm->IsRunning(s.ID));
  EXPECT_EQ(serverEvents(s.ID, "restart"), 0);
  EXPECT_EQ(serverEvents(s.ID, "start"), 1);
  ASSERT_TRUE(app.servers.StopServer(s.ID));
  ASSERT_TRUE(waitStopped(s.ID));
}

TEST_F(RunningServers, RestartStopsThenStartsOnceTheProcessIsGone) {
  FakeClock clock;
  FakeSleeper sleeper(clock);
  app.core.clock = &clock;
  app.core.sleeper = &sleeper;
  const auto game = fakeGame("--game fake --ready --echo");
  const auto s = fakeServer(game);
  ASSERT_TRUE(app.servers.StartServer(s.ID));
  ASSERT_TRUE(waitStatus(s.ID, "running"));

  ASSERT_TRUE(app.servers.RestartServer(s.ID));
  auto events = app.core.db->Metrics(s.ID, 0);
  ASSERT_TRUE(events);
  ASSERT_EQ(serverEvents(s.ID, "restart"), 1);
  for (const auto& e : events->Events) {
    if (e.Kind == "restart") {
      EXPECT_EQ(e.TS, unixSeconds(clock.now()));
    }
  }
  // Step the delayed start's waits until the second process is up; only once the first is gone,
  // so a slow exit never uses up the sixty checks.
  ASSERT_TRUE(eventually([&] {
    if (sleeper.sleeping() > 0 && !app.core.pm->IsRunning(s.ID)) sleeper.advanceToNextWake();
    return serverEvents(s.ID, "start") == 2 && app.core.pm->IsRunning(s.ID);
  }));
  EXPECT_EQ(sleeper.lastDuration(), std::chrono::nanoseconds(1s));  // the pause before the start
  ASSERT_TRUE(waitStatus(s.ID, "running", 2));
  ASSERT_TRUE(app.servers.StopServer(s.ID));
  ASSERT_TRUE(waitStopped(s.ID));
}

TEST_F(RunningServers, RestartGivesUpWhenTheServerOutlivesSixtyChecks) {
  FakeClock clock;
  FakeSleeper sleeper(clock);
  app.core.sleeper = &sleeper;
  const auto game = fakeGame("--game fake --ready --ignore-stop --echo");
  const auto s = fakeServer(game);
  ASSERT_TRUE(app.servers.StartServer(s.ID));
  ASSERT_TRUE(app.servers.RestartServer(s.ID));
  for (size_t check = 1; check <= 60; ++check) {
    ASSERT_TRUE(sleeper.waitForCalls(check)) << check;
    EXPECT_EQ(sleeper.lastDuration(), std::chrono::nanoseconds(500ms));
    ASSERT_TRUE(sleeper.advanceToNextWake());
  }
  // The task is over: once the process is gone nothing starts it again.
  app.core.pm->StopAll();
  ASSERT_TRUE(waitStopped(s.ID));
  EXPECT_FALSE(sleeper.waitForCalls(61, 300ms));
  EXPECT_EQ(serverEvents(s.ID, "start"), 1);
}

TEST_F(RunningServers, ShutdownEndsAPendingDelayedStart) {
  FakeClock clock;
  FakeSleeper sleeper(clock);
  app.core.sleeper = &sleeper;
  const auto game = fakeGame("--game fake --ready --ignore-stop --echo");
  const auto s = fakeServer(game);
  ASSERT_TRUE(app.servers.StartServer(s.ID));
  ASSERT_TRUE(app.servers.RestartServer(s.ID));
  ASSERT_TRUE(sleeper.waitForSleepers(1));
  app.shutdown();  // must not wait for the fake clock
  EXPECT_TRUE(waitStopped(s.ID));
  EXPECT_EQ(statusEvents(s.ID, "starting"), 1);
}

// A deletion holds the server like a start does: neither begins while the other is under way.
TEST_F(RunningServers, StartAndDeleteNeverBothGoAhead) {
  const auto game = fakeGame("--game fake --ready --echo");
  {
    const auto s = fakeServer(game, "held");
    auto deleting = app.core.claims.take(s, app::ServerClaims::Kind::Delete);
    ASSERT_TRUE(deleting);
    EXPECT_EQ(errorOf(app.servers.StartServer(s.ID)), "server is being deleted");
    EXPECT_EQ(errorOf(app.servers.DeleteServer(s.ID, false)), "server is being deleted");
  }
  {
    const auto s = fakeServer(game, "starting");
    auto starting = app.core.claims.take(s, app::ServerClaims::Kind::Start);
    ASSERT_TRUE(starting);
    EXPECT_EQ(errorOf(app.servers.DeleteServer(s.ID, true)), "stop the server before deleting it");
    EXPECT_TRUE(fs::exists(s.Directory));
  }

  int started = 0, deleted = 0;
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    const auto s = fakeServer(game, "race " + std::to_string(round));
    std::atomic<bool> go{false};
    Status start = ok(), del = ok();
    std::thread a([&] {
      while (!go) std::this_thread::yield();
      start = app.servers.StartServer(s.ID);
    });
    std::thread b([&] {
      while (!go) std::this_thread::yield();
      del = app.servers.DeleteServer(s.ID, true);
    });
    go = true;
    a.join();
    b.join();
    ASSERT_NE(bool(start), bool(del)) << errorOf(start) << " / " << errorOf(del);
    if (start) {
      ++started;
      EXPECT_TRUE(app.servers.GetServer(s.ID));
      ASSERT_TRUE(app.servers.StopServer(s.ID));
      ASSERT_TRUE(waitStopped(s.ID));
      ASSERT_TRUE(app.servers.DeleteServer(s.ID, true));
    } else {
      ++deleted;
      EXPECT_FALSE(app.core.pm->IsRunning(s.ID)) << errorOf(start);
      EXPECT_FALSE(fs::exists(s.Directory));
    }
    EXPECT_TRUE(app.core.pm->RunningIDs().empty());
  }
  EXPECT_EQ(started + deleted, 50);
}

TEST_F(RunningServers, AGameWithoutAnExecutableSaysSo) {
  database::Game g;
  g.Name = "No exe";
  g.Slug = "no-exe";
  g.ExecutableLinux = " ";
  auto game = app.core.db->CreateGame(g);
  ASSERT_TRUE(game);
  const auto s = fakeServer(*game);
  EXPECT_EQ(errorOf(app.servers.StartServer(s.ID)), "game \"No exe\" has no executable configured");
  EXPECT_FALSE(app.core.pm->IsRunning(s.ID));
}

TEST_F(RunningServers, ShutdownWaitsBrieflyForTasksThenStopsServersAndDropsLateEvents) {
  FakeClock clock;
  FakeSleeper sleeper(clock);
  app.core.sleeper = &sleeper;
  const auto game = fakeGame("--game fake --ready --ignore-stop --echo");
  const auto s = fakeServer(game);
  ASSERT_TRUE(app.servers.StartServer(s.ID));
  ASSERT_TRUE(app.servers.RestartServer(s.ID));  // its delayed start waits on the fake clock
  ASSERT_TRUE(sleeper.waitForSleepers(1));
  // A task that waits for a child of its own and does not heed the stop, as an install waits
  // for its installer; it emits once more when the child is done.
  std::promise<void> childDone;
  std::shared_future<void> child = childDone.get_future().share();
  std::atomic<bool> heard{false}, emitted{false};
  app.core.spawnTask([&, child](std::stop_token stop) {
    child.wait();
    heard = stop.stop_requested();
    app.core.emit("test:late", Json{{"after", "shutdown"}});
    emitted = true;
  });

  const auto began = std::chrono::steady_clock::now();
  app.shutdown();
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, app::App::kTasksGrace - 100ms);
  EXPECT_LT(took, app::App::kTasksGrace + 5s) << "shutdown waited for the task";
  EXPECT_TRUE(waitStopped(s.ID));
  EXPECT_FALSE(app.core.pm->IsRunning(s.ID));

  const size_t before = [&] {
    std::lock_guard lock(shell.mu);
    return shell.events.size();
  }();
  EXPECT_EQ(statusEvents(s.ID, "starting"), 1) << "the delayed start ran";
  childDone.set_value();
  ASSERT_TRUE(eventually([&] { return emitted.load(); }));
  EXPECT_TRUE(heard);
  std::lock_guard lock(shell.mu);
  EXPECT_EQ(shell.events.size(), before) << "an event reached the shell after shutdown";
}

TEST_F(RunningServers, AServerWhoseGameIsGoneDoesNotStart) {
  const auto game = fakeGame("--game fake --ready --echo");
  const auto s = fakeServer(game);
  ASSERT_TRUE(app.core.db->DeleteGame(game.ID));
  EXPECT_EQ(errorOf(app.servers.StartServer(s.ID)), "this server's game definition is missing");
  EXPECT_EQ(errorOf(app.servers.StartServer(999999)), "not found");
}

// --- the Java check ---

// A second copy of the program on the same data folder, started after the fixture's, with the
// same administrator signed in.
class TwoCopies : public AppServers {
 protected:
  void SetUp() override {
    AppServers::SetUp();
    // Its follow looks only when the test calls it.
    other.otherCopies.sleeper = &followSleeper;
    other.startup(otherShell);
    ASSERT_TRUE(otherShell.fatals.empty()) << otherShell.fatals.front();
    other.core.setUser(app.core.user());
  }
  void TearDown() override {
    other.shutdown();
    AppServers::TearDown();
  }
  // The other copy's events of that name, of one server when `id` is given.
  std::vector<Json> otherEvents(const std::string& name, std::optional<int64_t> id = std::nullopt) {
    std::vector<Json> out;
    std::lock_guard lock(otherShell.mu);
    for (const auto& [ev, p] : otherShell.events)
      if (ev == name && (!id || p.value("serverId", int64_t{0}) == *id)) out.push_back(p);
    return out;
  }
  FakeClock followClock;
  FakeSleeper followSleeper{followClock};
  FakeShell otherShell;
  app::App other;
};

// A server that runs in one copy runs for the other: what a running server refuses is refused
// there saying where it runs, a start as already running, and a backup goes ahead.
// Once it has stopped, the other copy's rollback goes ahead; two restores at once are one too many.
TEST_F(TwoCopies, AServerRunningInOneCopyIsRunningForTheOther) {
  const auto s = fakeServer(fakeGame("--game fake --ready --echo --stop-cmd stop"));
  auto snap = app.snapshots.CreateSnapshot(s.ID, "");
  auto backup = app.backups.CreateBackup(s.ID);
  ASSERT_TRUE(snap && backup);
  ASSERT_TRUE(app.servers.StartServer(s.ID));
  ASSERT_TRUE(waitStatus(s.ID, "running"));

  const std::string there = "this server runs in another Mavol window: stop it there first";
  EXPECT_EQ(errorOf(other.snapshots.RestoreSnapshot(snap->ID)), there);
  EXPECT_EQ(errorOf(other.backups.RestoreBackup(backup->ID)), there);
  EXPECT_EQ(errorOf(other.servers.DeleteServer(s.ID, false)), there);
  EXPECT_EQ(errorOf(other.servers.StartServer(s.ID)), "server is already running");
  EXPECT_EQ(errorOf(other.servers.StopServer(s.ID)), "this server runs in another Mavol window: stop it there");
  EXPECT_TRUE(other.backups.CreateBackup(s.ID));

  ASSERT_TRUE(app.servers.StopServer(s.ID));
  ASSERT_TRUE(waitStopped(s.ID));
  EXPECT_EQ(errorOf(other.servers.StopServer(s.ID)), "server is not running");
  {
    auto restoring = app.core.claims.take(s, app::ServerClaims::Kind::Restore);
    ASSERT_TRUE(restoring);
    EXPECT_EQ(errorOf(other.snapshots.RestoreSnapshot(snap->ID)), "a restore of this server is under way");
  }
  EXPECT_TRUE(other.snapshots.RestoreSnapshot(snap->ID));
}

// What the other copy says of a server that runs in the first: a restart and a console command
// answer as a stop does, an edit is refused as it is there, and its list hears of the start and
// of the stop.
TEST_F(TwoCopies, TheOtherCopyTellsWhereAServerRunsAndFollowsItsStartAndStop) {
  const auto s = fakeServer(fakeGame("--game fake --ready --echo"));
  const auto otherStatuses = [&] {
    std::vector<std::pair<std::string, bool>> out;
    std::lock_guard lock(otherShell.mu);
    for (const auto& [ev, p] : otherShell.events)
      if (ev == "server:status" && p.value("serverId", int64_t{0}) == s.ID)
        out.emplace_back(p.value("status", ""), p.value("elsewhere", false));
    return out;
  };
  EXPECT_EQ(other.otherCopies.ServerRunsElsewhere(s.ID), false);
  ASSERT_TRUE(app.servers.StartServer(s.ID));
  ASSERT_TRUE(waitStatus(s.ID, "running"));

  EXPECT_EQ(other.otherCopies.ServerRunsElsewhere(s.ID), true);
  EXPECT_EQ(app.otherCopies.ServerRunsElsewhere(s.ID), false);
  EXPECT_EQ(errorOf(other.servers.RestartServer(s.ID)), "this server runs in another Mavol window: restart it there");
  EXPECT_EQ(errorOf(other.commands.SendServerCommand(s.ID, "say hi")),
            "this server runs in another Mavol window: send the command there");
  auto renamed = s;
  renamed.Name = "Renamed";
  EXPECT_EQ(errorOf(other.servers.UpdateServer(renamed)), "this server runs in another Mavol window: stop it there first");
  EXPECT_EQ(errorOf(app.servers.UpdateServer(renamed)), "stop the server before editing it");

  other.otherCopies.follow();
  auto seen = otherStatuses();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), (std::pair<std::string, bool>{"running", true}));

  ASSERT_TRUE(app.servers.StopServer(s.ID));
  ASSERT_TRUE(waitStopped(s.ID));
  other.otherCopies.follow();
  seen = otherStatuses();
  EXPECT_EQ(seen.back(), (std::pair<std::string, bool>{"stopped", false}));
  EXPECT_EQ(std::ranges::count(seen, std::pair<std::string, bool>{"stopped", false}), 1);
  {
    std::lock_guard lock(otherShell.mu);
    auto last = std::ranges::find_if(otherShell.events.rbegin(), otherShell.events.rend(), [&](const auto& e) {
      return e.first == "server:players" && e.second.value("serverId", int64_t{0}) == s.ID;
    });
    ASSERT_NE(last, otherShell.events.rend());
    EXPECT_EQ(last->second.value("count", int64_t{-1}), 0);
  }

  // Stopped everywhere: the other copy edits and restarts it as its own.
  EXPECT_EQ(other.otherCopies.ServerRunsElsewhere(s.ID), false);
  EXPECT_TRUE(other.servers.UpdateServer(renamed));
  ASSERT_TRUE(other.servers.RestartServer(s.ID));
  ASSERT_TRUE(eventually([&] { return other.core.pm->IsRunning(s.ID); }));
  EXPECT_EQ(errorOf(app.servers.RestartServer(s.ID)), "this server runs in another Mavol window: restart it there");
  ASSERT_TRUE(other.servers.StopServer(s.ID));
  ASSERT_TRUE(eventually([&] { return !other.core.pm->IsRunning(s.ID); }));
}

// The game update of a server running in the other copy is that copy's: the duty holder's tick
// leaves it, the running copy's checks it (a game it can't update is skipped, once).
TEST_F(TwoCopies, AGameUpdateOfAServerRunningInTheOtherCopyIsCheckedThere) {
  const auto s = fakeServer(fakeGame("--game fake --ready --echo"));
  const int64_t now = unixSeconds(app.core.clock->now());
  std::tm local{};
  const time_t t = static_cast<time_t>(now);
  localtime_r(&t, &local);
  app::AutoUpdateConfig c;
  c.Enabled = true;
  c.Hour = local.tm_hour;
  c.EmptyOnly = false;
  ASSERT_TRUE(app.autoUpdates.SetAutoUpdateConfig(s.ID, c));
  const auto autoLines = [&] {
    auto a = activity();
    return std::ranges::count_if(a, [](const std::string& l) { return l.starts_with("Auto-update"); });
  };
  ASSERT_TRUE(other.servers.StartServer(s.ID));
  ASSERT_TRUE(eventually([&] { return other.core.pm->IsRunning(s.ID); }));

  app.autoUpdates.autoUpdateTick(now);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(autoLines(), 0);
  other.autoUpdates.autoUpdateTick(now);
  ASSERT_TRUE(eventually([&] { return autoLines() == 1; }));
  auto a = activity();
  EXPECT_EQ(std::ranges::count_if(a, [](const std::string& l) {
              return l.starts_with("Auto-update: Fake game fake-game can't be updated automatically");
            }),
            1);
  ASSERT_TRUE(other.servers.StopServer(s.ID));
  ASSERT_TRUE(eventually([&] { return !other.core.pm->IsRunning(s.ID); }));
}

// The other window's list follows this one's: a server added, one edited (renamed) and one deleted
// are told at its next look, once, with their ids.
TEST_F(TwoCopies, TheOtherCopyFollowsNewDeletedAndRenamedServers) {
  const auto game = fakeGame("--game fake --ready --echo");
  auto kept = fakeServer(game, "Kept");
  const auto gone = fakeServer(game, "Gone");
  other.otherCopies.follow();
  const size_t before = otherEvents("servers:changed").size();
  const auto added = fakeServer(game, "Added");
  kept.Name = "Renamed";
  ASSERT_TRUE(app.servers.UpdateServer(kept));
  ASSERT_TRUE(app.servers.DeleteServer(gone.ID, true));
  other.otherCopies.follow();
  other.otherCopies.follow();
  const auto changes = otherEvents("servers:changed");
  ASSERT_EQ(changes.size(), before + 1);
  EXPECT_EQ(changes.back(), (Json{{"deleted", Json::array({gone.ID})}, {"added", Json::array({added.ID})}, {"changed", Json::array({kept.ID})}}));
}

// What the other window's page listed before its follow first looked is what that look compares
// from: a server deleted in between, just after the window started, is told as any delete is.
TEST_F(TwoCopies, ADeleteBetweenThePagesListAndTheFirstLookIsTold) {
  const auto game = fakeGame("--game fake --ready --echo");
  fakeServer(game, "Kept");
  const auto gone = fakeServer(game, "Gone");
  const auto listed = other.operations().call("GetServers", Json::array());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  ASSERT_TRUE(app.servers.DeleteServer(gone.ID, true));
  other.otherCopies.follow();
  const auto changes = otherEvents("servers:changed");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes.back(), (Json{{"deleted", Json::array({gone.ID})}, {"added", Json::array()}, {"changed", Json::array()}}));
  // Listed again, nothing has changed since: nothing more is told.
  ASSERT_TRUE(other.operations().call("GetServers", Json::array()));
  other.otherCopies.follow();
  EXPECT_EQ(otherEvents("servers:changed").size(), 1u);
}

// The copy running a server is killed while it starts: its Running claim goes with it, and the
// copy that survives stores the status as it is (stopped, 0 players) and tells its page, once. A
// status left by a copy killed before this one looked is stored so at its second look (at the
// first it could be this copy's own server, whose exit is writing "stopped").
TEST_F(TwoCopies, AServerOfAKilledCopyIsStoredStoppedByTheSurvivor) {
  const auto game = fakeGame("--game fake --ready --echo");
  const auto s = fakeServer(game);
  const auto left = fakeServer(game, "Left");
  ASSERT_TRUE(app.core.db->SetServerStatus(left.ID, "running"));
  ClaimHolder running;
  running.hold(dataDir, s, app::ServerClaims::Kind::Running);
  ASSERT_TRUE(app.core.db->SetServerStatus(s.ID, "starting"));
  ASSERT_TRUE(app.core.db->SetServerPlayers(s.ID, 2));
  other.otherCopies.follow();
  EXPECT_TRUE(otherEvents("server:status", left.ID).empty());
  ASSERT_FALSE(otherEvents("server:status", s.ID).empty());
  EXPECT_EQ(otherEvents("server:status", s.ID).back(), (Json{{"serverId", s.ID}, {"status", "starting"}, {"elsewhere", true}}));

  running.kill();
  other.otherCopies.follow();
  auto stored = app.core.db->GetServer(s.ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Status, "stopped");
  EXPECT_EQ(stored->PlayerCount, 0);
  EXPECT_EQ(app.core.db->GetServer(left.ID)->Status, "stopped");
  const auto statuses = otherEvents("server:status", s.ID);
  EXPECT_EQ(statuses.back(), (Json{{"serverId", s.ID}, {"status", "stopped"}, {"elsewhere", false}}));
  EXPECT_EQ(std::ranges::count(statuses, statuses.back()), 1);
  EXPECT_EQ(otherEvents("server:players", s.ID).back(), (Json{{"serverId", s.ID}, {"count", 0}}));
  EXPECT_TRUE(other.servers.UpdateServer(*stored));
}

// A copy hangs holding claims.lock: where a server runs can't be told, so a rename and a rollback
// are refused, not done as if it ran nowhere; once the lock is free the rename goes ahead.
TEST_F(TwoCopies, AHungClaimsLockRefusesWorkThatMustKnowWhereAServerRuns) {
  auto s = fakeServer(fakeGame("--game fake --ready --echo"), "Before");
  auto snap = app.snapshots.CreateSnapshot(s.ID, "");
  ASSERT_TRUE(snap);
  auto hung = files::FileLock::open(paths::join(dataDir, "claims.lock"));
  ASSERT_TRUE(hung && *hung->tryExclusive());
  s.Name = "After";
  EXPECT_EQ(errorOf(other.servers.UpdateServer(s)), "another Mavol window holds claims.lock too long; try again");
  EXPECT_NE(errorOf(other.snapshots.RestoreSnapshot(snap->ID)).find("holds claims.lock too long"), std::string::npos);
  EXPECT_EQ(app.core.db->GetServer(s.ID)->Name, "Before");
  hung->unlock();
  EXPECT_TRUE(other.servers.UpdateServer(s));
}

class JavaCheck : public AppServers {
 protected:
  void SetUp() override {
    AppServers::SetUp();
    empty = root + "/empty-bin";
    fs::create_directories(empty);
  }
  // A folder holding a file `name` with the given mode.
  std::string binWith(const std::string& folder, const std::string& name, fs::perms mode) {
    fs::create_directories(folder);
    writeText(folder + "/" + name, "#!/bin/sh\n");
    fs::permissions(folder + "/" + name, mode);
    return folder;
  }
  std::string empty;
};

constexpr const char* kNoJava =
    "Minecraft: Java Edition needs a Java runtime to run, but none was found. Install Java (JRE 17 "
    "or newer, e.g. Adoptium Temurin) with the \"add to PATH\" option, then start the server again";

std::string javaHomeError(const std::string& home) {
  return "Java is installed at JAVA_HOME (" + home +
         ") but isn't on the system PATH — add its bin folder to PATH (or reinstall Java with the "
         "\"add to PATH\" option), then start the server again";
}

TEST_F(JavaCheck, JavaOnThePathPasses) {
  const auto bin = binWith(root + "/jre/bin", "java", fs::perms::owner_all);
  ScopedEnv path("PATH", empty + "::relative:" + bin);
  ScopedEnv home("JAVA_HOME", std::nullopt);
  EXPECT_TRUE(app.servers.checkJavaRuntime());
}

TEST_F(JavaCheck, MessagesWhenJavaIsNotOnThePath) {
  const std::string jdk = root + "/jdk";
  binWith(jdk + "/bin", "java", fs::perms::owner_all);
  const std::string winJdk = root + "/winjdk";
  binWith(winJdk + "/bin", "java.exe", fs::perms::owner_read);
  // Not executable, and a folder named java: neither counts as java on the path.
  const auto notExec = binWith(root + "/noexec", "java", fs::perms::owner_read);
  fs::create_directories(root + "/dir/java");

  struct Case {
    std::string path;
    std::optional<std::string> javaHome;
    std::string error;
  };
  const Case cases[] = {
      {empty, std::nullopt, kNoJava},
      {empty, "  ", kNoJava},
      {empty, root + "/nowhere", kNoJava},
      {empty, "  " + jdk + "\t", javaHomeError(jdk)},
      {empty, winJdk, javaHomeError(winJdk)},
      {notExec + ":" + root + "/dir", std::nullopt, kNoJava},
  };
  for (const auto& c : cases) {
    ScopedEnv path("PATH", c.path);
    ScopedEnv home("JAVA_HOME", c.javaHome);
    EXPECT_EQ(errorOf(app.servers.checkJavaRuntime()), c.error) << c.path << " / " << c.javaHome.value_or("-");
  }
}

TEST_F(JavaCheck, AMinecraftJavaServerWithoutJavaFailsBeforeAnyEvent) {
  ScopedEnv path("PATH", empty);
  ScopedEnv home("JAVA_HOME", std::nullopt);
  const auto s = fakeServer(catalogueGame("minecraft-java"));
  const size_t before = shell.events.size();
  EXPECT_EQ(errorOf(app.servers.StartServer(s.ID)), kNoJava);
  EXPECT_FALSE(app.core.pm->IsRunning(s.ID));
  std::lock_guard lock(shell.mu);
  EXPECT_EQ(shell.events.size(), before);
}

}  // namespace
}  // namespace mavol::testing
