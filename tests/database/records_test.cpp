// Users, games, servers, backups, snapshots, mods and tasks, and their JSON forms.

#include "common/time.hpp"
#include "fixture.hpp"

namespace mavol::database::testing {
namespace {

// Covers how names are matched: one name in two ASCII spellings is a duplicate, and a lookup in a
// third spelling finds the stored user.
TEST_F(DbTest, UserNamesAreUniqueIgnoringAsciiCaseOnly) {
  auto bob = db().CreateUser("Bob", "hash1", "admin");
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob->ID, 1);
  EXPECT_EQ(bob->CreatedAt, now());

  auto dup = db().CreateUser("bOB", "hash2", "operator");
  ASSERT_FALSE(dup);
  // The message quotes the name as the caller typed it, not the stored spelling "Bob".
  EXPECT_EQ(dup.error().message, R"(username "bOB" already exists)");

  auto found = db().GetUserByUsername("BOB");
  ASSERT_TRUE(found);
  // The lookup ignores case but returns the name as it was first written.
  EXPECT_EQ(found->Username, "Bob");
  EXPECT_EQ(found->PasswordHash, "hash1");

  // Only A-Z fold: Ä and ä are different names.
  ASSERT_TRUE(db().CreateUser("Ärger", "h", "operator"));
  ASSERT_TRUE(db().CreateUser("ärger", "h", "operator"));
  // Bob and the two umlaut names make three, so the refused duplicate left no row.
  EXPECT_EQ(*db().CountUsers(), 3);

  auto missing = db().GetUserByUsername("nobody");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotFound(missing.error()));
  EXPECT_EQ(missing.error().message, "not found");

  auto tricky = db().CreateUser("x\"y", "h", "operator");
  ASSERT_TRUE(tricky);
  // The quote inside the name is escaped with a backslash in the message, so the quoted name stays
  // readable. The x and X still count as equal.
  EXPECT_EQ(db().CreateUser("X\"Y", "h", "admin").error().message, R"(username "X\"Y" already exists)");
}

TEST_F(DbTest, UserListOmitsHashesAndPasswordsChange) {
  auto a = db().CreateUser("a", "ha", "admin");
  auto b = db().CreateUser("b", "hb", "operator");
  ASSERT_TRUE(a && b);
  // The store keeps the string it is given as the hash, so any hashing has to be done before this
  // call.
  ASSERT_TRUE(db().SetUserPassword(b->ID, "new"));
  auto list = db().ListUsers();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Username, "a");
  EXPECT_EQ((*list)[1].Role, "operator");
  // The list blanks the hash, while a lookup by name still returns it because a login check needs
  // something to compare with.
  for (auto& u : *list) EXPECT_EQ(u.PasswordHash, "");
  EXPECT_EQ(db().GetUserByUsername("b")->PasswordHash, "new");

  Json j = toJson((*list)[0]);
  // The exact match also proves that the JSON form has no key for the hash, not even an empty one.
  EXPECT_EQ(j, (Json{{"id", a->ID}, {"username", "a"}, {"role", "admin"},
                     {"createdAt", formatRfc3339Local(now())}}));

  ASSERT_TRUE(db().DeleteUser(a->ID));
  // Deleting an id that does not exist is not an error and leaves the count unaffected.
  ASSERT_TRUE(db().DeleteUser(999));
  EXPECT_EQ(*db().CountUsers(), 1);
}

TEST_F(DbTest, GamesListVerifiedFirstThenByteOrder) {
  ASSERT_TRUE(db().CreateGame(Game{.Name = "zeta", .Slug = "zeta"}));
  ASSERT_TRUE(db().CreateGame(Game{.Name = "Alpha", .Slug = "alpha"}));
  ASSERT_TRUE(db().CreateGame(Game{.Name = "beta", .Slug = "beta", .Verified = true}));
  auto games = db().ListGames();
  ASSERT_TRUE(games);
  // A new database already holds 21 games, and the three created here bring it to 24. Adding or
  // removing a built-in game changes this number and the positions checked below.
  ASSERT_EQ(games->size(), 24u);
  std::vector<std::string> names;
  for (auto& g : *games) names.push_back(g.Name);
  // Capitals sort before lower case; "beta" is verified, so it ends the verified group.
  EXPECT_EQ(names.front(), "7 Days to Die");
  EXPECT_EQ(names[21], "beta");
  EXPECT_EQ(names[22], "Alpha");
  EXPECT_EQ(names[23], "zeta");
  // Indexes 0 to 21 are the verified group: the 21 built-in games and "beta". Names must rise
  // strictly there, while the unverified names after it start a new order.
  for (size_t i = 1; i < 22; i++) EXPECT_LT(names[i - 1], names[i]);
}

