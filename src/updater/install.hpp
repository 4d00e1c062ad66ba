#pragma once
// Downloading a verified release, putting it in place of the program file, and deciding when a
// scheduled or "when empty" update may start.

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "common/result.hpp"
#include "common/time.hpp"
#include "updater/manifest.hpp"

namespace mavol::updater {

// Bytes so far and the announced size, or -1 when none was announced.
using DownloadProgress = std::function<void(uint64_t done, int64_t total)>;

// Streams m.URL into target (through a part file of its own beside it), taking the SHA-256 as it goes; the file
// exists only when complete and matching the manifest's digest. Progress is reported when more
// than 150 ms have passed since the last report, and once at the end.
Status Download(const Manifest& m, const std::string& target, const DownloadProgress& progress = {},
                std::stop_token stop = {}, std::chrono::milliseconds timeout = std::chrono::minutes(30));

// Told what went wrong after the new program was already in place.
using WarnFunc = std::function<void(const std::string& message)>;

// Puts the downloaded file in place of the running program (symbolic links resolved); the new
// program runs from the next start.
Status LaunchInstaller(const std::string& downloaded, const std::string& runningPath, const WarnFunc& warn = {});
// Copies source to a new "<target>.new" (0755), syncs it, renames it over target and syncs the
// folder, so a power cut leaves either the old program or the whole new one. Once the rename has
// happened the update stands: a folder that can't be synced is only passed to `warn`.
Status ReplaceBinary(const std::string& source, const std::string& target, const WarnFunc& warn = {});

enum class Decision { Nothing = 0, InstallNow = 1, Wait = 2 };

// Points in time equal to WallTime{} are unset.
Decision DecideSelf(WallTime snoozeUntil, WallTime scheduledAt, bool force, bool whenEmpty, bool playersOnline,
                    WallTime now, bool playersUnknown, WallTime lastAttempt);

// An unset snooze never hides the notice.
bool BannerVisible(WallTime snoozeUntil, WallTime now);

}  // namespace mavol::updater
