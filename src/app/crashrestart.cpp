// The crash guard: the reaction to a crash, the restart it schedules, and the crash banner's and
// the settings switch's operations.

#include "app/crashrestart.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "app/notify.hpp"
#include "app/serverautoupdate.hpp"
#include "app/servers.hpp"
#include "process/manager.hpp"

namespace mavol::app {

// --- the guard's state ---

CrashCount CrashGuard::record(int64_t serverId, MonoTime at) {
  std::lock_guard lock(mu_);
  auto& times = crashes_[serverId];
  // The window is half open: with crashes at minutes 0 and 4, one at minute 10 drops the first (10
  // - 0 >= 10), leaving a count of 2.
  std::erase_if(times, [&](MonoTime t) { return at - t >= kCrashWindow; });
  times.push_back(at);
  CrashCount c;
  c.count = static_cast<int>(times.size());
  c.loop = c.count > kCrashMaxAttempts;
  // Counts 1, 2 and 3 pick indexes 0, 1 and 2, so 10, 30 and 60 seconds. Count 4 exceeds
  // kCrashMaxAttempts and is a loop, with the delay left at 0. The min keeps the index inside the
  // table should the attempt limit grow beyond it.
  if (!c.loop) {
    constexpr size_t n = std::size(kCrashRestartDelays);
    c.delay = kCrashRestartDelays[std::min<size_t>(static_cast<size_t>(c.count), n) - 1];
  }
  return c;
}

// Clears only the crash times; a restart already pending stays and needs cancel.
void CrashGuard::reset(int64_t serverId) {
  std::lock_guard lock(mu_);
  crashes_.erase(serverId);
}

// Overwriting the entry is what voids an older restart: its waiting task still holds the earlier
// token, which take then rejects.
uint64_t CrashGuard::schedule(int64_t serverId) {
  std::lock_guard lock(mu_);
  uint64_t token = ++lastToken_;
  pending_[serverId] = token;
  return token;
}

// The comparison and the erase share one lock, so of a take and a cancel racing for the same token
// just one succeeds. A cancel that returns true therefore means that restart will not run.
bool CrashGuard::take(int64_t serverId, uint64_t token) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(serverId);
  if (it == pending_.end() || it->second != token) return false;
  pending_.erase(it);
  return true;
}

bool CrashGuard::cancel(int64_t serverId) {
  std::lock_guard lock(mu_);
  return pending_.erase(serverId) > 0;
}

bool CrashGuard::isPending(int64_t serverId) {
  std::lock_guard lock(mu_);
  return pending_.contains(serverId);
}

// --- the crash banner's view ---

Json toJson(const CrashState& s) {
  return Json{{"autoRestart", s.AutoRestart},
              {"pending", s.Pending},
              {"crashLoop", s.CrashLoop},
              {"last", s.Last}};
}

namespace {

bool isInt64(const Json& v) {
  // Unsigned values are tested first because is_number_integer accepts them too, and one above the
  // signed maximum, such as 9223372036854775808, would not survive the conversion to int64_t.
  if (v.is_number_unsigned())
    return v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return v.is_number_integer();
}

}  // namespace

