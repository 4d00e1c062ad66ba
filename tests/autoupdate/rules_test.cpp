/*
 * Checks the rules for a daily update window against fixed times passed in as arguments, so
 * nothing depends on the real clock. The schedule tests first set a time zone with ScopedTz,
 * because localSeconds and the day strings follow local calendar time. What is remembered between
 * checks (day done, day skipped, last check) is also passed in, and a day returned by PostponeDay
 * is fed back to PostponeDay and Decide. The remaining tests compare version strings and read an
 * installed build id from a Steam app manifest in a temporary folder.
 */
#include "autoupdate/rules.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "support/scoped_tz.hpp"
#include "support/temp_dir.hpp"

namespace mavol::autoupdate {
namespace {

using testing::localSeconds;
using testing::ScopedTz;

// The window opens at 05:00 and is over at 08:00 exactly: 07:59:59 still counts as inside.
constexpr Policy kOn{.enabled = true, .hour = 5, .emptyOnly = true};

// 2026-06-10, an ordinary day; times in the zone set by each test.
int64_t june(int h, int mi, int s = 0, int day = 10) { return localSeconds(2026, 6, day, h, mi, s); }

// Each row is one call of Decide in UTC. The rows around 05:25 pin the spacing of checks: after
// one at 05:10, 05:24:59 is 899 seconds later and too early, while 05:25 is 900 and runs.
TEST(Decide, FollowsTheWindowAndTheChecksInOrder) {
  ScopedTz tz("UTC0");
  const Policy anyone{.enabled = true, .hour = 5, .emptyOnly = false};
  struct Case {
    const char* name;
    Policy p;
    int64_t now;
    bool running;
    // -1 stands for an unknown count, which waits just as a positive count does when emptyOnly is
    // set.
    int players;
    // Local dates as YYYY-MM-DD; an empty string means no such day.
    std::string lastDay, skipDay;
    // 0 means never checked. Once the window is over, giving up needs a check from today: 07:45
    // today gives kGiveUpToday, 07:45 yesterday gives kNothing.
    int64_t lastCheck;
    int want;
  } cases[] = {
      {"before the window", kOn, june(4, 59), false, 0, "", "", 0, kNothing},
      {"first minute, stopped", kOn, june(5, 0), false, 0, "", "", 0, kRunNow},
      {"last second inside", kOn, june(7, 59, 59), false, 0, "", "", 0, kRunNow},
      {"window over, never checked", kOn, june(8, 0), false, 0, "", "", 0, kNothing},
      {"disabled", Policy{.enabled = false}, june(6, 0), false, 0, "", "", 0, kNothing},
      {"hour 24", Policy{.enabled = true, .hour = 24}, june(6, 0), false, 0, "", "", 0, kNothing},
      {"hour -1", Policy{.enabled = true, .hour = -1}, june(6, 0), false, 0, "", "", 0, kNothing},
      {"done today", kOn, june(6, 0), false, 0, "2026-06-10", "", 0, kNothing},
      {"skipped today", kOn, june(6, 0), false, 0, "", "2026-06-10", 0, kNothing},
      {"done yesterday", kOn, june(6, 0), false, 0, "2026-06-09", "", 0, kRunNow},
      {"checked 14:59 ago", kOn, june(5, 24, 59), false, 0, "", "", june(5, 10), kNothing},
      {"checked 15 min ago", kOn, june(5, 25), false, 0, "", "", june(5, 10), kRunNow},
      {"unknown count", kOn, june(6, 0), true, -1, "", "", 0, kWaitForEmpty},
      {"players on", kOn, june(6, 0), true, 3, "", "", 0, kWaitForEmpty},
      {"empty", kOn, june(6, 0), true, 0, "", "", 0, kRunNow},
      {"players allowed", anyone, june(6, 0), true, 7, "", "", 0, kRunNow},
      {"over, checked today", kOn, june(8, 0), true, 2, "", "", june(7, 45), kGiveUpToday},
      {"over, checked yesterday", kOn, june(8, 0), true, 2, "", "", june(7, 45, 0, 9), kNothing},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Decide(c.p, c.now, c.running, c.players, c.lastDay, c.skipDay, c.lastCheck), c.want)
        << c.name;
}

TEST(PostponeDay, SkipsTodayUntilItsWindowEndsOrIsAlreadySkipped) {
  ScopedTz tz("UTC0");
  EXPECT_EQ(PostponeDay(kOn, june(6, 0), "", ""), "2026-06-10");
  EXPECT_EQ(PostponeDay(kOn, june(3, 0), "", ""), "2026-06-10");
  // 09:00 is past today's window, so the next one that can be skipped is tomorrow's.
  EXPECT_EQ(PostponeDay(kOn, june(9, 0), "", ""), "2026-06-11");
  EXPECT_EQ(PostponeDay(kOn, june(6, 0), "2026-06-10", ""), "2026-06-11");
  // The second postpone moves the skip day to tomorrow, opening today's window again.
  std::string skip = PostponeDay(kOn, june(6, 0), "", "");
  skip = PostponeDay(kOn, june(6, 1), "", skip);
  EXPECT_EQ(skip, "2026-06-11");
  EXPECT_EQ(Decide(kOn, june(6, 2), false, 0, "", skip, 0), kRunNow);
  // Month and year ends roll over the calendar.
  EXPECT_EQ(PostponeDay(kOn, localSeconds(2026, 12, 31, 9, 0), "", ""), "2027-01-01");
  // An hour outside the day has no window to skip, which gives an empty string.
  EXPECT_EQ(PostponeDay(Policy{.enabled = true, .hour = 30}, june(6, 0), "", ""), "");
}

TEST(NextCheck, IsNowInsideAWindowOrTheNextWindowNotDoneOrSkipped) {
  ScopedTz tz("UTC0");
  EXPECT_EQ(NextCheck(kOn, june(6, 30), "", ""), june(6, 30));
  EXPECT_EQ(NextCheck(kOn, june(3, 0), "", ""), june(5, 0));
  EXPECT_EQ(NextCheck(kOn, june(9, 0), "", ""), june(5, 0, 0, 11));
  // Today is done and tomorrow skipped, so the window on the 12th is the answer.
  EXPECT_EQ(NextCheck(kOn, june(3, 0), "2026-06-10", "2026-06-11"), june(5, 0, 0, 12));
  // Today's window is over and the next two days are taken; the search does not go on to the 13th
  // but returns 0, meaning no check.
  EXPECT_EQ(NextCheck(kOn, june(9, 0), "2026-06-11", "2026-06-12"), 0);
  EXPECT_EQ(NextCheck(Policy{.enabled = false}, june(3, 0), "", ""), 0);
  EXPECT_EQ(NextCheck(Policy{.enabled = true, .hour = 24}, june(3, 0), "", ""), 0);
}

// The last Sundays of March and October 2026: the 29th and the 25th.
TEST(Window, StepsCalendarDaysAcrossTheClockChanges) {
  ScopedTz tz(testing::kBerlinTz);
  const Policy two{.enabled = true, .hour = 2, .emptyOnly = false};
  // Forward: 02:00 does not exist; the window opens when the clocks reach 03:00 (01:00 UTC).
  const int64_t springGap = localSeconds(2026, 3, 29, 3, 0);
  EXPECT_EQ(windowStart(two, localSeconds(2026, 3, 29, 12, 0)), springGap);
  // One second after 01:59:59 the clock shows 03:00, which confirms that both name the same
  // instant.
  EXPECT_EQ(springGap, localSeconds(2026, 3, 29, 1, 59, 59) + 1);
  EXPECT_EQ(NextCheck(two, localSeconds(2026, 3, 28, 23, 30), "", "2026-03-28"), springGap);
  // Back: 02:00 comes twice; the window opens at the first one and lasts three elapsed hours.
  const int64_t autumnFirst = localSeconds(2026, 10, 25, 1, 59, 59) + 1;
  EXPECT_EQ(windowStart(two, localSeconds(2026, 10, 25, 12, 0)), autumnFirst);
  // The first 02:00 is 00:00 UTC, so the window ends at 03:00 UTC, when local clocks show 04:00
  // and not 05:00.
  EXPECT_EQ(Decide(two, autumnFirst + kWindowSeconds - 1, false, 0, "", "", 0), kRunNow);
  EXPECT_EQ(Decide(two, autumnFirst + kWindowSeconds, false, 0, "", "", autumnFirst), kGiveUpToday);
  EXPECT_EQ(NextCheck(two, localSeconds(2026, 10, 24, 23, 30), "", "2026-10-24"), autumnFirst);

  // 23:30 the evening before either change plus 24 hours would land on the wrong date.
  EXPECT_EQ(PostponeDay(kOn, localSeconds(2026, 3, 28, 23, 30), "", ""), "2026-03-29");
  // The 29th has 23 hours: 23:30 plus 86400 seconds would be 00:30 on the 30th, skipping the day
  // expected here.
  EXPECT_EQ(PostponeDay(kOn, localSeconds(2026, 3, 28, 23, 30), "2026-03-28", "2026-03-28"),
            "2026-03-29");
  EXPECT_EQ(PostponeDay(kOn, localSeconds(2026, 10, 24, 23, 30), "", ""), "2026-10-25");
  // A window opening at midnight is only half an hour away at 23:30, yet belongs to the next date.
  const Policy late{.enabled = true, .hour = 0, .emptyOnly = true};
  EXPECT_EQ(PostponeDay(late, localSeconds(2026, 3, 28, 23, 30), "", ""), "2026-03-29");
  EXPECT_EQ(NextCheck(late, localSeconds(2026, 3, 28, 23, 30), "", ""),
            localSeconds(2026, 3, 29, 0, 0));
  EXPECT_EQ(NextCheck(kOn, localSeconds(2026, 3, 28, 23, 30), "", "2026-03-29"),
            localSeconds(2026, 3, 30, 5, 0));
  EXPECT_EQ(NextCheck(kOn, localSeconds(2026, 10, 24, 23, 30), "", "2026-10-25"),
            localSeconds(2026, 10, 26, 5, 0));
}

TEST(NeedsUpdate, ComparesTrimmedVersions) {
  EXPECT_TRUE(NeedsUpdate("", "1.2"));
  EXPECT_TRUE(NeedsUpdate("1.1", "1.2"));
  EXPECT_FALSE(NeedsUpdate("1.2 ", "1.2"));
  // A latest version that is blank after trimming never asks for an update, whereas a blank
  // installed one does.
  EXPECT_FALSE(NeedsUpdate("1.2", " "));
  EXPECT_TRUE(ShouldWarn(false, -1));
  // An unknown count warns like a positive one; only a known zero, or true as the first argument,
  // keeps it quiet.
  EXPECT_TRUE(ShouldWarn(false, 2));
  EXPECT_FALSE(ShouldWarn(false, 0));
  EXPECT_FALSE(ShouldWarn(true, 5));
}

TEST(InstalledBuildID, ReadsTheAppManifest) {
  testing::TempDir dir;
  const std::string folder = dir.path();
  std::filesystem::create_directories(paths::join(folder, "steamapps"));
  // Two buildid lines, so that the lookup below shows the first one wins; the id passed there is
  // also trimmed.
  ASSERT_TRUE(files::writeAtomic(paths::join(folder, "steamapps/appmanifest_740.acf"),
                                 "\"AppState\"\n{\n\t\"buildid\"\t\t\"123456\"\n\t\"buildid\" \"9\"\n}\n",
                                 0644));
  EXPECT_EQ(InstalledBuildID(folder, " 740 "), "123456");
  EXPECT_EQ(InstalledBuildID(folder, "741"), "");
  EXPECT_EQ(InstalledBuildID(folder, ""), "");
  EXPECT_EQ(InstalledBuildID(folder, "../steamapps/appmanifest_740"), "");
  // A pipe in the manifest's place gives no id and does not hold the check up.
  ASSERT_EQ(::mkfifo(paths::join(folder, "steamapps/appmanifest_742.acf").c_str(), 0644), 0);
  // Opening a pipe for reading normally blocks until a writer appears, and none ever does here, so
  // a plain open would hang the test.
  EXPECT_EQ(InstalledBuildID(folder, "742"), "");
}

}  // namespace
}  // namespace mavol::autoupdate
