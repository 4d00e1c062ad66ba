// Self-update: checks for a newer release, the update watcher, the install task and the page's
// operations for the update bar and the About card.

#include "app/selfupdate.hpp"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "app/rcon.hpp"
#include "autoupdate/warn.hpp"
#include "common/endpoints.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "process/manager.hpp"
#include "updater/install.hpp"
#include "updater/release.hpp"

namespace mavol::app {

using namespace std::chrono_literals;

// --- the shared state ---

Json toJson(const UpdateInfo& u) {
  return Json{{"available", u.Available}, {"currentVersion", u.CurrentVersion}, {"version", u.Version},
              {"notes", u.Notes},         {"published", u.Published},           {"checked", u.Checked}};
}

Json toJson(const SelfUpdatePrefs& p) {
  // An empty snoozeUntil or scheduledAt tells the page that no snooze or schedule is in force.
  return Json{{"snoozeUntil", p.SnoozeUntil}, {"scheduledAt", p.ScheduledAt}, {"force", p.Force},
              {"whenEmpty", p.WhenEmpty}};
}

Json toJson(const OccupiedServer& s) { return Json{{"id", s.ID}, {"name", s.Name}, {"players", s.Players}}; }

SelfUpdate::SelfUpdate(Core& core, Commands& commands)
    : publicKeyHex(updater::releasePublicKeyHex()), core_(core), commands_(commands) {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the path is built from the returned length. When the
  // link can't be read, programPath stays empty.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) programPath.assign(buf, static_cast<size_t>(n));
}

std::optional<updater::Manifest> SelfUpdate::pending() {
  // The caller gets a copy taken under the lock, so a check that replaces the pending release
  // meanwhile does not change the one in the caller's hands.
  std::lock_guard lock(mu_);
  return pending_;
}

void SelfUpdate::setPending(updater::Manifest m) {
  std::lock_guard lock(mu_);
  pending_ = std::move(m);
}

Result<updater::Manifest> SelfUpdate::beginInstall() {
  // Testing and setting installing_ under one lock means that of two callers at the same moment
  // just one gets the manifest. A refusal changes nothing; a success must be matched by
  // endInstall() on each path that gives up, or later installs stay refused.
  std::lock_guard lock(mu_);
  if (installing_) return fail("an update is already being installed");
  if (!pending_) return fail("no update is available — check for updates first");
  installing_ = true;
  return *pending_;
}

void SelfUpdate::endInstall() {
  std::lock_guard lock(mu_);
  // pending_ is kept, so after a failed install the same release can be tried again without a new
  // check.
  installing_ = false;
}

namespace {

constexpr std::string_view kAutoCheck = "app:auto_check_updates";
constexpr std::string_view kSnoozeUntil = "app:update_snooze_until";
constexpr std::string_view kScheduledAt = "app:update_scheduled_at";
constexpr std::string_view kScheduleForce = "app:update_schedule_force";
constexpr std::string_view kWhenEmpty = "app:update_when_empty";

constexpr auto kWatcherDelay = 10s;
constexpr auto kWatcherPeriod = 60s;
// The two periods share the watcher's lastCheck: automatic checks come every 12 hours, while a
// schedule with no pending release asks again after 1 hour.
constexpr auto kAutoCheckPeriod = 12h;
constexpr auto kScheduledCheckPeriod = 1h;
constexpr auto kQuitDelay = 1500ms;
constexpr auto kStopWait = 30s;
constexpr auto kStopPoll = 250ms;

// Weekday and month names are fixed English words, whatever the user's locale.
constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string clock12(const LocalTime& t) {
  // Hours 0 and 12 both leave remainder 0 and are shown as 12: 00:05 gives "12:05 AM", 12:00 gives
  // "12:00 PM" and 20:00 gives "8:00 PM".
  int h = t.hour % 12;
  return fmt::format("{}:{:02} {}", h == 0 ? 12 : h, t.minute, t.hour < 12 ? "AM" : "PM");
}

// "Tue 8:00 PM".
std::string shortMoment(WallTime at) {
  LocalTime t = localTime(unixSeconds(at));
  return fmt::format("{} {}", kWeekdays[t.weekday], clock12(t));
}

// "Wed Mar 6 4:00 AM".
std::string dateMoment(WallTime at) {
  LocalTime t = localTime(unixSeconds(at));
  // Months count from 1 and need the shift into the table, while weekdays count from 0 (Sunday)
  // and index theirs directly.
  return fmt::format("{} {} {} {}", kWeekdays[t.weekday], kMonths[t.month - 1], t.day, clock12(t));
}

// The zero moment when the text is not RFC 3339.
WallTime parseTime(std::string_view text) { return parseRfc3339(trimAscii(text)).value_or(WallTime{}); }

std::string flag(bool on) { return on ? "1" : "0"; }

// The meaning of the numbers depends on the stage: for "downloading" they are the amount done and
// the total, with -1 as total until the download reports one; for "warning" `done` holds the
// minutes left.
Json progress(std::string_view stage, int64_t done = 0, int64_t total = 0, std::string_view error = "") {
  return Json{{"stage", stage}, {"done", done}, {"total", total}, {"error", error}};
}

}  // namespace

// --- internal operations ---

std::string SelfUpdate::manifestURL() {
  if (const char* env = std::getenv("MAVOL_UPDATE_MANIFEST_URL")) {
    // A variable that is set but blank counts as unset, and the built-in address is used.
    std::string_view v = trimAscii(env);
    if (!v.empty()) return std::string(v);
  }
  return updater::platformManifestURL(endpoints::base("update-manifest", endpoints::kUpdateManifest) +
                                      std::string(endpoints::kUpdateManifestPath));
}

// Whatever is stored other than "0" means on, and so does a setting that was never written.
bool SelfUpdate::autoCheckUpdates() { return core_.db->GetSettingDefault(kAutoCheck, "1") != "0"; }

SelfUpdatePrefs SelfUpdate::selfUpdatePrefs() {
  SelfUpdatePrefs p;
  WallTime snooze = parseTime(core_.db->GetSettingDefault(kSnoozeUntil, ""));
  // A snooze that has run out is reported as none. The scheduled time below is reported even once
  // it has passed, until an install or a cancel clears it.
  if (snooze > core_.clock->now()) p.SnoozeUntil = formatRfc3339Local(unixSeconds(snooze));
  WallTime at = parseTime(core_.db->GetSettingDefault(kScheduledAt, ""));
  if (at != WallTime{}) p.ScheduledAt = formatRfc3339Local(unixSeconds(at));
  p.Force = core_.db->GetSettingDefault(kScheduleForce, "0") == "1";
  p.WhenEmpty = core_.db->GetSettingDefault(kWhenEmpty, "0") == "1";
  return p;
}

std::optional<updater::Manifest> SelfUpdate::pendingManifest() {
  auto m = pending();
  // The comparison is made again on each call, so a stored manifest that is not newer than the
  // running version is treated as no update.
  if (m && updater::CompareSemver(m->Version, kVersion) > 0) return m;
  return std::nullopt;
}

// Failures are not returned as errors: they leave Checked false, which is how a caller tells
// "could not check" from "checked, nothing newer". The result is built up step by step, so each
// early return hands back what is known so far, at least the current version.
UpdateInfo SelfUpdate::checkForUpdate() {
  UpdateInfo info;
  info.CurrentVersion = std::string(kVersion);
  // A key that can't be parsed ends the check before anything is fetched.
  auto key = updater::PublicKeyFromHex(publicKeyHex);
  if (!key) return info;
  // The fetch's own 20 s client keeps the check inside 30 s.
  auto r = updater::Check(manifestURL(), kVersion, *key);
  if (!r) {
    // Finding no manifest is an ordinary outcome and stays out of the log; other errors are logged
    // as a warning.
    if (!updater::isNoManifest(r.error()))
      (void)core_.db->Log("warn", "Ignored an update manifest that failed verification: " + r.error().message, 0);
    return info;
  }
  info.Checked = true;
  // When nothing newer is found, a release stored by an earlier check stays pending.
  if (r->newer) {
    setPending(r->manifest);
    info.Available = true;
    info.Version = r->manifest.Version;
    info.Notes = r->manifest.Notes;
    info.Published = r->manifest.Published;
  }
  return info;
}

std::vector<OccupiedServer> SelfUpdate::occupiedServers() {
  std::vector<OccupiedServer> out;
  if (!core_.pm) return out;
  for (int64_t id : core_.pm->RunningIDs()) {
    int64_t n = process::playerArg(core_.pm->PlayerState(id));
    // A count of 0 is the one value that leaves a server out. An unknown count (-1) is kept, so
    // that a server is not taken for empty just because its players can't be counted.
    if (n == 0) continue;
    auto s = core_.db->GetServer(id);
    // A server whose record can't be read is still listed, under its number: id 7 becomes "Server
    // 7".
    out.push_back({id, s ? s->Name : fmt::format("Server {}", id), n});
  }
  return out;
}

std::string describeOccupied(const std::vector<OccupiedServer>& servers) {
  std::vector<std::string> parts;
  for (const auto& s : servers)
    parts.push_back(s.Players < 0 ? s.Name + " (players unknown)" : fmt::format("{} ({} online)", s.Name, s.Players));
  return join(parts, ", ");
}

void SelfUpdate::updateWatcher(Clock& clock, Sleeper& sleeper, std::stop_token stop) {
  // sleepFor returns false when a stop is requested, which ends the watcher here and in the loop's
  // condition.
  if (!sleeper.sleepFor(kWatcherDelay, stop)) return;
  const WallTime unset{};
  // These moments live in memory only, so after each program start the first pass checks at once
  // if automatic checks are on.
  WallTime lastCheck{}, lastAttempt{};
  bool announced = false;
  do {
    WallTime now = clock.now();
    // Every window checks for itself, so that each shows the update bar; installing on a schedule
    // is the duty holder's.
    if (autoCheckUpdates() && (lastCheck == unset || now - lastCheck >= kAutoCheckPeriod)) {
      UpdateInfo info = checkForUpdate();
      // The moment is noted whether or not the check succeeded, so a failing address is not asked
      // again every minute.
      lastCheck = now;
      // A snooze holds back the banner event alone: the release found is already pending, and the
      // page can still ask for it.
      WallTime snooze = parseTime(core_.db->GetSettingDefault(kSnoozeUntil, ""));
      if (info.Available && updater::BannerVisible(snooze, now)) core_.emit("appupdate:available", toJson(info));
    }
    // In a do-while loop `continue` jumps to the condition, so a window without the duties still
    // sleeps a minute before its next pass.
    if (!core_.holdOrTakeDuties()) continue;
    // The schedule is read from the store on each pass, so a change made on the page takes effect
    // within about a minute.
    WallTime scheduledAt = parseTime(core_.db->GetSettingDefault(kScheduledAt, ""));
    // A schedule needs a release to install even when automatic checks are off. With the last
    // check at 10:00 and nothing pending, the next one here comes at 11:00 or just after, and it
    // also puts off the next automatic check, since both set lastCheck.
    if (scheduledAt != unset && !pendingManifest() && (lastCheck == unset || now - lastCheck >= kScheduledCheckPeriod)) {
      (void)checkForUpdate();
      lastCheck = now;
    }
    if (pendingManifest()) {
      auto occupied = occupiedServers();
      bool online = false, unknown = false;
      // One pass over the list can set both flags: 3 players on one server and -1 on another make
      // online and unknown true together.
      for (const auto& s : occupied) (s.Players < 0 ? unknown : online) = true;
      WallTime snooze = parseTime(core_.db->GetSettingDefault(kSnoozeUntil, ""));
      bool force = core_.db->GetSettingDefault(kScheduleForce, "0") == "1";
      bool whenEmpty = core_.db->GetSettingDefault(kWhenEmpty, "0") == "1";
      // The timing rules are in DecideSelf. This loop gathers their inputs and must keep
      // lastAttempt up to date, as the rules have no other way here to know when the last try was
      // made.
      switch (updater::DecideSelf(snooze, scheduledAt, force, whenEmpty, online, now, unknown, lastAttempt)) {
        case updater::Decision::InstallNow:
          (void)core_.db->Log("info", "Starting scheduled Mavol update", 0);
          // Players are warned when any server has some or may have some; with all servers known
          // to be empty the five-minute warning is skipped.
          if (auto st = startInstall(online || unknown); !st)
            (void)core_.db->Log("error", "Scheduled Mavol update failed to start: " + st.error().message, 0);
          // Set even when the start failed, so that the rules see the failed try too.
          lastAttempt = now;
          break;
        case updater::Decision::Wait: {
          // The log line is written once in the watcher's life, whereas the event below goes out
          // at each Wait, so the page has the current list of servers.
          if (!announced)
            (void)core_.db->Log("info",
                          "Scheduled Mavol update is waiting: " + describeOccupied(occupied) +
                              " — checking again every 15 minutes",
                          0);
          // The usual progress object gets one more member, the servers being waited for.
          Json payload = progress("waiting");
          payload["servers"] = Json::array();
          for (const auto& s : occupied) payload["servers"].push_back(toJson(s));
          core_.emit("appupdate:progress", std::move(payload));
          lastAttempt = now;
          announced = true;
          break;
        }
        case updater::Decision::Nothing: break;
      }
    }
  } while (sleeper.sleepFor(kWatcherPeriod, stop));
}

Status SelfUpdate::startInstall(bool warn) {
  // The claim comes before the signature check, so the manifest verified is the one installed.
  // Once the task is spawned, installUpdate() holds the claim and has to give it up on failure.
  auto m = beginInstall();
  if (!m) return fail(m.error());
  auto key = updater::PublicKeyFromHex(publicKeyHex);
  // A key that can't be parsed and a bad signature come out as the same kind of refusal.
  Status v = key ? updater::Verify(*key, *m) : Status(fail(key.error()));
  if (!v) {
    endInstall();
    return fail("refusing update: " + v.error().message);
  }
  // The manifest is captured by value: the task outlives this call, and a later check may replace
  // the pending release.
  core_.spawnTask([this, m = *m, warn](std::stop_token stop) { installUpdate(m, warn, stop); });
  return ok();
}

int SelfUpdate::broadcastToPlayers(std::string_view message) {
  int sent = 0;
  // The list is made afresh for each message, so the one-minute warning also reaches servers that
  // players joined after the first.
  for (const auto& s : occupiedServers()) {
    auto server = core_.db->GetServer(s.ID);
    if (!server) continue;
    auto game = core_.db->GetGame(server->GameID);
    if (!game) continue;
    std::string cmd = autoupdate::WarnCommand(game->Slug, message);
    // Counts servers reached, not players. A game without a broadcast command yields an empty
    // command and is passed over.
    if (!cmd.empty() && commands_.sendServerCommand(s.ID, cmd)) ++sent;
  }
  return sent;
}

void SelfUpdate::warnAllPlayers(std::stop_token stop) {
  // When no server took the message there is nobody to give time to, so the install goes on
  // without the wait. Otherwise the waits are 240 s and 60 s, which make up the 5 minutes
  // announced.
  if (broadcastToPlayers("Mavol is updating - server restarting in 5 minutes") == 0) return;
  core_.emit("appupdate:progress", progress("warning", 5));
  if (!core_.sleeper->sleepFor(240s, stop)) return;
  (void)broadcastToPlayers("Mavol is updating - server restarting in 1 minute");
  core_.emit("appupdate:progress", progress("warning", 1));
  (void)core_.sleeper->sleepFor(60s, stop);
}

// Players were told the server restarts: each game gets its own stop command and time to save,
// which the shutdown hook's StopAll would not give it.
void SelfUpdate::stopServersForUpdate(std::stop_token stop) {
  if (!core_.pm) return;
  for (int64_t id : core_.pm->RunningIDs()) (void)core_.pm->Stop(id);
  // The wait is shared by all servers: 120 polls of 250 ms make the 30 s, and it ends early once
  // none is running.
  for (auto waited = 0ms; waited < kStopWait && !core_.pm->RunningIDs().empty(); waited += kStopPoll)
    if (!core_.sleeper->sleepFor(kStopPoll, stop)) return;
}

// The order limits what a failure disturbs. The download comes before the warning, so a failed one
// does not alarm players, and the installer is launched before the servers are stopped, so a
// failed launch leaves them running. The stored schedule is cleared only after a successful launch
// and before quitting, so the next start does not find it again.
void SelfUpdate::installUpdate(const updater::Manifest& m, bool warn, std::stop_token stop) {
  namespace fs = std::filesystem;
  // Each failure after the claim has to go through here: it logs, tells the page and frees the
  // claim for another try.
  auto failed = [&](const std::string& error) {
    (void)core_.db->Log("error", "Mavol update failed: " + error, 0);
    core_.emit("appupdate:progress", progress("error", 0, 0, error));
    endInstall();
  };
  std::error_code ec;
  std::string tmpl = (fs::temp_directory_path(ec) / "mavol-update-XXXXXX").string();
  // mkdtemp creates the folder and writes its unique name over the X's in tmpl, so tmpl is read
  // into `dir` only afterwards.
  if (ec || !::mkdtemp(tmpl.data())) return failed("can't make a temporary folder for the update");
  const std::string dir = tmpl;
  // With an error code passed, remove_all does not throw on a file system error, and a folder left
  // behind does not fail the install.
  auto removeDir = [&] { fs::remove_all(dir, ec); };
  const std::string target = dir + "/" + updater::updateAssetName(m.Version);

  core_.emit("appupdate:progress", progress("downloading", 0, -1));
  auto st = updater::Download(
      m, target,
      [this](uint64_t done, int64_t total) {
        core_.emit("appupdate:progress", progress("downloading", static_cast<int64_t>(done), total));
      },
      stop);
  if (!st) {
    removeDir();
    return failed(st.error().message);
  }
  core_.emit("appupdate:progress", progress("verified"));
  if (warn) warnAllPlayers(stop);
  st = updater::LaunchInstaller(target, programPath,
                                [this](const std::string& message) { (void)core_.db->Log("warn", message, 0); });
  // The folder goes as soon as LaunchInstaller returns, on success as on failure, so the launch
  // must have no further need of the downloaded file by then.
  removeDir();
  if (!st) return failed(st.error().message);
  (void)core_.db->SetSetting(kScheduledAt, "");
  (void)core_.db->SetSetting(kScheduleForce, "0");
  (void)core_.db->Log("info", "Installing Mavol " + m.Version + " — Mavol will restart", 0);
  core_.emit("appupdate:progress", progress("installing"));
  stopServersForUpdate(stop);
  (void)core_.sleeper->sleepFor(kQuitDelay, stop);
  // The claim is not released on this path: it stays held until the program exits, so no second
  // install can begin in between.
  core_.quit();
}

// --- bound operations ---

Result<UpdateInfo> SelfUpdate::CheckForUpdate() {
  if (auto g = core_.requireLogin(); !g) return fail(g.error());
  // A check that fails still makes the call succeed, with Checked false in the result.
  return checkForUpdate();
}

UpdateInfo SelfUpdate::GetPendingUpdate() {
  UpdateInfo info;
  info.CurrentVersion = std::string(kVersion);
  // Without a login the page gets the current version alone instead of an error. Nothing is
  // fetched here: the answer comes from the release already pending.
  if (!core_.user()) return info;
  if (auto m = pendingManifest()) {
    info.Available = info.Checked = true;
    info.Version = m->Version;
    info.Notes = m->Notes;
    info.Published = m->Published;
  }
  return info;
}

// Without a login this answers with the default, on, and does not read the setting.
bool SelfUpdate::GetAutoCheckUpdates() { return !core_.user() || autoCheckUpdates(); }

Status SelfUpdate::SetAutoCheckUpdates(bool on) {
  if (auto g = core_.requireLogin(); !g) return g;
  return core_.db->SetSetting(kAutoCheck, flag(on));
}

SelfUpdatePrefs SelfUpdate::GetSelfUpdatePrefs() {
  if (!core_.user()) return {};
  return selfUpdatePrefs();
}

Status SelfUpdate::SnoozeUpdate(const std::string& until) {
  if (auto g = core_.requireLogin(); !g) return g;
  WallTime t = parseTime(until);
  if (t == WallTime{}) return fail("invalid snooze time");
  (void)core_.db->Log("info", "Mavol update snoozed until " + shortMoment(t), 0);
  // The time is stored in one normal form whatever offset the page sent, and it is the same
  // moment.
  return core_.db->SetSetting(kSnoozeUntil, formatRfc3339Local(unixSeconds(t)));
}

Status SelfUpdate::ScheduleUpdate(const std::string& at, bool force) {
  if (auto g = core_.requireLogin(); !g) return g;
  // The user is looked up separately from the login check, so the pointer is tested again before
  // the role is read.
  if (auto u = core_.user(); !u || u->Role != "admin") return fail("only an admin can schedule Mavol updates");
  WallTime t = parseTime(at);
  if (t == WallTime{}) return fail("invalid schedule time");
  // A time already gone would install at the watcher's next pass, not when the user chose.
  if (t <= core_.clock->now()) return fail("schedule time is not in the future");
  // The time is saved first, and if that fails the force flag keeps its old value.
  if (auto st = core_.db->SetSetting(kScheduledAt, formatRfc3339Local(unixSeconds(t))); !st) return st;
  (void)core_.db->Log("info", "Mavol update scheduled for " + dateMoment(t), 0);
  return core_.db->SetSetting(kScheduleForce, flag(force));
}

Status SelfUpdate::CancelScheduledUpdate() {
  if (auto g = core_.requireLogin(); !g) return g;
  (void)core_.db->SetSetting(kScheduleForce, "0");
  // Clearing the time is what cancels the schedule, so the result of this write is the one
  // reported.
  return core_.db->SetSetting(kScheduledAt, "");
}

// Turning it on lets the program install by itself, so it takes the right to install.
Status SelfUpdate::SetUpdateWhenEmpty(bool on) {
  if (auto g = core_.requireLogin(); !g) return g;
  // The role is needed only to turn the option on; any user who is logged in may turn it off.
  if (auto u = core_.user(); on && (!u || u->Role != "admin")) return fail("only an admin can install Mavol updates");
  return core_.db->SetSetting(kWhenEmpty, flag(on));
}

Json SelfUpdate::GetOccupiedServers() {
  Json out = Json::array();
  if (!core_.user()) return out;
  for (const auto& s : occupiedServers()) out.push_back(toJson(s));
  return out;
}

Status SelfUpdate::InstallUpdate(bool warn) {
  if (auto g = core_.requireLogin(); !g) return g;
  if (auto u = core_.user(); !u || u->Role != "admin") return fail("only an admin can install Mavol updates");
  // Returns once the background task is started. Later failures reach the page as
  // "appupdate:progress" events, not through this status.
  return startInstall(warn);
}

void SelfUpdate::registerOps(Registry& reg) {
  reg.add("CheckForUpdate", [this] { return CheckForUpdate(); });
  reg.add("GetPendingUpdate", [this] { return GetPendingUpdate(); });
  reg.add("GetAutoCheckUpdates", [this] { return GetAutoCheckUpdates(); });
  reg.add("SetAutoCheckUpdates", [this](bool on) { return SetAutoCheckUpdates(on); });
  reg.add("GetSelfUpdatePrefs", [this] { return GetSelfUpdatePrefs(); });
  reg.add("SnoozeUpdate", [this](const std::string& until) { return SnoozeUpdate(until); });
  reg.add("ScheduleUpdate", [this](const std::string& at, bool force) { return ScheduleUpdate(at, force); });
  reg.add("CancelScheduledUpdate", [this] { return CancelScheduledUpdate(); });
  reg.add("SetUpdateWhenEmpty", [this](bool on) { return SetUpdateWhenEmpty(on); });
  reg.add("GetOccupiedServers", [this] { return GetOccupiedServers(); });
  reg.add("InstallUpdate", [this](bool warn) { return InstallUpdate(warn); });
}

void SelfUpdate::startWatcher() {
  // The task holds references to the core's clock and sleeper, so both must live until it has
  // ended.
  core_.spawnTask([this, &c = *core_.clock, &s = *core_.sleeper](std::stop_token stop) {
    updateWatcher(c, s, stop);
  });
}

}  // namespace mavol::app
