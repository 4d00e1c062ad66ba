// Self-update: checks for a newer release, the update watcher, the install task and the page's
// operations for the update bar and the About card.

#include "app/selfupdate.hpp"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "app/app.hpp"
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
  return Json{{"snoozeUntil", p.SnoozeUntil}, {"scheduledAt", p.ScheduledAt}, {"force", p.Force},
              {"whenEmpty", p.WhenEmpty}};
}

Json toJson(const OccupiedServer& s) { return Json{{"id", s.ID}, {"name", s.Name}, {"players", s.Players}}; }

SelfUpdate::SelfUpdate() : publicKeyHex(updater::releasePublicKeyHex()) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) programPath.assign(buf, static_cast<size_t>(n));
}

std::optional<updater::Manifest> SelfUpdate::pending() {
  std::lock_guard lock(mu_);
  return pending_;
}

void SelfUpdate::setPending(updater::Manifest m) {
  std::lock_guard lock(mu_);
  pending_ = std::move(m);
}

Result<updater::Manifest> SelfUpdate::beginInstall() {
  std::lock_guard lock(mu_);
  if (installing_) return fail("an update is already being installed");
  if (!pending_) return fail("no update is available — check for updates first");
  installing_ = true;
  return *pending_;
}

void SelfUpdate::endInstall() {
  std::lock_guard lock(mu_);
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
  return fmt::format("{} {} {} {}", kWeekdays[t.weekday], kMonths[t.month - 1], t.day, clock12(t));
}

// The zero moment when the text is not RFC 3339.
WallTime parseTime(std::string_view text) { return parseRfc3339(trimAscii(text)).value_or(WallTime{}); }

std::string flag(bool on) { return on ? "1" : "0"; }

Json progress(std::string_view stage, int64_t done = 0, int64_t total = 0, std::string_view error = "") {
  return Json{{"stage", stage}, {"done", done}, {"total", total}, {"error", error}};
}

}  // namespace

// --- internal operations ---

std::string App::manifestURL() {
  if (const char* env = std::getenv("MAVOL_UPDATE_MANIFEST_URL")) {
    std::string_view v = trimAscii(env);
    if (!v.empty()) return std::string(v);
  }
  return updater::platformManifestURL(endpoints::base("update-manifest", endpoints::kUpdateManifest) +
                                      std::string(endpoints::kUpdateManifestPath));
}

bool App::autoCheckUpdates() { return db->GetSettingDefault(kAutoCheck, "1") != "0"; }

SelfUpdatePrefs App::selfUpdatePrefs() {
  SelfUpdatePrefs p;
  WallTime snooze = parseTime(db->GetSettingDefault(kSnoozeUntil, ""));
  if (snooze > clock->now()) p.SnoozeUntil = formatRfc3339Local(unixSeconds(snooze));
  WallTime at = parseTime(db->GetSettingDefault(kScheduledAt, ""));
  if (at != WallTime{}) p.ScheduledAt = formatRfc3339Local(unixSeconds(at));
  p.Force = db->GetSettingDefault(kScheduleForce, "0") == "1";
  p.WhenEmpty = db->GetSettingDefault(kWhenEmpty, "0") == "1";
  return p;
}

std::optional<updater::Manifest> App::pendingManifest() {
  auto m = selfUpdate.pending();
  if (m && updater::CompareSemver(m->Version, kVersion) > 0) return m;
  return std::nullopt;
}

UpdateInfo App::checkForUpdate() {
  UpdateInfo info;
  info.CurrentVersion = std::string(kVersion);
  auto key = updater::PublicKeyFromHex(selfUpdate.publicKeyHex);
  if (!key) return info;
  // The fetch's own 20 s client keeps the check inside 30 s.
  auto r = updater::Check(manifestURL(), kVersion, *key);
  if (!r) {
    if (!updater::isNoManifest(r.error()))
      (void)db->Log("warn", "Ignored an update manifest that failed verification: " + r.error().message, 0);
    return info;
  }
  info.Checked = true;
  if (r->newer) {
    selfUpdate.setPending(r->manifest);
    info.Available = true;
    info.Version = r->manifest.Version;
    info.Notes = r->manifest.Notes;
    info.Published = r->manifest.Published;
  }
  return info;
}