// Fills nearly every field of a game so that the JSON comparison after each write reveals a column
// that was dropped or swapped.
TEST_F(DbTest, GameCreateUpdateDeleteRoundTrip) {
  Game g{.ID = 777, .Name = "My Game", .Slug = "my-game", .Icon = "MG", .ExecutableWin = R"(bin\a.exe)",
         .ExecutableLinux = "bin/a", .LaunchArgs = "-port {{port}}", .StopCommand = "quit",
         .DefaultPort = 27015, .ConsoleReadyRegex = "ready", .ConsoleJoinRegex = "(\\w+) joined",
         .ConsoleLeaveRegex = "(\\w+) left", .ConsoleChatRegex = "<(\\w+)> (.*)", .SteamAppID = "1",
         .SteamAnonymous = true, .RequiresSteamCMD = true, .SupportsRCON = true, .RCONPort = 27016};
  auto created = db().CreateGame(g);
  ASSERT_TRUE(created);
  // The id 777 in the record is ignored. The next free id after the 21 built-in games is 22.
  EXPECT_EQ(created->ID, 22);
  // Puts the assigned id into the local copy, so that the whole record can be compared with the
  // stored one.
  g.ID = 22;
  EXPECT_EQ(toJson(*db().GetGame(22)), toJson(g));

  auto dup = db().CreateGame(g);
  ASSERT_FALSE(dup);
  // SQLite's own constraint text has to come through in the error, and it names the slug as the
  // column that clashed.
  EXPECT_NE(dup.error().message.find("UNIQUE constraint failed: games.slug"), std::string::npos)
      << dup.error().message;

  g.Name = "Renamed";
  g.Verified = true;
  // Changes a text, a flag and a number, to see that an update writes columns of different kinds.
  g.RCONPort = 1;
  ASSERT_TRUE(db().UpdateGame(g));
  EXPECT_EQ(toJson(*db().GetGame(22)), toJson(g));
  ASSERT_TRUE(db().UpdateGame(Game{.ID = 999, .Name = "x", .Slug = "x"}));  // no row: no error

  ASSERT_TRUE(db().DeleteGame(22));
  EXPECT_TRUE(isNotFound(db().GetGame(22).error()));
}

// A server shows its game's name and icon through a join, so creating, listing and fetching must
// work whether or not the game row exists.
TEST_F(DbTest, ServersJoinTheirGameEvenWhenItIsGone) {
  auto game = db().CreateGame(Game{.Name = "Temp", .Slug = "temp", .Icon = "TP"});
  ASSERT_TRUE(game);
  // The id, status and player count given here must not be stored. A new server gets its own id
  // and begins as stopped with no players.
  auto s = db().CreateServer(Server{.ID = 50, .Name = "srv", .GameID = game->ID, .Directory = "/srv/1",
                                    .Port = 7777, .Status = "running", .PlayerCount = 9,
                                    .MaxPlayers = 8, .LaunchArgs = "-x", .AutoStart = true});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ID, 1);
  EXPECT_EQ(s->GameName, "Temp");
  EXPECT_EQ(s->GameIcon, "TP");
  EXPECT_EQ(s->Status, "stopped");
  EXPECT_EQ(s->PlayerCount, 0);
  EXPECT_EQ(s->CreatedAt, now());
  EXPECT_EQ(toJson(*s), (Json{{"id", 1}, {"name", "srv"}, {"gameId", game->ID}, {"gameName", "Temp"},
                              {"gameIcon", "TP"}, {"directory", "/srv/1"}, {"port", 7777},
                              {"status", "stopped"}, {"playerCount", 0}, {"maxPlayers", 8},
                              {"launchArgs", "-x"}, {"autoStart", true},
                              {"createdAt", formatRfc3339Local(now())}}));

  // Deleting a game that a server still uses succeeds. An inner join would then lose the server
  // from the list; instead it remains, with an empty game name and icon.
  ASSERT_TRUE(db().DeleteGame(game->ID));
  auto list = db().ListServers();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].GameName, "");
  EXPECT_EQ((*list)[0].GameIcon, "");
  EXPECT_EQ(db().GetServer(1)->GameName, "");
}

