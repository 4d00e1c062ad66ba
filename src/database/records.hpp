#pragma once
// The store's records, one per table row, and their JSON forms for the interface.
//
// Points in time are int64_t Unix seconds; in JSON they are RFC 3339 texts in local time
// (`ScheduledTask::LastRun` is null when the task never ran). Metric, event and player-history
// times stay Unix seconds in JSON too.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace mavol::database {

struct User {
  int64_t ID = 0;
  std::string Username;
  std::string PasswordHash;  // bcrypt hash; never serialised
  std::string Role;          // "admin" or "operator"
  int64_t CreatedAt = 0;
};

// A catalogue entry; fields in the order of the `games` columns.
struct Game {
  int64_t ID = 0;
  std::string Name;
  std::string Slug;
  std::string Icon;
  std::string ExecutableWin;
  std::string ExecutableLinux;  // "" = start ExecutableWin
  std::string LaunchArgs;
  std::string StopCommand;      // "" = kill
  int64_t DefaultPort = 0;
  std::string ConsoleReadyRegex;
  std::string ConsoleJoinRegex;
  std::string ConsoleLeaveRegex;
  std::string ConsoleChatRegex;
  std::string SteamAppID;
  bool SteamAnonymous = false;
  bool RequiresSteamCMD = false;
  bool SupportsRCON = false;
  int64_t RCONPort = 0;
  bool Verified = false;
};

// A `servers` row joined with its game (GameName/GameIcon "" when the game row is gone).
// The Steam branch is not part of it: see DB::ServerSteamBranch.
struct Server {
  int64_t ID = 0;
  std::string Name;
  int64_t GameID = 0;
  std::string GameName;  // read only
  std::string GameIcon;  // read only
  std::string Directory;
  int64_t Port = 0;
  std::string Status;  // "stopped", "starting", "running", "stopping"
  int64_t PlayerCount = 0;
  int64_t MaxPlayers = 0;
  std::string LaunchArgs;
  bool AutoStart = false;
  int64_t CreatedAt = 0;
};

// What the store keeps of the work that made a server (an import), in the row's own transaction.
struct MadeBy {
  // The SHA-256 (hex) of its record's token while the work runs; "" once whole, and for rows
  // made otherwise.
  std::string digest;
  // A move's source as the import found it: its path, and the identities (files::identityText) of
  // it and of the folder holding it. Where a move is put back, and what its removal may remove.
  std::string source, sourceFolder, sourceParent;
};

struct Backup {
  int64_t ID = 0;
  int64_t ServerID = 0;
  std::string Filename;
  int64_t SizeBytes = 0;
  int64_t CreatedAt = 0;
};

struct Snapshot {
  int64_t ID = 0;
  int64_t ServerID = 0;
  std::string Label;
  std::string Path;
  int64_t SizeBytes = 0;
  int64_t CreatedAt = 0;
};

struct Mod {
  int64_t ID = 0;
  int64_t ServerID = 0;
  std::string Name;
  std::string Source;
  std::string WorkshopID;
  std::string Path;
  bool Enabled = false;
  int64_t InstalledAt = 0;
};

struct ScheduledTask {
  int64_t ID = 0;
  int64_t ServerID = 0;
  std::string Type;
  std::string Schedule;
  std::string Payload;
  bool Enabled = false;
  std::optional<int64_t> LastRun;  // none = never run (stored as 0)
};

struct ActivityLog {
  int64_t ID = 0;
  int64_t Timestamp = 0;
  std::string Level;  // "info", "warn", "error"
  std::string Message;
  int64_t ServerID = 0;  // 0 = about no single server
};

struct Metric {
  int64_t TS = 0;  // sample time, or bucket start of a compacted row
  double CPU = 0;
  double MemMB = 0;
  std::optional<int64_t> Players;  // none = unknown
  int64_t Res = 0;                 // 0 = raw, 1 = compacted 300 s average
};

struct ServerEvent {
  int64_t TS = 0;
  std::string Kind;  // "start", "stop", "crash", "restart", "autorestart"
  std::string Detail;
};

// One player's sessions on one server, aggregated.
struct PlayerRecord {
  std::string Name;
  std::string PlayerID;
  int64_t FirstSeen = 0;
  int64_t LastSeen = 0;
  int64_t Sessions = 0;
  int64_t TotalSeconds = 0;
  bool Online = false;
};

// JSON forms with the interface's lower-camel-case keys.
Json toJson(const User& r);  // without the password hash
Json toJson(const Game& r);
Json toJson(const Server& r);
Json toJson(const Backup& r);
Json toJson(const Snapshot& r);
Json toJson(const Mod& r);
Json toJson(const ScheduledTask& r);
Json toJson(const ActivityLog& r);
Json toJson(const Metric& r);
Json toJson(const ServerEvent& r);
Json toJson(const PlayerRecord& r);

// Lists of the record store: JSON null when empty.
Json toJson(const std::vector<User>& list);
Json toJson(const std::vector<Game>& list);
Json toJson(const std::vector<Server>& list);
Json toJson(const std::vector<Backup>& list);
Json toJson(const std::vector<Snapshot>& list);
Json toJson(const std::vector<Mod>& list);
Json toJson(const std::vector<ScheduledTask>& list);
Json toJson(const std::vector<ActivityLog>& list);
// Metrics, events and player history: [] when empty.
Json toJson(const std::vector<Metric>& list);
Json toJson(const std::vector<ServerEvent>& list);
Json toJson(const std::vector<PlayerRecord>& list);

// Reads a record sent by the page: `fromJson<Game>(j)`. The value must be an object; missing or
// null members keep their defaults; a member of the wrong type is an error naming its key; time
// members are RFC 3339 texts. `User::PasswordHash` is never read.
template <class T>
Result<T> fromJson(const Json& j);

template <> Result<User> fromJson<User>(const Json& j);
template <> Result<Game> fromJson<Game>(const Json& j);
template <> Result<Server> fromJson<Server>(const Json& j);
template <> Result<Backup> fromJson<Backup>(const Json& j);
template <> Result<Snapshot> fromJson<Snapshot>(const Json& j);
template <> Result<Mod> fromJson<Mod>(const Json& j);
template <> Result<ScheduledTask> fromJson<ScheduledTask>(const Json& j);
template <> Result<ActivityLog> fromJson<ActivityLog>(const Json& j);
template <> Result<Metric> fromJson<Metric>(const Json& j);
template <> Result<ServerEvent> fromJson<ServerEvent>(const Json& j);
template <> Result<PlayerRecord> fromJson<PlayerRecord>(const Json& j);

}  // namespace mavol::database
