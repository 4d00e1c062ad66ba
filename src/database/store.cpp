// Record operations: users, games, servers, backups, snapshots, mods and scheduled tasks.

#include <string>

#include "common/text.hpp"
#include "database/db_impl.hpp"

namespace mavol::database {

namespace {

// Fills User by position, so a query that uses it must select id, username, password hash, role
// and creation time in the order of the struct's members. ListUsers puts '' in the third column to
// keep that order without fetching the hashes.
User readUser(const sql::Stmt& s) {
  return User{s.int64(0), s.text(1), s.text(2), s.text(3), s.int64(4)};
}

// The column order fixes the indexes in readGame, from id at 0 to verified at 18. A column added
// in the middle shifts each index behind it.
constexpr const char* kGameColumns =
    "SELECT id, name, slug, icon, executable_win, executable_linux, launch_args, stop_command, "
    "default_port, console_ready_regex, console_join_regex, console_leave_regex, "
    "console_chat_regex, steam_app_id, steam_anonymous, requires_steamcmd, supports_rcon, "
    "rcon_port, verified FROM games ";

// A NULL column does not fail here: text() gives "" for it and int64() gives 0.
Game readGame(const sql::Stmt& s) {
  Game g;
  g.ID = s.int64(0);
  g.Name = s.text(1);
  g.Slug = s.text(2);
  g.Icon = s.text(3);
  g.ExecutableWin = s.text(4);
  g.ExecutableLinux = s.text(5);
  g.LaunchArgs = s.text(6);
  g.StopCommand = s.text(7);
  g.DefaultPort = s.int64(8);
  g.ConsoleReadyRegex = s.text(9);
  g.ConsoleJoinRegex = s.text(10);
  g.ConsoleLeaveRegex = s.text(11);
  g.ConsoleChatRegex = s.text(12);
  g.SteamAppID = s.text(13);
  // SQLite has no boolean type; flags are stored as integers, and anything but 0 reads as true.
  g.SteamAnonymous = s.int64(14) != 0;
  g.RequiresSteamCMD = s.int64(15) != 0;
  g.SupportsRCON = s.int64(16) != 0;
  g.RCONPort = s.int64(17);
  g.Verified = s.int64(18) != 0;
  return g;
}

// LEFT JOIN keeps a server whose game row is gone, and COALESCE turns the missing name and icon
// into "". Both tables have columns such as id and name, so a clause appended to this text needs
// the s. or g. prefix too.
constexpr const char* kServerColumns =
    "SELECT s.id, s.name, s.game_id, COALESCE(g.name, ''), COALESCE(g.icon, ''), s.directory, "
    "s.port, s.status, s.player_count, s.max_players, s.launch_args, s.auto_start, s.created_at "
    "FROM servers s LEFT JOIN games g ON g.id = s.game_id ";

// Indexes 3 and 4 come from the joined game, the others from the server's own row.
Server readServer(const sql::Stmt& s) {
  Server r;
  r.ID = s.int64(0);
  r.Name = s.text(1);
  r.GameID = s.int64(2);
  r.GameName = s.text(3);
  r.GameIcon = s.text(4);
  r.Directory = s.text(5);
  r.Port = s.int64(6);
  r.Status = s.text(7);
  r.PlayerCount = s.int64(8);
  r.MaxPlayers = s.int64(9);
  r.LaunchArgs = s.text(10);
  r.AutoStart = s.int64(11) != 0;
  r.CreatedAt = s.int64(12);
  return r;
}

// Takes the connection instead of going through impl_->with, so that CreateServer and
// CreateServerWithFolder can read the new row back inside the call they are already in.
Result<Server> getServer(sql::Conn& c, int64_t id) {
  return single<Server>(c.query(std::string(kServerColumns) + "WHERE s.id = ?1", id), readServer);
}

// Positional like readUser. Four of the five members are int64_t, so two swapped columns would
// still compile and quietly mix up the values.
Backup readBackup(const sql::Stmt& s) {
  return Backup{s.int64(0), s.int64(1), s.text(2), s.int64(3), s.int64(4)};
}
constexpr const char* kBackupColumns =
    "SELECT id, server_id, filename, size_bytes, created_at FROM backups ";

Snapshot readSnapshot(const sql::Stmt& s) {
  return Snapshot{s.int64(0), s.int64(1), s.text(2), s.text(3), s.int64(4), s.int64(5)};
}
constexpr const char* kSnapshotColumns =
    "SELECT id, server_id, label, path, size_bytes, created_at FROM snapshots ";

// The explicit != 0 is needed: brace initialization refuses the narrowing from int64_t to bool.
Mod readMod(const sql::Stmt& s) {
  return Mod{s.int64(0), s.int64(1), s.text(2), s.text(3),
             s.text(4),  s.text(5),  s.int64(6) != 0, s.int64(7)};
}
constexpr const char* kModColumns =
    "SELECT id, server_id, name, source, workshop_id, path, enabled, installed_at FROM mods ";

ScheduledTask readTask(const sql::Stmt& s) {
  ScheduledTask t;
  t.ID = s.int64(0);
  t.ServerID = s.int64(1);
  t.Type = s.text(2);
  t.Schedule = s.text(3);
  t.Payload = s.text(4);
  t.Enabled = s.int64(5) != 0;
  // The table holds 0 for a task that has not run, which becomes none here. CreateTask writes that
  // 0, and TakeTaskRun compares with the stored number, so its callers pass 0 for such a task.
  if (int64_t last = s.int64(6); last != 0) t.LastRun = last;
  return t;
}
constexpr const char* kTaskColumns =
    "SELECT id, server_id, type, schedule, payload, enabled, last_run FROM scheduled_tasks ";

// Adds no separator between the parts: each column text ends in a space for this reason, and a new
// one must as well.
std::string sqlOf(const char* columns, const char* rest) { return std::string(columns) + rest; }

}  // namespace

// ---- users ----

Result<int64_t> DB::CountUsers() {
  return impl_->with([](sql::Conn& c) -> Result<int64_t> {
    // count(*) yields a row even for an empty table, so having no users gives 0 and not a missing
    // row.
    return single<int64_t>(c.query("SELECT count(*) FROM users"),
                           [](const sql::Stmt& s) { return s.int64(0); });
  });
}

namespace {

// Check and insert in one write transaction, so that concurrent callers (in this process or in
// another one sharing the file) see each other's rows. NOCASE folds ASCII letters only.
Result<User> insertUser(sql::Conn& c, int64_t now, std::string_view username,
                        std::string_view passwordHash, std::string_view role, bool onlyFirst) {
  // IMMEDIATE takes the write lock before the check; with a plain BEGIN two callers could both
  // pass the check before either one writes. The early returns below need no cleanup, because tx
  // rolls back when it goes out of scope.
  auto tx = sql::Transaction::begin(c, "BEGIN IMMEDIATE");
  if (!tx) return std::unexpected(tx.error());
  // The first-user check asks whether the table has any row at all. The other looks for the same
  // name regardless of ASCII case, so "Admin" clashes with "admin".
  const char* check = onlyFirst ? "SELECT 1 FROM users LIMIT 1"
                                : "SELECT 1 FROM users WHERE username = ?1 COLLATE NOCASE LIMIT 1";
  // The first-user text has no parameter, and binding a value to a parameter that does not exist
  // is an error in SQLite, hence the two calls.
  auto exists = onlyFirst ? c.query(check) : c.query(check, username);
  if (!exists) return std::unexpected(exists.error());
  // Both values of step() are answers here: true means a row stands in the way, false means the
  // insert may go ahead.
  auto row = exists->step();
  if (!row) return std::unexpected(row.error());
  if (*row && onlyFirst) return fail("setup has already been completed");
  if (*row) return fail("username " + quote(username) + " already exists");
  if (auto s = c.run("INSERT INTO users (username, password_hash, role, created_at) "
                     "VALUES (?1, ?2, ?3, ?4)",
                     username, passwordHash, role, now);
      !s)
    return std::unexpected(s.error());
  // Read right after the insert, since a later insert on this connection would replace the value.
  const int64_t id = c.lastInsertRowId();
  // The user is handed out only once the commit has succeeded; after a failure the destructor of
  // tx rolls the row back.
  if (auto s = tx->commit(); !s) return std::unexpected(s.error());
  return User{id, std::string(username), std::string(passwordHash), std::string(role), now};
}

}  // namespace

// passwordHash is stored as passed, so hashing is the caller's part.
Result<User> DB::CreateUser(std::string_view username, std::string_view passwordHash,
                            std::string_view role) {
  return impl_->with([&](sql::Conn& c) {
    return insertUser(c, impl_->now(), username, passwordHash, role, false);
  });
}

// Succeeds only while the users table is empty, whatever the name. When two callers race, the
// later one finds the other's row and is refused, because insertUser checks and inserts under one
// write lock.
Result<User> DB::CreateFirstUser(std::string_view username, std::string_view passwordHash,
                                 std::string_view role) {
  return impl_->with([&](sql::Conn& c) {
    return insertUser(c, impl_->now(), username, passwordHash, role, true);
  });
}

// Compares names as insertUser does, so a name finds the very account that blocks its creation.
// Should several rows differ only in case, ORDER BY id makes the lowest id win each time.
Result<User> DB::GetUserByUsername(std::string_view username) {
  return impl_->with([&](sql::Conn& c) -> Result<User> {
    return single<User>(c.query("SELECT id, username, password_hash, role, created_at FROM users "
                                "WHERE username = ?1 COLLATE NOCASE ORDER BY id LIMIT 1",
                                username),
                        readUser);
  });
}

Result<std::vector<User>> DB::ListUsers() {
  return impl_->with([](sql::Conn& c) -> Result<std::vector<User>> {
    return collect<User>(
        c.query("SELECT id, username, '', role, created_at FROM users ORDER BY id"), readUser);
  });
}

// An id that does not exist is no error: the statement matches no row and run() reports only
// failures from SQLite. The same goes for the other plain deletes and updates below. Deleting the
// last user empties the table, after which CreateFirstUser succeeds again.
Status DB::DeleteUser(int64_t id) {
  return impl_->with([&](sql::Conn& c) { return c.run("DELETE FROM users WHERE id = ?1", id); });
}

Status DB::SetUserPassword(int64_t id, std::string_view hash) {
  return impl_->with([&](sql::Conn& c) {
    return c.run("UPDATE users SET password_hash = ?1 WHERE id = ?2", hash, id);
  });
}

// ---- games ----

Result<std::vector<Game>> DB::ListGames() {
  // Verified games come first. Within each group capitals sort before small letters, so "Zed"
  // precedes "ark", and id settles equal names.
  return impl_->with([](sql::Conn& c) -> Result<std::vector<Game>> {
    // BINARY collation is byte order.
    return collect<Game>(
        c.query(sqlOf(kGameColumns, "ORDER BY verified DESC, name COLLATE BINARY, id")), readGame);
  });
}

Result<Game> DB::GetGame(int64_t id) {
  return impl_->with([&](sql::Conn& c) -> Result<Game> {
    return single<Game>(c.query(sqlOf(kGameColumns, "WHERE id = ?1"), id), readGame);
  });
}

Result<Game> DB::CreateGame(const Game& g) {
  return impl_->with([&](sql::Conn& c) -> Result<Game> {
    auto s = insertGame(c, g, false);
    if (!s) return std::unexpected(s.error());
    // The result is the caller's record with the new ID put in; the row is not read back.
    Game out = g;
    out.ID = c.lastInsertRowId();
    return out;
  });
}

// Writes each column except id from g, so a field left at its default overwrites the stored value.
// To change one field, load the game, alter it and pass it whole. The values and their ?n numbers
// must stay in step, with the ID last as ?19.
Status DB::UpdateGame(const Game& g) {
  return impl_->with([&](sql::Conn& c) {
    return c.run(
        "UPDATE games SET name = ?1, slug = ?2, icon = ?3, executable_win = ?4, "
        "executable_linux = ?5, launch_args = ?6, stop_command = ?7, default_port = ?8, "
        "console_ready_regex = ?9, console_join_regex = ?10, console_leave_regex = ?11, "
        "console_chat_regex = ?12, steam_app_id = ?13, steam_anonymous = ?14, "
        "requires_steamcmd = ?15, supports_rcon = ?16, rcon_port = ?17, verified = ?18 "
        "WHERE id = ?19",
        g.Name, g.Slug, g.Icon, g.ExecutableWin, g.ExecutableLinux, g.LaunchArgs, g.StopCommand,
        g.DefaultPort, g.ConsoleReadyRegex, g.ConsoleJoinRegex, g.ConsoleLeaveRegex,
        g.ConsoleChatRegex, g.SteamAppID, g.SteamAnonymous, g.RequiresSteamCMD, g.SupportsRCON,
        g.RCONPort, g.Verified, g.ID);
  });
}

// The statement does not touch servers. One that still points at the game is listed with an empty
// game name and icon, through the join in kServerColumns.
Status DB::DeleteGame(int64_t id) {
  return impl_->with([&](sql::Conn& c) { return c.run("DELETE FROM games WHERE id = ?1", id); });
}

// ---- servers ----

Result<std::vector<Server>> DB::ListServers() {
  return impl_->with([](sql::Conn& c) -> Result<std::vector<Server>> {
    return collect<Server>(c.query(sqlOf(kServerColumns, "ORDER BY s.id")), readServer);
  });
}

Result<Server> DB::GetServer(int64_t id) {
  return impl_->with([&](sql::Conn& c) { return getServer(c, id); });
}

// A new server starts as stopped with no players, whatever r says, and its creation time comes
// from the store. The row is then read back instead of copied from r, so the result carries the
// joined GameName and GameIcon.
Result<Server> DB::CreateServer(const Server& r) {
  return impl_->with([&](sql::Conn& c) -> Result<Server> {
    auto s = c.run(
        "INSERT INTO servers (name, game_id, directory, port, status, player_count, max_players, "
        "launch_args, auto_start, created_at) VALUES (?1, ?2, ?3, ?4, 'stopped', 0, ?5, ?6, ?7, ?8)",
        r.Name, r.GameID, r.Directory, r.Port, r.MaxPlayers, r.LaunchArgs, r.AutoStart,
        impl_->now());
    if (!s) return std::unexpected(s.error());
    return getServer(c, c.lastInsertRowId());
  });
}

// For a server whose folder depends on its id. The row goes in with an empty directory to obtain
// the id, folderFor turns the id into a path, and the update stores it. One transaction holds all
// three steps, so a row without its directory is not committed: if folderFor fails for id 12, no
// row 12 remains.
Result<Server> DB::CreateServerWithFolder(const Server& r,
                                          const std::function<Result<std::string>(int64_t id)>& folderFor,
                                          const MadeBy& madeBy) {
  return impl_->with([&](sql::Conn& c) -> Result<Server> {
    // The write lock is held from here until the commit, folderFor included, so other writers of
    // the database file have to wait for the callback.
    auto tx = sql::Transaction::begin(c, "BEGIN IMMEDIATE");
    if (!tx) return std::unexpected(tx.error());
    auto s = c.run(
        "INSERT INTO servers (name, game_id, directory, port, status, player_count, max_players, "
        "launch_args, auto_start, created_at, made_by, made_source, made_source_folder, made_source_parent) "
        "VALUES (?1, ?2, '', ?3, 'stopped', 0, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
        r.Name, r.GameID, r.Port, r.MaxPlayers, r.LaunchArgs, r.AutoStart, impl_->now(), madeBy.digest,
        madeBy.source, madeBy.sourceFolder, madeBy.sourceParent);
    if (!s) return std::unexpected(s.error());
    const int64_t id = c.lastInsertRowId();
    // A rollback covers the database alone; whatever folderFor did outside it stays done.
    auto folder = folderFor(id);
    if (!folder) return std::unexpected(folder.error());  // the transaction rolls back
    if (auto u = c.run("UPDATE servers SET directory = ?1 WHERE id = ?2", *folder, id); !u)
      return std::unexpected(u.error());
    if (auto done = tx->commit(); !done) return std::unexpected(done.error());
    return getServer(c, id);
  });
}

// The columns follow the order of MadeBy's members. All four are texts, so a swap would compile
// without complaint.
Result<MadeBy> DB::ServerMadeBy(int64_t id) {
  return impl_->with([&](sql::Conn& c) -> Result<MadeBy> {
    return single<MadeBy>(
        c.query("SELECT made_by, made_source, made_source_folder, made_source_parent FROM servers WHERE id = ?1", id),
        [](const sql::Stmt& s) { return MadeBy{s.text(0), s.text(1), s.text(2), s.text(3)}; });
  });
}

// Clears the mark only while it still holds this digest, so one piece of work cannot declare a
// server whole that belongs to another. A digest that does not match changes nothing and still
// counts as success. The source columns keep their values.
Status DB::ServerMadeWhole(int64_t id, std::string_view digest) {
  return impl_->with([&](sql::Conn& c) {
    return c.run("UPDATE servers SET made_by = '' WHERE id = ?1 AND made_by = ?2", id, digest);
  });
}

// Pairs each server id with its digest, for rows whose digest has not been cleared.
// ServerMadeWhole takes a row out of this list.
Result<std::vector<std::pair<int64_t, std::string>>> DB::ServersBeingMade() {
  return impl_->with([&](sql::Conn& c) {
    return collect<std::pair<int64_t, std::string>>(
        c.query("SELECT id, made_by FROM servers WHERE made_by != '' ORDER BY id"),
        [](const sql::Stmt& s) { return std::pair{s.int64(0), s.text(1)}; });
  });
}

// Leaves out the game, status, player count and creation time. Status and count have their own
// setters, so saving an edited server cannot overwrite a change of state that came in after r was
// read. The directory is written, so r must carry the right path.
Status DB::UpdateServer(const Server& r) {
  return impl_->with([&](sql::Conn& c) {
    return c.run("UPDATE servers SET name = ?1, directory = ?2, port = ?3, max_players = ?4, "
                 "launch_args = ?5, auto_start = ?6 WHERE id = ?7",
                 r.Name, r.Directory, r.Port, r.MaxPlayers, r.LaunchArgs, r.AutoStart, r.ID);
  });
}

Status DB::SetServerStatus(int64_t id, std::string_view status) {
  return impl_->with([&](sql::Conn& c) {
    return c.run("UPDATE servers SET status = ?1 WHERE id = ?2", status, id);
  });
}

Status DB::SetServerPlayers(int64_t id, int64_t count) {
  return impl_->with([&](sql::Conn& c) { return setServerPlayers(c, id, count); });
}

std::string DB::ServerSteamBranch(int64_t id) {
  auto r = impl_->with([&](sql::Conn& c) -> Result<std::string> {
    return single<std::string>(c.query("SELECT steam_branch FROM servers WHERE id = ?1", id),
                               [](const sql::Stmt& s) { return s.text(0); });
  });
  // A failed query and an empty branch both come back as "", and the caller cannot tell them
  // apart.
  return r ? *r : std::string();
}

Status DB::SetServerSteamBranch(int64_t id, std::string_view branch) {
  return impl_->with([&](sql::Conn& c) {
    return c.run("UPDATE servers SET steam_branch = ?1 WHERE id = ?2", branch, id);
  });
}

namespace {

// A server's row with what hangs on it; with `history` also its sessions, samples and events, and
// the settings named. One transaction: all of it goes, or none.
Status deleteServerRows(sql::Conn& c, int64_t id, bool history, const std::vector<std::string>& settings) {
  // A plain BEGIN is enough, since nothing is read first: the first delete takes the write lock,
  // and no decision rests on older data.
  auto tx = sql::Transaction::begin(c);
  if (!tx) return std::unexpected(tx.error());
  // Without history these three tables keep their rows for the id after the server itself is gone.
  if (history)
    for (const char* stmt : {"DELETE FROM player_sessions WHERE server_id = ?1", "DELETE FROM metrics WHERE server_id = ?1",
                             "DELETE FROM server_events WHERE server_id = ?1"})
      if (auto s = c.run(stmt, id); !s) return s;  // the transaction rolls back
  // Runs in both modes, with the servers row after the backups, snapshots and tasks that carry its
  // id.
  for (const char* stmt : {"DELETE FROM backups WHERE server_id = ?1", "DELETE FROM snapshots WHERE server_id = ?1",
                           "DELETE FROM scheduled_tasks WHERE server_id = ?1", "DELETE FROM servers WHERE id = ?1"})
    if (auto s = c.run(stmt, id); !s) return s;
  // Does not depend on history; DeleteServer passes an empty list, so it removes no setting. A key
  // that is not stored is no error.
  for (const auto& key : settings)
    if (auto s = c.run("DELETE FROM settings WHERE key = ?1", key); !s) return s;
  return tx->commit();
}

}  // namespace

// settings holds whole keys, compared with = and not as prefixes or patterns. Naming the ones that
// belong to this server is up to the caller.
Status DB::DeleteServerAndHistory(int64_t id, const std::vector<std::string>& settings) {
  return impl_->with([&](sql::Conn& c) { return deleteServerRows(c, id, true, settings); });
}

Status DB::DeleteServer(int64_t id) {
  return impl_->with([&](sql::Conn& c) { return deleteServerRows(c, id, false, {}); });
}

// ---- backups ----

Result<std::vector<Backup>> DB::ListBackups(int64_t serverId) {
  // Newest first. Times are whole seconds, so backups made within the same second tie, and id DESC
  // settles it: ids 7 and 8 with equal times are listed as 8, 7.
  return impl_->with([&](sql::Conn& c) -> Result<std::vector<Backup>> {
    return collect<Backup>(
        c.query(sqlOf(kBackupColumns, "WHERE server_id = ?1 ORDER BY created_at DESC, id DESC"),
                serverId),
        readBackup);
  });
}

Result<Backup> DB::CreateBackup(const Backup& b) {
  return impl_->with([&](sql::Conn& c) -> Result<Backup> {
    // The clock is read once, so the stored and the returned time are the same value. The ID and
    // CreatedAt that b brings along are ignored.
    const int64_t now = impl_->now();
    auto s = c.run("INSERT INTO backups (server_id, filename, size_bytes, created_at) "
                   "VALUES (?1, ?2, ?3, ?4)",
                   b.ServerID, b.Filename, b.SizeBytes, now);
    if (!s) return std::unexpected(s.error());
    Backup out = b;
    out.ID = c.lastInsertRowId();
    out.CreatedAt = now;
    return out;
  });
}

Result<Backup> DB::GetBackup(int64_t id) {
  return impl_->with([&](sql::Conn& c) -> Result<Backup> {
    return single<Backup>(c.query(sqlOf(kBackupColumns, "WHERE id = ?1"), id), readBackup);
  });
}

// Removes the record alone; the backup's file is not touched here.
Status DB::DeleteBackup(int64_t id) {
  return impl_->with([&](sql::Conn& c) { return c.run("DELETE FROM backups WHERE id = ?1", id); });
}

// ---- snapshots ----

Result<std::vector<Snapshot>> DB::ListSnapshots(int64_t serverId) {
  return impl_->with([&](sql::Conn& c) -> Result<std::vector<Snapshot>> {
    return collect<Snapshot>(
        c.query(sqlOf(kSnapshotColumns, "WHERE server_id = ?1 ORDER BY created_at DESC, id DESC"),
                serverId),
        readSnapshot);
  });
}

// Works like CreateBackup: the store supplies ID and CreatedAt and takes the other fields as
// given.
Result<Snapshot> DB::CreateSnapshot(const Snapshot& r) {
  return impl_->with([&](sql::Conn& c) -> Result<Snapshot> {
    const int64_t now = impl_->now();
    auto s = c.run("INSERT INTO snapshots (server_id, label, path, size_bytes, created_at) "
                   "VALUES (?1, ?2, ?3, ?4, ?5)",
                   r.ServerID, r.Label, r.Path, r.SizeBytes, now);
    if (!s) return std::unexpected(s.error());
    Snapshot out = r;
    out.ID = c.lastInsertRowId();
    out.CreatedAt = now;
    return out;
  });
}

Result<Snapshot> DB::GetSnapshot(int64_t id) {
  return impl_->with([&](sql::Conn& c) -> Result<Snapshot> {
    return single<Snapshot>(c.query(sqlOf(kSnapshotColumns, "WHERE id = ?1"), id), readSnapshot);
  });
}

// Only the row goes; whatever lies at the snapshot's path is left to the caller.
Status DB::DeleteSnapshot(int64_t id) {
  return impl_->with(
      [&](sql::Conn& c) { return c.run("DELETE FROM snapshots WHERE id = ?1", id); });
}

// ---- mods ----

Result<std::vector<Mod>> DB::ListMods(int64_t serverId) {
  return impl_->with([&](sql::Conn& c) -> Result<std::vector<Mod>> {
    return collect<Mod>(
        c.query(sqlOf(kModColumns, "WHERE server_id = ?1 ORDER BY installed_at DESC, id DESC"),
                serverId),
        readMod);
  });
}

// Enabled is stored as passed, so a Mod left at its defaults goes in disabled. The ID and
// InstalledAt of m are replaced.
Result<Mod> DB::CreateMod(const Mod& m) {
  return impl_->with([&](sql::Conn& c) -> Result<Mod> {
    const int64_t now = impl_->now();
    auto s = c.run("INSERT INTO mods (server_id, name, source, workshop_id, path, enabled, "
                   "installed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                   m.ServerID, m.Name, m.Source, m.WorkshopID, m.Path, m.Enabled, now);
    if (!s) return std::unexpected(s.error());
    Mod out = m;
    out.ID = c.lastInsertRowId();
    out.InstalledAt = now;
    return out;
  });
}

Result<Mod> DB::GetMod(int64_t id) {
  return impl_->with([&](sql::Conn& c) -> Result<Mod> {
    return single<Mod>(c.query(sqlOf(kModColumns, "WHERE id = ?1"), id), readMod);
  });
}

// As with backups and snapshots, nothing at the mod's path is removed.
Status DB::DeleteMod(int64_t id) {
  return impl_->with([&](sql::Conn& c) { return c.run("DELETE FROM mods WHERE id = ?1", id); });
}

// ---- scheduled tasks ----

Result<std::vector<ScheduledTask>> DB::ListTasks(int64_t serverId) {
  return impl_->with([&](sql::Conn& c) -> Result<std::vector<ScheduledTask>> {
    // Server id 0 asks for the tasks of all servers. That works because the ids SQLite assigns by
    // itself start at 1.
    if (serverId == 0) return collect<ScheduledTask>(c.query(sqlOf(kTaskColumns, "ORDER BY id")), readTask);
    return collect<ScheduledTask>(
        c.query(sqlOf(kTaskColumns, "WHERE server_id = ?1 ORDER BY id"), serverId), readTask);
  });
}

Result<ScheduledTask> DB::CreateTask(const ScheduledTask& t) {
  return impl_->with([&](sql::Conn& c) -> Result<ScheduledTask> {
    auto s = c.run("INSERT INTO scheduled_tasks (server_id, type, schedule, payload, enabled, "
                   "last_run) VALUES (?1, ?2, ?3, ?4, ?5, 0)",
                   t.ServerID, t.Type, t.Schedule, t.Payload, t.Enabled);
    if (!s) return std::unexpected(s.error());
    ScheduledTask out = t;
    out.ID = c.lastInsertRowId();
    return out;
  });
}

// server_id and last_run are left out: an edit cannot move a task to another server, nor undo a
// run recorded since t was read.
Status DB::UpdateTask(const ScheduledTask& t) {
  return impl_->with([&](sql::Conn& c) {
    return c.run("UPDATE scheduled_tasks SET type = ?1, schedule = ?2, payload = ?3, enabled = ?4 "
                 "WHERE id = ?5",
                 t.Type, t.Schedule, t.Payload, t.Enabled, t.ID);
  });
}

// Sets the time without any condition, and 0 makes the task read as never run. Where several
// callers may start the same run, TakeTaskRun decides between them.
Status DB::SetTaskLastRun(int64_t id, int64_t unixSeconds) {
  return impl_->with([&](sql::Conn& c) {
    return c.run("UPDATE scheduled_tasks SET last_run = ?1 WHERE id = ?2", unixSeconds, id);
  });
}

// Claims a run by compare-and-set: the update matches only while last_run is still the value the
// caller saw. With 100 stored, two callers pass seen 100 and now 160; the first sets 160 and gets
// true, the second no longer finds 100 and gets false. now must differ from seen, or the row would
// go on matching.
Result<bool> DB::TakeTaskRun(int64_t id, int64_t seen, int64_t now) {
  return impl_->with([&](sql::Conn& c) -> Result<bool> {
    if (auto st = c.run("UPDATE scheduled_tasks SET last_run = ?1 WHERE id = ?2 AND last_run = ?3", now, id, seen); !st)
      return std::unexpected(st.error());
    // Counts the rows of the latest statement on this connection, so no other write may come
    // between the two. A task deleted in the meantime also gives 0, and thus false instead of an
    // error.
    return c.changes() == 1;
  });
}

Status DB::DeleteTask(int64_t id) {
  return impl_->with(
      [&](sql::Conn& c) { return c.run("DELETE FROM scheduled_tasks WHERE id = ?1", id); });
}

}  // namespace mavol::database
