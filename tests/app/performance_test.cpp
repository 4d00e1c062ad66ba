// The performance view over stored rows on an injected clock, the thinning of the week view, and
// the metrics janitor on a fake sleeper.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "server_fixture.hpp"
#include "support/fake_clock.hpp"

namespace mavol::testing {
namespace {

// 2023-11-14 22:13:20 UTC; noon of that day in the same zone is what the week buckets use.
constexpr int64_t kNow = 1'700'000'000;
constexpr int64_t kNoon = kNow - (kNow % 86400) + 12 * 3600;

class Performance : public AppServers {
 protected:
  void SetUp() override {
    app.core.clock = &clock;
    app.core.sleeper = &sleeper;
    AppServers::SetUp();
    // The janitor compacts once at start-up, then sleeps beside the scheduled-task loop, the
    // update watcher and the server auto-updater; a test's rows come after that round.
    ASSERT_TRUE(sleeper.waitForSleepers(4));
    server = fakeServer(fakeGame("--game fake --ready --echo"));
  }
  Result<Json> view(const Json& id, const Json& range) {
    return app.operations().call("GetPerformance", Json::array({id, range}));
  }

  FakeClock clock{WallTime(std::chrono::seconds(kNow))};
  FakeSleeper sleeper{clock};
  database::Server server;
};

TEST_F(Performance, ViewsOfTheThreeRanges) {
  auto& db = *app.core.db;
  const int64_t id = server.ID;
  // A raw row of the last hour, one of the last day, and two in one 5-minute bucket of the week.
  ASSERT_TRUE(db.AddMetric(id, kNow - 60, 12.5, 300, 2));
  ASSERT_TRUE(db.AddMetric(id, kNow - 7200, 50, 500, -1));
  ASSERT_TRUE(db.AddMetric(id, kNoon - 86400 + 70, 10, 100, 1));    // 12:01:10 yesterday
  ASSERT_TRUE(db.AddMetric(id, kNoon - 86400 + 290, 30, 200, 3));   // 12:04:50
  ASSERT_TRUE(db.AddMetric(id, kNoon - 2 * 86400 + 10, 1, 1, -1));   // a bucket with no count
  ASSERT_TRUE(db.AddMetric(id, kNoon - 2 * 86400 + 20, 3, 3, -1));
  ASSERT_TRUE(db.AddMetric(id, kNow - 8 * 86400, 99, 99, 9));        // older than the week
  ASSERT_TRUE(db.AddServerEvent(id, kNow - 1800, "crash", "exit code 3"));
  ASSERT_TRUE(db.AddServerEvent(id, kNow - 1700, "autorestart", "attempt 1 of 3"));
  ASSERT_TRUE(db.AddMetric(id + 1000, kNow - 60, 77, 77, 7));       // another server's

  auto hour = view(id, "1h");
  ASSERT_TRUE(hour) << errorOf(hour);
  EXPECT_EQ(*hour, Json::parse(fmt::format(R"({{"range":"1h","from":{},"to":{},"step":15,
      "points":[{{"ts":{},"cpu":12.5,"memMb":300.0,"players":2,"res":0}}],
      "events":[{{"ts":{},"kind":"crash","detail":"exit code 3"}},
                {{"ts":{},"kind":"autorestart","detail":"attempt 1 of 3"}}],
      "running":false}})", kNow - 3600, kNow, kNow - 60, kNow - 1800, kNow - 1700)));

  auto day = view(id, "24h");
  ASSERT_TRUE(day);
  EXPECT_EQ((*day)["from"], kNow - 86400);
  EXPECT_EQ((*day)["step"], 15);
  ASSERT_EQ((*day)["points"].size(), 2u);
  EXPECT_EQ((*day)["points"][0]["players"], nullptr);

  auto week = view(id, "7d");
  ASSERT_TRUE(week);
  EXPECT_EQ((*week)["step"], 300);
  EXPECT_EQ((*week)["from"], kNow - 7 * 86400);
  const Json& points = (*week)["points"];
  ASSERT_EQ(points.size(), 4u) << points;
  EXPECT_EQ(points[0], Json::parse(fmt::format(R"({{"ts":{},"cpu":2.0,"memMb":2.0,"players":null,"res":1}})", kNoon - 2 * 86400)));
  EXPECT_EQ(points[1], Json::parse(fmt::format(R"({{"ts":{},"cpu":20.0,"memMb":150.0,"players":3,"res":1}})", kNoon - 86400)));
  EXPECT_EQ(points[2]["ts"], (kNow - 7200) / 300 * 300);
  EXPECT_EQ((*week)["events"].size(), 2u);

  // Nothing stored: empty lists, never null.
  ASSERT_TRUE(app.core.db->DeleteMetrics(id));
  auto none = view(id, "7d");
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)["points"], Json::array());
  EXPECT_EQ((*none)["events"], Json::array());
}

