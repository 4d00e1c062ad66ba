// Mod update checks: detection and the registry lookups for one server at a time, the stored
// report, the alert once per new mod version, and the watcher that checks every server whose
// report has aged. Nothing here changes an installed mod.

#include "app/modupdates.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "app/gamesettings.hpp"
#include "app/mods.hpp"
#include "app/notify.hpp"
#include "common/endpoints.hpp"
#include "common/text.hpp"

namespace mavol::app {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kWatcherDelay{180};
constexpr std::chrono::seconds kWatcherPeriod{1800};
constexpr std::chrono::seconds kHandOverPoll{60};
// Compared with the wall-clock age of a report when a pass begins. Passes come every 1800 s, so a
// report taken 5 s into a pass is 21595 s old at the twelfth tick after it and waits for the
// thirteenth.
constexpr std::chrono::seconds kDueAfter{6 * 3600};
constexpr std::chrono::seconds kDuePause{5};
constexpr int64_t kCooldown = 120;
// The shortest wait after a failed check; a rate limit that names a longer one wins.
constexpr std::chrono::seconds kRetryAfter{30 * 60};
constexpr size_t kAlertNames = 5;

std::string modReportKey(int64_t id) { return database::serverKey(id, "mod_report"); }
std::string modAlertedKey(int64_t id) { return database::serverKey(id, "mod_alerted"); }

// A key that is absent or null leaves `out` at the default it came with and still counts as
// success; only a value of the wrong type fails. A number must be stored as an integer, so 3.0 is
// refused.
template <class T>
bool readField(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
  } else {
    if (!it->is_number_integer()) return false;
  }
  out = it->get<T>();
  return true;
}

// What the next start would run with: the game's template, the server's own arguments and the
// launch fragments of its game settings.
std::string launchText(GameSettings& settings, const database::Server& server, const database::Game& game) {
  // Blank parts are left out before joining, so a game without a template adds no stray space
  // ahead of the server's arguments.
  std::vector<std::string> parts;
  for (const std::string& p : {game.LaunchArgs, server.LaunchArgs, join(settings.launchFragments(server, game), " ")})
    if (!trimAscii(p).empty()) parts.push_back(p);
  return join(parts, " ");
}

}  // namespace

// The page and the stored setting share this shape, and modReportFromJson reads it back, so a key
// renamed here must be renamed there too. Mods that were not set become null, which stays distinct
// from an empty list. Error, notes and retry time are left out when empty or zero, and come back
// as those defaults.
Json toJson(const ModReport& r) {
  Json j{{"serverId", r.ServerID},
         {"support", modcheck::toJson(r.Support)},
         {"mods", r.Mods ? listOrEmpty(*r.Mods, [](const auto& s) { return modcheck::toJson(s); }) : Json()},
         {"updates", r.Updates},
         {"checkedAt", r.CheckedAt}};
  if (!r.Error.empty()) j["error"] = r.Error;
  if (!r.Notes.empty()) j["notes"] = r.Notes;
  if (r.RetryAt != 0) j["retryAt"] = r.RetryAt;
  return j;
}

