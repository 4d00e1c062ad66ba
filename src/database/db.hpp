#pragma once
// The store: one SQLite connection behind `DB`, the only way to read or write it.
//
// Every statement and transaction runs under the handle's own mutex, and nothing in here takes a
// lock of the application, so the connection is always the innermost lock. Times passed in and
// out are Unix seconds. After Close every operation fails with "database is closed"
// (ErrorKind::Closed), also when racing with Close.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/time.hpp"
#include "database/records.hpp"

namespace mavol::database {

// The not-found error of single-row getters and GetSetting: text "not found".
inline const Error ErrRecordNotFound{"not found", ErrorKind::NotFound};
bool isNotFound(const Error& e);

// "srv:%d:%s": the only way to build a per-server settings key.
std::string serverKey(int64_t serverId, std::string_view name);

// The built-in catalogue: a fresh copy of the 21 games in catalogue order (ids 0, Verified false;
// seeding writes Verified 1).
std::vector<Game> defaultGames();

struct OpenOptions {
  // The installation's default Valheim server password, used when rewriting an old Valheim
  // launch template at opening; empty = leave such a template as it is.
  std::string valheimDefaultPassword;
  // Source of "now" for created_at, log stamps and open sessions; nullptr = the system clock.
  // Must outlive the DB.
  Clock* clock = nullptr;
  // Reads the file as it stands and writes nothing to it, nor to its -wal or -shm: no locks, no
  // schema, migrations or seeding, no checkpoint at Close (for a file that another computer may
  // be writing, whose WAL index this one can't share). What is only in the -wal yet reads as
  // before it, and so does everything changed after the opening. Every write fails with SQLite's
  // read-only error, but Log, whose lines go to standard error instead. The file must exist.
  bool readOnly = false;
};

// Metrics (server id, since): samples and events, each ordered by time.
struct MetricSeries {
  std::vector<Metric> Metrics;
  std::vector<ServerEvent> Events;
};

// One player sync of a running server: every player online now (a session opens for a name
// with none open, and a known id is filled in), those who left, and the new count.
struct PlayerSync {
  struct Present {
    std::string name, playerId;
    int64_t joined = 0;
  };
  std::vector<Present> present;
  std::vector<std::string> left;
  int64_t leftAt = 0;
  std::optional<int64_t> count;  // the server's player count, when it changed
};

// Writes the store writer holds at most before a caller waits for room.
inline constexpr size_t kWriteQueue = 4096;

class DB {
 public:
  // Opens (creating when missing) the database file, sets WAL, foreign keys and the busy
  // time-out, migrates the schema and seeds the catalogue. The first failure is returned.
  // Every commit is synced to the disk before it returns (synchronous=FULL), except those of
  // queued writes and of AddMetric and CompactMetrics (NORMAL: a power cut may take their last
  // few seconds, never the file's consistency).
  static Result<std::shared_ptr<DB>> Open(const std::string& path, OpenOptions options = {});

  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Runs the queued writes, then closes the connection; waits for a running statement. Closing
  // twice is no error.
  Status Close();

  // --- queued writes ---
  // For callers that must not wait for the disk (the console readers): the write runs on the
  // store's one writer thread, after every write queued before it, and its errors are its own
  // to handle. Its commits do not wait for the disk. A full queue (kWriteQueue) makes the caller
  // wait for room. Never call Close or Flush from a queued write.
  void Enqueue(std::function<void(DB&)> write);
  // Returns once every write queued before the call has run.
  void Flush();

  // --- users ---
  Result<int64_t> CountUsers();
  // Fails with "username %q already exists" when the name exists ignoring ASCII case.
  Result<User> CreateUser(std::string_view username, std::string_view passwordHash,
                          std::string_view role);
  // As CreateUser, but only into an empty table: otherwise "setup has already been completed".
  // The count and the insert are one transaction, so of concurrent calls exactly one succeeds.
  Result<User> CreateFirstUser(std::string_view username, std::string_view passwordHash,
                               std::string_view role);
  Result<User> GetUserByUsername(std::string_view username);  // ASCII case ignored
  Result<std::vector<User>> ListUsers();                      // by id; PasswordHash empty
  Status DeleteUser(int64_t id);
  Status SetUserPassword(int64_t id, std::string_view hash);

  // --- games ---
  Result<std::vector<Game>> ListGames();  // verified first, then name in byte order
  Result<Game> GetGame(int64_t id);
  Result<Game> CreateGame(const Game& game);  // ID ignored; duplicate slug: SQLite's error
  Status UpdateGame(const Game& game);        // all columns of row game.ID
  Status DeleteGame(int64_t id);

