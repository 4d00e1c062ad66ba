#pragma once
// The crash guard: what follows a game server's crash. A crash with automatic restart on becomes
// a delayed restart (10, 30, then 60 s); a fourth crash within ten minutes is a crash loop and
// nothing restarts it. A pending restart is voided by a start, stop, deletion, cancel or the
// switch going off: each pending restart holds a token, and only the newest token of a server can
// fire, once.
//
// The reaction itself (`App::onServerCrash`) and the bound operations are App's, in
// crashrestart.cpp; this is the state they share.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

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

  // Set once by the shutdown hook, never cleared.
  bool shuttingDown() const { return shuttingDown_.load(std::memory_order_acquire); }
  void setShuttingDown() { shuttingDown_.store(true, std::memory_order_release); }

  // What a crash restart runs; unset, it is App::startServer. Tests replace it before the first
  // crash.
  std::function<Status(int64_t serverId)> restart;

 private:
  std::mutex mu_;  // held only inside the six methods above
  std::map<int64_t, std::vector<MonoTime>> crashes_;
  std::map<int64_t, uint64_t> pending_;
  uint64_t lastToken_ = 0;

  std::atomic<bool> shuttingDown_{false};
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

}  // namespace mavol::app
