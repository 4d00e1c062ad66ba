// Remote commands: the phone's ops and the web panel's ops, each one entry of its table.
#include "app/performance.hpp"
#include "app/remotemanage.hpp"

#include <fmt/format.h>

#include <functional>
#include <type_traits>

#include "app/backup.hpp"
#include "app/connect.hpp"
#include "app/crashrestart.hpp"
#include "app/games.hpp"
#include "app/gamesettings.hpp"
#include "app/install.hpp"
#include "app/mods.hpp"
#include "app/playermanager.hpp"
#include "app/rcon.hpp"
#include "app/remoteaccess.hpp"
#include "app/serverautoupdate.hpp"
#include "app/servers.hpp"
#include "common/utf8.hpp"
#include "database/db.hpp"
#include "gamesettings/values.hpp"
#include "process/manager.hpp"

namespace mavol::app::remotecmd {

// The backend's Do: the phone ops directly, the account's ops through manage, anything else
// "not allowed from the phone".
Result<Json> Do(const Targets& app, const std::string& op, const remote::Request& req);
// The web-panel ops.
Result<Json> manage(const Targets& app, const std::string& op, const remote::Request& req);
// The server a request names, or "server not found".
Result<database::Server> server(const Targets& app, int64_t id);
// Its name, whether it runs, and while it runs the player count the process manager believes
// (unknown stays unknown).
remote::PlayerState playersOf(const Targets& app, const database::Server& s);

namespace {

using database::Server;

// The two limits use different units: remoteName compares this one with utf8::count, while the
// command op compares its limit with the byte size. A command of two-byte characters therefore
// ends at 250 of them. The refusal text in remoteName spells out the 60, so change both together.
constexpr size_t kMaxRemoteName = 60;     // characters
constexpr size_t kMaxRemoteCommand = 500;  // bytes
// A day holds 86400 seconds, so this width divides it into 288 buckets.
constexpr int64_t kGraphBucket = 300;      // seconds, for the 24-hour graphs

// --- argument records ---

Status read(const Json& v, std::string& out) {
  // The label and the error text made here never reach the client: Members keeps only whether the
  // read succeeded and answers "bad request".
  auto r = asString(v, "value");
  if (!r) return fail(r.error());
  out = std::move(*r);
  return ok();
}
Status read(const Json& v, int64_t& out) {
  auto r = asInt(v, "value");
  if (!r) return fail(r.error());
  out = *r;
  return ok();
}
Status read(const Json& v, bool& out) {
  auto r = asBool(v, "value");
  if (!r) return fail(r.error());
  out = *r;
  return ok();
}
// The entry is created by out[k] before its value is read, so a failure leaves a partly filled
// map. That does no harm, because Members then refuses the whole record. A null inside the map is
// not skipped the way a null member is; it goes to the string reader.
Status read(const Json& v, std::map<std::string, std::string>& out) {
  if (!v.is_object()) return fail("not an object");
  for (const auto& [k, item] : v.items())
    if (auto st = read(item, out[k]); !st) return st;
  return ok();
}
// Reached only for a member that is present and not null, so an empty optional afterwards means
// "not sent". The value is created first and then filled by the overload for T, which has to be
// declared above this template to be found.
template <class T>
Status read(const Json& v, std::optional<T>& out) {
  return read(v, out.emplace());
}

// Reads the members of one object; the first one of a wrong type fails the whole record.
class Members {
 public:
  // Keeps a reference to the JSON, so the object must be used while j is alive; the fromJson
  // functions do so within one expression. Anything but an object, such as an array or a string,
  // is bad from the start.
  explicit Members(const Json& j) : j_(j), good_(j.is_object()) {}
  template <class T>
  Members& operator()(std::string_view key, T& out) {
    // After the first failure the remaining members are skipped, so a later good member cannot
    // turn the record good again.
    if (!good_) return *this;
    auto it = j_.find(key);
    // A missing or null member leaves out untouched, which is how the defaults of the argument
    // records survive.
    if (it != j_.end() && !it->is_null()) good_ = static_cast<bool>(read(*it, out));
    return *this;
  }
  // Hands back the value only if every member read so far was good; otherwise the partly filled
  // record is dropped.
  template <class T>
  Result<T> result(T value) const {
    if (!good_) return fail("bad request");
    return value;
  }

