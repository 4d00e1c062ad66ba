/*
 * Turns times into RFC 3339 text and back, and supplies the real clock and sleeper. The formatters
 * break Unix seconds into calendar fields through the C library and meet in formatTm, which adds
 * the fraction and offset. parseRfc3339 goes the other way, reading left to right with one
 * position shared by its small lambdas, then checking the ranges and taking the offset off to
 * reach UTC. The sleeper blocks on a condition variable of its own until the time runs out or a
 * stop is requested.
 */
#include "common/time.hpp"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "common/text.hpp"

namespace mavol {

namespace {

using namespace std::chrono;

// Floor split of a time point into Unix seconds and nanoseconds within the second.
void splitTime(WallTime t, int64_t& sec, int64_t& nsec) {
  int64_t ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  sec = ns / 1'000'000'000;
  nsec = ns % 1'000'000'000;
  // Division truncates towards zero, so times before 1970 need a step down: -1 ns splits into 0
  // and -1, corrected to second -1 and 999'999'999 ns.
  if (nsec < 0) {
    nsec += 1'000'000'000;
    sec -= 1;
  }
}

// Go writes "Z" for a zero offset and otherwise ±hh:mm of the offset in whole minutes.
std::string formatOffset(long offsetSeconds) {
  if (offsetSeconds == 0) return "Z";
  long zone = offsetSeconds / 60;
  char sign = '+';
  // The sign is taken off before hours and minutes are split, so neither part comes out negative:
  // -19800 s is -330 minutes, written "-05:30".
  if (zone < 0) {
    sign = '-';
    zone = -zone;
  }
  return fmt::format("{}{:02}:{:02}", sign, zone / 60, zone % 60);
}

std::string formatTm(const std::tm& tm, std::string_view frac, long offsetSeconds) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac,
                     formatOffset(offsetSeconds));
}

std::tm toLocalTm(int64_t unixSeconds) {
  std::tm tm{};
  time_t t = static_cast<time_t>(unixSeconds);
  localtime_r(&t, &tm);
  return tm;
}

}  // namespace

std::string formatRfc3339Local(int64_t unixSeconds) {
  std::tm tm = toLocalTm(unixSeconds);
  // tm_gmtoff is the offset in force at that very second, so summer time shows in both the clock
  // fields and the offset.
  return formatTm(tm, "", tm.tm_gmtoff);
}

std::string formatRfc3339LocalNano(WallTime t) {
  int64_t sec, nsec;
  splitTime(t, sec, nsec);
  std::string frac;
  // 250'000'000 ns becomes ".250000000", then ".25". As nsec is not zero, the trimming stops at a
  // digit before it reaches the point.
  if (nsec != 0) {
    frac = fmt::format(".{:09}", nsec);
    while (frac.back() == '0') frac.pop_back();
  }
  std::tm tm = toLocalTm(sec);
  return formatTm(tm, frac, tm.tm_gmtoff);
}

std::string formatRfc3339Utc(int64_t unixSeconds) {
  std::tm tm{};
  time_t t = static_cast<time_t>(unixSeconds);
  gmtime_r(&t, &tm);
  // An offset of 0 makes formatOffset write "Z".
  return formatTm(tm, "", 0);
}

Result<WallTime> parseRfc3339(std::string_view s) {
  auto bad = [&] { return fail("invalid RFC 3339 time " + quote(s)); };
  size_t pos = 0;
  // Reads exactly n digits. On failure neither pos nor out changes.
  auto digits = [&](size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    pos += n;
    return true;
  };
  auto lit = [&](char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
  };
  int Y, M, D, h, m, sec;
  // The chain runs in text order and stops at the first mismatch, so all six fields are set once
  // it passes.
  if (!digits(4, Y) || !lit('-') || !digits(2, M) || !lit('-') || !digits(2, D) || !lit('T') ||
      !digits(2, h) || !lit(':') || !digits(2, m) || !lit(':') || !digits(2, sec))
    return bad();
  int64_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The weight of the first digit after the point: ".5" adds 500'000'000 ns. It reaches 0 after
    // nine digits.
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past nanoseconds are truncated.
      if (scale > 0) {
        nsec += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    // A point with no digits after it is refused.
    if (pos == start) return bad();
  }
  int offset = 0;
  if (lit('Z')) {
    offset = 0;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!digits(2, oh) || !lit(':') || !digits(2, om) || oh > 23 || om > 59) return bad();
    // Seconds ahead of UTC: "+01:00" is 3600, subtracted below, so 19:14:56+01:00 becomes 18:14:56
    // UTC.
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();

  year_month_day ymd{year{Y}, month{static_cast<unsigned>(M)}, day{static_cast<unsigned>(D)}};
  // ok() refuses dates such as 30 February or month 13. A leap second written as 60 is refused
  // too.
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return bad();
  sys_seconds secs = sys_days(ymd) + hours(h) + minutes(m) + seconds(sec) - seconds(offset);
  return WallTime(duration_cast<WallClock::duration>(secs.time_since_epoch() + nanoseconds(nsec)));
}

int64_t unixSeconds(WallTime t) {
  int64_t sec, nsec;
  splitTime(t, sec, nsec);
  return sec;
}

LocalTime localTime(int64_t unixSeconds) {
  // std::tm counts years from 1900 and months from 0.
  std::tm tm = toLocalTm(unixSeconds);
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                   tm.tm_min,         tm.tm_sec,     tm.tm_wday};
}

bool RealSleeper::sleepFor(std::chrono::nanoseconds d, std::stop_token stop) {
  // Comes before the zero check, so a stopped token gives false even for an empty wait.
  if (stop.stop_requested()) return false;
  if (d <= std::chrono::nanoseconds::zero()) return true;
  // wait_for adds d to now(); keep "forever" from overflowing.
  d = std::min<std::chrono::nanoseconds>(d, std::chrono::hours(24 * 365 * 100));
  std::mutex m;
  // The _any variant is the one whose wait_for takes a stop token. Mutex and variable are local,
  // so concurrent sleeps do not affect each other.
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // Only the stop request notifies; the predicate tells it apart from the time-out.
  return !cv.wait_for(lock, stop, d, [&] { return stop.stop_requested(); });
}

Clock& systemClock() {
  // Built on the first call, which the language makes thread-safe, so code running during static
  // initialisation can use it too.
  static SystemClock clock;
  return clock;
}

Sleeper& realSleeper() {
  static RealSleeper sleeper;
  return sleeper;
}

}  // namespace mavol
