// Scheduled tasks end to end inside the app: the real scheduler, store and process manager on
// an injected clock, with the fake game server standing in for a game that broadcasts with "say".

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "app/server_fixture.hpp"
#include "scheduler/scheduler.hpp"
#include "support/fake_clock.hpp"

namespace mavol::testing {
namespace {

using database::ScheduledTask;

class ScheduleApp : public AppServers {
 protected:
  void SetUp() override {
    app.core.clock = &clock;
    app.core.sleeper = &sleeper;
    AppServers::SetUp();
  }
  // The loops and tasks that wait on the fake clock end before it goes.
  void TearDown() override {
    app.shutdown();
    app.schedule.close();
    app.core.joinTasks();
    AppServers::TearDown();
  }

  // Moves fake time on, one sleeper at a time with a little real time between, until cond holds.
  bool driveUntil(const std::function<bool()>& cond) {
    for (int i = 0; i < 20000; ++i) {
      if (cond()) return true;
      if (sleeper.sleeping() > 0) sleeper.advanceToNextWake();
      std::this_thread::sleep_for(10ms);
    }
    return cond();
  }

  std::vector<std::string> echoed(int64_t id) {
    std::vector<std::string> out;
    std::lock_guard lock(shell.mu);
    for (const auto& [ev, p] : shell.events) {
      if (ev != "server:console" || p.value("serverId", int64_t{0}) != id) continue;
      std::string text = p["line"].value("text", "");
      if (text.starts_with("echo: ")) out.push_back(text.substr(6));
    }
    return out;
  }

  int consoleCount(int64_t id, const std::string& text) {
    return countEvents("server:console", [&](const Json& p) {
      return p.value("serverId", int64_t{0}) == id && p["line"].value("text", "") == text;
    });
  }

  bool logged(const std::string& line) {
    auto a = activity();
    return std::find(a.begin(), a.end(), line) != a.end();
  }

  ScheduledTask task(int64_t serverId, std::string type, std::string payload = "") {
    ScheduledTask t;
    t.ServerID = serverId;
    t.Type = std::move(type);
    t.Schedule = "every:60";
    t.Payload = std::move(payload);
    t.Enabled = true;
    return t;
  }

  // A second copy of the program on the same data folder, on a clock of its own.
  struct OtherCopy {
    OtherCopy() {
      app->core.clock = &clock;
      app->core.sleeper = &sleeper;
    }
    FakeClock clock;
    FakeSleeper sleeper{clock};
    FakeShell shell;
    std::unique_ptr<app::App> app = std::make_unique<app::App>();
  };

