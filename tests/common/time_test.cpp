/*
 * Checks that instants and their RFC 3339 text convert both ways, that local fields follow the
 * time zone, and that the real sleeper can be interrupted. Tests that produce local text hold a
 * ScopedTz while they format, so their wanted strings don't depend on the computer's own zone.
 * Parsing needs none, as the text carries its offset.
 */
#include "common/time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>

#include "support/scoped_tz.hpp"

namespace mavol {
namespace {

using namespace std::chrono;

using testing::ScopedTz;

constexpr const char* kBerlin = testing::kBerlinTz;
// A POSIX zone string counts its offset westwards, so 3:30 here means local time is UTC-03:30. It
// has no daylight saving rule.
constexpr const char* kNewfoundland = "<-0330>3:30";

// The nanoseconds count forward from sec even before 1970: at(-1, 250'000'000) is 0.75 s before
// the epoch. The cast is needed because the clock's own tick may be coarser than a nanosecond,
// which wouldn't convert implicitly.
WallTime at(int64_t sec, int64_t nsec = 0) {
  return WallTime(duration_cast<WallClock::duration>(seconds(sec) + nanoseconds(nsec)));
}

TEST(Rfc3339, FormatsLocalWithOffset) {
  struct Case {
    const char* tz;
    int64_t unix;
    std::string_view want;
  } cases[] = {
      {kBerlin, 1797358496, "2026-12-15T19:14:56+01:00"},
      {kBerlin, 1782900000, "2026-07-01T12:00:00+02:00"},
      {kNewfoundland, 1797358496, "2026-12-15T14:44:56-03:30"},
      {"UTC0", 0, "1970-01-01T00:00:00Z"},  // a zero offset is "Z"
  };
  for (const auto& c : cases) {
    ScopedTz tz(c.tz);
    EXPECT_EQ(formatRfc3339Local(c.unix), c.want) << c.tz;
  }
}

TEST(Rfc3339, NanoDropsTrailingZeros) {
  ScopedTz tz(kBerlin);
  EXPECT_EQ(formatRfc3339LocalNano(at(1797358496)), "2026-12-15T19:14:56+01:00");
  EXPECT_EQ(formatRfc3339LocalNano(at(1797358496, 500'000'000)), "2026-12-15T19:14:56.5+01:00");
  EXPECT_EQ(formatRfc3339LocalNano(at(1797358496, 1)), "2026-12-15T19:14:56.000000001+01:00");
  EXPECT_EQ(formatRfc3339LocalNano(at(1797358496, 120'000)), "2026-12-15T19:14:56.00012+01:00");
  // Before 1970 the fraction still counts forward from the whole second.
  EXPECT_EQ(formatRfc3339LocalNano(at(-1, 250'000'000)), "1970-01-01T00:59:59.25+01:00");
  EXPECT_EQ(formatRfc3339Utc(1797358496), "2026-12-15T18:14:56Z");
}

// The first three rows are one instant: 19:14:56 less 1 h and 14:44:56 plus 3 h 30 min both give
// 18:14:56 UTC.
TEST(Rfc3339, ParsesOffsetsAndFractions) {
  struct Case {
    std::string_view in;
    WallTime want;
  } cases[] = {
      {"2026-12-15T19:14:56+01:00", at(1797358496)},
      {"2026-12-15T18:14:56Z", at(1797358496)},
      {"2026-12-15T14:44:56-03:30", at(1797358496)},
      {"2026-12-15T18:14:56.5Z", at(1797358496, 500'000'000)},
      {"2026-12-15T18:14:56.123456789+00:00", at(1797358496, 123'456'789)},
      {"2026-12-15T18:14:56.1234567899Z", at(1797358496, 123'456'789)},  // past ns: truncated
      {"2024-02-29T23:59:59Z", at(1709251199)},
      {"1969-12-31T23:59:59.75Z", at(-1, 750'000'000)},
  };
  for (const auto& c : cases) {
    auto r = parseRfc3339(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().message;
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

TEST(Rfc3339, RefusesOtherForms) {
  for (std::string_view bad : {
           "", "2026-12-15", "2026-12-15T19:14:56", "2026-12-15 19:14:56Z", "2026-12-15t19:14:56Z",
           "2026-12-15T19:14:56z", "2026-12-15T19:14Z", "2026-12-15T19:14:56.Z",
           "2026-12-15T19:14:56+0100", "2026-12-15T19:14:56+01", "2026-12-15T19:14:56+01:00 ",
           "2026-12-15T19:14:56+24:00", "2026-02-30T00:00:00Z", "2025-02-29T00:00:00Z",
           "2026-13-01T00:00:00Z", "2026-12-15T24:00:00Z", "2026-12-15T23:60:00Z",
           "2026-12-15T23:59:60Z", "+2026-12-15T19:14:56Z", "2026-1-15T19:14:56Z"}) {
    auto r = parseRfc3339(bad);
    EXPECT_FALSE(r) << bad;
  }
}

TEST(Rfc3339, RoundTripsThroughLocalText) {
  for (const char* zone : {kBerlin, kNewfoundland, "UTC0", "<+0545>-5:45"}) {
    ScopedTz tz(zone);
    for (WallTime t : {at(1797358496), at(1782900000, 1), at(1709251199, 999'999'999), at(-86401, 5)}) {
      auto back = parseRfc3339(formatRfc3339LocalNano(t));
      ASSERT_TRUE(back) << zone;
      EXPECT_EQ(*back, t) << zone << " " << formatRfc3339LocalNano(t);
      // The form without a fraction comes back as the whole second at or before t: for at(-86401,
      // 5) that is -86401, not -86400.
      EXPECT_EQ(*parseRfc3339(formatRfc3339Local(unixSeconds(t))), at(unixSeconds(t)));
    }
  }
}

TEST(Time, LocalTimeAndUnixSeconds) {
  ScopedTz tz(kBerlin);
  LocalTime lt = localTime(1797358496);
  EXPECT_EQ(lt.year, 2026);
  EXPECT_EQ(lt.month, 12);
  EXPECT_EQ(lt.day, 15);
  EXPECT_EQ(lt.hour, 19);
  EXPECT_EQ(lt.minute, 14);
  EXPECT_EQ(lt.second, 56);
  EXPECT_EQ(lt.weekday, 2);  // a Tuesday
  // Rounds down, not towards zero: the instant is 0.999999999 s before the epoch, and plain
  // integer division would give 0.
  EXPECT_EQ(unixSeconds(at(-1, 1)), -1);
  EXPECT_EQ(unixSeconds(at(5, 999'999'999)), 5);
}

TEST(RealSleeper, StopRequestCutsALongSleepShort) {
  std::stop_source src;
  // Declared after src, so it is joined before src is destroyed, and the lambda's reference stays
  // valid.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    src.request_stop();
  });
  auto start = steady_clock::now();
  // The longest possible duration: adding it to the current time would overflow a nanosecond
  // clock. False means the stop request ended the sleep; the 30 s limit below is wide so that a
  // busy machine doesn't fail the test.
  EXPECT_FALSE(realSleeper().sleepFor(nanoseconds::max(), src.get_token()));
  EXPECT_LT(steady_clock::now() - start, 30s);
  EXPECT_FALSE(realSleeper().sleepFor(1ms, src.get_token()));  // already stopped
}

TEST(RealSleeper, ShortSleepCompletes) {
  auto start = steady_clock::now();
  EXPECT_TRUE(realSleeper().sleepFor(5ms));
  EXPECT_GE(steady_clock::now() - start, 5ms);
  EXPECT_TRUE(realSleeper().sleepFor(0ns));
}

}  // namespace
}  // namespace mavol