// Decoded member by member as a typed record would be: a missing or null member keeps its zero
// value, a member of the wrong type makes the whole record unreadable, unknown members are dropped.
Json readLastCrash(std::string_view stored) {
  // Empty is also what DismissCrash stores, so a dismissed crash reads as no crash.
  if (stored.empty()) return nullptr;
  auto parsed = parseJson(stored);
  if (!parsed || !parsed->is_object()) return nullptr;
  const Json& in = *parsed;
  auto has = [&](const char* key) { return in.contains(key) && !in[key].is_null(); };

  // Starting from a full record means the reader finds all nine keys even when the stored text has
  // only a few of them. lastLines starts as null rather than an empty array.
  Json out = {{"serverId", 0},       {"name", ""},         {"at", "0001-01-01T00:00:00Z"},
              {"exitCode", 0},       {"reason", ""},       {"duringStartup", false},
              {"uptimeSec", 0},      {"lastLines", nullptr}, {"logFile", ""}};
  for (const char* key : {"serverId", "exitCode", "uptimeSec"}) {
    if (!has(key)) continue;
    if (!isInt64(in[key])) return nullptr;
    out[key] = in[key].get<int64_t>();
  }
  for (const char* key : {"name", "reason", "logFile"}) {
    if (!has(key)) continue;
    if (!in[key].is_string()) return nullptr;
    out[key] = in[key];
  }
  if (has("at")) {
    // Parsing only checks the time; the stored text itself is passed on, so its precision and
    // offset stay as written.
    if (!in["at"].is_string() || !parseRfc3339(in["at"].get<std::string>())) return nullptr;
    out["at"] = in["at"];
  }
  if (has("duringStartup")) {
    if (!in["duringStartup"].is_boolean()) return nullptr;
    out["duringStartup"] = in["duringStartup"];
  }
  if (has("lastLines")) {
    const Json& lines = in["lastLines"];
    if (!lines.is_array()) return nullptr;
    for (const auto& l : lines)
      if (!l.is_string()) return nullptr;
    out["lastLines"] = lines;
  }
  return out;
}

// --- the reaction ---

bool Crashes::crashRestartEnabled(int64_t serverId) {
  return core_.db->GetSettingDefault(database::serverKey(serverId, "crash_restart"), "1") != "0";
}

// Not a plain query: holdRestart can hand the restart to an update job, so call this only when a
// restart is really due. The checks before it keep a restart from being handed over while closing
// or when the server already runs.
std::string Crashes::crashRestartBlocked(int64_t serverId) {
  if (core_.isShuttingDown()) return "Mavol is closing";
  if (core_.pm && core_.pm->IsRunning(serverId)) return "it is already running again";
  // The job holding the server takes the restart over and makes it when it ends.
  if (autoUpdates_->holdRestart(serverId)) return "a game update is in progress for it (the update restarts it)";
  if (!core_.db->GetServer(serverId)) return "it was deleted";
  return "";
}

// Occupies its background task for the whole delay, so crashes of one server can overlap here; the
// tokens decide which of the waiting calls may restart it.
void Crashes::onServerCrash(int64_t serverId, const std::string& name) {
  if (core_.isShuttingDown()) return;
  if (!crashRestartEnabled(serverId)) {
    (void)core_.db->Log("info", "Auto-restart after a crash is off for " + name + ", so it stays stopped",
                  serverId);
    return;
  }

  // Reached only with the switch on, so crashes while it is off do not count towards a loop.
  const CrashCount c = crash.record(serverId, core_.clock->monotonic());
  if (c.loop) {
    // A restart still pending from an earlier crash would contradict the message below.
    crash.cancel(serverId);
    const std::string message = fmt::format(
        "Crash loop: {} crashed {} times in {} minutes, so Mavol stopped restarting it. Check the "
        "crash details on the server page, then start it again yourself.",
        name, c.count, kCrashWindow.count());
    (void)core_.db->Log("error", message, serverId);
    (void)core_.db->SetSetting(database::serverKey(serverId, "crash_loop"), "1");
    const Json payload = {
        {"serverId", serverId}, {"name", name}, {"crashes", c.count}, {"message", message}};
    core_.emit("server:crashloop", payload);
    notifications_.maybeNotify("server:crashloop", payload);
    return;
  }

  // Scheduled before the event goes out, so a page that reacts at once already sees the restart as
  // pending and can cancel it.
  const uint64_t token = crash.schedule(serverId);
  (void)core_.db->Log("warn",
                fmt::format("Restarting {} in {}s after a crash (attempt {} of {})", name,
                            c.delay.count(), c.count, kCrashMaxAttempts),
                serverId);
  core_.emit("server:crashrestart", Json{{"serverId", serverId},
                                   {"attempt", c.count},
                                   {"max", kCrashMaxAttempts},
                                   {"delaySec", c.delay.count()}});

  // Cut short only when the application ends; the check below then skips the restart with its
  // reason.
  (void)core_.sleeper->sleepFor(c.delay, core_.stopToken());

  // Taken before the blocked check, so a cancelled restart is never handed to an update job. From
  // here on a cancel finds nothing pending and cannot stop the start.
  if (!crash.take(serverId, token)) return;  // voided meanwhile
  if (std::string reason = crashRestartBlocked(serverId); !reason.empty()) {
    (void)core_.db->Log("info", "Crash auto-restart skipped for " + name + ": " + reason, serverId);
    return;
  }

  const Status started = crash.restart ? crash.restart(serverId) : servers_.startServer(serverId);
  // A failed start is not tried again here, and its crash stays in the count.
  if (!started) {
    const std::string& err = started.error().message;
    (void)core_.db->Log("error", "Crash auto-restart failed for " + name + ": " + err, serverId);
    core_.emit("server:crashrestart", Json{{"serverId", serverId}, {"failed", true}, {"error", err}});
    return;
  }
  // For the second crash in the window this reads "attempt 2 of 3"; the server's event and the log
  // line share it.
  const std::string attempt = fmt::format("attempt {} of {}", c.count, kCrashMaxAttempts);
  (void)core_.db->AddServerEvent(serverId, unixSeconds(core_.clock->now()), "autorestart", attempt);
  (void)core_.db->Log("info", fmt::format("Restarted {} after a crash ({})", name, attempt), serverId);
}

