// Opening, schema, migrations of old files and catalogue seeding.

#include <fmt/format.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <map>
#include <optional>

#include "database/catalogue.hpp"
#include "fixture.hpp"

namespace mavol::database::testing {
namespace {

// name|type|notnull|default|pk, as PRAGMA table_info reports them.
const std::map<std::string, std::vector<std::string>> kSchema = {
    {"users",
     {"id|INTEGER|0|NULL|1", "username|TEXT|1|NULL|0", "password_hash|TEXT|1|NULL|0",
      "role|TEXT|1|'admin'|0", "created_at|INTEGER|1|NULL|0"}},
    {"games",
     {"id|INTEGER|0|NULL|1", "name|TEXT|1|NULL|0", "slug|TEXT|1|NULL|0", "icon|TEXT|1|''|0",
      "executable_win|TEXT|1|''|0", "executable_linux|TEXT|1|''|0", "launch_args|TEXT|1|''|0",
      "stop_command|TEXT|1|''|0", "default_port|INTEGER|1|0|0", "console_ready_regex|TEXT|1|''|0",
      "console_join_regex|TEXT|1|''|0", "console_leave_regex|TEXT|1|''|0",
      "console_chat_regex|TEXT|1|''|0", "steam_app_id|TEXT|1|''|0",
      "steam_anonymous|INTEGER|1|1|0", "requires_steamcmd|INTEGER|1|0|0",
      "supports_rcon|INTEGER|1|0|0", "rcon_port|INTEGER|1|0|0", "verified|INTEGER|1|0|0"}},
    {"servers",
     {"id|INTEGER|0|NULL|1", "name|TEXT|1|NULL|0", "game_id|INTEGER|1|NULL|0",
      "directory|TEXT|1|''|0", "port|INTEGER|1|0|0", "status|TEXT|1|'stopped'|0",
      "player_count|INTEGER|1|0|0", "max_players|INTEGER|1|0|0", "launch_args|TEXT|1|''|0",
      "auto_start|INTEGER|1|0|0", "created_at|INTEGER|1|NULL|0", "steam_branch|TEXT|1|''|0",
      "made_by|TEXT|1|''|0", "made_source|TEXT|1|''|0", "made_source_folder|TEXT|1|''|0",
      "made_source_parent|TEXT|1|''|0"}},
    {"backups",
     {"id|INTEGER|0|NULL|1", "server_id|INTEGER|1|NULL|0", "filename|TEXT|1|NULL|0",
      "size_bytes|INTEGER|1|0|0", "created_at|INTEGER|1|NULL|0"}},
    {"snapshots",
     {"id|INTEGER|0|NULL|1", "server_id|INTEGER|1|NULL|0", "label|TEXT|1|''|0",
      "path|TEXT|1|NULL|0", "size_bytes|INTEGER|1|0|0", "created_at|INTEGER|1|NULL|0"}},
    {"scheduled_tasks",
     {"id|INTEGER|0|NULL|1", "server_id|INTEGER|1|NULL|0", "type|TEXT|1|NULL|0",
      "schedule|TEXT|1|''|0", "payload|TEXT|1|''|0", "enabled|INTEGER|1|1|0",
      "last_run|INTEGER|1|0|0"}},
    {"activity_logs",
     {"id|INTEGER|0|NULL|1", "ts|INTEGER|1|NULL|0", "level|TEXT|1|'info'|0",
      "message|TEXT|1|NULL|0", "server_id|INTEGER|1|0|0"}},
    {"settings", {"key|TEXT|0|NULL|1", "value|TEXT|1|''|0"}},
    {"mods",
     {"id|INTEGER|0|NULL|1", "server_id|INTEGER|1|NULL|0", "name|TEXT|1|''|0",
      "source|TEXT|1|'workshop'|0", "workshop_id|TEXT|1|''|0", "path|TEXT|1|''|0",
      "enabled|INTEGER|1|1|0", "installed_at|INTEGER|1|NULL|0"}},
    {"player_sessions",
     {"id|INTEGER|0|NULL|1", "server_id|INTEGER|1|NULL|0", "name|TEXT|1|NULL|0",
      "player_id|TEXT|1|''|0", "joined_at|INTEGER|1|NULL|0", "left_at|INTEGER|1|0|0"}},
    {"metrics",
     {"server_id|INTEGER|1|NULL|0", "ts|INTEGER|1|NULL|0", "res|INTEGER|1|0|0",
      "cpu|REAL|1|NULL|0", "mem_mb|REAL|1|NULL|0", "players|INTEGER|0|NULL|0"}},
    {"server_events",
     {"server_id|INTEGER|1|NULL|0", "ts|INTEGER|1|NULL|0", "kind|TEXT|1|NULL|0",
      "detail|TEXT|1|''|0"}},
};

// Named indexes: table -> "name(col,col)"; plus the unique constraints on users and games.
const std::map<std::string, std::vector<std::string>> kIndexes = {
    {"player_sessions", {"idx_player_sessions_server(server_id,name)"}},
    {"metrics", {"idx_metrics_server_res_ts(server_id,res,ts,cpu,mem_mb,players)"}},
    {"server_events", {"idx_server_events(server_id,ts)"}},
};

std::vector<std::string> columnsOf(Raw& raw, const std::string& table) {
  std::vector<std::string> out;
  for (auto& r : raw.rows("PRAGMA table_info(" + table + ")"))
    out.push_back(r[1] + "|" + r[2] + "|" + r[3] + "|" + r[4] + "|" + r[5]);
  return out;
}

// Describes a table's indexes in the form of kIndexes, for example
// "idx_server_events(server_id,ts)". The text holds the name and the columns but not a WHERE
// clause or uniqueness. The list keeps the order SQLite reports, so a table with two such indexes
// would need its expected entries in that order too.
std::vector<std::string> createdIndexes(Raw& raw, const std::string& table) {
  std::vector<std::string> out;
  for (auto& ix : raw.rows("PRAGMA index_list(" + table + ")")) {
    // Column 3 of index_list is the origin: "c" for CREATE INDEX, "u" for a UNIQUE constraint,
    // "pk" for a primary key. Without this test the automatic indexes behind users.username and
    // games.slug would show up as unexpected ones.
    if (ix[3] != "c") continue;  // only CREATE INDEX ones
    std::string cols;
    // index_info lists the columns in key order, and that order is part of what is compared:
    // (server_id,ts) and (ts,server_id) serve different queries.
    for (auto& c : raw.rows("PRAGMA index_info(" + ix[1] + ")")) cols += (cols.empty() ? "" : ",") + c[2];
    out.push_back(ix[1] + "(" + cols + ")");
  }
  return out;
}

// Compares both ways: the full list of tables must match, so an extra table fails as well as a
// missing one, and then the columns and indexes of each table are checked. The store is opened
// first so that the file and its tables exist when Raw reads them over a connection of its own.
TEST_F(DbTest, FreshFileHasExactlyTheSchema) {
  db();
  Raw raw(path_);
  std::vector<std::string> tables;
  // AUTOINCREMENT makes SQLite keep a table of its own, sqlite_sequence, which the name filter
  // leaves out. ORDER BY name gives the same byte order as the keys of the std::map, so the two
  // lists can be compared without sorting.
  for (auto& r : raw.rows("SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE "
                          "'sqlite_%' ORDER BY name"))
    tables.push_back(r[0]);
  std::vector<std::string> want;
  for (auto& [t, _] : kSchema) want.push_back(t);
  EXPECT_EQ(tables, want);

  for (auto& [t, cols] : kSchema) {
    EXPECT_EQ(columnsOf(raw, t), cols) << t;
    // A table without an entry in kIndexes must have no created index at all, so a new index has
    // to be added there before this passes.
    auto ix = kIndexes.contains(t) ? kIndexes.at(t) : std::vector<std::string>{};
    EXPECT_EQ(createdIndexes(raw, t), ix) << t;
  }
  // Automatic indexes have NULL in the sql column, so this counts the created ones over the whole
  // file: one each on player_sessions, metrics and server_events.
  EXPECT_EQ(raw.value("SELECT count(*) FROM sqlite_schema WHERE type = 'index' AND sql IS NOT NULL"),
            "3");
  // UNIQUE usernames and slugs, AUTOINCREMENT ids.
  EXPECT_NE(raw.value("SELECT sql FROM sqlite_schema WHERE name = 'users'").find("username TEXT UNIQUE"),
            std::string::npos);
  // SQLite keeps the text of CREATE TABLE as it was written, so this depends on the spelling: the
  // same constraint declared at the end of the table would not be found.
  EXPECT_NE(raw.value("SELECT sql FROM sqlite_schema WHERE name = 'games'").find("slug TEXT UNIQUE"),
            std::string::npos);
  // WAL mode is recorded in the file itself, which is why a second connection can see it.
  EXPECT_EQ(raw.value("PRAGMA journal_mode"), "wal");
  // The version a file has once it is up to date. A new migration step that raises it must change
  // this number and the versions used in the Zomboid test below.
  EXPECT_EQ(raw.value("PRAGMA user_version"), "2");
}

// Ids follow the order of insertion. The migration adds its twelve games first, as ids 1 to 12;
// seeding then walks the catalogue and adds the nine slugs that are not there yet. So
// minecraft-java, first in the catalogue, gets id 13. Reordering either step changes the ids of a
// new file.
TEST_F(DbTest, FreshCatalogueIdsFollowMigrationThenSeeding) {
  const std::vector<std::string> byId = {
      "cs-source", "garrys-mod", "team-fortress-2", "left-4-dead-2", "day-of-defeat-source",
      "killing-floor-2", "ark-survival-evolved", "satisfactory", "conan-exiles",
      "dont-starve-together", "sons-of-the-forest", "enshrouded",
      // seeding, in catalogue order
      "minecraft-java", "minecraft-bedrock", "cs2", "rust", "valheim", "palworld",
      "7-days-to-die", "terraria", "project-zomboid"};
  auto games = db().ListGames();
  ASSERT_TRUE(games);
  ASSERT_EQ(games->size(), 21u);
  // Looking games up by slug keeps the test free of the order in which ListGames returns them.
  std::map<std::string, Game> bySlug;
  for (auto& g : *games) bySlug[g.Slug] = g;
  for (size_t i = 0; i < byId.size(); i++) {
    ASSERT_TRUE(bySlug.contains(byId[i])) << byId[i];
    const Game& g = bySlug[byId[i]];
    EXPECT_EQ(g.ID, static_cast<int64_t>(i + 1)) << g.Slug;
    // Migration inserts and seeding carry the same catalogue values.
    Game want = *catalogueGame(g.Slug);
    // Catalogue entries carry id 0 and are not verified, as the next test shows. Those two fields
    // are set to what the stored row should have, so that the comparison as JSON covers the
    // remaining ones.
    want.ID = g.ID;
    want.Verified = true;
    EXPECT_EQ(toJson(g), toJson(want)) << g.Slug;
  }
}

TEST_F(DbTest, DefaultGamesIsTheCatalogueInOrder) {
  auto games = defaultGames();
  ASSERT_EQ(games.size(), 21u);
  EXPECT_EQ(games.front().Slug, "minecraft-java");
  EXPECT_EQ(games.back().Slug, "project-zomboid");
  for (auto& g : games) {
    // These two fields belong to the stored row: the table gives the id, and a catalogue game is
    // marked verified once it is in the database.
    EXPECT_EQ(g.ID, 0);
    EXPECT_FALSE(g.Verified);
  }
  // Values with quotes and backslashes are kept as they are.
  EXPECT_EQ(games[9].Slug, "dont-starve-together");
  EXPECT_EQ(games[9].ExecutableWin, R"(bin64\dontstarve_dedicated_server_nullrenderer_x64.exe)");
  EXPECT_EQ(games[9].LaunchArgs, R"(-console -cluster "{{serverName}}" -shard Master)");
  EXPECT_EQ(games[0].ConsoleReadyRegex, R"(\]: Done \()");
  // A caller may change the list it was given; the next call must still return the catalogue's own
  // values.
  games[0].Name = "changed";
  EXPECT_EQ(defaultGames()[0].Name, "Minecraft: Java Edition");
}

// Fills a file, dumps it, opens and closes it again, and compares the dumps. The two changes that
// opening is meant to make are checked first and then undone by hand, so any other difference, in
// whatever table, makes the last comparison fail. New content belongs before the first dump.
TEST_F(DbTest, ReopeningOnlyReappliesTheCs2Steps) {
  auto cs2 = db().ListGames();
  ASSERT_TRUE(cs2);
  int64_t cs2Id = 0, bedrockId = 0, terrariaId = 0;
  for (auto& g : *cs2) {
    if (g.Slug == "cs2") cs2Id = g.ID;
    if (g.Slug == "minecraft-bedrock") bedrockId = g.ID;
    if (g.Slug == "terraria") terrariaId = g.ID;
  }
  // Ordinary content of every kind, and the edits an administrator may make.
  ASSERT_TRUE(db().CreateUser("admin", "$2b$10$hash", "admin"));
  // Opening takes -console out of the arguments of servers whose game is cs2. The next server has
  // the same word but another game, and must keep it.
  auto srv = db().CreateServer(Server{.Name = "cs", .GameID = cs2Id, .LaunchArgs = "-console +sv_lan 1"});
  ASSERT_TRUE(srv);
  ASSERT_TRUE(db().CreateServer(Server{.Name = "other", .GameID = bedrockId, .LaunchArgs = "-console x"}));
  ASSERT_TRUE(db().CreateBackup(Backup{.ServerID = srv->ID, .Filename = "a.zip"}));
  ASSERT_TRUE(db().CreateTask(ScheduledTask{.ServerID = srv->ID, .Type = "restart"}));
  ASSERT_TRUE(db().SetSetting("k", "v"));
  ASSERT_TRUE(db().Log("info", "Hello", 0));
  ASSERT_TRUE(db().AddMetric(srv->ID, 100, 1.5, 2.5, -1));
  ASSERT_TRUE(db().PlayerJoined(srv->ID, "Alex", "", 100));
  // The session has to be closed here: opening ends sessions that are still open, which would
  // change the row and break the comparison of the dumps.
  ASSERT_TRUE(db().PlayerLeft(srv->ID, "Alex", 200));
  auto g = db().GetGame(cs2Id);
  // This edit is lost on purpose: each opening puts the catalogue's launch arguments back on the
  // cs2 row.
  g->LaunchArgs = "edited";
  ASSERT_TRUE(db().UpdateGame(*g));
  auto bedrock = db().GetGame(bedrockId);
  // Seeding adds missing games but does not overwrite present ones, so an edit to a catalogue game
  // other than cs2 has to survive. The dump comparison checks it.
  bedrock->StopCommand = "stop";
  ASSERT_TRUE(db().UpdateGame(*bedrock));
  // Takes id 22, right after the 21 catalogue games; the id expected for terraria at the end
  // depends on it.
  auto custom = db().CreateGame(Game{.Name = "My Game", .Slug = "my-game"});  // unverified
  ASSERT_TRUE(custom);
  // Closing before the dump makes sure queued writes have reached the file, since Close runs what
  // is still waiting.
  closeDb();

  std::string before;
  {
    // Raw lives in a block of its own so that its connection is gone before the store opens the
    // file again.
    Raw raw(path_);
    before = raw.dump();
  }
  reopen();
  closeDb();

  Raw raw(path_);
  EXPECT_EQ(raw.value(fmt::format("SELECT launch_args FROM games WHERE id = {}", cs2Id)),
            catalogueGame("cs2")->LaunchArgs);
  // The word goes together with the space after it: "-console +sv_lan 1" becomes "+sv_lan 1".
  EXPECT_EQ(raw.value(fmt::format("SELECT launch_args FROM servers WHERE id = {}", srv->ID)),
            "+sv_lan 1");
  EXPECT_EQ(raw.value("SELECT launch_args FROM servers WHERE name = 'other'"), "-console x");
  // Put back the two Counter-Strike 2 resets: everything else must be as it was.
  raw.exec(fmt::format("UPDATE games SET launch_args = 'edited' WHERE id = {}", cs2Id));
  // The old text has to be restored to the letter, because the dumps are compared as whole
  // strings.
  raw.exec(fmt::format("UPDATE servers SET launch_args = '-console +sv_lan 1' WHERE id = {}", srv->ID));
  EXPECT_EQ(raw.dump(), before);

  // A deleted catalogue game comes back with a new id.
  raw.exec(fmt::format("DELETE FROM games WHERE id = {}", terrariaId));
  // Seeding finds no row with the slug terraria and inserts the catalogue entry again.
  reopen();
  auto games = db().ListGames();
  ASSERT_TRUE(games);
  // The 21 catalogue games, terraria among them again, and the user's own.
  EXPECT_EQ(games->size(), 22u);
  for (auto& gm : *games) {
    if (gm.Slug == "terraria") {
      // Terraria had id 20 in the fresh file. The new row comes after the highest id so far, 22,
      // and the gap at 20 is not filled, so a server that still holds game_id 20 does not point at
      // the new row.
      EXPECT_EQ(gm.ID, 23);  // 22 was the user's game
    }
  }
}

// The games table is made before the store first opens the file, with one row whose slug the
// catalogue also has. Opening must accept that row as the catalogue game: mark it verified, keep
// its values and not add a second one, which the UNIQUE slug would refuse anyway.
TEST_F(DbTest, AUserGameWhoseSlugIsACatalogueSlugKeepsItsValues) {
  {
    Raw raw(path_);
    // The table already has every column of the current schema. The row below does not set
    // verified, so it starts at the default 0 and the 1 found later comes from the opening.
    raw.exec("CREATE TABLE games (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, "
             "slug TEXT UNIQUE NOT NULL, icon TEXT NOT NULL DEFAULT '', executable_win TEXT NOT "
             "NULL DEFAULT '', executable_linux TEXT NOT NULL DEFAULT '', launch_args TEXT NOT "
             "NULL DEFAULT '', stop_command TEXT NOT NULL DEFAULT '', default_port INTEGER NOT "
             "NULL DEFAULT 0, console_ready_regex TEXT NOT NULL DEFAULT '', console_join_regex "
             "TEXT NOT NULL DEFAULT '', console_leave_regex TEXT NOT NULL DEFAULT '', "
             "console_chat_regex TEXT NOT NULL DEFAULT '', steam_app_id TEXT NOT NULL DEFAULT "
             "'', steam_anonymous INTEGER NOT NULL DEFAULT 1, requires_steamcmd INTEGER NOT NULL "
             "DEFAULT 0, supports_rcon INTEGER NOT NULL DEFAULT 0, rcon_port INTEGER NOT NULL "
             "DEFAULT 0, verified INTEGER NOT NULL DEFAULT 0)");
    raw.exec("INSERT INTO games (name, slug, stop_command, default_port) "
             "VALUES ('Mine', 'palworld', 'bye', 1)");
  }
  auto games = db().ListGames();
  ASSERT_TRUE(games);
  // 21 and not 22: the user's row stands in for the catalogue's palworld.
  EXPECT_EQ(games->size(), 21u);
  // The row was the first in the table, and games added at opening get later ids.
  auto pal = db().GetGame(1);
  ASSERT_TRUE(pal);
  EXPECT_EQ(pal->Name, "Mine");
  EXPECT_EQ(pal->StopCommand, "bye");
  EXPECT_EQ(pal->DefaultPort, 1);
  EXPECT_TRUE(pal->Verified);  // its slug is a catalogue slug
}

// No server uses this game and it is not verified, which is just what the clean-up of a legacy
// file deletes. In a file made with the current schema it has to stay, at the first restart and at
// later ones.
TEST_F(DbTest, UserMadeUnverifiedGameSurvivesRestarts) {
  auto g = db().CreateGame(Game{.Name = "Homebrew", .Slug = "homebrew", .DefaultPort = 27015});
  ASSERT_TRUE(g);
  reopen();
  reopen();
  auto back = db().GetGame(g->ID);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->Name, "Homebrew");
  EXPECT_FALSE(back->Verified);
}

// A file written by an old version: no verified flag, no Steam branch, no session, metrics or
// event tables, and old catalogue values.
void buildLegacy(const std::string& path) {
  // Each row is there for one step of the migration. Games 1, 2, 5, 6, 7 and 8 hold outdated
  // catalogue values. Game 3 has no server and is to be removed, while game 4 is kept because
  // server 3 uses it. Servers 1 and 2 have -console at the start and at the end of their
  // arguments; server 3 has it too but does not run cs2. The ids are written out because the tests
  // refer to them.
  Raw raw(path);
  raw.exec(R"sql(
    CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT UNIQUE NOT NULL,
      password_hash TEXT NOT NULL, role TEXT NOT NULL DEFAULT 'admin', created_at INTEGER NOT NULL);
    CREATE TABLE games (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL,
      slug TEXT UNIQUE NOT NULL, icon TEXT NOT NULL DEFAULT '', executable_win TEXT NOT NULL DEFAULT '',
      executable_linux TEXT NOT NULL DEFAULT '', launch_args TEXT NOT NULL DEFAULT '',
      stop_command TEXT NOT NULL DEFAULT '', default_port INTEGER NOT NULL DEFAULT 0,
      console_ready_regex TEXT NOT NULL DEFAULT '', console_join_regex TEXT NOT NULL DEFAULT '',
      console_leave_regex TEXT NOT NULL DEFAULT '', console_chat_regex TEXT NOT NULL DEFAULT '',
      steam_app_id TEXT NOT NULL DEFAULT '', steam_anonymous INTEGER NOT NULL DEFAULT 1,
      requires_steamcmd INTEGER NOT NULL DEFAULT 0, supports_rcon INTEGER NOT NULL DEFAULT 0,
      rcon_port INTEGER NOT NULL DEFAULT 0);
    CREATE TABLE servers (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL,
      game_id INTEGER NOT NULL, directory TEXT NOT NULL DEFAULT '', port INTEGER NOT NULL DEFAULT 0,
      status TEXT NOT NULL DEFAULT 'stopped', player_count INTEGER NOT NULL DEFAULT 0,
      max_players INTEGER NOT NULL DEFAULT 0, launch_args TEXT NOT NULL DEFAULT '',
      auto_start INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL);
    INSERT INTO games (id, name, slug, launch_args) VALUES (1, 'Counter-Strike 2', 'cs2', '-dedicated +map de_dust2');
    INSERT INTO games (id, name, slug, launch_args, console_ready_regex) VALUES (2, 'Terraria', 'terraria', '', '');
    INSERT INTO games (id, name, slug) VALUES (3, 'Old Community', 'old-community');
    INSERT INTO games (id, name, slug) VALUES (4, 'Used Community', 'used-community');
    INSERT INTO games (id, name, slug, executable_win) VALUES (5, 'Conan Exiles', 'conan-exiles',
      'ConanSandbox\Binaries\Win64\ConanSandboxServer-Win64-Shipping.exe');
    INSERT INTO games (id, name, slug, launch_args) VALUES (6, 'Don''t Starve Together',
      'dont-starve-together', '-console -cluster {{serverName}} -shard Master');
    INSERT INTO games (id, name, slug, launch_args) VALUES (7, 'Rust', 'rust', '-batchmode +server.port 28015');
    INSERT INTO games (id, name, slug, launch_args) VALUES (8, 'Valheim', 'valheim',
      '-nographics -batchmode -name Mavol -world Dedicated -public 1');
    INSERT INTO servers (id, name, game_id, launch_args, created_at) VALUES (1, 'cs a', 1, '-console +sv_lan 0 +game_type 1', 1);
    INSERT INTO servers (id, name, game_id, launch_args, created_at) VALUES (2, 'cs b', 1, '+sv_lan 0 -console', 1);
    INSERT INTO servers (id, name, game_id, launch_args, created_at) VALUES (3, 'community', 4, '-console ', 1);
  )sql");
}