TEST_F(DbTest, ServerUpdatesTouchOnlyTheirColumns) {
  auto s = db().CreateServer(Server{.Name = "a", .GameID = 1, .Port = 1, .MaxPlayers = 2});
  ASSERT_TRUE(s);
  ASSERT_TRUE(db().SetServerStatus(s->ID, "running"));
  // A player count of -1 is accepted and stored as it is, not raised to zero.
  ASSERT_TRUE(db().SetServerPlayers(s->ID, -1));
  ASSERT_TRUE(db().SetServerSteamBranch(s->ID, "public-beta"));
  // The record carries a different game, status and player count on purpose. UpdateServer must
  // leave those three columns alone, so that saving a server's settings cannot overwrite its live
  // state with older values.
  ASSERT_TRUE(db().UpdateServer(Server{.ID = s->ID, .Name = "b", .GameID = 5, .Directory = "/d",
                                       .Port = 3, .Status = "stopped", .PlayerCount = 4,
                                       .MaxPlayers = 5, .LaunchArgs = "-y", .AutoStart = true}));
  auto got = db().GetServer(s->ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "b");
  // The game is fixed when the server is created, so the 5 in the update has no effect.
  EXPECT_EQ(got->GameID, 1);
  EXPECT_EQ(got->Directory, "/d");
  EXPECT_EQ(got->Port, 3);
  EXPECT_EQ(got->MaxPlayers, 5);
  EXPECT_EQ(got->LaunchArgs, "-y");
  EXPECT_TRUE(got->AutoStart);
  EXPECT_EQ(got->Status, "running");
  EXPECT_EQ(got->PlayerCount, -1);
  EXPECT_EQ(db().ServerSteamBranch(s->ID), "public-beta");
  // An unknown server gives an empty branch here, while GetServer reports it as not found.
  EXPECT_EQ(db().ServerSteamBranch(999), "");
  EXPECT_TRUE(isNotFound(db().GetServer(999).error()));
}

TEST_F(DbTest, DeleteServerRemovesItsRowsButKeepsMods) {
  auto keep = db().CreateServer(Server{.Name = "keep", .GameID = 1});
  auto gone = db().CreateServer(Server{.Name = "gone", .GameID = 1});
  ASSERT_TRUE(keep && gone);
  // Gives both servers the same set of rows, so a delete that lacks its server condition would
  // show up on the one that is kept.
  for (auto* s : {&*keep, &*gone}) {
    ASSERT_TRUE(db().CreateBackup(Backup{.ServerID = s->ID, .Filename = "b.zip", .SizeBytes = 10}));
    ASSERT_TRUE(db().CreateSnapshot(Snapshot{.ServerID = s->ID, .Label = "l", .Path = "/p"}));
    ASSERT_TRUE(db().CreateTask(ScheduledTask{.ServerID = s->ID, .Type = "restart", .Enabled = true}));
    ASSERT_TRUE(db().CreateMod(Mod{.ServerID = s->ID, .Name = "m", .Source = "workshop", .Enabled = true}));
  }
  ASSERT_TRUE(db().DeleteServer(gone->ID));
  EXPECT_TRUE(isNotFound(db().GetServer(gone->ID).error()));
  EXPECT_FALSE(db().ListBackups(gone->ID)->size());
  EXPECT_FALSE(db().ListSnapshots(gone->ID)->size());
  EXPECT_FALSE(db().ListTasks(gone->ID)->size());
  // Mod rows outlive their server, unlike its backups, snapshots and tasks.
  EXPECT_EQ(db().ListMods(gone->ID)->size(), 1u);
  // The other server is untouched.
  EXPECT_EQ(db().ListBackups(keep->ID)->size(), 1u);
  EXPECT_EQ(db().ListSnapshots(keep->ID)->size(), 1u);
  EXPECT_EQ(db().ListTasks(keep->ID)->size(), 1u);
  EXPECT_TRUE(db().GetServer(keep->ID));
  // A later server never gets the old id.
  EXPECT_EQ(db().CreateServer(Server{.Name = "new", .GameID = 1})->ID, gone->ID + 1);
}