// One field of the wrong type fails the whole report rather than giving a partial one;
// cachedModReport then treats the server as having no report, which makes it due for a new check.
Result<ModReport> modReportFromJson(const Json& j) {
  if (!j.is_object()) return fail("a mod report must be an object");
  ModReport r;
  if (!readField(j, "serverId", r.ServerID) || !readField(j, "updates", r.Updates) ||
      !readField(j, "checkedAt", r.CheckedAt) || !readField(j, "error", r.Error) ||
      !readField(j, "retryAt", r.RetryAt))
    return fail("a mod report field has the wrong type");
  if (auto it = j.find("support"); it != j.end()) {
    auto s = modcheck::supportFromJson(*it);
    if (!s) return fail(s.error());
    r.Support = std::move(*s);
  }
  if (auto it = j.find("mods"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return fail("mods must be a list");
    // Set before the loop, so that an empty list comes back as an empty list and not as unset.
    r.Mods.emplace();
    for (const auto& m : *it) {
      auto s = modcheck::modStatusFromJson(m);
      if (!s) return fail(s.error());
      r.Mods->push_back(std::move(*s));
    }
  }
  if (auto it = j.find("notes"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return fail("notes must be a list");
    for (const auto& n : *it) {
      if (!n.is_string()) return fail("notes must be text");
      r.Notes.push_back(n.get<std::string>());
    }
  }
  return r;
}

// The first call builds the client, even when several threads arrive at once; `opts` is not run on
// later calls, so a change in the options has no effect after that.
modcheck::Client& ModChecks::client(const std::function<modcheck::ClientOptions()>& opts) {
  std::call_once(made_, [&] { client_ = std::make_unique<modcheck::Client>(opts(), systemClock(), realSleeper()); });
  return *client_;
}

modcheck::Client& Mods::modClient() {
  return checks.client([] {
    modcheck::ClientOptions o;
    o.timeout = 20s;
    o.userAgent = modcheck::userAgent(kVersion, endpoints::kProductSite);
    o.steamBase = endpoints::base("steamapi", endpoints::kSteamWebAPI);
    o.modrinthBase = endpoints::base("modrinth", endpoints::kModrinthAPI);
    o.thunderBase = endpoints::base("thunderstore", endpoints::kThunderstoreAPI);
    o.steamSite = endpoints::base("steamsite", endpoints::kSteamSite);
    o.modrinthSite = endpoints::base("modrinthsite", endpoints::kModrinthSite);
    o.thunderSite = endpoints::base("thunderstoresite", endpoints::kThunderstoreSite);
    o.minGap = 300ms;
    return o;
  });
}

// A setting that can't be read, is empty, doesn't parse or has the wrong shape gives the same
// answer: an empty report and false. Callers must look at the flag before they trust CheckedAt or
// RetryAt, which mean nothing without a stored report.
std::pair<ModReport, bool> Mods::cachedModReport(int64_t serverId) {
  auto text = core_.db->GetSetting(modReportKey(serverId));
  if (text && !text->empty())
    if (auto j = parseJson(*text))
      if (auto r = modReportFromJson(*j)) return {std::move(*r), true};
  ModReport empty;
  empty.ServerID = serverId;
  return {std::move(empty), false};
}

modcheck::Support Mods::modSupport(int64_t serverId) {
  auto sg = core_.serverGame(serverId);
  if (!sg) return {false, {}, sg.error().message};
  return modcheck::SupportFor(sg->second.Slug);
}

// The key comes from the report itself, so ServerID must be set before the call. A failed write is
// ignored, and the report stored earlier then stays in force.
void Mods::saveModReport(const ModReport& r) { (void)core_.db->SetSetting(modReportKey(r.ServerID), dumpJson(toJson(r))); }

void Mods::deleteModData(int64_t serverId) {
  for (const auto& key : modDataKeys(serverId)) (void)core_.db->DeleteSetting(key);
}

// The one list of what is kept per server for mods: a new setting of this kind must be added here,
// or it outlives its server.
std::vector<std::string> Mods::modDataKeys(int64_t serverId) { return {modReportKey(serverId), modAlertedKey(serverId)}; }

Result<ModReport> Mods::GetModUpdates(int64_t serverId) {
  if (auto g = core_.requireLogin(); !g) return fail(g.error());
  auto sg = core_.serverGame(serverId);
  if (!sg) return fail(sg.error());
  ModReport r = cachedModReport(serverId).first;
  r.ServerID = serverId;
  // Worked out anew on each read, since the stored answer dates from the last check.
  r.Support = modcheck::SupportFor(sg->second.Slug);
  return r;
}

Result<ModReport> Mods::CheckModUpdates(int64_t serverId) {
  if (auto g = core_.requireLogin(); !g) return fail(g.error());
  auto [stored, found] = cachedModReport(serverId);
  const int64_t now = unixSeconds(core_.clock->now());
  // With CheckedAt 1000, a request at 1119 gets the stored report and one at 1120 checks again. If
  // that check failed, RetryAt is at least 2800 and holds requests back until then.
  if (found && (now - stored.CheckedAt < kCooldown || now < stored.RetryAt)) {
    stored.Support = modSupport(serverId);
    return stored;
  }
  // Bounded like the watcher's: the check holds the one-at-a-time lock while it runs.
  return checkMods(modcheck::Context{{}, systemClock().monotonic() + checks.deadline}, serverId);
}

Result<ModReport> Mods::checkMods(const modcheck::Context& ctx, int64_t serverId) {
  // Held through the registry lookups, so checks of different servers also wait for each other.
  // The caller set the deadline in `ctx` before this point, so time spent waiting here counts
  // towards it.
  std::lock_guard lock(checks.check);
  auto sg = core_.serverGame(serverId);
  if (!sg) return fail(sg.error());
  const auto& [server, game] = *sg;
  ModReport r;
  r.ServerID = serverId;
  r.Support = modcheck::SupportFor(game.Slug);
  r.Mods.emplace();
  // Taken before the lookups, so the cooldown, the retry time and the age the watcher sees all
  // count from the start of the check.
  r.CheckedAt = unixSeconds(core_.clock->now());

  // An item installed again counts from its newest install.
  std::map<std::string, int64_t> rows;
  if (auto list = core_.db->ListMods(serverId))
    for (const auto& m : *list)
      if (m.Source == "workshop" && !m.WorkshopID.empty()) rows[m.WorkshopID] = std::max(rows[m.WorkshopID], m.InstalledAt);
  // Workshop rows alone are enough to go on, even for an unsupported game. With neither, the empty
  // report is still stored, so that the watcher leaves the server alone until the report has aged.
  if (!r.Support.Supported && rows.empty()) {
    saveModReport(r);
    return r;
  }

  auto detection = modcheck::Detect(game.Slug, server.Directory, launchText(gameSettings_, server, game), rows);
  r.Notes = detection.Notes;
  auto [statuses, err] = modClient().Check(ctx, detection);
  // Taken even when an error came with them, so the report can hold both statuses and the error
  // text.
  r.Mods = std::move(statuses);
  if (err) {
    r.Error = err->text();
    auto wait = std::chrono::duration_cast<std::chrono::seconds>(kRetryAfter);
    // A rate limit asking for 3600 s gives RetryAt = CheckedAt + 3600; one asking for 600 s, or
    // any other failure, gives CheckedAt + 1800.
    if (err->error.is(ErrorKind::RateLimited) && err->retryAfter > wait) wait = err->retryAfter;
    r.RetryAt = r.CheckedAt + wait.count();
  }
  // Mods with an update come first, then by name without regard to ASCII case; equal names keep
  // the order the check gave them.
  std::stable_sort(r.Mods->begin(), r.Mods->end(), [](const modcheck::ModStatus& a, const modcheck::ModStatus& b) {
    const bool ua = a.State == "update", ub = b.State == "update";
    if (ua != ub) return ua;
    return toLowerAscii(a.Name) < toLowerAscii(b.Name);
  });
  // Filled in step: names[i] and keys[i] are the same mod, which alertModUpdates relies on.
  std::vector<std::string> names, keys;
  for (const auto& m : *r.Mods)
    if (m.State == "update") {
      names.push_back(m.Name);
      keys.push_back(m.Key + "@" + m.Latest);
    }
  r.Updates = static_cast<int64_t>(names.size());
  // Stored before the event goes out, so that a page reading the report on "mods:checked" finds
  // this one.
  saveModReport(r);
  // Skipped after an error: the alert replaces the announced keys with the ones given, so an
  // incomplete list would drop some, and they would be announced a second time later.
  if (!err) alertModUpdates(serverId, server.Name, names, keys);
  core_.emit("mods:checked", Json{{"serverId", serverId}, {"updates", r.Updates}});
  return r;
}

void Mods::alertModUpdates(int64_t serverId, const std::string& serverName, const std::vector<std::string>& names,
                          const std::vector<std::string>& keys) {
  std::set<std::string> announced;
  for (auto& k : split(core_.db->GetSettingDefault(modAlertedKey(serverId), ""), "\n")) announced.insert(std::move(k));
  std::vector<std::string> fresh;
  // With "a@2" announced and "a@3" and "b@1" found now, both are fresh, since the version is part
  // of the key.
  for (size_t i = 0; i < names.size() && i < keys.size(); ++i)
    if (!announced.contains(keys[i])) fresh.push_back(names[i]);
  // A version that is no longer an update is forgotten, and announced again should it return.
  (void)core_.db->SetSetting(modAlertedKey(serverId), join(keys, "\n"));
  // Comes after the keys are stored, so that versions no longer found are dropped even when there
  // is nothing to announce.
  if (fresh.empty()) return;
  std::string list;
  // Five names are listed in full; seven give the first five and "and 2 more".
  if (fresh.size() <= kAlertNames) {
    list = join(fresh, ", ");
  } else {
    list = join(std::vector<std::string>(fresh.begin(), fresh.begin() + kAlertNames), ", ") +
           fmt::format(" and {} more", fresh.size() - kAlertNames);
  }
  const std::string message = fmt::format(
      "Mod updates available on {}: {}. Mavol hasn't changed anything — update when it suits you.", serverName, list);
  (void)core_.db->Log("warn", message, serverId);
  notifications_.maybeNotify("mods:updates", Json{{"serverId", serverId}, {"name", serverName}, {"message", message}});
}

void Mods::checkDueMods(Sleeper& sleeper, std::stop_token stop) {
  auto servers = core_.db->ListServers();
  if (!servers) return;
  const int64_t now = unixSeconds(core_.clock->now());
  for (const auto& s : *servers) {
    if (stop.stop_requested()) return;
    // Read just before the server's turn, so a check asked for from the page during this pass
    // counts and isn't repeated.
    auto [report, found] = cachedModReport(s.ID);
    if (found && now < report.RetryAt) continue;
    // The age only protects a report without an error. A failed one is due as soon as its RetryAt
    // has passed, about half an hour later rather than six hours.
    if (found && report.Error.empty() && now - report.CheckedAt < kDueAfter.count()) continue;
    (void)checkMods(modcheck::Context{stop, systemClock().monotonic() + checks.deadline}, s.ID);
    // Only servers that were checked cost a pause; those skipped above go by at once.
    if (!sleeper.sleepFor(kDuePause, stop)) return;
  }
}

void Mods::followOthersChecks() {
  auto servers = core_.db->ListServers();
  if (!servers) return;
  std::map<int64_t, int64_t> now;
  for (const auto& s : *servers) {
    auto [report, found] = cachedModReport(s.ID);
    if (!found) continue;
    now[s.ID] = report.CheckedAt;
    // The first look only records what is there; otherwise every stored report would be told as
    // new.
    if (!seenChecks_) continue;
    const auto before = seenChecks_->find(s.ID);
    if (before == seenChecks_->end() || before->second != report.CheckedAt)
      core_.emit("mods:checked", Json{{"serverId", s.ID}, {"updates", report.Updates}});
  }
  // Replaced as a whole, so deleted servers drop out. A failed server listing returns earlier and
  // keeps the previous view.
  seenChecks_ = std::move(now);
}

void Mods::modWatcher(Clock& clock, Sleeper& sleeper, std::stop_token stop) {
  if (!sleeper.sleepFor(kWatcherDelay, stop)) return;
  // Not moved on while another copy holds the duties; on taking over, a pass runs at once and the
  // loop below catches up.
  MonoTime next = clock.monotonic() + kWatcherPeriod;
  for (;;) {
    if (!core_.holdOrTakeDuties()) {
      // Another copy watches; asked again each minute, so that this one takes the watch over
      // about when it takes the other duties, once that copy ends.
      followOthersChecks();
      if (!sleeper.sleepFor(kHandOverPoll, stop)) return;
      continue;
    }
    // From here this copy's own checks send the events. A view kept from before would make them
    // look like another copy's changes should the duties be lost again.
    seenChecks_.reset();
    checkDueMods(sleeper, stop);
    // Ticks missed while a pass ran are dropped.
    const MonoTime now = clock.monotonic();
    while (next <= now) next += kWatcherPeriod;
    // With `next` at 1980 and a pass ending at 5600, the loop above moves it to 7380 and this
    // sleeps 1780 s.
    if (!sleeper.sleepFor(next - now, stop)) return;
    next += kWatcherPeriod;
  }
}

void Mods::registerUpdateOps(Registry& reg) {
  reg.add("GetModUpdates", [this](int64_t serverId) { return GetModUpdates(serverId); });
  reg.add("CheckModUpdates", [this](int64_t serverId) { return CheckModUpdates(serverId); });
}

void Mods::startWatcher() {
  // The clock and sleeper are bound by reference when the task is spawned, so a replacement must
  // be set before this call, and both must outlive the task, as must this object.
  core_.spawnTask([this, &c = *core_.clock, &s = *checks.sleeper](std::stop_token stop) {
    modWatcher(c, s, stop);
  });
}

}  // namespace mavol::app
