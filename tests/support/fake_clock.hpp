#pragma once
// Test clock and sleeper: time moves only when the test says so. A FakeSleeper blocks each
// sleepFor until the test advances the FakeClock past that sleep's deadline (or its stop token
// fires), so background loops can be stepped deterministically.
//
//   FakeClock clock;
//   FakeSleeper sleeper(clock);
//   Loop loop(clock, sleeper);          // sleeps 30 s between rounds
//   ASSERT_TRUE(sleeper.waitForSleepers(1));
//   clock.advance(30s);                 // wakes it for one more round

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "common/time.hpp"

namespace mavol::testing {

class FakeClock final : public Clock {
 public:
  // Defaults: a fixed wall time (2023-11-14T22:13:20Z) and an arbitrary monotonic origin.
  explicit FakeClock(WallTime wall = WallTime(std::chrono::seconds(1'700'000'000)),
                     MonoTime mono = MonoTime(std::chrono::hours(1000)))
      : wall_(wall), mono_(mono) {}

  WallTime now() override {
    std::lock_guard lock(mu_);
    return wall_;
  }
  MonoTime monotonic() override {
    std::lock_guard lock(mu_);
    return mono_;
  }

  // Moves both clocks forward and wakes every sleeper whose deadline has come.
  void advance(std::chrono::nanoseconds d) {
    {
      std::lock_guard lock(mu_);
      wall_ += std::chrono::duration_cast<WallClock::duration>(d);
      mono_ += std::chrono::duration_cast<MonoClock::duration>(d);
    }
    cv_.notify_all();
  }

  // Sets the wall clock only (a clock jump); the monotonic clock and the sleepers are untouched.
  void setNow(WallTime t) {
    std::lock_guard lock(mu_);
    wall_ = t;
  }
  void setNow(int64_t unixSeconds) { setNow(WallTime(std::chrono::seconds(unixSeconds))); }

 private:
  friend class FakeSleeper;
  std::mutex mu_;
  std::condition_variable_any cv_;  // notified on every advance and every sleeper change
  WallTime wall_;
  MonoTime mono_;
};

class FakeSleeper final : public Sleeper {
 public:
  explicit FakeSleeper(FakeClock& clock) : clock_(clock) {}

  // Blocks until the clock's monotonic time reaches now + d; false when the stop token fired first.
  bool sleepFor(std::chrono::nanoseconds d, std::stop_token stop = {}) override {
    std::unique_lock lock(clock_.mu_);
    ++calls_;
    last_ = d;
    if (stop.stop_requested()) return false;
    if (d <= std::chrono::nanoseconds::zero()) return true;
    // Far enough for "forever" without overflowing the time point.
    d = std::min<std::chrono::nanoseconds>(d, std::chrono::hours(24 * 365 * 100));
    const MonoTime deadline = clock_.mono_ + std::chrono::duration_cast<MonoClock::duration>(d);
    deadlines_.push_back(deadline);
    clock_.cv_.notify_all();
    const bool reached = clock_.cv_.wait(lock, stop, [&] { return clock_.mono_ >= deadline; });
    deadlines_.erase(std::find(deadlines_.begin(), deadlines_.end(), deadline));
    clock_.cv_.notify_all();
    return reached;
  }

  // Waits (in real time, up to `timeout`) until at least n sleepers are blocked.
  bool waitForSleepers(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(clock_.mu_);
    return clock_.cv_.wait_for(lock, timeout, [&] { return deadlines_.size() >= n; });
  }

  // Waits until at least n sleepFor calls have been made in all (blocked or finished).
  bool waitForCalls(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(clock_.mu_);
    return clock_.cv_.wait_for(lock, timeout, [&] { return calls_ >= n; });
  }

  // Advances the clock to the earliest deadline of the blocked sleepers; false when none sleeps.
  bool advanceToNextWake() {
    std::chrono::nanoseconds step;
    {
      std::lock_guard lock(clock_.mu_);
      if (deadlines_.empty()) return false;
      MonoTime next = *std::min_element(deadlines_.begin(), deadlines_.end());
      step = std::max(std::chrono::nanoseconds::zero(), next - clock_.mono_);
    }
    clock_.advance(step);
    return true;
  }

  size_t sleeping() {
    std::lock_guard lock(clock_.mu_);
    return deadlines_.size();
  }
  size_t calls() {
    std::lock_guard lock(clock_.mu_);
    return calls_;
  }
  // The duration asked for by the latest sleepFor call.
  std::optional<std::chrono::nanoseconds> lastDuration() {
    std::lock_guard lock(clock_.mu_);
    return last_;
  }

 private:
  FakeClock& clock_;
  std::vector<MonoTime> deadlines_;
  size_t calls_ = 0;
  std::optional<std::chrono::nanoseconds> last_;
};

}  // namespace mavol::testing