// Opens the legacy file once and checks what each migration step did to its row, then that the
// added column and tables can be used, and last that the clean-up of unused games does not run a
// second time.
TEST_F(DbTest, LegacyFileIsBroughtUpToDate) {
  buildLegacy(path_);
  // The password is an option of the opening because it is written into the Valheim template
  // below.
  reopen(OpenOptions{.valheimDefaultPassword = "s3cret"});

  auto games = db().ListGames();
  ASSERT_TRUE(games);
  std::map<std::string, Game> bySlug;
  for (auto& g : *games) bySlug[g.Slug] = g;
  EXPECT_EQ(games->size(), 22u);  // 21 catalogue games and the used community one
  // Neither in the catalogue nor used by a server, so the migration drops it.
  EXPECT_FALSE(bySlug.contains("old-community"));
  ASSERT_TRUE(bySlug.contains("used-community"));
  EXPECT_FALSE(bySlug["used-community"].Verified);
  // Holds for legacy rows that were updated as well as for games the opening inserted: both end up
  // verified.
  for (auto& g : defaultGames()) {
    ASSERT_TRUE(bySlug.contains(g.Slug)) << g.Slug;
    EXPECT_TRUE(bySlug[g.Slug].Verified) << g.Slug;
  }
  EXPECT_EQ(bySlug["cs2"].LaunchArgs, catalogueGame("cs2")->LaunchArgs);
  EXPECT_EQ(bySlug["terraria"].LaunchArgs, catalogueGame("terraria")->LaunchArgs);
  EXPECT_EQ(bySlug["terraria"].ConsoleReadyRegex, "Server started");
  // The old value was a path below ConanSandbox\Binaries\Win64; the migration replaces it with the
  // bare name of the program.
  EXPECT_EQ(bySlug["conan-exiles"].ExecutableWin, "ConanSandboxServer.exe");
  EXPECT_EQ(bySlug["dont-starve-together"].LaunchArgs,
            R"(-console -cluster "{{serverName}}" -shard Master)");
  EXPECT_EQ(bySlug["rust"].LaunchArgs, catalogueGame("rust")->LaunchArgs);
  // Only the password is put in as plain text. The name and the port stay placeholders, to be
  // filled in for each server.
  EXPECT_EQ(bySlug["valheim"].LaunchArgs,
            R"(-nographics -batchmode -name "{{serverName}}" -port {{port}} -world "{{serverName}}" -password s3cret -public 1)");
  // Games the migration inserts follow the legacy ids.
  EXPECT_EQ(bySlug["cs-source"].ID, 9);

  auto a = db().GetServer(1), b = db().GetServer(2), c = db().GetServer(3);
  ASSERT_TRUE(a && b && c);
  // Server 1 had the word in front, so the space after it goes too; server 2 had it at the end,
  // where the space before it goes. Neither may be left with a stray blank.
  EXPECT_EQ(a->LaunchArgs, "+sv_lan 0 +game_type 1");
  EXPECT_EQ(b->LaunchArgs, "+sv_lan 0");
  EXPECT_EQ(c->LaunchArgs, "-console ");  // not a cs2 server
  // The legacy table had no steam_branch column. It is added with an empty default, so old servers
  // read as having no branch.
  EXPECT_EQ(db().ServerSteamBranch(1), "");
  ASSERT_TRUE(db().SetServerSteamBranch(1, "beta"));
  EXPECT_EQ(db().ServerSteamBranch(1), "beta");

  // The new tables exist and work.
  ASSERT_TRUE(db().PlayerJoined(1, "Alex", "", 10));
  ASSERT_TRUE(db().AddMetric(1, 10, 1, 1, 1));

  // Once the legacy clean-up has run, unverified games stay even when no server uses them.
  ASSERT_TRUE(db().DeleteServer(3));
  // Game 4 is now unverified and without a server, the same state in which game 3 was deleted. It
  // stays because the clean-up belongs to the first migration of a legacy file and not to every
  // opening.
  reopen();
  EXPECT_TRUE(db().GetGame(4));
}

