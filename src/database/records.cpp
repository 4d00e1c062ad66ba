/*
 * Converts the store's records to JSON for the interface and reads them back from JSON the page
 * sends. Going out, a single-record form names its members by hand, and the list forms wrap it
 * through nullIfEmpty or emptyIfEmpty, which differ in what an empty list becomes. Coming in, each
 * fromJson starts from a default record, lets one Reader fill it member by member, and ends with
 * result(), which yields either the record or the first error. The key strings are written out in
 * both directions, so a renamed or added member has to change in both to survive a round trip.
 */
#include "database/records.hpp"

#include <fmt/format.h>

#include "common/time.hpp"

namespace mavol::database {

namespace {

// Wraps the formatted text in Json, so a call can stand directly in the initializer lists below
// and as one arm of the conditional for lastRun.
Json time(int64_t t) { return formatRfc3339Local(t); }

// Reads members of an object: missing or null members keep the default, the first type error
// sticks and is returned by result().
class Reader {
 public:
  // Keeps a reference to j, so the JSON value must outlive the Reader. A value that is not an
  // object, such as [] or null, sets the error at once; member() then finds nothing and the reads
  // that follow do nothing.
  explicit Reader(const Json& j) : j_(j) {
    if (!j.is_object()) err_ = Error("record must be an object");
  }

  void text(const char* key, std::string& out) {
    if (member(key)) set(getString(j_, key), out);
  }
  void integer(const char* key, int64_t& out) {
    if (member(key)) set(getInt(j_, key), out);
  }
  // Goes through a plain integer so that none and zero stay apart: {"players": 0} gives an
  // optional holding 0, while a missing or null member leaves out as it was. After a wrong type
  // out holds 0, but result() then returns the error and no record.
  void optInteger(const char* key, std::optional<int64_t>& out) {
    if (member(key)) {
      int64_t x = 0;
      set(getInt(j_, key), x);
      out = x;
    }
  }
  void real(const char* key, double& out) {
    if (member(key)) set(getNumber(j_, key), out);
  }
  void boolean(const char* key, bool& out) {
    if (member(key)) set(getBool(j_, key), out);
  }
  // Goes through an empty optional, so a parsed time is stored while a missing member or a failure
  // leaves out at its default.
  void time(const char* key, int64_t& out) {
    std::optional<int64_t> t;
    optTime(key, t);
    if (t) out = *t;
  }
  void optTime(const char* key, std::optional<int64_t>& out) {
    const Json* v = member(key);
    if (!v) return;
    // get_ref throws on a type mismatch, so the string check has to come before it.
    if (!v->is_string()) return setError(fmt::format("field \"{}\" must be an RFC 3339 time", key));
    auto t = parseRfc3339(v->get_ref<const std::string&>());
    if (!t) return setError(fmt::format("field \"{}\": {}", key, t.error().message));
    out = unixSeconds(*t);
  }

  // The error wins over the value: a record filled halfway before a bad member is dropped. Callers
  // move their record into the by-value parameter, so this has to be their last use of it.
  template <class T>
  Result<T> result(T value) const {
    if (err_) return std::unexpected(*err_);
    return value;
  }

