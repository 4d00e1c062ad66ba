#pragma once
// Mod update checks: the stored report of a server's last check and the state the checks share
// (the one-at-a-time lock, the registry client made once, the watcher's waits). The checks,
// the watcher and the bound operations are the mods feature's (mods.hpp).

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "common/time.hpp"
#include "modcheck/check.hpp"
#include "modcheck/detect.hpp"

namespace mavol::app {

// The last check of one server, stored as compact JSON in the setting `mod_report`.
struct ModReport {
  int64_t ServerID = 0;
  modcheck::Support Support;
  // Updates first, then by name; empty after a check, absent (null) in a report never stored.
  std::optional<std::vector<modcheck::ModStatus>> Mods;
  int64_t Updates = 0;
  int64_t CheckedAt = 0;  // start of the check, Unix seconds
  std::string Error;
  std::vector<std::string> Notes;
  int64_t RetryAt = 0;  // no check before this, Unix seconds; 0 = none
};
Json toJson(const ModReport& r);
Result<ModReport> modReportFromJson(const Json& j);

class ModChecks {
 public:
  // Held for a whole check: checks run strictly one at a time, process-wide.
  std::mutex check;
  // The watcher's waits; tests put a fake one here before start-up, leaving the other loops'.
  Sleeper* sleeper = &realSleeper();
  // The deadline of every check, due or by hand; tests shorten it.
  std::chrono::milliseconds deadline{120'000};

  // The shared registry client, made on first use from opts().
  modcheck::Client& client(const std::function<modcheck::ClientOptions()>& opts);

 private:
  std::once_flag made_;
  std::unique_ptr<modcheck::Client> client_;
};

}  // namespace mavol::app
