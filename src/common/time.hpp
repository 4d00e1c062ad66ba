#pragma once
// Time: RFC 3339 text, and the injectable clock and sleeper of every background loop.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace mavol {

using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;
using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;

// RFC 3339 in the computer's local zone with a "±hh:mm" offset, seconds precision:
// "2026-12-15T19:14:56+01:00". As Go's RFC3339, a zero offset is written "Z".
std::string formatRfc3339Local(int64_t unixSeconds);
// Same, with fractional seconds when the time has any (Go's RFC3339Nano: trailing zeros dropped).
std::string formatRfc3339LocalNano(WallTime t);
// UTC with "Z".
std::string formatRfc3339Utc(int64_t unixSeconds);

// Accepts "Z" or "±hh:mm" and optional fractional seconds; refuses anything else.
Result<WallTime> parseRfc3339(std::string_view text);

int64_t unixSeconds(WallTime t);

// Broken-down local time of a Unix second (localtime_r).
struct LocalTime {
  int year, month, day, hour, minute, second, weekday;  // month 1–12, weekday 0 = Sunday
};
LocalTime localTime(int64_t unixSeconds);

// The wall and monotonic clocks, replaceable in tests.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime now() = 0;
  virtual MonoTime monotonic() = 0;
};

// Waits that a test can drive and a stop request cuts short.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Returns false when the wait was cut short by the stop token.
  virtual bool sleepFor(std::chrono::nanoseconds d, std::stop_token stop = {}) = 0;
};

class SystemClock final : public Clock {
 public:
  WallTime now() override { return WallClock::now(); }
  MonoTime monotonic() override { return MonoClock::now(); }
};

class RealSleeper final : public Sleeper {
 public:
  bool sleepFor(std::chrono::nanoseconds d, std::stop_token stop = {}) override;
};

// The process-wide real clock and sleeper.
Clock& systemClock();
Sleeper& realSleeper();

}  // namespace mavol