  // --- servers ---
  Result<std::vector<Server>> ListServers();  // by id
  Result<Server> GetServer(int64_t id);
  // Inserts with status "stopped", 0 players, created_at now; returns GetServer of the new id.
  Result<Server> CreateServer(const Server& server);
  // As CreateServer, with the directory folderFor(new id) gives (having made the folder) stored
  // in the same transaction: the row is never committed without its folder. A failure of
  // folderFor rolls the row back. folderFor runs under the handle's mutex: it must not touch the
  // store nor take a lock of the application.
  // `madeBy` is stored beside it in that transaction: what the work that made the row (an import)
  // knows it by while it runs (ServerMadeBy).
  Result<Server> CreateServerWithFolder(const Server& server,
                                        const std::function<Result<std::string>(int64_t id)>& folderFor,
                                        const MadeBy& madeBy = {});
  // What CreateServerWithFolder stored with the row; no row: ErrRecordNotFound.
  Result<MadeBy> ServerMadeBy(int64_t id);
  // The work that made the row is whole: its digest goes (only while the row carries `digest`),
  // so that no record can undo the row from here on. The source stays.
  Status ServerMadeWhole(int64_t id, std::string_view digest);
  // The rows that carry a digest, by id: (id, digest).
  Result<std::vector<std::pair<int64_t, std::string>>> ServersBeingMade();
  // Name, directory, port, max players, launch args, auto start; nothing else.
  Status UpdateServer(const Server& server);
  Status SetServerStatus(int64_t id, std::string_view status);
  Status SetServerPlayers(int64_t id, int64_t count);
  std::string ServerSteamBranch(int64_t id);  // "" when missing or unreadable
  Status SetServerSteamBranch(int64_t id, std::string_view branch);
  // One transaction: the server's backups, snapshots and tasks rows, then the server row.
  // Mods, metrics, events, sessions and settings are left to the caller.
  Status DeleteServer(int64_t id);
  // DeleteServer with the server's player sessions, metrics, server events and the named settings,
  // all in one transaction.
  Status DeleteServerAndHistory(int64_t id, const std::vector<std::string>& settings);

  // --- backups, snapshots, mods (lists newest first) ---
  Result<std::vector<Backup>> ListBackups(int64_t serverId);
  Result<Backup> CreateBackup(const Backup& backup);  // created_at = now
  Result<Backup> GetBackup(int64_t id);
  Status DeleteBackup(int64_t id);

  Result<std::vector<Snapshot>> ListSnapshots(int64_t serverId);
  Result<Snapshot> CreateSnapshot(const Snapshot& snapshot);  // created_at = now
  Result<Snapshot> GetSnapshot(int64_t id);
  Status DeleteSnapshot(int64_t id);

  Result<std::vector<Mod>> ListMods(int64_t serverId);
  Result<Mod> CreateMod(const Mod& mod);  // installed_at = now
  Result<Mod> GetMod(int64_t id);
  Status DeleteMod(int64_t id);

  // --- scheduled tasks ---
  Result<std::vector<ScheduledTask>> ListTasks(int64_t serverId);  // 0 = every server; by id
  // Inserts with last_run 0; returns the given record with its new id.
  Result<ScheduledTask> CreateTask(const ScheduledTask& task);
  Status UpdateTask(const ScheduledTask& task);  // type, schedule, payload, enabled
  Status SetTaskLastRun(int64_t id, int64_t unixSeconds);
  // Sets last_run to `now` only while it still reads `seen`; true when this call set it. Copies of
  // the program that find one task due at once run it once: whichever moves it on.
  Result<bool> TakeTaskRun(int64_t id, int64_t seen, int64_t now);  // seen 0: never run
  Status DeleteTask(int64_t id);

  // --- activity log ---
  // On a store opened read-only, the line goes to standard error.
  Status Log(std::string_view level, std::string_view message, int64_t serverId);
  Result<std::vector<ActivityLog>> RecentLogs(int64_t limit);  // newest first; limit < 1 = 100

  // --- settings ---
  Result<std::string> GetSetting(std::string_view key);  // no row: ErrRecordNotFound
  std::string GetSettingDefault(std::string_view key, std::string_view def);  // def on any error
  Status SetSetting(std::string_view key, std::string_view value);
  Status DeleteSetting(std::string_view key);
  Result<std::map<std::string, std::string>> AllSettings();

  // --- metrics and server events ---
  // A negative player count is stored as unknown.
  Status AddMetric(int64_t serverId, int64_t ts, double cpu, double memMb, int64_t players);
  Status AddServerEvent(int64_t serverId, int64_t ts, std::string_view kind,
                        std::string_view detail);
  Result<MetricSeries> Metrics(int64_t serverId, int64_t since);  // empty lists, never null
  // Raw rows older than 24 h (bucket-aligned) become 300 s averages; rows and events older than
  // 7 days go. One transaction.
  Status CompactMetrics(int64_t now);
  Status DeleteMetrics(int64_t serverId);  // metrics rows, then events

  // --- player sessions ---
  // Names are trimmed of Unicode white space.
  // Opens a session for the trimmed name unless one is open (then only fills in a non-empty id).
  Status PlayerJoined(int64_t serverId, std::string_view name, std::string_view playerId,
                      int64_t time);
  // Closes the open session of the trimmed name at max(time, its join time).
  Status PlayerLeft(int64_t serverId, std::string_view name, int64_t time);
  Status CloseOpenSessions(int64_t serverId, int64_t time);
  // PlayerJoined for each present player, PlayerLeft for each who left (at leftAt), then
  // SetServerPlayers, in one transaction; the first error is returned, the rest still written.
  Status SyncPlayers(int64_t serverId, const PlayerSync& sync);
  Result<std::vector<PlayerRecord>> PlayerHistory(int64_t serverId);  // newest LastSeen first
  Status DeletePlayerHistory(int64_t serverId);

 private:
  struct Impl;
  explicit DB(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mavol::database