 private:
  // The gate each read passes through. Once an error is set it returns nullptr, which turns later
  // reads into no-ops, so fromJson can list its members without checking after each one. The
  // pointer refers into j_ and is used only within the calling read.
  const Json* member(const char* key) const {
    if (err_) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  // Stores a value only when the getter succeeded; otherwise out keeps what it had and the
  // getter's error is recorded.
  template <class V, class T>
  void set(const Result<V>& r, T& out) {
    if (r) out = static_cast<T>(*r);
    else setError(r.error());
  }
  // With {"id": "x", "username": 5} the User reader reports id alone, because id is read first and
  // username is then not looked at.
  void setError(Error e) {
    if (!err_) err_ = std::move(e);
  }

  const Json& j_;
  std::optional<Error> err_;
};

template <class T>
Json nullIfEmpty(const std::vector<T>& list) {
  return listOrNull(list, [](const T& r) { return toJson(r); });
}
template <class T>
Json emptyIfEmpty(const std::vector<T>& list) {
  return listOrEmpty(list, [](const T& r) { return toJson(r); });
}

}  // namespace

// The braces become a JSON object because each inner pair starts with a string; the library would
// turn a list with any other kind of element into an array.
Json toJson(const User& r) {
  return {{"id", r.ID}, {"username", r.Username}, {"role", r.Role}, {"createdAt", time(r.CreatedAt)}};
}

Json toJson(const Game& r) {
  return {{"id", r.ID},
          {"name", r.Name},
          {"slug", r.Slug},
          {"icon", r.Icon},
          {"executableWin", r.ExecutableWin},
          {"executableLinux", r.ExecutableLinux},
          {"launchArgs", r.LaunchArgs},
          {"stopCommand", r.StopCommand},
          {"defaultPort", r.DefaultPort},
          {"consoleReadyRegex", r.ConsoleReadyRegex},
          {"consoleJoinRegex", r.ConsoleJoinRegex},
          {"consoleLeaveRegex", r.ConsoleLeaveRegex},
          {"consoleChatRegex", r.ConsoleChatRegex},
          {"steamAppId", r.SteamAppID},
          {"steamAnonymous", r.SteamAnonymous},
          {"requiresSteamCmd", r.RequiresSteamCMD},
          {"supportsRcon", r.SupportsRCON},
          {"rconPort", r.RCONPort},
          {"verified", r.Verified}};
}

Json toJson(const Server& r) {
  return {{"id", r.ID},
          {"name", r.Name},
          {"gameId", r.GameID},
          {"gameName", r.GameName},
          {"gameIcon", r.GameIcon},
          {"directory", r.Directory},
          {"port", r.Port},
          {"status", r.Status},
          {"playerCount", r.PlayerCount},
          {"maxPlayers", r.MaxPlayers},
          {"launchArgs", r.LaunchArgs},
          {"autoStart", r.AutoStart},
          {"createdAt", time(r.CreatedAt)}};
}

Json toJson(const Backup& r) {
  return {{"id", r.ID},
          {"serverId", r.ServerID},
          {"filename", r.Filename},
          {"sizeBytes", r.SizeBytes},
          {"createdAt", time(r.CreatedAt)}};
}

Json toJson(const Snapshot& r) {
  return {{"id", r.ID},
          {"serverId", r.ServerID},
          {"label", r.Label},
          {"path", r.Path},
          {"sizeBytes", r.SizeBytes},
          {"createdAt", time(r.CreatedAt)}};
}

Json toJson(const Mod& r) {
  return {{"id", r.ID},
          {"serverId", r.ServerID},
          {"name", r.Name},
          {"source", r.Source},
          {"workshopId", r.WorkshopID},
          {"path", r.Path},
          {"enabled", r.Enabled},
          {"installedAt", time(r.InstalledAt)}};
}

// LastRun is tested before it is dereferenced. Both arms are made Json, since the conditional
// needs one common type.
Json toJson(const ScheduledTask& r) {
  return {{"id", r.ID},
          {"serverId", r.ServerID},
          {"type", r.Type},
          {"schedule", r.Schedule},
          {"payload", r.Payload},
          {"enabled", r.Enabled},
          {"lastRun", r.LastRun ? time(*r.LastRun) : Json(nullptr)}};
}

Json toJson(const ActivityLog& r) {
  return {{"id", r.ID},
          {"timestamp", time(r.Timestamp)},
          {"level", r.Level},
          {"message", r.Message},
          {"serverId", r.ServerID}};
}

// Built member by member: the week view sends thousands of these, and an initializer list copies
// every value once more.
Json toJson(const Metric& r) {
  // Has to start as an object: a default Json is null, and taking an object_t reference from it
  // would throw.
  Json j(Json::value_t::object);
  // o refers to the map inside j, so filling it fills the value that is returned. emplace does not
  // replace an existing key, so a key belongs here just once.
  auto& o = j.get_ref<Json::object_t&>();
  o.emplace("ts", r.TS);
  o.emplace("cpu", r.CPU);
  o.emplace("memMb", r.MemMB);
  // An unknown player count is sent as null, which fromJson<Metric> reads back as none; 0 would
  // claim that the count is known.
  o.emplace("players", r.Players ? Json(*r.Players) : Json(nullptr));
  o.emplace("res", r.Res);
  return j;
}

Json toJson(const ServerEvent& r) { return {{"ts", r.TS}, {"kind", r.Kind}, {"detail", r.Detail}}; }

Json toJson(const PlayerRecord& r) {
  return {{"name", r.Name},
          {"playerId", r.PlayerID},
          {"firstSeen", r.FirstSeen},
          {"lastSeen", r.LastSeen},
          {"sessions", r.Sessions},
          {"totalSeconds", r.TotalSeconds},
          {"online", r.Online}};
}

Json toJson(const std::vector<User>& l) { return nullIfEmpty(l); }
Json toJson(const std::vector<Game>& l) { return nullIfEmpty(l); }
Json toJson(const std::vector<Server>& l) { return nullIfEmpty(l); }
Json toJson(const std::vector<Backup>& l) { return nullIfEmpty(l); }
Json toJson(const std::vector<Snapshot>& l) { return nullIfEmpty(l); }
Json toJson(const std::vector<Mod>& l) { return nullIfEmpty(l); }
Json toJson(const std::vector<ScheduledTask>& l) { return nullIfEmpty(l); }
Json toJson(const std::vector<ActivityLog>& l) { return nullIfEmpty(l); }
Json toJson(const std::vector<Metric>& l) { return emptyIfEmpty(l); }
Json toJson(const std::vector<ServerEvent>& l) { return emptyIfEmpty(l); }
Json toJson(const std::vector<PlayerRecord>& l) { return emptyIfEmpty(l); }

// The readers below share this pattern: a default record, one read per member, then result(). A
// missing member is no error, so {} gives a User with ID 0 and empty texts, and a caller that
// needs a member must check for it.
template <>
Result<User> fromJson<User>(const Json& j) {
  User r;
  Reader rd(j);
  rd.integer("id", r.ID);
  rd.text("username", r.Username);
  rd.text("role", r.Role);
  rd.time("createdAt", r.CreatedAt);
  return rd.result(std::move(r));
}

// steamAppId has to arrive as text: "12345" is accepted, the bare number 12345 is a type error. A
// missing flag reads as false and a missing port as 0, and UpdateGame writes such defaults over
// the stored values.
template <>
Result<Game> fromJson<Game>(const Json& j) {
  Game r;
  Reader rd(j);
  rd.integer("id", r.ID);
  rd.text("name", r.Name);
  rd.text("slug", r.Slug);
  rd.text("icon", r.Icon);
  rd.text("executableWin", r.ExecutableWin);
  rd.text("executableLinux", r.ExecutableLinux);
  rd.text("launchArgs", r.LaunchArgs);
  rd.text("stopCommand", r.StopCommand);
  rd.integer("defaultPort", r.DefaultPort);
  rd.text("consoleReadyRegex", r.ConsoleReadyRegex);
  rd.text("consoleJoinRegex", r.ConsoleJoinRegex);
  rd.text("consoleLeaveRegex", r.ConsoleLeaveRegex);
  rd.text("consoleChatRegex", r.ConsoleChatRegex);
  rd.text("steamAppId", r.SteamAppID);
  rd.boolean("steamAnonymous", r.SteamAnonymous);
  rd.boolean("requiresSteamCmd", r.RequiresSteamCMD);
  rd.boolean("supportsRcon", r.SupportsRCON);
  rd.integer("rconPort", r.RCONPort);
  rd.boolean("verified", r.Verified);
  return rd.result(std::move(r));
}

// Reads the full outgoing form, so a server the page received can be sent back unchanged. Not all
// of it reaches the table: CreateServer sets status, player count and creation time itself, and
// UpdateServer writes neither these nor the game.
template <>
Result<Server> fromJson<Server>(const Json& j) {
  Server r;
  Reader rd(j);
  rd.integer("id", r.ID);
  rd.text("name", r.Name);
  rd.integer("gameId", r.GameID);
  rd.text("gameName", r.GameName);
  rd.text("gameIcon", r.GameIcon);
  rd.text("directory", r.Directory);
  rd.integer("port", r.Port);
  rd.text("status", r.Status);
  rd.integer("playerCount", r.PlayerCount);
  rd.integer("maxPlayers", r.MaxPlayers);
  rd.text("launchArgs", r.LaunchArgs);
  rd.boolean("autoStart", r.AutoStart);
  rd.time("createdAt", r.CreatedAt);
  return rd.result(std::move(r));
}

// id and createdAt are read, but CreateBackup replaces both with its own.
template <>
Result<Backup> fromJson<Backup>(const Json& j) {
  Backup r;
  Reader rd(j);
  rd.integer("id", r.ID);
  rd.integer("serverId", r.ServerID);
  rd.text("filename", r.Filename);
  rd.integer("sizeBytes", r.SizeBytes);
  rd.time("createdAt", r.CreatedAt);
  return rd.result(std::move(r));
}

template <>
Result<Snapshot> fromJson<Snapshot>(const Json& j) {
  Snapshot r;
  Reader rd(j);
  rd.integer("id", r.ID);
  rd.integer("serverId", r.ServerID);
  rd.text("label", r.Label);
  rd.text("path", r.Path);
  rd.integer("sizeBytes", r.SizeBytes);
  rd.time("createdAt", r.CreatedAt);
  return rd.result(std::move(r));
}

// A missing "enabled" leaves the mod disabled, and CreateMod stores it that way.
template <>
Result<Mod> fromJson<Mod>(const Json& j) {
  Mod r;
  Reader rd(j);
  rd.integer("id", r.ID);
  rd.integer("serverId", r.ServerID);
  rd.text("name", r.Name);
  rd.text("source", r.Source);
  rd.text("workshopId", r.WorkshopID);
  rd.text("path", r.Path);
  rd.boolean("enabled", r.Enabled);
  rd.time("installedAt", r.InstalledAt);
  return rd.result(std::move(r));
}

// lastRun goes through optTime, so the null that toJson sends for a task that has not run comes
// back as none and not as an error.
template <>
Result<ScheduledTask> fromJson<ScheduledTask>(const Json& j) {
  ScheduledTask r;
  Reader rd(j);
  rd.integer("id", r.ID);
  rd.integer("serverId", r.ServerID);
  rd.text("type", r.Type);
  rd.text("schedule", r.Schedule);
  rd.text("payload", r.Payload);
  rd.boolean("enabled", r.Enabled);
  rd.optTime("lastRun", r.LastRun);
  return rd.result(std::move(r));
}

template <>
Result<ActivityLog> fromJson<ActivityLog>(const Json& j) {
  ActivityLog r;
  Reader rd(j);
  rd.integer("id", r.ID);
  rd.time("timestamp", r.Timestamp);
  rd.text("level", r.Level);
  rd.text("message", r.Message);
  rd.integer("serverId", r.ServerID);
  return rd.result(std::move(r));
}

// ts is read as an integer here, so an RFC 3339 text is a type error.
template <>
Result<Metric> fromJson<Metric>(const Json& j) {
  Metric r;
  Reader rd(j);
  rd.integer("ts", r.TS);
  rd.real("cpu", r.CPU);
  rd.real("memMb", r.MemMB);
  rd.optInteger("players", r.Players);
  rd.integer("res", r.Res);
  return rd.result(std::move(r));
}

template <>
Result<ServerEvent> fromJson<ServerEvent>(const Json& j) {
  ServerEvent r;
  Reader rd(j);
  rd.integer("ts", r.TS);
  rd.text("kind", r.Kind);
  rd.text("detail", r.Detail);
  return rd.result(std::move(r));
}

template <>
Result<PlayerRecord> fromJson<PlayerRecord>(const Json& j) {
  PlayerRecord r;
  Reader rd(j);
  rd.text("name", r.Name);
  rd.text("playerId", r.PlayerID);
  rd.integer("firstSeen", r.FirstSeen);
  rd.integer("lastSeen", r.LastSeen);
  rd.integer("sessions", r.Sessions);
  rd.integer("totalSeconds", r.TotalSeconds);
  rd.boolean("online", r.Online);
  return rd.result(std::move(r));
}

}  // namespace mavol::database