// The row and the folder made for its id are one commit: a failed folder leaves no row, and the
// id is given again.
TEST_F(DbTest, CreateServerWithFolderCommitsTheRowWithItsFolderOrNothing) {
  // The callback receives the new row's id and returns the folder path. Its error is passed back
  // unchanged, and the insert is undone.
  auto failed = db().CreateServerWithFolder(Server{.Name = "a", .GameID = 1},
                                            [](int64_t) -> Result<std::string> { return fail("disk full"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "disk full");
  EXPECT_TRUE(db().ListServers()->empty());
  int64_t seen = 0;
  // The path contains the id, which is known only after the insert. That is why the folder is made
  // by a callback inside the commit and not by the caller beforehand.
  auto made = db().CreateServerWithFolder(Server{.Name = "b", .GameID = 1}, [&](int64_t id) -> Result<std::string> {
    seen = id;
    return "/srv/" + std::to_string(id) + "-b";
  });
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->ID, seen);
  EXPECT_EQ(made->Directory, "/srv/" + std::to_string(seen) + "-b");
  // Reads the row again, because the returned record alone would not prove that the path was
  // stored.
  EXPECT_EQ(db().GetServer(seen)->Directory, made->Directory);
}

// Goes further than DeleteServer: samples, events, player sessions and the listed settings go in
// the same call.
TEST_F(DbTest, DeleteServerAndHistoryDropsItAllInOneStep) {
  auto keep = db().CreateServer(Server{.Name = "keep", .GameID = 1});
  auto gone = db().CreateServer(Server{.Name = "gone", .GameID = 1});
  ASSERT_TRUE(keep && gone);
  for (auto* s : {&*keep, &*gone}) {
    ASSERT_TRUE(db().AddMetric(s->ID, 100, 1.0, 10.0, 1));
    ASSERT_TRUE(db().AddServerEvent(s->ID, 100, "start", ""));
    ASSERT_TRUE(db().PlayerJoined(s->ID, "steve", "", 100));
    ASSERT_TRUE(db().CreateBackup(Backup{.ServerID = s->ID, .Filename = "b.zip", .SizeBytes = 10}));
    ASSERT_TRUE(db().SetSetting(serverKey(s->ID, "mod_report"), "{}"));
    ASSERT_TRUE(db().SetSetting(serverKey(s->ID, "fw_rule"), "rule"));
  }
  // Only the setting keys in this list are deleted. The caller must name each one, as the store
  // does not search for keys with the server's prefix.
  ASSERT_TRUE(db().DeleteServerAndHistory(gone->ID, {serverKey(gone->ID, "mod_report")}));
  EXPECT_TRUE(isNotFound(db().GetServer(gone->ID).error()));
  EXPECT_TRUE(db().Metrics(gone->ID, 0)->Metrics.empty());
  EXPECT_TRUE(db().Metrics(gone->ID, 0)->Events.empty());
  EXPECT_TRUE(db().PlayerHistory(gone->ID)->empty());
  EXPECT_TRUE(db().ListBackups(gone->ID)->empty());
  EXPECT_TRUE(isNotFound(db().GetSetting(serverKey(gone->ID, "mod_report")).error()));
  // The "fw_rule" key was not listed, so it is still there after its server is gone.
  EXPECT_EQ(db().GetSettingDefault(serverKey(gone->ID, "fw_rule"), ""), "rule");
  EXPECT_EQ(db().Metrics(keep->ID, 0)->Metrics.size(), 1u);
  EXPECT_EQ(db().PlayerHistory(keep->ID)->size(), 1u);
  // The kept server has a setting with the same short name. It survives because the server id is
  // part of the full key.
  EXPECT_EQ(db().GetSettingDefault(serverKey(keep->ID, "mod_report"), ""), "{}");
}

TEST_F(DbTest, BackupsSnapshotsAndModsListNewestFirst) {
  for (int i = 0; i < 3; i++) {
    // Sets a creation time of 5 that the store must replace with the clock's time.
    ASSERT_TRUE(db().CreateBackup(Backup{.ServerID = 1, .Filename = fmt::format("b{}.zip", i),
                                         .CreatedAt = 5}));
    ASSERT_TRUE(db().CreateSnapshot(Snapshot{.ServerID = 1, .Label = fmt::format("s{}", i)}));
    ASSERT_TRUE(db().CreateMod(Mod{.ServerID = 1, .Name = fmt::format("m{}", i)}));
    // Ten seconds between rounds give the rows distinct times. After the third round the clock is
    // 30 seconds past the first one, which is where now() - 30 below comes from.
    clock_.advance(std::chrono::seconds(10));
  }
  auto backups = db().ListBackups(1);
  ASSERT_TRUE(backups);
  ASSERT_EQ(backups->size(), 3u);
  EXPECT_EQ((*backups)[0].Filename, "b2.zip");
  EXPECT_EQ((*backups)[2].Filename, "b0.zip");
  EXPECT_EQ((*backups)[2].CreatedAt, now() - 30);  // the record's own time is ignored
  EXPECT_EQ(db().ListSnapshots(1)->front().Label, "s2");
  EXPECT_EQ(db().ListMods(1)->front().Name, "m2");

  auto b = db().GetBackup((*backups)[1].ID);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Filename, "b1.zip");
  ASSERT_TRUE(db().DeleteBackup(b->ID));
  EXPECT_TRUE(isNotFound(db().GetBackup(b->ID).error()));
  // The list runs from newest to oldest, so back() is the first one created.
  auto sn = db().ListSnapshots(1)->back();
  ASSERT_TRUE(db().DeleteSnapshot(sn.ID));
  EXPECT_TRUE(isNotFound(db().GetSnapshot(sn.ID).error()));
  auto m = db().ListMods(1)->back();
  EXPECT_EQ(db().GetMod(m.ID)->Name, "m0");
  ASSERT_TRUE(db().DeleteMod(m.ID));
  EXPECT_TRUE(isNotFound(db().GetMod(m.ID).error()));

  // Empty lists of backups, snapshots and mods turn into JSON null, as the activity log does.
  EXPECT_EQ(toJson(*db().ListBackups(2)), Json(nullptr));
  EXPECT_EQ(toJson(*db().ListSnapshots(2)), Json(nullptr));
  EXPECT_EQ(toJson(*db().ListMods(2)), Json(nullptr));
}