// The step runs when a file goes from version 1 to 2, and it changes the template only if it is
// still the old text. The three parts cover the old text at version 1, an edited text at version
// 1, and the old text at version 2.
TEST_F(DbTest, ZomboidTemplateWithTheWindowsClassPathIsUpdatedOnce) {
  const std::string old =
      "-Djava.awt.headless=true -Dzomboid.steam=1 -Dzomboid.znetlog=1 -XX:+UseZGC "
      "-XX:-CreateCoredumpOnCrash -XX:-OmitStackTraceInFastThrow -Djava.library.path=natives/ "
      "-cp java/;java/projectzomboid.jar zombie.network.GameServer -statistic 0 -port {{port}} "
      "-udpport {{queryPort}}";
  const std::string value = "SELECT launch_args FROM games WHERE slug = 'project-zomboid'";
  // Puts the file into a chosen earlier state. The store is opened first so that the row exists,
  // and closed before the template and the version are overwritten by hand. Raw is gone when the
  // lambda returns, so the following reopen meets the file with no other connection on it.
  auto seedAs = [&](int version, const std::string& text) {
    db();
    closeDb();
    Raw raw(path_);
    // The text goes straight between single quotes, so it must not contain one.
    raw.exec("UPDATE games SET launch_args = '" + text + "' WHERE slug = 'project-zomboid'");
    raw.exec("PRAGMA user_version = " + std::to_string(version));
  };
  seedAs(1, old);
  reopen();
  closeDb();
  EXPECT_EQ(Raw(path_).value(value), catalogueGame("project-zomboid")->LaunchArgs);
  // The entries of a Java class path are separated by ";" on Windows and by ":" elsewhere; the
  // catalogue now has the second form.
  EXPECT_NE(catalogueGame("project-zomboid")->LaunchArgs.find("-cp java/:java/projectzomboid.jar"),
            std::string::npos);

  seedAs(1, "edited");  // the administrator's own template stays
  reopen();
  closeDb();
  EXPECT_EQ(Raw(path_).value(value), "edited");

  seedAs(2, old);  // once: a file already brought up to date is left alone
  reopen();
  closeDb();
  EXPECT_EQ(Raw(path_).value(value), old);
}