  FakeClock clock;
  FakeSleeper sleeper{clock};
};

TEST_F(ScheduleApp, AnnouncedRestartWarnsSendsTheCommandAndRestarts) {
  auto game = catalogueGame("terraria");
  game.ExecutableLinux = "fake_server";
  game.LaunchArgs = "--game terraria --ready --join Steve --stop-cmd " + game.StopCommand + " --echo";
  ASSERT_TRUE(app.core.db->UpdateGame(game));
  const auto server = fakeServer(game);
  ASSERT_TRUE(app.servers.startServer(server.ID));
  ASSERT_TRUE(eventually([&] { return app.core.pm->PlayerState(server.ID).Count == 1; }));

  auto made = app.schedule.CreateScheduledTask(
      task(server.ID, "announced_restart", R"({"countdown":[1],"emptyOnly":false,"command":"save"})"));
  ASSERT_TRUE(made) << errorOf(made);
  // Once the run has begun the loop stops, so however far the fake clock is driven below (on a slow
  // machine past the next hour), the task runs once.
  ASSERT_TRUE(driveUntil([&] { return logged("Scheduled chained restart"); }));
  app.schedule.stop();
  ASSERT_TRUE(driveUntil([&] { return logged("Chained restart completed"); }));
  ASSERT_TRUE(driveUntil([&] { return statusEvents(server.ID, "running") >= 2; }));
  // The stop command is not echoed: the fake server answers it by stopping.
  EXPECT_EQ(echoed(server.ID),
            (std::vector<std::string>{"say Server restarting in 1 minute(s)", "save"}));
  EXPECT_EQ(consoleCount(server.ID, "Stopping the server"), 1);
  EXPECT_TRUE(logged("Scheduled chained restart"));
}

TEST_F(ScheduleApp, OperationsNeedASignInAndCheckOnlyAnnouncedRestartPayloads) {
  const auto server = fakeServer(fakeGame("--game fake --ready --echo"));
  auto bad = app.schedule.CreateScheduledTask(task(server.ID, "announced_restart", R"({"waitMax":"x"})"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("invalid chain settings: "));
  auto odd = task(server.ID, "command", "{not json");
  odd.Schedule = "whenever";
  auto made = app.schedule.CreateScheduledTask(odd);
  ASSERT_TRUE(made) << errorOf(made);
  auto list = app.schedule.GetScheduledTasks(server.ID);
  ASSERT_TRUE(list && list->size() == 1);
  EXPECT_EQ((*list)[0].Schedule, "whenever");

  // An edit stores a payload that no longer parses; each run then logs the parse error.
  auto edited = *made;
  edited.Type = "announced_restart";
  edited.Enabled = false;
  ASSERT_TRUE(app.schedule.UpdateScheduledTask(edited));
  app.schedule.runScheduledTask(edited);
  auto a = activity();
  ASSERT_GE(a.size(), 2u);
  EXPECT_EQ(a[a.size() - 2], "Scheduled chained restart");
  EXPECT_TRUE(a.back().starts_with("invalid chain settings: "));

  // Wrong argument types are the bridge's error.
  auto wrong = app.operations().call("CreateScheduledTask", Json::parse(R"([{"serverId":"x"}])"));
  EXPECT_FALSE(wrong);

  app.core.setUser(std::nullopt);
  EXPECT_FALSE(app.schedule.GetScheduledTasks(server.ID));
  EXPECT_FALSE(app.schedule.CreateScheduledTask(odd));
  EXPECT_FALSE(app.schedule.UpdateScheduledTask(edited));
  EXPECT_FALSE(app.schedule.DeleteScheduledTask(made->ID));
  signIn("admin");
  ASSERT_TRUE(app.schedule.DeleteScheduledTask(made->ID));
  list = app.schedule.GetScheduledTasks(server.ID);
  EXPECT_TRUE(list && list->empty());
}

TEST_F(ScheduleApp, EachTypeLogsAndActs) {
  const auto server = fakeServer(fakeGame("--game fake --ready --echo"));
  const size_t before = activity().size();
  app.schedule.runScheduledTask(task(server.ID, "command", ""));
  app.schedule.runScheduledTask(task(server.ID, "reboot", ""));
  EXPECT_EQ(activity().size(), before);

  // A restart of a stopped server starts it.
  app.schedule.runScheduledTask(task(server.ID, "restart"));
  ASSERT_TRUE(waitStatus(server.ID, "running"));
  app.schedule.runScheduledTask(task(server.ID, "command", "hello"));
  ASSERT_TRUE(eventually([&] {
    auto e = echoed(server.ID);
    return std::find(e.begin(), e.end(), "hello") != e.end();
  }));
  app.schedule.runScheduledTask(task(server.ID, "snapshot"));
  app.schedule.runScheduledTask(task(server.ID, "backup"));
  EXPECT_TRUE(logged("Scheduled restart"));
  EXPECT_TRUE(logged("Scheduled snapshot"));
  EXPECT_TRUE(logged("Scheduled backup"));
  auto snaps = app.core.db->ListSnapshots(server.ID);
  ASSERT_TRUE(snaps && snaps->size() == 1);
  EXPECT_EQ((*snaps)[0].Label, "Scheduled snapshot");

  app.schedule.runScheduledTask(task(999, "backup"));
  auto a = activity();
  EXPECT_TRUE(a.back().starts_with("Scheduled backup failed: ")) << a.back();
}

// Two copies of the program on one data folder run the schedules in one of them: the first one
// started. A due task runs once; the other copy's ticks skip it until the first one ends, and at
// its next tick then the other takes the schedules over.
TEST_F(ScheduleApp, TwoCopiesRunADueTaskOnceAndTheOtherTakesOverWhenOneEnds) {
  const auto server = fakeServer(fakeGame("--game fake --ready"));
  auto t = task(server.ID, "backup");
  auto created = app.core.db->CreateTask(t);
  ASSERT_TRUE(created);
  const auto lastRun = [&] {
    auto tasks = app.core.db->ListTasks(server.ID);
    return tasks && tasks->size() == 1 ? (*tasks)[0].LastRun.value_or(0) : -1;
  };
  const auto backups = [&] {
    auto list = app.core.db->ListBackups(server.ID);
    return list ? list->size() : 0u;
  };
  const int64_t due = unixSeconds(clock.now()) - 3600;
  ASSERT_TRUE(app.core.db->SetTaskLastRun(created->ID, due));

  OtherCopy other;
  other.app->startup(other.shell);
  ASSERT_TRUE(other.shell.fatals.empty());
  // Every loop of the other copy asleep; then its minute tick, which leaves the task alone.
  ASSERT_TRUE(other.sleeper.waitForSleepers(4));
  const size_t calls = other.sleeper.calls(), asleep = other.sleeper.sleeping();
  other.clock.advance(scheduler::kPeriod);
  ASSERT_TRUE(eventually([&] { return other.sleeper.calls() > calls && other.sleeper.sleeping() == asleep; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(lastRun(), due);

  clock.advance(scheduler::kPeriod);
  ASSERT_TRUE(eventually([&] { return backups() == 1; }));
  EXPECT_GT(lastRun(), due);

  // The first copy ends: the other's next tick runs what is due.
  app.shutdown();
  ASSERT_TRUE(other.app->core.db->SetTaskLastRun(created->ID, due));
  other.clock.advance(scheduler::kPeriod);
  ASSERT_TRUE(eventually([&] {
    auto list = other.app->core.db->ListBackups(server.ID);
    return list && list->size() == 2;
  }));
  other.app->shutdown();
}

// A server running in the copy that does not hold the duties: its scheduled restart is carried
// out there, once. The duty holder's tick leaves it alone, the running copy's restarts it.
TEST_F(ScheduleApp, AScheduledRestartOfAServerRunningInAnotherCopyIsCarriedOutThere) {
  const auto server = fakeServer(fakeGame("--game fake --ready --echo"));
  auto created = app.core.db->CreateTask(task(server.ID, "restart"));
  ASSERT_TRUE(created);
  const int64_t due = unixSeconds(clock.now()) - 3600;
  ASSERT_TRUE(app.core.db->SetTaskLastRun(created->ID, due));
  const auto lastRun = [&] {
    auto tasks = app.core.db->ListTasks(server.ID);
    return tasks && tasks->size() == 1 ? (*tasks)[0].LastRun.value_or(0) : -1;
  };
  const auto restarts = [&] {
    return std::ranges::count(activity(), std::string("Scheduled restart"));
  };

  OtherCopy other;
  other.app->startup(other.shell);
  ASSERT_TRUE(other.shell.fatals.empty());
  other.app->core.setUser(app.core.user());
  const auto otherRunning = [&] {
    std::lock_guard lock(other.shell.mu);
    return std::ranges::count_if(other.shell.events, [&](const auto& e) {
      return e.first == "server:status" && e.second.value("serverId", int64_t{0}) == server.ID &&
             e.second.value("status", "") == "running";
    });
  };
  ASSERT_TRUE(other.app->servers.StartServer(server.ID));
  ASSERT_TRUE(eventually([&] { return otherRunning() == 1; }));
  ASSERT_TRUE(other.sleeper.waitForSleepers(4));

  // The duty holder's tick: the server runs elsewhere, so the task stays due.
  const size_t calls = sleeper.calls();
  clock.advance(scheduler::kPeriod);
  ASSERT_TRUE(eventually([&] { return sleeper.calls() > calls; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(lastRun(), due);
  EXPECT_EQ(restarts(), 0);

  // The running copy's tick restarts it. Its waits are driven in small steps, which keep the
  // fake time far from the task's next run.
  other.clock.advance(scheduler::kPeriod);
  for (int i = 0; i < 2000 && otherRunning() < 2; ++i) {
    other.clock.advance(250ms);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(otherRunning(), 2);
  EXPECT_GT(lastRun(), due);
  EXPECT_EQ(restarts(), 1);
  EXPECT_EQ(serverEvents(server.ID, "restart"), 1);
  EXPECT_FALSE(app.core.pm->IsRunning(server.ID));
  other.app->shutdown();
}

}  // namespace
}  // namespace mavol::testing
