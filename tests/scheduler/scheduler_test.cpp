#include "scheduler/scheduler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <vector>

#include "support/eventually.hpp"
#include "support/fake_clock.hpp"
#include "support/scoped_tz.hpp"
#include "support/temp_dir.hpp"

namespace mavol::scheduler {
namespace {

using database::ScheduledTask;
using testing::localSeconds;
using testing::ScopedTz;

int64_t at(int h, int mi, int s, int day = 10) { return localSeconds(2026, 6, day, h, mi, s); }

TEST(Due, ReadsOnlyTheTwoFormsStrictly) {
  ScopedTz tz("UTC0");
  const int64_t now = at(4, 5, 30);
  struct Case {
    const char* schedule;
    int64_t lastRun;
    bool want;
  } cases[] = {
      {"every:60", now - 3600, true},
      {"every:60", now - 3599, false},
      {"every:+5", now - 300, true},
      {"every:5", now + 10, false},  // the clock went back
      {"every: 5", now - 9999, false},
      {"every:5 ", now - 9999, false},
      {"every:0", now - 9999, false},
      {"every:-1", now - 9999, false},
      {"every:+-5", now - 9999, false},
      {"every:", now - 9999, false},
      {"every:1.5", now - 9999, false},
      {"every:0x10", now - 9999, false},
      {"every:abc", now - 9999, false},
      {"every:99999999999999999999", 0, false},
      {"every:9223372036854775807", 0, false},
      {"daily:04:05", now - 121, true},
      {"daily:4:5", now - 121, true},
      {"daily:+4:05", now - 121, true},
      {"daily:04:05", now - 120, false},  // a late tick inside the margin
      {"daily:04:06", now - 9999, false},
      {"daily:05:05", now - 9999, false},
      {"daily:04:05:00", now - 9999, false},
      {"daily:0405", now - 9999, false},
      {"daily:25:00", now - 9999, false},
      {"daily: 4:05", now - 9999, false},
      {"Daily:04:05", now - 9999, false},
      {"hourly", now - 9999, false},
      {"", now - 9999, false},
  };
  for (const auto& c : cases) EXPECT_EQ(due(c.schedule, now, c.lastRun), c.want) << c.schedule;
}

// The last Sundays of October and March 2026 under central European rules.
TEST(Due, DailyRunsOncePerLocalDayAcrossClockChanges) {
  ScopedTz tz(testing::kBerlinTz);
  // Back: 02:30 comes twice, an hour apart; only the first one runs.
  const int64_t firstHalfPast = localSeconds(2026, 10, 25, 1, 30) + 3600;  // 02:30 summer time
  const int64_t secondHalfPast = firstHalfPast + 3600;                       // 02:30 winter time
  ASSERT_TRUE(due("daily:02:30", firstHalfPast, firstHalfPast - 86400));
  EXPECT_FALSE(due("daily:02:30", secondHalfPast, firstHalfPast));
  EXPECT_TRUE(due("daily:02:30", secondHalfPast + 86400, firstHalfPast));
  // A daily task at 02:59 ran on the first pass through the hour; the repeat isn't a new run.
  EXPECT_FALSE(due("daily:02:59", secondHalfPast + 29 * 60, firstHalfPast + 29 * 60));

  // Forward: 02:30 doesn't exist on the 29th of March; no minute of that day matches.
  const int64_t last = localSeconds(2026, 3, 28, 2, 30);
  for (int64_t t = localSeconds(2026, 3, 29, 0, 0); t < localSeconds(2026, 3, 30, 0, 0); t += 60)
    ASSERT_FALSE(due("daily:02:30", t, last)) << t;
  EXPECT_TRUE(due("daily:02:30", localSeconds(2026, 3, 30, 2, 30), last));
}

class SchedulerTest : public ::testing::Test {
 protected:
  SchedulerTest() {
    auto opened = database::DB::Open(dir_.path() + "/mavol.db");
    if (!opened) std::abort();
    db_ = *opened;
  }

  int64_t create(std::string type, std::string schedule, bool enabled = true) {
    ScheduledTask t;
    t.ServerID = 1;
    t.Type = std::move(type);
    t.Schedule = std::move(schedule);
    t.Enabled = enabled;
    auto made = db_->CreateTask(t);
    EXPECT_TRUE(made) << made.error().message;
    return made ? made->ID : 0;
  }
  std::optional<int64_t> lastRun(int64_t id) {
    auto list = db_->ListTasks(0);
    for (auto& t : *list)
      if (t.ID == id) return t.LastRun;
    return std::nullopt;
  }

  // Records each run's task id.
  RunFunc recorder() {
    return [this](ScheduledTask t) {
      std::lock_guard lock(mu_);
      ran_.push_back(t.ID);
    };
  }
  std::vector<int64_t> ran() {
    std::lock_guard lock(mu_);
    return ran_;
  }