// --- bound operations ---

Result<CrashState> Crashes::GetCrashState(int64_t serverId) {
  if (auto g = core_.requireLogin(); !g) return fail(g.error());
  CrashState s;
  s.AutoRestart = crashRestartEnabled(serverId);
  s.Pending = crash.isPending(serverId);
  s.CrashLoop = core_.db->GetSettingDefault(database::serverKey(serverId, "crash_loop"), "") == "1";
  s.Last = readLastCrash(core_.db->GetSettingDefault(database::serverKey(serverId, "last_crash"), ""));
  return s;
}

Status Crashes::SetCrashAutoRestart(int64_t serverId, bool on) {
  if (auto g = core_.requireLogin(); !g) return g;
  // onServerCrash reads the switch only before its delay, so a restart already waiting has to be
  // voided here. Switching back on does not revive it.
  if (!on) crash.cancel(serverId);
  return core_.db->SetSetting(database::serverKey(serverId, "crash_restart"), on ? "1" : "0");
}

Status Crashes::CancelCrashRestart(int64_t serverId) {
  if (auto g = core_.requireLogin(); !g) return g;
  // Logged only when something was pending; a repeated cancel still succeeds, silently.
  if (crash.cancel(serverId)) (void)core_.db->Log("info", "Crash auto-restart cancelled", serverId);
  return ok();
}

// The last_crash record is kept, so the details of the crash can still be read after a start by
// hand.
void Crashes::forgetCrashes(int64_t serverId) {
  crash.cancel(serverId);
  crash.reset(serverId);
  (void)core_.db->SetSetting(database::serverKey(serverId, "crash_loop"), "");
}

// Clears what the banner shows but neither the crash times nor a pending restart. After a
// dismissed loop, a further crash while three earlier ones are still in the window is a loop
// again.
Status Crashes::DismissCrash(int64_t serverId) {
  if (auto g = core_.requireLogin(); !g) return g;
  (void)core_.db->SetSetting(database::serverKey(serverId, "crash_loop"), "");
  return core_.db->SetSetting(database::serverKey(serverId, "last_crash"), "");
}

// The handlers capture this, so the object must outlive any call made through the registry.
void Crashes::registerOps(Registry& reg) {
  reg.add("GetCrashState", [this](int64_t id) { return GetCrashState(id); });
  reg.add("SetCrashAutoRestart",
          [this](int64_t id, bool on) { return SetCrashAutoRestart(id, on); });
  reg.add("CancelCrashRestart", [this](int64_t id) { return CancelCrashRestart(id); });
  reg.add("DismissCrash", [this](int64_t id) { return DismissCrash(id); });
}

}  // namespace mavol::app
