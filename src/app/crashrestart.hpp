#pragma once
// The crash guard: what follows a game server's crash. A crash with automatic restart on becomes
// a delayed restart (10, 30, then 60 s); a fourth crash within ten minutes is a crash loop and
// nothing restarts it. A pending restart is voided by a start, stop, deletion, cancel or the
// switch going off: each pending restart holds a token, and only the newest token of a server can
// fire, once.
//
// CrashGuard is the state; Crashes is the feature: the reaction, the bound operations and the
// restart through the servers' start path.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "app/core.hpp"
#include "app/later.hpp"
#include "app/registry.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "common/time.hpp"

namespace mavol::app {

inline constexpr std::chrono::minutes kCrashWindow{10};
inline constexpr int kCrashMaxAttempts = 3;
// By attempt number; an attempt past the end would use the last one.
inline constexpr std::chrono::seconds kCrashRestartDelays[] = {
    std::chrono::seconds(10), std::chrono::seconds(30), std::chrono::seconds(60)};

// What one crash amounts to: the crashes in the window so far, and either the restart delay or a
// crash loop.
struct CrashCount {
  int count = 0;
  std::chrono::seconds delay{0};
  bool loop = false;
};

class CrashGuard {
 public:
  // Drops the crash times 10 minutes or more before `at`, then adds `at`.
  CrashCount record(int64_t serverId, MonoTime at);
  void reset(int64_t serverId);
  // A fresh token (1, 2, ...; never reused) as the server's pending restart.
  uint64_t schedule(int64_t serverId);
  // True once, for the server's pending token only; that token is then gone.
  bool take(int64_t serverId, uint64_t token);
  // Whether a restart was pending; it no longer is.
  bool cancel(int64_t serverId);
  bool isPending(int64_t serverId);

  // What a crash restart runs; unset, it is the servers' startServer. Tests replace it before the first
  // crash.
  std::function<Status(int64_t serverId)> restart;

 private:
  std::mutex mu_;  // held only inside the six methods above
  std::map<int64_t, std::vector<MonoTime>> crashes_;
  std::map<int64_t, uint64_t> pending_;
  uint64_t lastToken_ = 0;

};

// The reply of GetCrashState: {autoRestart, pending, crashLoop, last}.
struct CrashState {
  bool AutoRestart = true;
  bool Pending = false;
  bool CrashLoop = false;
  Json Last;  // the stored crash record, or null
};
Json toJson(const CrashState& s);

// The stored `last_crash` text as a crash record, keys as the exit watcher writes them; null when
// empty or unreadable.
Json readLastCrash(std::string_view stored);

class AutoUpdates;
class Notifications;
class Servers;

class Crashes {
 public:
  Crashes(Core& core, const Later<AutoUpdates>& autoUpdates, Notifications& notifications,
          Servers& servers)
      : core_(core), autoUpdates_(autoUpdates), notifications_(notifications), servers_(servers) {}
  void registerOps(Registry& reg);
  // Voids the server's pending crash restart; whether there was one.
  bool cancelPending(int64_t serverId) { return crash.cancel(serverId); }
  // The crash reaction; the event hook runs it as a background task for each "server:crash".
  void onServerCrash(int64_t serverId, const std::string& name);
  Result<CrashState> GetCrashState(int64_t serverId);
  Status SetCrashAutoRestart(int64_t serverId, bool on);
  Status CancelCrashRestart(int64_t serverId);
  Status DismissCrash(int64_t serverId);
  // A start by hand begins afresh: no pending crash restart, no crash history, no crash loop.
  void forgetCrashes(int64_t serverId);
  // Crash times and pending restarts; tests read it and replace its restart.
  CrashGuard crash;

 private:
  bool crashRestartEnabled(int64_t serverId);  // `crash_restart` is not exactly "0"
  // Why a due restart is skipped, or "". While an update job holds the server, the restart is
  // handed to the job, which makes it when it ends.
  std::string crashRestartBlocked(int64_t serverId);
  Core& core_;
  const Later<AutoUpdates>& autoUpdates_;
  Notifications& notifications_;
  Servers& servers_;
};

}  // namespace mavol::app