// Follows a task through listing, running, updating and deleting, and checks that an update cannot
// move it to another server or change its last run.
TEST_F(DbTest, TasksOfAllServersAndTheirLastRun) {
  auto t1 = db().CreateTask(ScheduledTask{.ServerID = 1, .Type = "restart", .Schedule = "daily 04:00",
                                          .Payload = "{}", .Enabled = true});
  auto t2 = db().CreateTask(ScheduledTask{.ServerID = 2, .Type = "backup", .Schedule = "every 60"});
  ASSERT_TRUE(t1 && t2);
  EXPECT_EQ(t2->ID, t1->ID + 1);

  // Server id 0 asks for the tasks of all servers, so it cannot be used as the id of a real one
  // here.
  auto all = db().ListTasks(0);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].ServerID, 1);
  EXPECT_EQ((*all)[1].ServerID, 2);
  // A task that has never run has no last run, which JSON shows as null and not as a date at time
  // zero.
  EXPECT_EQ(toJson((*all)[0])["lastRun"], Json(nullptr));
  EXPECT_EQ(db().ListTasks(2)->size(), 1u);
  EXPECT_EQ(toJson(*db().ListTasks(3)), Json(nullptr));

  ASSERT_TRUE(db().SetTaskLastRun(t1->ID, 1'700'000'500));
  // The server id 9 and the last run 1 must both be ignored. The last run changes through
  // SetTaskLastRun, so saving an edited task does not reset it.
  ASSERT_TRUE(db().UpdateTask(ScheduledTask{.ID = t1->ID, .ServerID = 9, .Type = "snapshot",
                                            .Schedule = "every 30", .Payload = "p", .Enabled = false,
                                            .LastRun = 1}));
  auto t = db().ListTasks(1);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->size(), 1u);  // server id unchanged
  EXPECT_EQ((*t)[0].Type, "snapshot");
  EXPECT_FALSE((*t)[0].Enabled);
  EXPECT_EQ((*t)[0].LastRun, 1'700'000'500);  // last run unchanged
  EXPECT_EQ(toJson((*t)[0]),
            (Json{{"id", t1->ID}, {"serverId", 1}, {"type", "snapshot"}, {"schedule", "every 30"},
                  {"payload", "p"}, {"enabled", false},
                  {"lastRun", formatRfc3339Local(1'700'000'500)}}));
  ASSERT_TRUE(db().DeleteTask(t1->ID));
  EXPECT_EQ(db().ListTasks(0)->size(), 1u);
}

// Reading JSON is lenient about what is absent and strict about what is present: a missing key or
// a null is accepted, but a value of another type fails the whole record.
TEST(RecordJson, FromJsonReadsThePagesKeysAndRefusesWrongTypes) {
  auto g = fromJson<Game>(Json{{"id", 3}, {"name", "N"}, {"slug", "n"}, {"steamAppId", "12"},
                               {"requiresSteamCmd", true}, {"rconPort", 27020}, {"icon", nullptr}});
  ASSERT_TRUE(g);
  EXPECT_EQ(g->ID, 3);
  EXPECT_EQ(g->SteamAppID, "12");
  EXPECT_TRUE(g->RequiresSteamCMD);
  EXPECT_EQ(g->RCONPort, 27020);
  // Writing, reading and writing again must give the same JSON, so both directions have to agree
  // on key names and types.
  EXPECT_EQ(toJson(*fromJson<Game>(toJson(*g))), toJson(*g));

  auto bad = fromJson<Server>(Json{{"name", "x"}, {"port", "7777"}});
  ASSERT_FALSE(bad);
  // The error names the offending key, so the caller can tell which field was refused.
  EXPECT_NE(bad.error().message.find("port"), std::string::npos) << bad.error().message;
  EXPECT_FALSE(fromJson<Server>(Json::array()));
  // The number 1 is not taken for true; a flag must be a JSON boolean.
  EXPECT_FALSE(fromJson<Game>(Json{{"verified", 1}}));

  // A null last run reads as "never run", matching what toJson writes for such a task.
  auto t = fromJson<ScheduledTask>(Json{{"type", "restart"}, {"lastRun", nullptr}});
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->LastRun);
  // The time goes out as local RFC 3339 text and must come back as the same Unix second, whatever
  // time zone the test runs in.
  auto t2 = fromJson<ScheduledTask>(Json{{"lastRun", formatRfc3339Local(1'700'000'000)}});
  ASSERT_TRUE(t2);
  EXPECT_EQ(t2->LastRun, 1'700'000'000);
  EXPECT_FALSE(fromJson<ScheduledTask>(Json{{"lastRun", "yesterday"}}));

  // Neither spelling of the hash key is read, so JSON input cannot set a user's password hash.
  auto u = fromJson<User>(Json{{"username", "a"}, {"passwordHash", "x"}, {"PasswordHash", "y"}});
  ASSERT_TRUE(u);
  EXPECT_EQ(u->PasswordHash, "");
}

}  // namespace
}  // namespace mavol::database::testing
