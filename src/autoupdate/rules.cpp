/*
 * Works out, for a moment passed in, whether a server's daily update should run, wait, be given up
 * or be put off. Moments are turned into local dates, days are added on those dates, and
 * localHourStart turns a date and hour back into a moment. The window functions keep nothing
 * between calls: the caller holds the last day, the skip day and the last check, and passes them
 * in each time. Days are compared as plain texts, so stored ones must have the form dayText gives.
 */
#include "autoupdate/rules.hpp"

#include <ctime>
#include <tuple>

#include <fmt/format.h>

#include "autoupdate/version.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/utf8.hpp"

namespace mavol::autoupdate {

namespace {

struct Date {
  int year, month, day;  // month 1–12
};

std::tm localTm(int64_t moment) {
  std::tm tm{};
  time_t t = static_cast<time_t>(moment);
  localtime_r(&t, &tm);
  return tm;
}

Date localDate(int64_t moment) {
  std::tm tm = localTm(moment);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

// Calendar arithmetic on the date alone, so a day is never 23 or 25 hours long.
Date addDays(Date d, int days) {
  std::tm tm{};
  tm.tm_year = d.year - 1900;
  tm.tm_mon = d.month - 1;
  // timegm normalises a day beyond the month's end: 31 January plus 1 goes in as 32 January and
  // comes back as 1 February.
  tm.tm_mday = d.day + days;
  tm.tm_hour = 12;
  time_t t = timegm(&tm);
  gmtime_r(&t, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

std::string text(Date d) { return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day); }

using Fields = std::tuple<int, int, int, int, int, int>;

// Ordered from year down to second, so comparing two tuples compares the local clock times.
Fields localFields(int64_t moment) {
  std::tm tm = localTm(moment);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

int64_t mktimeAs(Date d, int hour, int isdst) {
  std::tm tm{};
  tm.tm_year = d.year - 1900;
  tm.tm_mon = d.month - 1;
  tm.tm_mday = d.day;
  tm.tm_hour = hour;
  tm.tm_isdst = isdst;
  return static_cast<int64_t>(mktime(&tm));
}

// The first moment whose local time is at or after the date's hour:00:00.
int64_t localHourStart(Date d, int hour) {
  const Fields want{d.year, d.month, d.day, hour, 0, 0};
  // Reads the hour once as standard and once as summer time, which gives two candidate moments
  // when the clocks change; sorted, the earlier is tried first.
  int64_t a = mktimeAs(d, hour, 0), b = mktimeAs(d, hour, 1);
  if (a > b) std::swap(a, b);
  if (localFields(a) == want) return a;  // the earlier of a repeated hour
  if (localFields(b) == want) return b;
  // Inside a gap: local time jumps past the hour somewhere in (a, b]; find the jump.
  while (b - a > 1) {
    // Local time at a stays before the wanted hour and at b at or after it, so b ends on the first
    // second past the jump. If 02:00 is skipped, a starts at 01:00, b at 03:00, and b is returned.
    int64_t mid = a + (b - a) / 2;
    if (localFields(mid) >= want) b = mid;
    else a = mid;
  }
  return b;
}

bool validHour(const Policy& p) { return p.hour >= 0 && p.hour <= 23; }

}  // namespace

std::string dayText(int64_t moment) { return text(localDate(moment)); }

int64_t windowStart(const Policy& p, int64_t dayMoment) {
  if (!validHour(p)) return 0;
  return localHourStart(localDate(dayMoment), p.hour);
}

int Decide(const Policy& p, int64_t now, bool running, int players, std::string_view lastDay,
           std::string_view skipDay, int64_t lastCheck) {
  if (!p.enabled || !validHour(p)) return kNothing;
  const std::string today = dayText(now);
  if (today == lastDay || today == skipDay) return kNothing;
  const int64_t start = windowStart(p, now);
  if (now < start) return kNothing;
  // The end is exclusive: a window opening at 05:00 normally still runs at 07:59:59 and is over at
  // 08:00:00.
  if (now < start + kWindowSeconds) {
    if (lastCheck != 0 && now - lastCheck < kRecheckSeconds) return kNothing;
    // An unknown count (-1) also waits; a stopped server has nobody to disturb and runs at once.
    if (p.emptyOnly && running && players != 0) return kWaitForEmpty;
    return kRunNow;
  }
  // Giving up needs a check made since today's window opened; without one, the day passes
  // silently.
  if (lastCheck == 0 || lastCheck < start) return kNothing;
  return kGiveUpToday;
}

std::string PostponeDay(const Policy& p, int64_t now, std::string_view lastDay,
                        std::string_view skipDay) {
  if (!validHour(p)) return "";
  const Date today = localDate(now);
  const std::string todayText = text(today);
  if (now < windowStart(p, now) + kWindowSeconds && todayText != lastDay && todayText != skipDay)
    return todayText;
  return text(addDays(today, 1));
}

int64_t NextCheck(const Policy& p, int64_t now, std::string_view lastDay, std::string_view skipDay) {
  if (!p.enabled || !validHour(p)) return 0;
  const Date today = localDate(now);
  // Three days are enough when today is done and tomorrow postponed: the third is still free.
  for (int i = 0; i < 3; ++i) {
    const Date day = addDays(today, i);
    const std::string dayStr = text(day);
    if (dayStr == lastDay || dayStr == skipDay) continue;
    const int64_t start = localHourStart(day, p.hour);
    // Inside an open window the answer is now itself.
    if (now < start + kWindowSeconds) return now > start ? now : start;
  }
  return 0;
}

bool NeedsUpdate(std::string_view installed, std::string_view latest) {
  latest = utf8::trim(latest);
  if (latest.empty()) return false;
  // Any difference counts, not just a higher number, and an empty installed version differs from
  // every known latest.
  return utf8::trim(installed) != latest;
}

std::string InstalledBuildID(const std::string& serverFolder, std::string_view appId) {
  appId = utf8::trim(appId);
  // The id names a file inside steamapps; a separator would point elsewhere.
  if (appId.empty() || appId.find('/') != std::string_view::npos) return "";
  std::string name = "appmanifest_" + std::string(appId) + ".acf";
  // A pipe or a huge file in its place is no manifest: it neither blocks nor fills the memory.
  auto read = files::readRegular(paths::join(paths::join(serverFolder, "steamapps"), name), 1 << 20);
  if (read.status != files::ReadStatus::Ok) return "";
  return firstBuildID(read.text);
}

bool ShouldWarn(bool emptyOnly, int players) { return !emptyOnly && players != 0; }

}  // namespace mavol::autoupdate
