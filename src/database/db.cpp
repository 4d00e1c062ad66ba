// Opening the store: connection, pragmas, schema, migrations and catalogue seeding.

#include "database/db.hpp"

#include <fmt/format.h>

#include "common/digest.hpp"
#include "database/catalogue.hpp"
#include "database/db_impl.hpp"

namespace mavol::database {

namespace {

// Databases written by this program carry this in PRAGMA user_version; 0 means a file from
// before it was recorded.
constexpr int kSchemaVersion = 2;

// FULL beside WAL: every commit is on the disk when it returns. The console's queued rows and the
// samples switch to NORMAL for their writes (Impl::withSync).
constexpr const char* kPragmas =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON; "
    "PRAGMA busy_timeout=5000;";

constexpr const char* kCoreTables = R"sql(
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  username TEXT UNIQUE NOT NULL,
  password_hash TEXT NOT NULL,
  role TEXT NOT NULL DEFAULT 'admin',
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS games (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  slug TEXT UNIQUE NOT NULL,
  icon TEXT NOT NULL DEFAULT '',
  executable_win TEXT NOT NULL DEFAULT '',
  executable_linux TEXT NOT NULL DEFAULT '',
  launch_args TEXT NOT NULL DEFAULT '',
  stop_command TEXT NOT NULL DEFAULT '',
  default_port INTEGER NOT NULL DEFAULT 0,
  console_ready_regex TEXT NOT NULL DEFAULT '',
  console_join_regex TEXT NOT NULL DEFAULT '',
  console_leave_regex TEXT NOT NULL DEFAULT '',
  console_chat_regex TEXT NOT NULL DEFAULT '',
  steam_app_id TEXT NOT NULL DEFAULT '',
  steam_anonymous INTEGER NOT NULL DEFAULT 1,
  requires_steamcmd INTEGER NOT NULL DEFAULT 0,
  supports_rcon INTEGER NOT NULL DEFAULT 0,
  rcon_port INTEGER NOT NULL DEFAULT 0,
  verified INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS servers (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  game_id INTEGER NOT NULL,
  directory TEXT NOT NULL DEFAULT '',
  port INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'stopped',
  player_count INTEGER NOT NULL DEFAULT 0,
  max_players INTEGER NOT NULL DEFAULT 0,
  launch_args TEXT NOT NULL DEFAULT '',
  auto_start INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  steam_branch TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS backups (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  server_id INTEGER NOT NULL,
  filename TEXT NOT NULL,
  size_bytes INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS snapshots (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  server_id INTEGER NOT NULL,
  label TEXT NOT NULL DEFAULT '',
  path TEXT NOT NULL,
  size_bytes INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS scheduled_tasks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  server_id INTEGER NOT NULL,
  type TEXT NOT NULL,
  schedule TEXT NOT NULL DEFAULT '',
  payload TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 1,
  last_run INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS activity_logs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts INTEGER NOT NULL,
  level TEXT NOT NULL DEFAULT 'info',
  message TEXT NOT NULL,
  server_id INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS mods (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  server_id INTEGER NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL DEFAULT 'workshop',
  workshop_id TEXT NOT NULL DEFAULT '',
  path TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 1,
  installed_at INTEGER NOT NULL
);
)sql";

constexpr const char* kPlayerTables = R"sql(
CREATE TABLE IF NOT EXISTS player_sessions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  server_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  player_id TEXT NOT NULL DEFAULT '',
  joined_at INTEGER NOT NULL,
  left_at INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_player_sessions_server ON player_sessions(server_id, name);
)sql";

constexpr const char* kMetricsTables = R"sql(
CREATE TABLE IF NOT EXISTS metrics (
  server_id INTEGER NOT NULL,
  ts INTEGER NOT NULL,
  res INTEGER NOT NULL DEFAULT 0,
  cpu REAL NOT NULL,
  mem_mb REAL NOT NULL,
  players INTEGER
);
-- One index serves every read and the compaction: a server's raw rows and its 5-minute rows
-- each lie in one range in time order, holding every column read, so the rows of one server
-- are read together however the servers' samples were interleaved when written. Each row
-- written or deleted updates it and the table alone.
CREATE INDEX IF NOT EXISTS idx_metrics_server_res_ts
  ON metrics(server_id, res, ts, cpu, mem_mb, players);
-- Files from before it kept indexes that it replaces.
DROP INDEX IF EXISTS idx_metrics_server_ts;
DROP INDEX IF EXISTS idx_metrics_raw;
DROP INDEX IF EXISTS idx_metrics_res_ts;
DROP INDEX IF EXISTS idx_metrics_ts;
CREATE TABLE IF NOT EXISTS server_events (
  server_id INTEGER NOT NULL,
  ts INTEGER NOT NULL,
  kind TEXT NOT NULL,
  detail TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_server_events ON server_events(server_id, ts);
)sql";

constexpr const char* kVerifiedSlugs[] = {
    "minecraft-java",       "minecraft-bedrock",  "cs-source",          "cs2",
    "garrys-mod",           "team-fortress-2",    "left-4-dead-2",      "day-of-defeat-source",
    "killing-floor-2",      "ark-survival-evolved", "satisfactory",     "conan-exiles",
    "dont-starve-together", "sons-of-the-forest", "enshrouded",         "rust",
    "valheim",              "palworld",           "7-days-to-die",      "terraria",
    "project-zomboid",
};

Status insertCatalogueGame(sql::Conn& c, std::string_view slug) {
  auto g = catalogueGame(slug);
  if (!g) return fail(fmt::format("no catalogue game {}", slug));
  g->Verified = true;
  return insertGame(c, *g, true);
}

std::string catalogueLaunch(std::string_view slug) {
  auto g = catalogueGame(slug);
  return g ? g->LaunchArgs : std::string();
}

bool hasColumn(sql::Conn& c, std::string_view table, std::string_view column) {
  auto st = c.query("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2", table, column);
  if (!st) return false;
  auto r = st->step();
  return r && *r;
}

int64_t userVersion(sql::Conn& c) {
  auto st = c.query("PRAGMA user_version");
  if (!st) return 0;
  auto r = st->step();
  return (r && *r) ? st->int64(0) : 0;
}

// A password that would split or break the launch argument it is put into is not used.
bool usableLaunchValue(std::string_view v) {
  if (v.empty()) return false;
  for (unsigned char ch : v)
    if (ch == '"' || ch <= 0x20 || ch == 0x7f) return false;
  return true;
}

Status migratePlayers(sql::Conn& c) {
  if (auto s = c.exec(kPlayerTables); !s) return s;
  // Sessions left open by an earlier run end where they began.
  return c.run("UPDATE player_sessions SET left_at = joined_at WHERE left_at = 0");
}

Status migrateMetrics(sql::Conn& c) { return c.exec(kMetricsTables); }

Status migrate(sql::Conn& c, const std::string& valheimPassword) {
  const int64_t version = userVersion(c);

  if (auto s = c.exec(kCoreTables); !s) return s;
  if (auto s = migratePlayers(c); !s) return s;
  if (auto s = migrateMetrics(c); !s) return s;

  // From here on a step that does not apply fails harmlessly; errors are ignored.
  (void)c.run("UPDATE games SET launch_args = ?1 WHERE slug = ?2", catalogueLaunch("cs2"), "cs2");
  for (const char* flag : {"-console ", " -console"})
    (void)c.run("UPDATE servers SET launch_args = replace(launch_args, ?1, '') "
                "WHERE game_id IN (SELECT id FROM games WHERE slug = ?2)",
                flag, "cs2");

  // Only a file from before the verified flag still holds the community entries of old versions.
  const bool predatesVerified = version < kSchemaVersion && !hasColumn(c, "games", "verified");
  (void)c.exec("ALTER TABLE games ADD COLUMN verified INTEGER NOT NULL DEFAULT 0");
  (void)c.exec("ALTER TABLE servers ADD COLUMN steam_branch TEXT NOT NULL DEFAULT ''");
  (void)c.exec("ALTER TABLE servers ADD COLUMN made_by TEXT NOT NULL DEFAULT ''");
  for (const char* column : {"made_source", "made_source_folder", "made_source_parent"})
    (void)c.exec(fmt::format("ALTER TABLE servers ADD COLUMN {} TEXT NOT NULL DEFAULT ''", column).c_str());
  // Earlier versions kept the token of a record in the clear: from here on only its digest, which
  // a record still standing matches as well.
  if (auto clear = collect<std::pair<int64_t, std::string>>(
          c.query("SELECT id, made_by FROM servers WHERE length(made_by) = 32"),
          [](const sql::Stmt& st) { return std::pair{st.int64(0), st.text(1)}; }))
    for (const auto& [id, token] : *clear)
      (void)c.run("UPDATE servers SET made_by = ?1 WHERE id = ?2", digest::sha256Hex(token), id);

  for (const char* slug : kVerifiedSlugs)
    (void)c.run("UPDATE games SET verified = 1 WHERE slug = ?1", slug);

  for (const char* slug : {"cs-source", "garrys-mod", "team-fortress-2", "left-4-dead-2",
                           "day-of-defeat-source", "killing-floor-2", "ark-survival-evolved",
                           "satisfactory", "conan-exiles"})
    (void)insertCatalogueGame(c, slug);

  (void)c.run("UPDATE games SET executable_win = ?1 WHERE slug = 'conan-exiles' AND "
              "executable_win = ?2",
              "ConanSandboxServer.exe",
              R"(ConanSandbox\Binaries\Win64\ConanSandboxServer-Win64-Shipping.exe)");

  (void)insertCatalogueGame(c, "dont-starve-together");
  (void)c.run("UPDATE games SET launch_args = ?1 WHERE slug = 'dont-starve-together' AND "
              "launch_args = ?2",
              R"(-console -cluster "{{serverName}}" -shard Master)",
              "-console -cluster {{serverName}} -shard Master");

  (void)insertCatalogueGame(c, "sons-of-the-forest");
  (void)insertCatalogueGame(c, "enshrouded");

  (void)c.run("UPDATE games SET launch_args = ?1 WHERE slug = 'rust' AND launch_args = ?2",
              catalogueLaunch("rust"), "-batchmode +server.port 28015");

  // The Valheim password is the installation's; without one the old template stays.
  if (usableLaunchValue(valheimPassword)) {
    (void)c.run("UPDATE games SET launch_args = ?1 WHERE slug = 'valheim' AND launch_args = ?2",
                R"(-nographics -batchmode -name "{{serverName}}" -port {{port}} )"
                R"(-world "{{serverName}}" -password )" + valheimPassword + " -public 1",
                "-nographics -batchmode -name Mavol -world Dedicated -public 1");
  }

  (void)c.run("UPDATE games SET launch_args = ?1, console_ready_regex = ?2 "
              "WHERE slug = 'terraria' AND launch_args = ''",
              catalogueLaunch("terraria"), "Server started");

  // Once only: later unverified games are the administrator's own and stay.
  if (predatesVerified)
    (void)c.run("DELETE FROM games WHERE verified = 0 AND id NOT IN (SELECT game_id FROM servers)");

  // Once: Java on Linux splits its class path at ":", so the old ";" template never found the
  // main class. A template the administrator changed stays.
  if (version < 2)
    (void)c.run("UPDATE games SET launch_args = ?1 WHERE slug = 'project-zomboid' AND launch_args = ?2",
                catalogueLaunch("project-zomboid"),
                "-Djava.awt.headless=true -Dzomboid.steam=1 -Dzomboid.znetlog=1 -XX:+UseZGC "
                "-XX:-CreateCoredumpOnCrash -XX:-OmitStackTraceInFastThrow -Djava.library.path=natives/ "
                "-cp java/;java/projectzomboid.jar zombie.network.GameServer -statistic 0 -port "
                "{{port}} -udpport {{queryPort}}");

  if (version < kSchemaVersion)
    (void)c.exec(fmt::format("PRAGMA user_version = {}", kSchemaVersion).c_str());
  return {};
}

Status seedGames(sql::Conn& c) {
  for (auto g : defaultGames()) {
    g.Verified = true;
    if (auto s = insertGame(c, g, true); !s) return s;
  }
  return {};
}

}  // namespace

bool isNotFound(const Error& e) { return e.kind == ErrorKind::NotFound; }

std::string serverKey(int64_t serverId, std::string_view name) {
  return fmt::format("srv:{}:{}", serverId, name);
}

DB::DB(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DB::~DB() { (void)Close(); }

Result<std::shared_ptr<DB>> DB::Open(const std::string& path, OpenOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->clock = options.clock ? options.clock : &systemClock();
  impl->valheimPassword = std::move(options.valheimDefaultPassword);

  impl->readOnly = options.readOnly;

  auto conn = options.readOnly ? sql::Conn::openImmutable(path) : sql::Conn::open(path);
  if (!conn) return std::unexpected(conn.error());
  impl->conn = std::move(*conn);
  auto& c = impl->conn;
  // Reading the schema here surfaces a file that is not a database.
  if (auto s = c.exec("SELECT count(*) FROM sqlite_schema"); !s) return std::unexpected(s.error());
  if (options.readOnly) return std::shared_ptr<DB>(new DB(std::move(impl)));
  if (auto s = c.exec(kPragmas); !s) return std::unexpected(s.error());
  {
    // One transaction for the whole upgrade: one sync instead of dozens, and a failed opening
    // leaves the file as it was. A failing step of its own only undoes that statement. It takes
    // the write lock at once, waiting for it: a read-then-write transaction would fail without
    // waiting when another copy of the program on the file commits in between.
    auto tx = sql::Transaction::begin(c, "BEGIN IMMEDIATE");
    if (!tx) return std::unexpected(tx.error());
    if (auto s = migrate(c, impl->valheimPassword); !s) return std::unexpected(s.error());
    if (auto s = seedGames(c); !s) return std::unexpected(s.error());
    if (auto s = tx->commit(); !s) return std::unexpected(s.error());
  }
  return std::shared_ptr<DB>(new DB(std::move(impl)));
}

Status DB::Close() {
  impl_->writer.stop();
  std::lock_guard lock(impl_->mu);
  return impl_->conn.close();
}

void DB::Enqueue(std::function<void(DB&)> write) {
  impl_->writer.post([this, w = std::move(write)] {
    queuedWrite = true;
    w(*this);
    queuedWrite = false;
  });
}

void DB::Flush() { impl_->writer.flush(); }

}  // namespace mavol::database
