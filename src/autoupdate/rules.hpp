#pragma once
// The daily update window and what to do in a given minute. Pure functions: moments are Unix
// seconds passed in by the caller (0 is "no moment"), days are local "YYYY-MM-DD" texts.

#include <cstdint>
#include <string>
#include <string_view>

namespace mavol::autoupdate {

// How one server wants to be updated.
struct Policy {
  bool enabled = false;
  int hour = 5;           // local hour at which the window opens, 0–23
  bool emptyOnly = true;  // never update a server that has players
};

// What the runner should do now.
enum Decision : int {
  kNothing = 0,
  kRunNow = 1,
  kWaitForEmpty = 2,
  kGiveUpToday = 3,
};

inline constexpr int64_t kWindowSeconds = 3 * 3600;
inline constexpr int64_t kRecheckSeconds = 15 * 60;

// The local day text of a moment.
std::string dayText(int64_t moment);

// Start of the window on the local day of dayMoment; 0 for an hour outside 0–23. An hour lost to
// the clocks going forward starts at the end of the gap, a repeated hour at its first occurrence.
int64_t windowStart(const Policy& p, int64_t dayMoment);

// players: -1 when unknown. lastCheck: the runner's last check inside a window, or 0.
int Decide(const Policy& p, int64_t now, bool running, int players, std::string_view lastDay,
           std::string_view skipDay, int64_t lastCheck);

// The day to store as the skip day when the user postpones.
std::string PostponeDay(const Policy& p, int64_t now, std::string_view lastDay,
                        std::string_view skipDay);

// The next moment an update may run, or 0.
int64_t NextCheck(const Policy& p, int64_t now, std::string_view lastDay, std::string_view skipDay);

bool NeedsUpdate(std::string_view installed, std::string_view latest);

// The build id in the server's steamapps/appmanifest_<appId>.acf, or "".
std::string InstalledBuildID(const std::string& serverFolder, std::string_view appId);

// Warn before a restart when players may be kicked (-1 counts as players).
bool ShouldWarn(bool emptyOnly, int players);

}  // namespace mavol::autoupdate