  ScopedTz tz_{"UTC0"};
  testing::TempDir dir_;
  std::shared_ptr<database::DB> db_;
  std::mutex mu_;
  std::vector<int64_t> ran_;
};

TEST_F(SchedulerTest, FirstPassSetsTheBaselineAndLaterPassesRunWhatIsDue) {
  auto s = New(db_, recorder());
  const int64_t hourly = create("backup", "every:60");  // made at 10:00:20
  const int64_t broken = create("backup", "every:0");

  s->tick(at(10, 0, 45));
  EXPECT_EQ(lastRun(hourly), at(10, 0, 45));
  EXPECT_EQ(lastRun(broken), at(10, 0, 45));
  s->tick(at(11, 0, 44));
  s->tick(at(11, 0, 45));
  s.reset();  // waits for the runs
  EXPECT_EQ(ran(), std::vector<int64_t>{hourly});
  EXPECT_EQ(lastRun(hourly), at(11, 0, 45));
  EXPECT_EQ(lastRun(broken), at(10, 0, 45));
}

TEST_F(SchedulerTest, DailyTaskFirstSeenJustBeforeItsMinuteWaitsForTheNextDay) {
  auto s = New(db_, recorder());
  const int64_t id = create("restart", "daily:04:00");
  s->tick(at(3, 59, 30));
  s->tick(at(4, 0, 30));
  EXPECT_EQ(lastRun(id), at(3, 59, 30));
  s->tick(at(4, 0, 30, 11));
  s.reset();
  EXPECT_EQ(ran(), std::vector<int64_t>{id});
  EXPECT_EQ(lastRun(id), at(4, 0, 30, 11));
}

TEST_F(SchedulerTest, DisabledTaskKeepsItsLastRunAndRunsOnceEnabledAgain) {
  auto s = New(db_, recorder());
  const int64_t id = create("backup", "every:60");
  s->tick(at(10, 0, 0));
  auto task = *db_->ListTasks(0);
  task[0].Enabled = false;
  ASSERT_TRUE(db_->UpdateTask(task[0]));
  s->tick(at(12, 0, 0));
  EXPECT_EQ(lastRun(id), at(10, 0, 0));
  task[0].Enabled = true;
  ASSERT_TRUE(db_->UpdateTask(task[0]));
  s->tick(at(12, 1, 0));
  s.reset();
  EXPECT_EQ(ran(), std::vector<int64_t>{id});
}

TEST_F(SchedulerTest, DueTasksStartTogetherWithTheirLastRunAlreadyStored) {
  std::latch release(1);
  std::atomic<int> started = 0;
  std::vector<std::optional<int64_t>> seen(3);
  auto s = New(db_, [&](ScheduledTask t) {
    seen[t.ID] = lastRun(t.ID);
    ++started;
    release.wait();
  });
  create("backup", "every:60");
  create("restart", "every:60");
  s->tick(at(10, 0, 0));
  s->tick(at(11, 0, 0));  // returns while both runs are still blocked
  EXPECT_TRUE(testing::eventually([&] { return started == 2; }));
  release.count_down();
  s.reset();
  EXPECT_EQ(seen[1], at(11, 0, 0));
  EXPECT_EQ(seen[2], at(11, 0, 0));
}

// Two copies of the program on one store: a task the gate refuses is left as it is, and of two
// passes that find one task due, whichever moves its last run on runs it; the other, which read
// the task before that, does not.
TEST_F(SchedulerTest, TheGateLeavesTasksAloneAndTwoPassesRunADueTaskOnce) {
  auto otherDb = database::DB::Open(dir_.path() + "/mavol.db");
  ASSERT_TRUE(otherDb);
  std::vector<int64_t> otherRan;
  auto other = New(*otherDb, [&](ScheduledTask t) { otherRan.push_back(t.ID); });
  const int64_t mine = create("backup", "every:60");
  const int64_t theirs = create("restart", "every:60");
  ASSERT_TRUE(db_->SetTaskLastRun(mine, at(9, 0, 0)));
  ASSERT_TRUE(db_->SetTaskLastRun(theirs, at(9, 0, 0)));
  other->SetGate([&](const ScheduledTask& t) { return t.ID == theirs; });

  auto s = New(db_, recorder());
  // Asked after the pass has read the tasks: the other copy's pass runs in between.
  s->SetGate([&](const ScheduledTask& t) {
    if (t.ID == theirs) other->tick(at(10, 0, 0));
    return true;
  });
  s->tick(at(10, 0, 1));
  s.reset();
  other.reset();
  EXPECT_EQ(ran(), std::vector<int64_t>{mine});
  EXPECT_EQ(otherRan, std::vector<int64_t>{theirs});
  EXPECT_EQ(lastRun(mine), at(10, 0, 1));
  EXPECT_EQ(lastRun(theirs), at(10, 0, 0));
}

TEST_F(SchedulerTest, ListingErrorSkipsThePass) {
  auto s = New(db_, recorder());
  create("backup", "every:60");
  ASSERT_TRUE(db_->Close());
  s->tick(at(10, 0, 0));
  EXPECT_TRUE(ran().empty());
}

TEST_F(SchedulerTest, LoopTicksEveryPeriodOnTheInjectedClockUntilStopped) {
  testing::FakeClock clock(WallTime(std::chrono::seconds(at(10, 0, 0))));
  testing::FakeSleeper sleeper(clock);
  auto s = New(db_, recorder(), clock, sleeper);
  const int64_t id = create("backup", "every:1");
  s->Start();
  ASSERT_TRUE(sleeper.waitForSleepers(1));
  EXPECT_EQ(sleeper.lastDuration(), std::chrono::seconds(60));
  clock.advance(std::chrono::seconds(60));  // baseline at 10:01
  ASSERT_TRUE(sleeper.waitForCalls(2));
  ASSERT_TRUE(sleeper.waitForSleepers(1));
  EXPECT_EQ(lastRun(id), at(10, 1, 0));
  clock.advance(std::chrono::seconds(60));  // runs at 10:02
  ASSERT_TRUE(sleeper.waitForCalls(3));
  ASSERT_TRUE(sleeper.waitForSleepers(1));
  EXPECT_TRUE(testing::eventually([&] { return ran().size() == 1; }));
  s->Stop();
  s->Stop();
  EXPECT_TRUE(testing::eventually([&] { return sleeper.sleeping() == 0; }));
  clock.advance(std::chrono::seconds(600));
  s.reset();
  EXPECT_EQ(ran().size(), 1u);
  EXPECT_EQ(lastRun(id), at(10, 2, 0));
}

}  // namespace
}  // namespace mavol::scheduler