std::vector<OccupiedServer> App::occupiedServers() {
  std::vector<OccupiedServer> out;
  if (!pm) return out;
  for (int64_t id : pm->RunningIDs()) {
    int64_t n = process::playerArg(pm->PlayerState(id));
    if (n == 0) continue;
    auto s = db->GetServer(id);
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

void App::updateWatcher(Clock& clock, Sleeper& sleeper, std::stop_token stop) {
  if (!sleeper.sleepFor(kWatcherDelay, stop)) return;
  const WallTime unset{};
  WallTime lastCheck{}, lastAttempt{};
  bool announced = false;
  do {
    WallTime now = clock.now();
    if (autoCheckUpdates() && (lastCheck == unset || now - lastCheck >= kAutoCheckPeriod)) {
      UpdateInfo info = checkForUpdate();
      lastCheck = now;
      WallTime snooze = parseTime(db->GetSettingDefault(kSnoozeUntil, ""));
      if (info.Available && updater::BannerVisible(snooze, now)) emit("appupdate:available", toJson(info));
    }
    WallTime scheduledAt = parseTime(db->GetSettingDefault(kScheduledAt, ""));
    if (scheduledAt != unset && !pendingManifest() && (lastCheck == unset || now - lastCheck >= kScheduledCheckPeriod)) {
      (void)checkForUpdate();
      lastCheck = now;
    }
    if (pendingManifest()) {
      auto occupied = occupiedServers();
      bool online = false, unknown = false;
      for (const auto& s : occupied) (s.Players < 0 ? unknown : online) = true;
      WallTime snooze = parseTime(db->GetSettingDefault(kSnoozeUntil, ""));
      bool force = db->GetSettingDefault(kScheduleForce, "0") == "1";
      bool whenEmpty = db->GetSettingDefault(kWhenEmpty, "0") == "1";
      switch (updater::DecideSelf(snooze, scheduledAt, force, whenEmpty, online, now, unknown, lastAttempt)) {
        case updater::Decision::InstallNow:
          (void)db->Log("info", "Starting scheduled Mavol update", 0);
          if (auto st = startInstall(online || unknown); !st)
            (void)db->Log("error", "Scheduled Mavol update failed to start: " + st.error().message, 0);
          lastAttempt = now;
          break;
        case updater::Decision::Wait: {
          if (!announced)
            (void)db->Log("info",
                          "Scheduled Mavol update is waiting: " + describeOccupied(occupied) +
                              " — checking again every 15 minutes",
                          0);
          Json payload = progress("waiting");
          payload["servers"] = Json::array();
          for (const auto& s : occupied) payload["servers"].push_back(toJson(s));
          emit("appupdate:progress", std::move(payload));
          lastAttempt = now;
          announced = true;
          break;
        }
        case updater::Decision::Nothing: break;
      }
    }
  } while (sleeper.sleepFor(kWatcherPeriod, stop));
}

Status App::startInstall(bool warn) {
  auto m = selfUpdate.beginInstall();
  if (!m) return fail(m.error());
  auto key = updater::PublicKeyFromHex(selfUpdate.publicKeyHex);
  Status v = key ? updater::Verify(*key, *m) : Status(fail(key.error()));
  if (!v) {
    selfUpdate.endInstall();
    return fail("refusing update: " + v.error().message);
  }
  spawnTask([this, m = *m, warn](std::stop_token stop) { installUpdate(m, warn, stop); });
  return ok();
}

int App::broadcastToPlayers(std::string_view message) {
  int sent = 0;
  for (const auto& s : occupiedServers()) {
    auto server = db->GetServer(s.ID);
    if (!server) continue;
    auto game = db->GetGame(server->GameID);
    if (!game) continue;
    std::string cmd = autoupdate::WarnCommand(game->Slug, message);
    if (!cmd.empty() && sendServerCommand(s.ID, cmd)) ++sent;
  }
  return sent;
}

void App::warnAllPlayers(std::stop_token stop) {
  if (broadcastToPlayers("Mavol is updating - server restarting in 5 minutes") == 0) return;
  emit("appupdate:progress", progress("warning", 5));
  if (!sleeper->sleepFor(240s, stop)) return;
  (void)broadcastToPlayers("Mavol is updating - server restarting in 1 minute");
  emit("appupdate:progress", progress("warning", 1));
  (void)sleeper->sleepFor(60s, stop);
}

// Players were told the server restarts: each game gets its own stop command and time to save,
// which the shutdown hook's StopAll would not give it.
void App::stopServersForUpdate(std::stop_token stop) {
  if (!pm) return;
  for (int64_t id : pm->RunningIDs()) (void)pm->Stop(id);
  for (auto waited = 0ms; waited < kStopWait && !pm->RunningIDs().empty(); waited += kStopPoll)
    if (!sleeper->sleepFor(kStopPoll, stop)) return;
}

void App::installUpdate(const updater::Manifest& m, bool warn, std::stop_token stop) {
  namespace fs = std::filesystem;
  auto failed = [&](const std::string& error) {
    (void)db->Log("error", "Mavol update failed: " + error, 0);
    emit("appupdate:progress", progress("error", 0, 0, error));
    selfUpdate.endInstall();
  };
  std::error_code ec;
  std::string tmpl = (fs::temp_directory_path(ec) / "mavol-update-XXXXXX").string();
  if (ec || !::mkdtemp(tmpl.data())) return failed("can't make a temporary folder for the update");
  const std::string dir = tmpl;
  auto removeDir = [&] { fs::remove_all(dir, ec); };
  const std::string target = dir + "/" + updater::updateAssetName(m.Version);

  emit("appupdate:progress", progress("downloading", 0, -1));
  auto st = updater::Download(
      m, target,
      [this](uint64_t done, int64_t total) {
        emit("appupdate:progress", progress("downloading", static_cast<int64_t>(done), total));
      },
      stop);
  if (!st) {
    removeDir();
    return failed(st.error().message);
  }
  emit("appupdate:progress", progress("verified"));
  if (warn) warnAllPlayers(stop);
  st = updater::LaunchInstaller(target, selfUpdate.programPath,
                                [this](const std::string& message) { (void)db->Log("warn", message, 0); });
  removeDir();
  if (!st) return failed(st.error().message);
  (void)db->SetSetting(kScheduledAt, "");
  (void)db->SetSetting(kScheduleForce, "0");
  (void)db->Log("info", "Installing Mavol " + m.Version + " — Mavol will restart", 0);
  emit("appupdate:progress", progress("installing"));
  stopServersForUpdate(stop);
  (void)sleeper->sleepFor(kQuitDelay, stop);
  quit();
}

// --- bound operations ---

Result<UpdateInfo> App::CheckForUpdate() {
  if (auto g = requireLogin(); !g) return fail(g.error());
  return checkForUpdate();
}

UpdateInfo App::GetPendingUpdate() {
  UpdateInfo info;
  info.CurrentVersion = std::string(kVersion);
  if (!user()) return info;
  if (auto m = pendingManifest()) {
    info.Available = info.Checked = true;
    info.Version = m->Version;
    info.Notes = m->Notes;
    info.Published = m->Published;
  }
  return info;
}

bool App::GetAutoCheckUpdates() { return !user() || autoCheckUpdates(); }

Status App::SetAutoCheckUpdates(bool on) {
  if (auto g = requireLogin(); !g) return g;
  return db->SetSetting(kAutoCheck, flag(on));
}

SelfUpdatePrefs App::GetSelfUpdatePrefs() {
  if (!user()) return {};
  return selfUpdatePrefs();
}

Status App::SnoozeUpdate(const std::string& until) {
  if (auto g = requireLogin(); !g) return g;
  WallTime t = parseTime(until);
  if (t == WallTime{}) return fail("invalid snooze time");
  (void)db->Log("info", "Mavol update snoozed until " + shortMoment(t), 0);
  return db->SetSetting(kSnoozeUntil, formatRfc3339Local(unixSeconds(t)));
}

Status App::ScheduleUpdate(const std::string& at, bool force) {
  if (auto g = requireLogin(); !g) return g;
  if (auto u = user(); !u || u->Role != "admin") return fail("only an admin can schedule Mavol updates");
  WallTime t = parseTime(at);
  if (t == WallTime{}) return fail("invalid schedule time");
  // A time already gone would install at the watcher's next pass, not when the user chose.
  if (t <= clock->now()) return fail("schedule time is not in the future");
  if (auto st = db->SetSetting(kScheduledAt, formatRfc3339Local(unixSeconds(t))); !st) return st;
  (void)db->Log("info", "Mavol update scheduled for " + dateMoment(t), 0);
  return db->SetSetting(kScheduleForce, flag(force));
}

Status App::CancelScheduledUpdate() {
  if (auto g = requireLogin(); !g) return g;
  (void)db->SetSetting(kScheduleForce, "0");
  return db->SetSetting(kScheduledAt, "");
}

// Turning it on lets the program install by itself, so it takes the right to install.
Status App::SetUpdateWhenEmpty(bool on) {
  if (auto g = requireLogin(); !g) return g;
  if (auto u = user(); on && (!u || u->Role != "admin")) return fail("only an admin can install Mavol updates");
  return db->SetSetting(kWhenEmpty, flag(on));
}

Json App::GetOccupiedServers() {
  Json out = Json::array();
  if (!user()) return out;
  for (const auto& s : occupiedServers()) out.push_back(toJson(s));
  return out;
}

Status App::InstallUpdate(bool warn) {
  if (auto g = requireLogin(); !g) return g;
  if (auto u = user(); !u || u->Role != "admin") return fail("only an admin can install Mavol updates");
  return startInstall(warn);
}

void registerSelfUpdate(App& app, Registry& reg) {
  reg.add("CheckForUpdate", [&app] { return app.CheckForUpdate(); });
  reg.add("GetPendingUpdate", [&app] { return app.GetPendingUpdate(); });
  reg.add("GetAutoCheckUpdates", [&app] { return app.GetAutoCheckUpdates(); });
  reg.add("SetAutoCheckUpdates", [&app](bool on) { return app.SetAutoCheckUpdates(on); });
  reg.add("GetSelfUpdatePrefs", [&app] { return app.GetSelfUpdatePrefs(); });
  reg.add("SnoozeUpdate", [&app](const std::string& until) { return app.SnoozeUpdate(until); });
  reg.add("ScheduleUpdate", [&app](const std::string& at, bool force) { return app.ScheduleUpdate(at, force); });
  reg.add("CancelScheduledUpdate", [&app] { return app.CancelScheduledUpdate(); });
  reg.add("SetUpdateWhenEmpty", [&app](bool on) { return app.SetUpdateWhenEmpty(on); });
  reg.add("GetOccupiedServers", [&app] { return app.GetOccupiedServers(); });
  reg.add("InstallUpdate", [&app](bool warn) { return app.InstallUpdate(warn); });
}

}  // namespace mavol::app
