/*
 * Checks the fake clock and the sleeper that waits on it, so that timed code can be tested without
 * real delays. Threads block in sleepFor while the test waits for them to be asleep, then moves
 * the clock or requests a stop.
 */
#include "support/fake_clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace mavol::testing {
namespace {

using namespace std::chrono_literals;

TEST(FakeSleeper, WakesOnlyWhenTimeReachesTheDeadline) {
  FakeClock clock;
  FakeSleeper sleeper(clock);
  std::atomic<int> result{-1};
  std::jthread t([&] { result = sleeper.sleepFor(30s) ? 1 : 0; });
  // Must come before the clock moves: a sleep that began after the 29s step would have its
  // deadline at 59s, and the join below would hang.
  ASSERT_TRUE(sleeper.waitForSleepers(1));
  clock.advance(29s);
  EXPECT_EQ(sleeper.sleeping(), 1u);
  EXPECT_EQ(result, -1);
  clock.advance(1s);
  t.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(sleeper.sleeping(), 0u);
  EXPECT_EQ(sleeper.lastDuration(), 30s);
}

TEST(FakeSleeper, StopTokenWakesWithFalse) {
  FakeClock clock;
  FakeSleeper sleeper(clock);
  std::atomic<int> result{-1};
  std::jthread t([&](std::stop_token st) {
    // The clock never moves here, so only the stop request can end this sleep.
    result = sleeper.sleepFor(std::chrono::nanoseconds::max(), st) ? 1 : 0;
  });
  ASSERT_TRUE(sleeper.waitForSleepers(1));
  t.request_stop();
  t.join();
  EXPECT_EQ(result, 0);
}

TEST(FakeSleeper, SeveralSleepersAndNextWake) {
  FakeClock clock;
  FakeSleeper sleeper(clock);
  const MonoTime start = clock.monotonic();
  const WallTime wallStart = clock.now();
  std::atomic<int> woke{0};
  std::jthread a([&] { sleeper.sleepFor(10s); ++woke; });
  std::jthread b([&] { sleeper.sleepFor(20s); ++woke; });
  ASSERT_TRUE(sleeper.waitForSleepers(2));
  // Jumps to the earliest deadline, 10s, and wakes only the first thread; the next call goes on to
  // 20s, and the third finds no sleeper and returns false.
  ASSERT_TRUE(sleeper.advanceToNextWake());
  a.join();
  EXPECT_EQ(woke, 1);
  EXPECT_EQ(clock.monotonic() - start, 10s);
  EXPECT_EQ(clock.now() - wallStart, 10s);
  ASSERT_TRUE(sleeper.advanceToNextWake());
  b.join();
  EXPECT_EQ(woke, 2);
  EXPECT_FALSE(sleeper.advanceToNextWake());
  EXPECT_EQ(sleeper.calls(), 2u);
}

TEST(FakeClock, SetNowMovesOnlyTheWallClock) {
  FakeClock clock;
  MonoTime mono = clock.monotonic();
  clock.setNow(int64_t{1'800'000'000});
  EXPECT_EQ(unixSeconds(clock.now()), 1'800'000'000);
  EXPECT_EQ(clock.monotonic(), mono);
}

}  // namespace
}  // namespace mavol::testing
