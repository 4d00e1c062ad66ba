// The resource sampler on an injected clock and sleeper: when samples and rows come, what a row
// holds, and that each run starts with an empty accumulator.

#include <gtest/gtest.h>

#include <algorithm>

#include "process/fixture.hpp"
#include "support/fake_clock.hpp"

namespace mavol::process::testing {
namespace {

using mavol::testing::FakeClock;
using mavol::testing::FakeSleeper;

class SamplerTest : public ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    ManagerOptions opts;
    opts.clock = &clock;
    opts.sleeper = &sleeper;
    makeManager(opts);
    Hooks hooks;
    hooks.startSampler = startSampler;
    mgr->SetHooks(std::move(hooks));
  }
  void TearDown() override {
    mgr.reset();
    ProcessTest::TearDown();
  }

  std::vector<database::Metric> rows(int64_t id) { return db->Metrics(id, 0)->Metrics; }
  // One tick of the sampler: it is asleep, the clock moves 3 s, and its sample arrives.
  void tick(size_t statsSoFar) {
    ASSERT_TRUE(sleeper.waitForSleepers(1));
    clock.advance(3s);
    ASSERT_TRUE(rec.waitFor([&](const auto& ev) { return Recorder::count(ev, "server:stats") > statsSoFar; }));
  }

  FakeClock clock;
  FakeSleeper sleeper{clock};
};

TEST_F(SamplerTest, EveryThreeSecondsAStatsEventAndTheFirstRowAtTheSixthSample) {
  auto server = makeServer();
  ASSERT_TRUE(mgr->Start(server, fakeGame("--echo")));
  const int64_t startTs = unixSeconds(clock.now());
  for (size_t i = 0; i < 5; ++i) tick(i);
  EXPECT_TRUE(rows(server.ID).empty());
  tick(5);
  ASSERT_TRUE(eventually([&] { return rows(server.ID).size() == 1; }));

  auto stats = rec.named("server:stats");
  ASSERT_EQ(stats.size(), 6u);
  for (size_t i = 0; i < stats.size(); ++i) {
    const Json& p = stats[i].payload;
    EXPECT_EQ(p.size(), 4u) << p;
    EXPECT_EQ(p["serverId"], server.ID);
    EXPECT_EQ(p["uptimeSec"], 3 * static_cast<int64_t>(i + 1));
    EXPECT_GE(p["cpu"].get<double>(), 0);
    EXPECT_GT(p["memMb"].get<double>(), 0) << "the fake server's resident memory";
  }
  const auto row = rows(server.ID).front();
  EXPECT_EQ(row.TS, startTs + 18);
  EXPECT_EQ(row.Res, 0);
  EXPECT_EQ(row.Players, std::optional<int64_t>(0));  // the console counts this game's players
  EXPECT_DOUBLE_EQ(row.MemMB, stats.back().payload["memMb"].get<double>());

  // The stop ends the sampler at its next tick; nothing more is sent.
  ASSERT_TRUE(mgr->Stop(server.ID));
  ASSERT_TRUE(waitExitHandled());
  ASSERT_TRUE(eventually([&] { return sleeper.sleeping() == 0; }));
  EXPECT_EQ(rec.named("server:stats").size(), 6u);
}

TEST_F(SamplerTest, AnExitWithinThreeSecondsSendsNothingAndStoresNothing) {
  auto server = makeServer();
  ASSERT_TRUE(mgr->Start(server, fakeGame("--exit 0")));
  ASSERT_TRUE(waitExitHandled());
  ASSERT_TRUE(eventually([&] { return sleeper.sleeping() == 0; }));
  clock.advance(3s);
  EXPECT_TRUE(rec.named("server:stats").empty());
  EXPECT_TRUE(rows(server.ID).empty());
}

// Rows from samples given by hand: the mean of six, then of five; the latest memory; the count
// NULL while unknown; a clock set back changes the stamps but not when rows come.
TEST_F(SamplerTest, RowsHoldTheMeanOfTheirSamplesAndANullCountWhileUnknown) {
  auto server = makeServer();
  auto game = fakeGame("--echo");
  game.ConsoleJoinRegex = "";  // no count from the console
  ASSERT_TRUE(mgr->Start(server, game));
  auto inst = mgr->find(server.ID);
  ASSERT_TRUE(inst);
  const WallTime wall0 = clock.now();
  const MonoTime mono0 = clock.monotonic();
  for (int k = 1; k <= 12; ++k) {
    // From the eighth sample on the wall clock stands an hour back.
    const WallTime wall = wall0 + std::chrono::seconds(3 * k) - (k >= 8 ? std::chrono::hours(1) : 0h);
    inst->sampleMetric(wall, mono0 + std::chrono::seconds(3 * k), 10.0 * k, 100.0 + k);
  }
  const auto got = rows(server.ID);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].TS, unixSeconds(wall0) + 18);
  EXPECT_DOUBLE_EQ(got[1].CPU, 35);  // (10 + ... + 60) / 6
  EXPECT_DOUBLE_EQ(got[1].MemMB, 106);
  EXPECT_EQ(got[1].Players, std::nullopt);
  EXPECT_EQ(got[0].TS, unixSeconds(wall0) + 33 - 3600);
  EXPECT_DOUBLE_EQ(got[0].CPU, 90);  // (70 + ... + 110) / 5
  EXPECT_DOUBLE_EQ(got[0].MemMB, 111);

  // A new start begins with nothing of the last run's samples.
  {
    std::lock_guard lock(inst->mu);
    EXPECT_EQ(inst->mN, 1);
  }
  ASSERT_TRUE(mgr->Stop(server.ID));
  ASSERT_TRUE(waitExitHandled());
  ASSERT_TRUE(eventually([&] { return !mgr->IsRunning(server.ID); }));
  ASSERT_TRUE(mgr->Start(server, game));
  auto next = mgr->find(server.ID);
  ASSERT_TRUE(next);
  for (int k = 1; k <= 6; ++k)
    next->sampleMetric(clock.now(), clock.monotonic() + std::chrono::seconds(3 * k), 1.0, 1.0);
  const auto after = rows(server.ID);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(std::count_if(after.begin(), after.end(), [](const auto& m) { return m.CPU == 1.0; }), 1);
}

}  // namespace
}  // namespace mavol::process::testing