 private:
  const Json& j_;
  bool good_;
};

// --- the ops ---

struct Call {
  // Both references belong to the caller of run, so a handler must not keep the Call, or anything
  // pointing into it, after it returns.
  const Targets& app;
  const remote::Request& req;
  Server server;  // the request's server; empty for the ops that need none
};

using Handler = std::function<Result<Json>(Call&)>;
// Ops are tied to a server unless they say otherwise; run looks at needsServer before calling the
// handler.
struct Op {
  bool needsServer = true;
  Handler run;
};
using OpTable = std::map<std::string, Op, std::less<>>;

// Tag for ops without arguments. For these op never looks at the request's "args", so even
// unparsable text there is not refused.
struct NoArgs {};

template <class T>
constexpr bool kIsResult = false;
template <class T>
constexpr bool kIsResult<Result<T>> = true;

// Converts what an operation returns: a Status is null data, a result its value's JSON, anything
// else its JSON.
template <class R>
Result<Json> reply(R&& r) {
  using V = std::remove_cvref_t<R>;
  // Has to come before the kIsResult branch, which a Result<Json> would match too; here it passes
  // through unchanged, error included.
  if constexpr (std::is_same_v<V, Result<Json>>) {
    return std::forward<R>(r);
  } else if constexpr (std::is_same_v<V, Status>) {
    if (!r) return fail(r.error());
    return Json(nullptr);
  } else if constexpr (kIsResult<V>) {
    if (!r) return fail(r.error());
    return toJson(*r);
  } else {
    return Json(std::forward<R>(r));
  }
}

// One table entry: the handler with the record its "args" decode into (none for NoArgs).
template <class A = NoArgs, class F>
Op op(F fn, bool needsServer = true) {
  // Wraps handlers of different shapes into the one Handler type, so both tables can hold them and
  // run needs to know nothing about argument records.
  return {needsServer, [fn = std::move(fn)](Call& c) -> Result<Json> {
            if constexpr (std::is_same_v<A, NoArgs>) {
              return reply(fn(c));
            } else {
              // A new record for each call, so no value carries over from one request to the next.
              // If decoding fails, the handler is not called at all.
              A args;
              if (auto st = remoteArgs(args, c.req); !st) return fail(st.error());
              return reply(fn(c, args));
            }
          }};
}

// The single way into a handler from both tables. The server is looked up before the arguments are
// decoded, so a request with an unknown server and bad "args" is answered "server not found". With
// needsServer false, c.server stays empty and the handler must not rely on it.
Result<Json> run(const Targets& app, const Op& o, const remote::Request& req) {
  Call c{app, req, {}};
  if (o.needsServer) {
    auto s = server(app, req.Server);
    if (!s) return fail(s.error());
    c.server = std::move(*s);
  }
  return o.run(c);
}

// Asks the process manager rather than the Status in c.server, which is a copy read from the
// database when the request began.
bool running(Call& c) { return c.app.core.pm->IsRunning(c.server.ID); }

// A server name sent by the web panel, trimmed; blank or overlong ones are refused.
Result<std::string> remoteName(std::string_view sent) {
  // Trimming comes before counting, so surrounding blanks do not use up the limit and a name made
  // only of blanks counts as empty.
  std::string name(utf8::trim(sent));
  if (name.empty() || utf8::count(name) > kMaxRemoteName)
    return fail("give the server a name (up to 60 characters)");
  return name;
}

Json remoteServer(const Targets& app, const Server& s) {
  // Read once, so that "status", "running" and "players" in one answer agree with each other.
  const auto p = playersOf(app, s);
  // The process manager outranks the stored status. A row still saying "running" whose process is
  // gone becomes "stopped", as does an empty one; another stored status is passed on only while
  // the server is not running.
  std::string status = p.Running                                    ? "running"
                       : (s.Status.empty() || s.Status == "running") ? "stopped"
                                                                     : s.Status;
  return {{"id", s.ID},
          {"name", s.Name},
          {"game", s.GameName},
          {"status", status},
          {"running", p.Running},
          {"players", p.Count},
          {"playersKnown", p.Known},
          {"maxPlayers", s.MaxPlayers},
          {"modUpdates", app.mods.cachedModReport(s.ID).first.Updates}};
}

Result<Json> graphs(Call& c) {
  // Only the exact text "24h" selects the day; an empty or unknown range gives the last hour.
  const bool day = c.req.Range == "24h";
  const int64_t to = unixSeconds(c.app.core.clock->now());
  // With to at 100000, the day starts at 13600 and the hour at 96400.
  const int64_t from = to - (day ? 24 * 3600 : 3600);
  auto series = c.app.core.db->Metrics(c.server.ID, from);
  if (!series) return fail(series.error());
  // Only the day view is thinned; the hour keeps every stored point. The points may be moved out
  // of series because only its Events are read afterwards.
  auto points = day ? thinMetrics(series->Metrics, kGraphBucket) : std::move(series->Metrics);
  return Json{{"points", database::toJson(points)},
              {"events", database::toJson(series->Events)},
              {"from", from},
              {"to", to}};
}

// Succeeds in two cases: a running server is stopped, or a stopped one had a crash restart to
// cancel. With neither, the answer is "already stopped".
Result<Json> stop(Call& c) {
  if (running(c)) return reply(c.app.core.pm->Stop(c.server.ID));
  // Stopping a crashed server means its pending restart should not happen.
  if (!c.app.servers.cancelCrashRestart(c.server.ID)) return fail("already stopped");
  return Json(nullptr);
}

// The table is built on the first call and shared by all later ones, so handlers take everything
// about a request from their Call and capture nothing.
const OpTable& phoneOps() {
  static const OpTable table = {
      {"hello", op([](Call& c) {
         // Lists the ops for which CheckFor returns no error, so the same PC can give a different
         // list depending on FromAccount.
         Json ops = Json::array();
         for (const auto& [name, rule] : remote::OpRules())
           if (!remote::CheckFor(name, c.req.FromAccount).second) ops.push_back(name);
         return Json{{"host", hostName()}, {"ops", ops}, {"version", std::string(kVersion)}};
       }, false)},
      {"servers", op([](Call& c) -> Result<Json> {
         auto list = c.app.core.db->ListServers();
         if (!list) return fail(list.error());
         Json out = Json::array();
         for (const auto& s : *list) out.push_back(remoteServer(c.app, s));
         return out;
       }, false)},
      {"players", op([](Call& c) {
         return Json{{"roster", process::toJson(c.app.core.pm->Roster(c.server.ID))},
                     {"message", c.app.players.playerVisibility(c.server.ID).Message},
                     {"running", running(c)}};
       })},
      {"graphs", op(graphs)},
      {"activity", op([](Call& c) -> Result<Json> {
         auto logs = c.app.core.db->RecentLogs(40);
         if (!logs) return fail(logs.error());
         return database::toJson(*logs);
       }, false)},
      {"console", op([](Call& c) {
         // A stopped server gives an empty list, not an error.
         Json out = Json::array();
         if (running(c))
           for (const auto& line : c.app.core.pm->Console(c.server.ID, 100))
             out.push_back(process::toJson(line));
         return out;
       })},
      {"start", op([](Call& c) -> Result<Json> {
         // The running check comes first, so a refused start leaves the crash record alone.
         // Otherwise it is cleared before the start is tried, whether or not that start succeeds.
         if (running(c)) return fail("already running");
         c.app.crashes.forgetCrashes(c.server.ID);
         return reply(c.app.servers.startServer(c.server.ID));
       })},
      {"stop", op(stop)},
      {"restart", op([](Call& c) { return c.app.servers.restartServer(c.server.ID); })},
      {"mods", op([](Call& c) {
         // Works on a copy, so setting Support below changes this answer and not the cached
         // report.
         ModReport r = c.app.mods.cachedModReport(c.server.ID).first;
         // As stored when the game can't be read.
         if (auto game = c.app.core.db->GetGame(c.server.GameID)) r.Support = modcheck::SupportFor(game->Slug);
         return toJson(r);
       })},
      {"backup", op([](Call& c) -> Result<Json> {
         auto b = c.app.backups.createBackup(c.server.ID);
         if (!b) return fail(b.error());
         return Json{{"file", b->Filename}, {"size", b->SizeBytes}};
       })},
  };
  return table;
}

// The stored game settings as the window would send them back: sealed passwords as the mask, so
// that saving keeps them.
std::map<std::string, std::string> storedSettings(Call& c) {
  auto values = c.app.gameSettings.gameSettingValues(c.server.ID);
  auto game = c.app.core.db->GetGame(c.server.GameID);
  if (!game) return values;
  for (const auto& s : gamesettings::gameSettingsSchema(game->Slug)) {
    auto it = values.find(s.Key);
    // An empty password is left empty, so the mask appears only where a value is stored.
    if (s.Type == "password" && it != values.end() && !it->second.empty())
      it->second = std::string(gamesettings::kSecretMask);
  }
  return values;
}

// Saves in two steps: first the server's own fields, then the game settings. If the first step
// fails, the game settings are not touched. Either step is skipped when the request has nothing
// for it.
Result<Json> settingsSet(Call& c, const SettingsArgs& a) {
  // These test whether a member was sent, not its value: autoStart sent as false still counts and
  // is saved.
  if (a.name || a.port || a.maxPlayers || a.autoStart) {
    // Starts from the row run loaded, so fields the request leaves out are written back with the
    // values they had.
    Server s = c.server;
    if (a.name) {
      // A rename from the panel follows the panel's rule for new names: no blank server.
      auto name = remoteName(*a.name);
      if (!name) return fail(name.error());
      s.Name = std::move(*name);
    }
    if (a.port) s.Port = *a.port;
    if (a.maxPlayers) s.MaxPlayers = *a.maxPlayers;
    if (a.autoStart) s.AutoStart = *a.autoStart;
    if (auto st = c.app.servers.UpdateServer(s); !st) return fail(st.error());
  }
  // The panel may send only what changed: the rest keeps its stored value.
  if (!a.values.empty()) {
    auto merged = storedSettings(c);
    // Sent values win over stored ones: stored a=1, b=2 with b=3 sent is saved as a=1, b=3.
    for (const auto& [k, v] : a.values) merged[k] = v;
    if (auto st = c.app.gameSettings.SetGameSettings(c.server.ID, merged); !st) return fail(st.error());
  }
  return Json{{"message", running(c) ? "Saved. Restart the server to apply the changes." : "Saved."}};
}

const OpTable& panelOps() {
  static const OpTable table = {
      {"games", op([](Call& c) -> Result<Json> {
         auto games = c.app.games.GetGames();
         if (!games) return fail(games.error());
         Json out = Json::array();
         for (const auto& g : *games)
           out.push_back({{"id", g.ID},
                          {"slug", g.Slug},
                          {"name", g.Name},
                          {"defaultPort", g.DefaultPort},
                          {"install", installWay(g)},
                          {"verified", g.Verified},
                          {"rcon", g.SupportsRCON}});
         return Json{{"games", out}};
       }, false)},
      {"create", op<NewServerInput>([](Call& c, const NewServerInput& a) -> Result<Json> {
         NewServerInput in = a;
         auto name = remoteName(a.Name);
         if (!name) return fail(name.error());
         in.Name = std::move(*name);
         in.LaunchArgs.clear();  // never from a remote request
         auto s = c.app.servers.CreateServer(in);
         if (!s) return fail(s.error());
         return Json{{"id", s->ID}, {"name", s->Name}, {"port", s->Port}, {"directory", s->Directory}};
       }, false)},
      {"delete", op([](Call& c) -> Result<Json> {
         if (running(c)) return fail("stop the server before deleting it");
         return reply(c.app.servers.DeleteServer(c.server.ID, true));
       })},
      {"install", op([](Call& c) -> Result<Json> {
         if (running(c)) return fail("stop the server before installing or updating its files");
         if (c.app.install.installs.get(c.server.ID).Running) return fail("an install is already running");
         return reply(c.app.install.InstallServerFiles(c.server.ID));
       })},
      {"install_status", op([](Call& c) {
         return Json{{"install", toJson(c.app.install.installs.get(c.server.ID))},
                     {"hasFiles", c.app.install.ServerHasFiles(c.server.ID)}};
       })},
      {"restore", op<RestoreArgs>([](Call& c, const RestoreArgs& a) -> Result<Json> {
         // Backup ids are not tied to the request's server, so the owner is compared here. A
         // missing backup and one of another server get the same answer, and nothing is restored.
         auto b = c.app.core.db->GetBackup(a.backup);
         if (!b || b->ServerID != c.server.ID) return fail("backup not found for this server");
         return reply(c.app.backups.RestoreBackup(a.backup));
       })},
      {"backups", op([](Call& c) -> Result<Json> {
         auto list = c.app.backups.GetBackups(c.server.ID);
         if (!list) return fail(list.error());
         return listOrEmpty(*list, [](const database::Backup& b) { return database::toJson(b); });
       })},
      {"command", op<CommandArgs>([](Call& c, const CommandArgs& a) -> Result<Json> {
         // The checks below and the command itself use the trimmed text, so surrounding blanks
         // count neither towards the limit nor as content.
         const std::string cmd(utf8::trim(a.command));
         if (cmd.empty() || cmd.size() > kMaxRemoteCommand ||
             cmd.find_first_of("\r\n") != std::string::npos)
           return fail("enter one command (no line breaks)");
         if (!running(c)) return fail("the server isn't running");
         return reply(c.app.commands.SendServerCommand(c.server.ID, cmd));
       })},
      {"connect", op([](Call& c) { return c.app.connect.GetConnectInfo(c.server.ID); })},
      {"settings", op([](Call& c) -> Result<Json> {
         auto fields = c.app.gameSettings.GetGameSettings(c.server.ID);
         if (!fields) return fail(fields.error());
         return Json{{"fields", *fields},
                     {"name", c.server.Name},
                     {"port", c.server.Port},
                     {"maxPlayers", c.server.MaxPlayers},
                     {"autoStart", c.server.AutoStart},
                     {"running", running(c)}};
       })},
      {"settings_set", op<SettingsArgs>(settingsSet)},
      {"mod_check", op([](Call& c) { return c.app.mods.CheckModUpdates(c.server.ID); })},
      {"update_now", op([](Call& c) -> Result<Json> {
         // A stopped server goes straight to the update. A running one must have a known count of
         // zero: an unknown count is refused first, because its number would say nothing, and a
         // count of 3 is refused with "3 player(s) online".
         if (running(c)) {
           const auto p = playersOf(c.app, c.server);
           if (!p.Known)
             return fail(
                 "Mavol can't see the player count, so the update won't run now. Turn on "
                 "auto-update (it waits until the server is empty) or stop the server first");
           if (p.Count > 0)
             return fail(fmt::format(
                 "{} player(s) online: the update won't kick them. Turn on auto-update to apply "
                 "it when the server is empty, or postpone it",
                 p.Count));
         }
         // Success only means the run was started, so the answer points to Activity for the
         // outcome.
         if (auto st = c.app.autoUpdates.RunAutoUpdateNow(c.server.ID); !st) return fail(st.error());
         return Json{{"message", "Update check started. The result appears in Activity."}};
       })},
      {"update_config", op<AutoUpdateConfig>([](Call& c, const AutoUpdateConfig& a) {
         AutoUpdateConfig in = a;
         in.EmptyOnly = true;  // a remote update never kicks players
         // The lambda names no return type, so this return has to spell out Result<Json> to match
         // the type that reply gives below.
         if (auto st = c.app.autoUpdates.SetAutoUpdateConfig(c.server.ID, in); !st)
           return Result<Json>(fail(st.error()));
         // Answers with the configuration read back after saving, not with what was sent, so the
         // panel sees the forced EmptyOnly setting as it was stored.
         return reply(c.app.autoUpdates.GetAutoUpdateConfig(c.server.ID));
       })},
      {"update_status", op([](Call& c) -> Result<Json> {
         auto cfg = c.app.autoUpdates.GetAutoUpdateConfig(c.server.ID);
         if (!cfg) return fail(cfg.error());
         auto game = c.app.core.db->GetGame(c.server.GameID);
         // If the game can't be read, canUpdate is simply false; the rest of the status is still
         // sent.
         return Json{{"config", toJson(*cfg)},
                     {"canUpdate", game && installWay(*game) != "manual"},
                     {"checking", c.app.autoUpdates.isRunning(c.server.ID)}};
       })},
      {"update_postpone",
       op([](Call& c) { return c.app.autoUpdates.PostponeAutoUpdate(c.server.ID); })},
      {"player_manager", op([](Call& c) { return c.app.players.GetPlayers(c.server.ID); })},
      {"player_action", op<PlayerActionArgs>([](Call& c, const PlayerActionArgs& a) {
         // Members the request left out arrive here as empty strings; this handler makes no check
         // of its own on the action or the player.
         return c.app.players.PlayerAction(c.server.ID, a.action, a.name, a.playerId, a.text);
       })},
  };
  return table;
}

}  // namespace

Result<RestoreArgs> RestoreArgs::fromJson(const Json& j) {
  RestoreArgs a;
  // The chain of reads is evaluated before the argument of result is copied, an order C++
  // guarantees since C++17, so the copy already holds the values read. The other fromJson
  // functions rely on the same order.
  return Members(j)("backup", a.backup).result(a);
}
Result<CommandArgs> CommandArgs::fromJson(const Json& j) {
  CommandArgs a;
  return Members(j)("command", a.command).result(a);
}
Result<SettingsArgs> SettingsArgs::fromJson(const Json& j) {
  SettingsArgs a;
  // The keys here are the member names the panel must send; a member with any other name is
  // ignored without an error.
  return Members(j)("values", a.values)("name", a.name)("port", a.port)(
             "maxPlayers", a.maxPlayers)("autoStart", a.autoStart)
      .result(a);
}
Result<PlayerActionArgs> PlayerActionArgs::fromJson(const Json& j) {
  PlayerActionArgs a;
  return Members(j)("action", a.action)("name", a.name)("playerId", a.playerId)("text", a.text)
      .result(a);
}

Result<Json> requestArgs(const remote::Request& req) {
  // Absent "args" and the literal null both come out as null, which remoteArgs takes as "keep the
  // defaults".
  if (req.Args.empty()) return Json(nullptr);
  auto j = parseJson(req.Args, 64);
  if (!j) return fail("bad request");
  return j;
}

Result<Server> server(const Targets& app, int64_t id) {
  // Zero and negative ids are refused without asking the database. Whatever the reason for a
  // failure, a database error included, the caller sees only "server not found".
  auto s = id > 0 ? app.core.db->GetServer(id) : Result<Server>(fail("no server"));
  if (!s) return fail("server not found");
  return s;
}

remote::PlayerState playersOf(const Targets& app, const Server& s) {
  // Starts as zero players, not known. A stopped server keeps that, so Count means something only
  // when Known is true.
  remote::PlayerState p{s.Name, app.core.pm->IsRunning(s.ID), 0, false};
  if (p.Running) {
    const auto info = app.core.pm->PlayerState(s.ID);
    p.Count = info.Count;
    p.Known = info.Known;
  }
  return p;
}

// Phone ops are found first and run without another policy check, so the caller must already have
// applied the policy. For any other op CheckFor decides: its error is returned as it stands, an
// account rule leads to manage, and the rest is refused.
Result<Json> Do(const Targets& app, const std::string& op, const remote::Request& req) {
  const auto& phone = phoneOps();
  if (auto it = phone.find(op); it != phone.end()) return run(app, it->second, req);
  auto [rule, err] = remote::CheckFor(op, req.FromAccount);
  if (err) return fail(*err);
  if (rule.Account) return manage(app, op, req);
  return fail("not allowed from the phone");
}

// Looks only in the panel table and applies no policy rule itself; Do has called CheckFor by the
// time it comes here. A phone op such as "start" is "not allowed" through this function.
Result<Json> manage(const Targets& app, const std::string& op, const remote::Request& req) {
  const auto& panel = panelOps();
  auto it = panel.find(op);
  if (it == panel.end()) return fail("not allowed");
  return run(app, it->second, req);
}

}  // namespace mavol::app::remotecmd

namespace mavol::app {

Result<Json> RemoteCommands::Do(const std::string& op, const remote::Request& req) {
  // The namespace has to be written out: inside the class, a plain Do would find this method
  // again.
  return remotecmd::Do(targets_, op, req);
}

Result<Json> RemoteCommands::manage(const std::string& op, const remote::Request& req) {
  return remotecmd::manage(targets_, op, req);
}

remote::PlayerState RemoteCommands::playersOf(const database::Server& s) {
  return remotecmd::playersOf(targets_, s);
}

}  // namespace mavol::app