TEST_F(Performance, BadRangesIdsAndArguments) {
  EXPECT_EQ(errorOf(view(server.ID, "2h")), "unknown range \"2h\"");
  EXPECT_EQ(errorOf(view(server.ID, "1H")), "unknown range \"1H\"");
  EXPECT_EQ(errorOf(view(server.ID, "7d\n")), "unknown range \"7d\\n\"");
  EXPECT_EQ(errorOf(view(-1, "1h")), "not found");
  EXPECT_NE(errorOf(view(server.ID, 7)), "");
  EXPECT_NE(errorOf(view("1", "1h")), "");
  EXPECT_NE(errorOf(app.operations().call("GetPerformance", Json::array({server.ID}))), "");
  app.core.setUser(std::nullopt);
  EXPECT_EQ(errorOf(view(server.ID, "1h")), "sign in to continue");
}

TEST_F(Performance, RunningWhileTheServerRunsOnly) {
  ASSERT_TRUE(app.servers.StartServer(server.ID));
  EXPECT_EQ((*view(server.ID, "1h"))["running"], true);
  ASSERT_TRUE(app.servers.StopServer(server.ID));
  ASSERT_TRUE(waitStopped(server.ID));
  EXPECT_EQ((*view(server.ID, "1h"))["running"], false);
  // The start and the stop, kept.
  EXPECT_TRUE(eventually([&] { return (*view(server.ID, "1h"))["events"].size() == 2; }));
}

TEST(ThinMetrics, GroupsConsecutivePointsOfOneBucket) {
  using database::Metric;
  EXPECT_TRUE(app::thinMetrics({}, 300).empty());
  const auto out = app::thinMetrics({Metric{600, 1, 10, 2, 0}, Metric{899, 3, 30, std::nullopt, 1},
                                     Metric{900, 5, 50, std::nullopt, 0}, Metric{1000, 7, 70, 0, 0}},
                                    300);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].TS, 600);
  EXPECT_DOUBLE_EQ(out[0].CPU, 2);
  EXPECT_DOUBLE_EQ(out[0].MemMB, 20);
  EXPECT_EQ(out[0].Players, std::optional<int64_t>(2));
  EXPECT_EQ(out[0].Res, 1);
  EXPECT_EQ(out[1].TS, 900);
  EXPECT_DOUBLE_EQ(out[1].CPU, 6);
  EXPECT_EQ(out[1].Players, std::optional<int64_t>(0));
}

// The janitor compacts at start-up, then once an hour, and ends with the shutdown.
class Janitor : public TempDataDir {};

TEST_F(Janitor, CompactsAtStartAndHourlyAndEndsAtShutdown) {
  FakeClock clock{WallTime(std::chrono::seconds(kNow))};
  FakeSleeper sleeper(clock);
  FakeShell shell;
  app::App app;
  {
    // Rows from before this start: two days old.
    std::filesystem::create_directories(dataDir);
    auto db = database::DB::Open(dataDir + "/mavol.db");
    ASSERT_TRUE(db) << errorOf(db);
    ASSERT_TRUE((*db)->AddMetric(1, kNow - 2 * 86400, 10, 10, 1));
    ASSERT_TRUE((*db)->AddMetric(1, kNow - 2 * 86400 + 15, 20, 20, 2));
    ASSERT_TRUE((*db)->Close());
  }
  auto rawRows = [&] {
    int n = 0;
    const auto series = app.core.db->Metrics(1, 0);
    for (const auto& m : series->Metrics) n += m.Res == 0;
    return n;
  };
  app.core.clock = &clock;
  app.core.sleeper = &sleeper;
  app.startup(shell);
  ASSERT_TRUE(shell.fatals.empty());
  // The janitor (asleep only after its first round), the scheduled-task loop, the update watcher
  // and the server auto-updater; the steps below show the janitor's hour.
  ASSERT_TRUE(sleeper.waitForSleepers(4));
  EXPECT_EQ(rawRows(), 0);
  EXPECT_EQ(app.core.db->Metrics(1, 0)->Metrics.size(), 1u);

  // A row that falls due within the hour is compacted by the next round.
  ASSERT_TRUE(app.core.db->AddMetric(1, kNow - 86400 + 600, 5, 5, -1));
  clock.advance(std::chrono::minutes(59));
  EXPECT_EQ(rawRows(), 1);
  clock.advance(std::chrono::minutes(1));
  ASSERT_TRUE(sleeper.waitForCalls(2));
  ASSERT_TRUE(eventually([&] { return rawRows() == 0; }));

  app.shutdown();  // does not wait for the fake clock
  // The scheduled-task loop is told to stop, not waited for.
  EXPECT_TRUE(eventually([&] { return sleeper.sleeping() == 0; }));
}

}  // namespace
}  // namespace mavol::testing