// The password goes into the launch arguments without quotes, as in "-password s3cret". An empty
// one would leave the option without a value, a blank would split it in two, and a quote would
// upset the quoting of the rest. In these cases the old arguments stay as they are.
TEST_F(DbTest, ValheimRewriteNeedsAUsablePassword) {
  for (std::string pw : {"", "two words", "quo\"te"}) {
    SCOPED_TRACE(pw);
    closeDb();
    // All three files have to go: a -wal left from the previous round belongs to the old database
    // and must not lie beside the new one. Removing a file that is not there is no error, which
    // covers the first round.
    for (const char* sfx : {"", "-wal", "-shm"}) std::filesystem::remove(path_ + sfx);
    buildLegacy(path_);
    reopen(OpenOptions{.valheimDefaultPassword = pw});
    // Id 8 is the Valheim row of buildLegacy.
    auto g = db().GetGame(8);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->LaunchArgs, "-nographics -batchmode -name Mavol -world Dedicated -public 1");
  }
}

// A session still open at opening has no known end, so its left_at is set to its joined_at: Alex
// joined at 1000 and is recorded as leaving at 1000. Time while the store was not running is thus
// not counted as play. Sam's session, already ended at 1500, is untouched.
TEST_F(DbTest, SessionsLeftOpenBecomeZeroLengthAtOpening) {
  ASSERT_TRUE(db().PlayerJoined(1, "Alex", "", 1000));
  ASSERT_TRUE(db().PlayerJoined(1, "Sam", "", 900));
  ASSERT_TRUE(db().PlayerLeft(1, "Sam", 1500));
  reopen();
  Raw raw(path_);
  EXPECT_EQ(raw.rows("SELECT name, joined_at, left_at FROM player_sessions ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"Alex", "1000", "1000"}, {"Sam", "900", "1500"}}));
}

// A metrics table as earlier versions left it, with indexes that are replaced at opening:
// its rows stay and compact as before, old rows of every server included.
TEST_F(DbTest, OlderMetricsIndexesAreReplacedAndTheRowsKept) {
  const int64_t t = 1'700'000'000;
  // Rounded down to a multiple of 300 seconds, the start of a compacted interval: two days before
  // t is 1699827200, which gives 1699827000. The samples 10 and 20 seconds later therefore fall
  // into the same interval.
  const int64_t old = (t - 2 * 86400) / 300 * 300;
  {
    Raw raw(path_);
    raw.exec(R"sql(
      CREATE TABLE metrics (server_id INTEGER NOT NULL, ts INTEGER NOT NULL,
        res INTEGER NOT NULL DEFAULT 0, cpu REAL NOT NULL, mem_mb REAL NOT NULL, players INTEGER);
      CREATE INDEX idx_metrics_server_ts ON metrics(server_id, ts);
      CREATE INDEX idx_metrics_res_ts ON metrics(res, ts);
      CREATE INDEX idx_metrics_ts ON metrics(ts);
      CREATE INDEX idx_metrics_raw ON metrics(ts, server_id, cpu, mem_mb, players, res) WHERE res = 0;
    )sql");
    // Server 1 has two raw samples in one old interval and a recent one. Server 9 has a compacted
    // row eight days old and a recent raw one. Server 4 has a single raw sample, one second past
    // seven days.
    raw.exec(fmt::format("INSERT INTO metrics VALUES (1, {0}, 0, 10, 100, 2), (1, {1}, 0, 30, 300, NULL), "
                         "(1, {2}, 0, 5, 50, 1), (9, {3}, 1, 7, 70, NULL), (9, {2}, 0, 8, 80, NULL), "
                         "(4, {4}, 0, 1, 1, 1)",
                         old + 10, old + 20, t - 60, t - 8 * 86400, t - 7 * 86400 - 1));
  }
  reopen();
  {
    Raw raw(path_);
    EXPECT_EQ(createdIndexes(raw, "metrics"), kIndexes.at("metrics"));
    // Opening replaces indexes but does not compact: all six rows are still there.
    EXPECT_EQ(raw.value("SELECT count(*) FROM metrics"), "6");
  }
  // The time is passed in, so the result does not depend on the clock of the machine.
  ASSERT_TRUE(db().CompactMetrics(t));
  Raw raw(path_);
  // The two samples of server 1 become one row with res 1 at the start of their interval: cpu (10
  // + 30) / 2 = 20, memory (100 + 300) / 2 = 200, and players 2 because the NULL does not count.
  // Samples a minute old stay raw. The rows of servers 9 and 4 that are older than seven days are
  // deleted.
  EXPECT_EQ(raw.rows("SELECT server_id, ts, res, cpu, mem_mb, players FROM metrics ORDER BY server_id, ts"),
            (std::vector<std::vector<std::string>>{
                {"1", std::to_string(old), "1", "20.0", "200.0", "2"},
                {"1", std::to_string(t - 60), "0", "5.0", "50.0", "1"},
                {"9", std::to_string(t - 60), "0", "8.0", "80.0", "NULL"},
            }));
}

// The store holds password hashes: a new file and its journal files are the owner's alone; a
// file that exists keeps the mode its owner gave it.
TEST_F(DbTest, NewDatabaseFilesAreReadableByTheirOwnerAlone) {
  // With this mask an ordinary new file would be readable by everyone, so 0600 below must come
  // from the store and not from the environment of the test.
  const mode_t old = umask(022);
  auto modeOf = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  // A write is needed before the modes are read, so that the -wal and -shm files exist.
  ASSERT_TRUE(db().SetSetting("k", "v"));
  for (const std::string suffix : {"", "-wal", "-shm"})
    EXPECT_EQ(modeOf(path_ + suffix), 0600u) << suffix;
  closeDb();
  ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
  reopen();
  EXPECT_EQ(modeOf(path_), 0640u);
  // The mask belongs to the whole process, so later tests need the old one back.
  umask(old);
}

TEST_F(DbTest, OpenFailsOnAFileThatIsNotADatabase) {
  {
    // The file needs some content: SQLite takes an empty file for a new database and would open
    // it.
    FILE* f = fopen(path_.c_str(), "w");
    ASSERT_TRUE(f);
    fputs("this is not an sqlite database, just some text that is long enough to matter....", f);
    fclose(f);
  }
  auto r = DB::Open(path_);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.empty());

  // SQLite creates a missing file but not missing folders, and the opening does not make them
  // either.
  auto missingDir = DB::Open(dir_ + "/no/such/dir/mavol.db");
  EXPECT_FALSE(missingDir);
}


// A file another computer may be writing is opened to read what its main file holds and nothing
// else: no migration of an old file, no -wal or -shm made, read or changed (whether a live writer
// has them or not), writes refused, and activity lines on standard error; a missing file is not
// made. The folder's name holds what a URI would take for its own.
TEST_F(DbTest, AReadOnlyOpeningWritesNothingToTheFileNorItsWal) {
  // In a URI, "?" starts the query, "#" starts the fragment and "%41" means "A". If the path went
  // into a URI without escaping, a different file would be opened.
  const std::string odd = dir_ + "/a?b#c%41 d";
  ASSERT_TRUE(std::filesystem::create_directory(odd));
  path_ = odd + "/mavol.db";
  ASSERT_TRUE(db().CreateUser("alice", "h", "admin"));
  // Closing brings alice into the main file, the one place a read-only opening looks, and leaves
  // no -wal behind for the first round.
  closeDb();
  Raw(path_).exec("PRAGMA user_version = 1");  // an older file, which an opening would migrate
  // Tells a missing file (nullopt) from an empty one (an empty string), so a -wal or -shm created
  // with no content is noticed as well.
  auto bytes = [](const std::string& p) -> std::optional<std::string> {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (const bool liveWriter : {false, true}) {
    SCOPED_TRACE(liveWriter ? "beside a live writer" : "alone");
    std::unique_ptr<Raw> writer;
    if (liveWriter) {
      writer = std::make_unique<Raw>(path_);
      // Without automatic checkpoints bob stays in the -wal file and does not move into the main
      // file. The writer lives until the end of the round, so its -wal and -shm are there while
      // the read-only store is open.
      writer->exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0");
      writer->exec("INSERT INTO users (username, password_hash, created_at) VALUES ('bob', 'h', 1)");
    }
    const auto before = std::vector{bytes(path_), bytes(path_ + "-wal"), bytes(path_ + "-shm")};
    EXPECT_EQ(before[1].has_value(), liveWriter);
    {
      auto ro = open({.readOnly = true});
      ASSERT_TRUE(ro);
      EXPECT_TRUE(ro->GetUserByUsername("alice"));
      EXPECT_FALSE(ro->GetUserByUsername("bob"));  // only in the writer's WAL
      EXPECT_FALSE(ro->CreateUser("carol", "h", "admin"));
      EXPECT_FALSE(ro->SetSetting("k", "v"));
      ::testing::internal::CaptureStderr();
      // The line cannot go into the table, so it is written to standard error and the call still
      // succeeds. The server id is added to the text.
      EXPECT_TRUE(ro->Log("warn", "Took over", 3));
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "mavol warn: Took over (server 3)\n");
      EXPECT_TRUE(ro->Close());
      const Status late = ro->Log("info", "late", 0);
      // Logging needed no database write before, yet a closed store refuses it like other calls.
      ASSERT_FALSE(late);
      EXPECT_EQ(late.error().kind, ErrorKind::Closed);
    }
    // Compared after the read-only store is gone, so a change made while closing would show too.
    EXPECT_EQ((std::vector{bytes(path_), bytes(path_ + "-wal"), bytes(path_ + "-shm")}), before);
  }
  EXPECT_EQ(Raw(path_).value("PRAGMA user_version"), "1");
  EXPECT_FALSE(DB::Open(odd + "/none.db", {.readOnly = true}));
  EXPECT_FALSE(std::filesystem::exists(odd + "/none.db"));
}

}  // namespace
}  // namespace mavol::database::testing
