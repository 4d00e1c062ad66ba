// How each commit waits for the disk: the user's writes are synced before they return, the
// console's queued rows and the samples are not.

#include "fixture.hpp"

namespace mavol::database::testing {
namespace {

// Each insert into a watched table records the connection's synchronous level at that moment,
// inside the writing transaction (FULL = 2, NORMAL = 1).
void watchSyncLevel(Raw& raw) {
  raw.exec("CREATE TABLE sync_probe (tbl TEXT, level INTEGER)");
  for (const char* t : {"activity_logs", "settings", "servers", "backups", "snapshots", "player_sessions", "metrics"})
    raw.exec(fmt::format("CREATE TRIGGER probe_{0} AFTER INSERT ON {0} BEGIN "
                         "INSERT INTO sync_probe SELECT '{0}', synchronous FROM pragma_synchronous; END",
                         t));
}

class Durability : public DbTest {};

TEST_F(Durability, UserWritesAreSyncedWhileQueuedRowsAndSamplesTakeTheFastPath) {
  DB& d = db();
  Raw raw(path_);
  watchSyncLevel(raw);

  struct Case {
    const char* table;
    int level;
    std::function<void()> write;
  };
  const std::vector<Case> cases = {
      {"activity_logs", 2, [&] { ASSERT_TRUE(d.Log("info", "Backup created: a.zip", 1)); }},
      {"player_sessions", 1,
       [&] {
         PlayerSync sync;
         sync.present.push_back({"alice", "", now()});
         d.Enqueue([sync](DB& db) { (void)db.SyncPlayers(1, sync); });
         d.Flush();
       }},
      {"settings", 2, [&] { ASSERT_TRUE(d.SetSetting("theme", "dark")); }},
      {"metrics", 1, [&] { ASSERT_TRUE(d.AddMetric(1, now(), 1.5, 100, 2)); }},
      {"servers", 2,
       [&] {
         Server s;
         s.Name = "Alpha";
         s.GameID = 1;
         ASSERT_TRUE(d.CreateServer(s));
       }},
      {"backups", 2, [&] { ASSERT_TRUE(d.CreateBackup(Backup{0, 1, "1-alpha.zip", 10, 0})); }},
      {"metrics", 1, [&] { ASSERT_TRUE(d.AddMetric(1, now() + 10, 1.5, 100, 2)); }},
      {"snapshots", 2,
       [&] {
         Snapshot s;
         s.ServerID = 1;
         s.Path = "/x";
         ASSERT_TRUE(d.CreateSnapshot(s));
       }},
  };
  for (const auto& c : cases) {
    raw.exec("DELETE FROM sync_probe");
    c.write();
    SCOPED_TRACE(c.table);
    EXPECT_EQ(raw.rows("SELECT tbl, level FROM sync_probe"),
              (std::vector<std::vector<std::string>>{{c.table, std::to_string(c.level)}}));
  }
}

// A queued write never leaves the connection on the fast path for the next caller's write, even
// when the two interleave from different threads.
TEST_F(Durability, AWriteAfterQueuedOnesIsSyncedAgain) {
  DB& d = db();
  Raw raw(path_);
  watchSyncLevel(raw);
  for (int i = 0; i < 200; ++i) {
    PlayerSync sync;
    sync.present.push_back({"p" + std::to_string(i), "", now()});
    d.Enqueue([sync](DB& db) { (void)db.SyncPlayers(1, sync); });
    if (i % 20 == 0) {
      ASSERT_TRUE(d.Log("info", "line " + std::to_string(i), 0));
    }
  }
  d.Flush();
  EXPECT_EQ(raw.value("SELECT count(*) FROM sync_probe WHERE tbl = 'activity_logs' AND level <> 2"), "0");
  EXPECT_EQ(raw.value("SELECT count(*) FROM sync_probe WHERE tbl = 'player_sessions' AND level <> 1"), "0");
  EXPECT_EQ(raw.value("SELECT count(*) FROM sync_probe WHERE tbl = 'player_sessions'"), "200");
}

}  // namespace
}  // namespace mavol::database::testing
