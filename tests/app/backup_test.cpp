// Backups and snapshots through the app: names (slug, same-second numbering), records, activity
// lines, the twelve snapshots kept, failures that leave nothing behind, restores refused for a
// running server or held by other work, the start claim a restore holds, rollback as an overlay,
// which work on one server, or on two whose folders overlap, excludes which, an archive kept while
// it is restored from, restores refused beside a running server that shares the folder, and what a backup, snapshot or restore cut short leaves (nothing, after start-up).

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "archive/restore.hpp"
#include "archive/tree.hpp"
#include "common/dirs.hpp"
#include "common/setaside.hpp"
#include "common/paths.hpp"
#include "server_fixture.hpp"
#include "support/fake_clock.hpp"
#include "support/test_moves.hpp"

namespace mavol::testing {
namespace {

namespace fs = std::filesystem;

class Backups : public AppServers {
 protected:
  void SetUp() override {
    AppServers::SetUp();
    app.core.clock = &clock;
    game = fakeGame("--game fake --ready --echo");
  }
  database::Server server(const std::string& name) {
    auto s = fakeServer(game, name);
    writeText(s.Directory + "/world.dat", "world v1");
    return s;
  }
  std::string stamp(const char* format) {
    const LocalTime t = localTime(unixSeconds(clock.now()));
    return fmt::format(fmt::runtime(format), t.year, t.month, t.day, t.hour, t.minute, t.second);
  }
  std::vector<std::string> files(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  FakeClock clock;
  database::Game game;
};

TEST_F(Backups, NamesRecordsAndActivity) {
  const auto s = server("!!!");
  auto first = app.backups.CreateBackup(s.ID);
  auto second = app.backups.CreateBackup(s.ID);
  ASSERT_TRUE(first) << errorOf(first);
  ASSERT_TRUE(second) << errorOf(second);
  const std::string stem = fmt::format("{}-server-", s.ID) + stamp("{:04}-{:02}-{:02}_{:02}{:02}{:02}");
  EXPECT_EQ(first->Filename, stem + ".zip");
  EXPECT_EQ(second->Filename, stem + "-2.zip");
  EXPECT_EQ(first->SizeBytes, static_cast<int64_t>(fs::file_size(app.core.cfg.BackupsDir + "/" + stem + ".zip")));
  auto list = app.backups.GetBackups(s.ID);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, second->ID);  // newest first
  auto log = activity();
  EXPECT_NE(std::find(log.begin(), log.end(), "Backup created: " + stem + "-2.zip"), log.end());

  // A record whose file is gone deletes all the same; the file of the other goes with its record.
  fs::remove(app.core.cfg.BackupsDir + "/" + stem + ".zip");
  EXPECT_TRUE(app.backups.DeleteBackup(first->ID));
  EXPECT_TRUE(app.backups.DeleteBackup(second->ID));
  EXPECT_TRUE(files(app.core.cfg.BackupsDir).empty());
  EXPECT_FALSE(app.backups.GetBackups(s.ID).value().size());
}

TEST_F(Backups, LinksLeadingOutAreSkippedAndNamedOnce) {
  const auto s = server("Links");
  for (int i = 1; i <= 6; ++i) fs::create_symlink(root + "/nowhere", s.Directory + "/out" + std::to_string(i));
  ASSERT_TRUE(app.backups.CreateBackup(s.ID));
  ASSERT_TRUE(app.snapshots.CreateSnapshot(s.ID, ""));
  auto log = activity();
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "Backup skipped links that lead outside the server folder: "
                      "fake_server, out1, out2, out3, out4, …"),
            log.end());
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "Snapshot skipped links that lead outside the server folder: "
                      "fake_server, out1, out2, out3, out4, …"),
            log.end());
}

TEST_F(Backups, FailuresLeaveNoArchiveNoFolderAndNoRecord) {
  const auto s = server("Broken");
  fs::create_directory(s.Directory + "/sub");
  fs::create_directory_symlink("sub", s.Directory + "/loop");
  EXPECT_EQ(errorOf(app.backups.CreateBackup(s.ID)), "read loop: is a directory");
  EXPECT_EQ(errorOf(app.snapshots.CreateSnapshot(s.ID, "x")), "read loop: is a directory");
  EXPECT_TRUE(files(app.core.cfg.BackupsDir).empty());
  EXPECT_TRUE(files(app.core.cfg.SnapshotsDir + "/" + std::to_string(s.ID)).empty());
  EXPECT_FALSE(app.backups.GetBackups(s.ID).value().size());
  EXPECT_FALSE(app.snapshots.GetSnapshots(s.ID).value().size());

  auto none = app.core.db->GetServer(s.ID).value();
  none.Directory = "";
  ASSERT_TRUE(app.core.db->UpdateServer(none));
  EXPECT_EQ(errorOf(app.backups.CreateBackup(s.ID)), "server has no directory to back up");
  EXPECT_EQ(errorOf(app.snapshots.CreateSnapshot(s.ID, "")), "server has no directory");
  EXPECT_EQ(errorOf(app.backups.CreateBackup(999)), "not found");
}

// A backup that cannot be written whole (here: past the largest file this process may write, as
// a full disk stops it) names the temporary it was writing, and leaves nothing.
TEST_F(Backups, AWriteThatFailsNamesTheTemporaryBeingWritten) {
  const auto s = server("Big");
  {
    std::mt19937 rng(11);
    std::string data(4 << 20, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    writeText(s.Directory + "/region.dat", data);
  }
  const auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
  rlimit was{};
  ::getrlimit(RLIMIT_FSIZE, &was);
  rlimit small = was;
  small.rlim_cur = 1 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string error = errorOf(app.backups.CreateBackup(s.ID));
  ::setrlimit(RLIMIT_FSIZE, &was);
  std::signal(SIGXFSZ, oldSignal);
  const std::string stem = fmt::format("{}-big-", s.ID) + stamp("{:04}-{:02}-{:02}_{:02}{:02}{:02}");
  EXPECT_TRUE(error.starts_with("write " + app.core.cfg.BackupsDir + "/." + stem + ".zip.tmp-")) << error;
  EXPECT_TRUE(error.ends_with(": file too large")) << error;
  EXPECT_TRUE(files(app.core.cfg.BackupsDir).empty());
  EXPECT_FALSE(app.backups.GetBackups(s.ID).value().size());
}

TEST_F(Backups, ThirteenSnapshotsInOneSecondKeepTheNewestTwelve) {
  const auto s = server("Snaps");
  const std::string owner = app.core.cfg.SnapshotsDir + "/" + std::to_string(s.ID);
  const std::string stem = stamp("{:04}{:02}{:02}-{:02}{:02}{:02}");
  for (int i = 1; i <= 13; ++i) {
    auto snap = app.snapshots.CreateSnapshot(s.ID, i == 1 ? "" : "  ");
    ASSERT_TRUE(snap) << errorOf(snap);
    EXPECT_EQ(snap->Path, owner + "/" + (i == 1 ? stem : fmt::format("{}-{}", stem, i)));
    EXPECT_EQ(snap->Label, i == 1 ? "Snapshot" : "  ");
    EXPECT_EQ(snap->SizeBytes, 8);  // world.dat; the link to the game server leads out
  }
  auto list = app.snapshots.GetSnapshots(s.ID);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 12u);
  EXPECT_EQ(files(owner).size(), 12u);
  EXPECT_FALSE(fs::exists(owner + "/" + stem));  // the oldest went, folder and record
  EXPECT_EQ(list->back().Path, owner + "/" + stem + "-2");
  auto log = activity();
  EXPECT_NE(std::find(log.begin(), log.end(), "Snapshot taken: Snaps — Snapshot"), log.end());

  // A record pointing outside its server's snapshots folder never has that folder removed.
  database::Snapshot stray;
  stray.ServerID = s.ID;
  stray.Path = s.Directory;
  auto strayRec = app.core.db->CreateSnapshot(stray);
  ASSERT_TRUE(strayRec);
  EXPECT_TRUE(app.snapshots.DeleteSnapshot(strayRec->ID));
  EXPECT_TRUE(fs::exists(s.Directory + "/world.dat"));
}

TEST_F(Backups, RestoresPutBackDeletedFilesAndKeepNewOnes) {
  const auto s = server("Roll");
  auto backup = app.backups.CreateBackup(s.ID);
  auto snap = app.snapshots.CreateSnapshot(s.ID, "before");
  ASSERT_TRUE(backup && snap);
  fs::remove(s.Directory + "/world.dat");
  writeText(s.Directory + "/new.txt", "later");
  ASSERT_TRUE(app.snapshots.RestoreSnapshot(snap->ID));
  EXPECT_EQ(readText(s.Directory + "/world.dat"), "world v1");
  EXPECT_EQ(readText(s.Directory + "/new.txt"), "later");

  writeText(s.Directory + "/world.dat", "world v2");
  ASSERT_TRUE(app.backups.RestoreBackup(backup->ID));
  EXPECT_EQ(readText(s.Directory + "/world.dat"), "world v1");
  auto log = activity();
  EXPECT_NE(std::find(log.begin(), log.end(), "Rolled back to snapshot: before"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "Backup restored: " + backup->Filename), log.end());

  // An archive gone from disk fails with the reader's error and writes nothing.
  fs::remove(app.core.cfg.BackupsDir + "/" + backup->Filename);
  writeText(s.Directory + "/world.dat", "world v3");
  EXPECT_FALSE(app.backups.RestoreBackup(backup->ID));
  EXPECT_EQ(readText(s.Directory + "/world.dat"), "world v3");
  // Wrong argument types are an error, never a crash.
  EXPECT_FALSE(app.operations().call("RestoreBackup", Json::parse(R"(["1"])")));
  EXPECT_FALSE(app.operations().call("CreateSnapshot", Json::parse(R"([1, 2])")));
}

TEST_F(Backups, RunningServerIsRefusedForBothRestores) {
  const auto s = server("Live");
  auto backup = app.backups.CreateBackup(s.ID);  // allowed while running too, but made first here
  auto snap = app.snapshots.CreateSnapshot(s.ID, "");
  ASSERT_TRUE(backup && snap);
  ASSERT_TRUE(app.servers.StartServer(s.ID));
  ASSERT_TRUE(waitStatus(s.ID, "running"));
  writeText(s.Directory + "/world.dat", "live");
  EXPECT_EQ(errorOf(app.backups.RestoreBackup(backup->ID)), "stop the server before restoring a backup");
  EXPECT_EQ(errorOf(app.snapshots.RestoreSnapshot(snap->ID)), "stop the server before rolling back");
  EXPECT_EQ(readText(s.Directory + "/world.dat"), "live");
  EXPECT_TRUE(app.backups.CreateBackup(s.ID));
  ASSERT_TRUE(app.servers.StopServer(s.ID));
  ASSERT_TRUE(waitStopped(s.ID));
}

// A restore refused because other work holds the server says which work, not "stop the server".
TEST_F(Backups, RestoresHeldByOtherWorkGiveItsReason) {
  const auto s = server("Held");
  auto backup = app.backups.CreateBackup(s.ID);
  auto snap = app.snapshots.CreateSnapshot(s.ID, "");
  ASSERT_TRUE(backup && snap);
  using Kind = app::ServerClaims::Kind;
  const std::pair<Kind, std::string> holders[] = {
      {Kind::Install, "an install is already running"},
      {Kind::Delete, "server is being deleted"},
      {Kind::Restore, "a restore of this server is under way"},
  };
  for (const auto& [kind, reason] : holders) {
    auto held = app.core.claims.take(s, kind);
    ASSERT_TRUE(held);
    EXPECT_EQ(errorOf(app.backups.RestoreBackup(backup->ID)), reason);
    EXPECT_EQ(errorOf(app.snapshots.RestoreSnapshot(snap->ID)), reason);
  }
  // A start under way is the running case of each restore.
  {
    auto starting = app.core.claims.take(s, Kind::Start);
    EXPECT_EQ(errorOf(app.backups.RestoreBackup(backup->ID)), "stop the server before restoring a backup");
    EXPECT_EQ(errorOf(app.snapshots.RestoreSnapshot(snap->ID)), "stop the server before rolling back");
  }
  EXPECT_TRUE(app.backups.RestoreBackup(backup->ID));
}

TEST_F(Backups, AStartOrADeleteOfTheArchiveDuringARestoreIsRefused) {
  const auto s = server("Busy");
  auto backup = app.backups.CreateBackup(s.ID);
  ASSERT_TRUE(backup);
  // The restore reads its archive from a pipe: once the pipe is open at both ends, the restore
  // holds the start claim (taken before the archive is opened) and waits for data.
  const std::string path = app.core.cfg.BackupsDir + "/" + backup->Filename;
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::string restoreError;
  std::thread restore([&] { restoreError = errorOf(app.backups.RestoreBackup(backup->ID)); });
  {
    std::ofstream writer(path);  // blocks until the restore opens the pipe
    EXPECT_EQ(errorOf(app.servers.StartServer(s.ID)), "a restore of this server is under way");
    EXPECT_FALSE(app.core.pm->IsRunning(s.ID));
    EXPECT_EQ(errorOf(app.backups.DeleteBackup(backup->ID)), "a restore from this backup is under way");
    EXPECT_EQ(app.backups.GetRestoring(s.ID).value(), (Json{{"kind", "backup"}, {"id", backup->ID}}));
  }  // closed empty: the restore fails and lets go
  restore.join();
  EXPECT_NE(restoreError, "");
  EXPECT_EQ(app.backups.GetRestoring(s.ID).value(), Json(nullptr));
  ASSERT_TRUE(app.servers.StartServer(s.ID));
  ASSERT_TRUE(waitStatus(s.ID, "running"));
  ASSERT_TRUE(app.servers.StopServer(s.ID));
  ASSERT_TRUE(waitStopped(s.ID));
}

// Each kind of work on one server against each other, the first held while the second is asked
// for: readers (backup, snapshot) and writers (restore, rollback, install, delete) exclude each
// other with the reason, a start under way is the running case of the writers and refuses the
// readers, a reader under way lets a start begin, and readers meet one another freely.
TEST_F(Backups, WorkOnOneServerExcludesWhatItMustWithTheReason) {
  // A game with an installer, so that an install gets as far as the claim; it never gets further.
  game.RequiresSteamCMD = true;
  game.SteamAppID = "123";
  ASSERT_TRUE(app.core.db->UpdateGame(game));
  const auto s = server("Busy");
  auto backup = app.backups.CreateBackup(s.ID);
  auto snap = app.snapshots.CreateSnapshot(s.ID, "");
  ASSERT_TRUE(backup && snap);
  using Kind = app::ServerClaims::Kind;
  const std::map<Kind, std::string> busy = {
      {Kind::Backup, "a backup of this server is being made"},
      {Kind::Snapshot, "a snapshot of this server is being taken"},
      {Kind::Restore, "a restore of this server is under way"},
      {Kind::Install, "an install is already running"},
      {Kind::Delete, "server is being deleted"},
  };
  struct Second {
    std::string what;
    bool reader;
    std::string duringStart;  // its refusal while a start is under way
    std::function<std::string()> run;
  };
  const Second seconds[] = {
      {"backup", true, "a start of this server is under way", [&] { return errorOf(app.backups.CreateBackup(s.ID)); }},
      {"snapshot", true, "a start of this server is under way",
       [&] { return errorOf(app.snapshots.CreateSnapshot(s.ID, "")); }},
      {"restore", false, "stop the server before restoring a backup",
       [&] { return errorOf(app.backups.RestoreBackup(backup->ID)); }},
      {"rollback", false, "stop the server before rolling back",
       [&] { return errorOf(app.snapshots.RestoreSnapshot(snap->ID)); }},
      {"install", false, "stop the server before installing files",
       [&] { return errorOf(app.install.InstallServerFiles(s.ID)); }},
      {"delete", false, "stop the server before deleting it",
       [&] { return errorOf(app.servers.DeleteServer(s.ID, false)); }},
  };
  for (const auto& second : seconds) {
    for (Kind first : {Kind::Start, Kind::Backup, Kind::Snapshot, Kind::Restore, Kind::Install, Kind::Delete}) {
      SCOPED_TRACE(second.what + " while held by kind " + std::to_string(static_cast<int>(first)));
      const bool firstReads = first == Kind::Backup || first == Kind::Snapshot;
      const std::string expected = first == Kind::Start          ? second.duringStart
                                   : second.reader && firstReads ? ""
                                                                 : busy.at(first);
      auto held = app.core.claims.take(s, first);
      ASSERT_TRUE(held);
      EXPECT_EQ(second.run(), expected);
    }
  }
  // Free again: the deletion goes through, and nothing of the server is left behind.
  EXPECT_EQ(seconds[5].run(), "");
  EXPECT_TRUE(app.core.db->ListBackups(s.ID).value().empty());
}

// Work on two servers whose folders overlap (one inside the other) excludes what work on one
// server would, and the refusal names the other server and how the folders stand.
TEST_F(Backups, WorkOnOverlappingServersExcludesWhatItMustNamingTheOther) {
  const auto outer = server("Outer");
  auto inner = server("Inner");
  inner.Directory = outer.Directory + "/inner";
  fs::create_directory(inner.Directory);
  fs::create_symlink(FAKE_GAME_SERVER, inner.Directory + "/fake_server");
  ASSERT_TRUE(app.core.db->UpdateServer(inner));
  std::map<int64_t, std::pair<int64_t, int64_t>> archives;  // server: backup, snapshot
  for (const int64_t id : {outer.ID, inner.ID}) {
    auto backup = app.backups.CreateBackup(id);
    auto snap = app.snapshots.CreateSnapshot(id, "");
    ASSERT_TRUE(backup && snap);
    archives[id] = {backup->ID, snap->ID};
  }
  using Kind = app::ServerClaims::Kind;
  const std::set<std::string> readersAndChanges = {"start", "backup", "snapshot", "write"};
  struct First {
    Kind kind;
    std::string work;  // its refusal, with {} for the server named
    std::set<std::string> lets;
  } firsts[] = {
      {Kind::Start, "a start of {} is under way", {"write"}},
      {Kind::Backup, "a backup of {} is being made", readersAndChanges},
      {Kind::Snapshot, "a snapshot of {} is being taken", readersAndChanges},
      {Kind::Change, "a file of {} is being changed", readersAndChanges},
      {Kind::Restore, "a restore of {} is under way", {}},
      {Kind::Install, "an install of {} is running", {}},
      {Kind::Delete, "{} is being deleted", {}},
      {Kind::ImportMove, "{} is being imported", {}},
  };
  struct Pair {
    const database::Server& held;
    const database::Server& other;
    std::string how;
  } pairs[] = {{outer, inner, "its folder holds this server's folder"},
               {inner, outer, "its folder is inside this server's folder"}};
  for (const auto& [held, other, how] : pairs) {
    const auto [backup, snap] = archives.at(other.ID);
    const std::map<std::string, std::function<std::string()>> seconds = {
        {"start", [&] { return errorOf(app.servers.StartServer(other.ID)); }},
        {"backup", [&] { return errorOf(app.backups.CreateBackup(other.ID)); }},
        {"snapshot", [&] { return errorOf(app.snapshots.CreateSnapshot(other.ID, "")); }},
        {"restore", [&] { return errorOf(app.backups.RestoreBackup(backup)); }},
        {"rollback", [&] { return errorOf(app.snapshots.RestoreSnapshot(snap)); }},
        {"delete", [&] { return errorOf(app.servers.DeleteServer(other.ID, false)); }},
        {"write", [&] { return errorOf(app.files.WriteFile(other.ID, "note.txt", "x")); }},
    };
    for (const auto& first : firsts) {
      for (const auto& [what, run] : seconds) {
        SCOPED_TRACE(fmt::format("{} of {} while {} holds {}", what, other.Name, held.Name,
                                 static_cast<int>(first.kind)));
        const std::string expected =
            first.lets.contains(what)
                ? ""
                : fmt::format(fmt::runtime(first.work), fmt::format("the server \"{}\"", held.Name)) + ": " + how;
        std::string got;
        {
          auto claim = app.core.claims.take(held, first.kind);
          ASSERT_TRUE(claim);
          got = run();
        }
        EXPECT_EQ(got, expected);
        if (what == "start" && got.empty()) {
          ASSERT_TRUE(app.servers.StopServer(other.ID));
          ASSERT_TRUE(waitStopped(other.ID));
        }
      }
    }
  }
}

// A backup or snapshot being restored from is not deleted, and one being deleted is not restored
// from; each is refused at once with the other's reason.
TEST_F(Backups, AnArchiveIsNotDeletedAndRestoredAtOnce) {
  const auto s = server("Kept");
  auto backup = app.backups.CreateBackup(s.ID);
  auto snap = app.snapshots.CreateSnapshot(s.ID, "");
  ASSERT_TRUE(backup && snap);
  using Use = app::ArchiveUses::Use;
  struct Case {
    std::string what;
    int64_t id;
    std::function<std::string()> restore, remove;
  } cases[] = {
      {"backup", backup->ID, [&] { return errorOf(app.backups.RestoreBackup(backup->ID)); },
       [&] { return errorOf(app.backups.DeleteBackup(backup->ID)); }},
      {"snapshot", snap->ID, [&] { return errorOf(app.snapshots.RestoreSnapshot(snap->ID)); },
       [&] { return errorOf(app.snapshots.DeleteSnapshot(snap->ID)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      auto restoring = app.core.archives.take(c.what, c.id, Use::Restore);
      EXPECT_EQ(c.remove(), "a restore from this " + c.what + " is under way");
    }
    {
      auto deleting = app.core.archives.take(c.what, c.id, Use::Delete);
      EXPECT_EQ(c.restore(), "this " + c.what + " is being deleted");
    }
    EXPECT_EQ(c.restore(), "");
    EXPECT_EQ(c.remove(), "");
  }
  EXPECT_TRUE(app.backups.GetBackups(s.ID).value().empty());
  EXPECT_TRUE(app.snapshots.GetSnapshots(s.ID).value().empty());
}

// A backup and a deletion of one server sent together: whichever wins, no backup record is left
// for a deleted server.
TEST_F(Backups, ABackupNeverOutlivesItsDeletedServer) {
  for (int round = 0; round < 6; ++round) {
    const auto s = server(fmt::format("Gone {}", round));
    for (int i = 0; i < 200; ++i) writeText(fmt::format("{}/f{}.dat", s.Directory, i), std::string(4096, 'x'));
    std::string backupError, deleteError;
    std::thread backup([&] { backupError = errorOf(app.backups.CreateBackup(s.ID)); });
    std::thread del([&] { deleteError = errorOf(app.servers.DeleteServer(s.ID, true)); });
    backup.join();
    del.join();
    if (deleteError.empty()) {
      EXPECT_TRUE(app.core.db->ListBackups(s.ID).value().empty());
      EXPECT_TRUE(backupError.empty() || backupError == "server is being deleted" || backupError == "not found")
          << backupError;
    } else {
      EXPECT_EQ(deleteError, "a backup of this server is being made");
      EXPECT_EQ(app.core.db->ListBackups(s.ID).value().size(), 1u);
    }
  }
}

// A restore never writes into a folder that a running server shares, lies inside or holds.
TEST_F(Backups, RestoresAreRefusedBesideAServerRunningInAnOverlappingFolder) {
  const auto outer = server("Outer");
  auto inner = server("Inner");
  fs::create_directory(outer.Directory + "/inner");
  fs::create_symlink(FAKE_GAME_SERVER, outer.Directory + "/inner/fake_server");
  auto backup = app.backups.CreateBackup(outer.ID);
  auto snap = app.snapshots.CreateSnapshot(outer.ID, "");
  auto innerBackup = app.backups.CreateBackup(inner.ID);
  ASSERT_TRUE(backup && snap && innerBackup);
  // Imported in place inside the other's folder, and reached through a link on the way (one at
  // the folder itself is not followed).
  fs::create_directory_symlink(outer.Directory, root + "/outer-link");
  inner.Directory = root + "/outer-link/inner";
  ASSERT_TRUE(app.core.db->UpdateServer(inner));

  ASSERT_TRUE(app.servers.StartServer(inner.ID));
  ASSERT_TRUE(waitStatus(inner.ID, "running"));
  EXPECT_EQ(errorOf(app.backups.RestoreBackup(backup->ID)),
            "stop the server \"Inner\" before restoring a backup: its folder is inside this server's folder");
  EXPECT_EQ(errorOf(app.snapshots.RestoreSnapshot(snap->ID)),
            "stop the server \"Inner\" before rolling back: its folder is inside this server's folder");
  ASSERT_TRUE(app.servers.StopServer(inner.ID));
  ASSERT_TRUE(waitStopped(inner.ID));

  ASSERT_TRUE(app.servers.StartServer(outer.ID));
  ASSERT_TRUE(waitStatus(outer.ID, "running"));
  EXPECT_EQ(errorOf(app.backups.RestoreBackup(innerBackup->ID)),
            "stop the server \"Outer\" before restoring a backup: its folder holds this server's folder");
  ASSERT_TRUE(app.servers.StopServer(outer.ID));
  ASSERT_TRUE(waitStopped(outer.ID));
  EXPECT_TRUE(app.backups.RestoreBackup(backup->ID));
}

// The end of the program stops a backup or snapshot being made and leaves nothing of it; what a
// kill left (an archive or copy under its temporary name, a restore's staging folder) goes at
// start-up, and nothing else does, nor anything a link there points at.
TEST_F(Backups, WorkCutShortLeavesNothingUnderARealName) {
  const auto s = server("Cut");
  auto kept = app.backups.CreateBackup(s.ID);
  auto keptSnap = app.snapshots.CreateSnapshot(s.ID, "");
  ASSERT_TRUE(kept && keptSnap);
  const std::string backups = app.core.cfg.BackupsDir;
  const std::string owner = app.core.cfg.SnapshotsDir + "/" + std::to_string(s.ID);
  const auto before = files(backups);
  const auto snapsBefore = files(owner);

  fs::create_directories(root + "/elsewhere");
  writeText(root + "/elsewhere/precious", "keep");
  writeText(backups + "/." + kept->Filename + ".tmp-0123abcd", "PK half");
  writeText(backups + "/.notes.tmp-xyz", "not ours");
  fs::create_directories(owner + "/.20240309-140509.tmp-89abcdef/sub");
  fs::create_directories(s.Directory + "/.mavol-restore-00aa11/new");
  writeText(s.Directory + "/.mavol-restore-00aa11/new/world.dat", "half");
  fs::create_directory_symlink(root + "/elsewhere", s.Directory + "/.mavol-restore-ffee00");
  app.settleWorkCutShort();
  auto expected = before;
  expected.push_back(".notes.tmp-xyz");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files(backups), expected);
  EXPECT_EQ(files(owner), snapsBefore);
  // A staging-named folder that no record names is not ours: it stays as it is.
  EXPECT_EQ(readText(s.Directory + "/.mavol-restore-00aa11/new/world.dat"), "half");
  EXPECT_EQ(readText(root + "/elsewhere/precious"), "keep");
  fs::remove_all(s.Directory + "/.mavol-restore-00aa11");
  fs::remove(s.Directory + "/.mavol-restore-ffee00");
  fs::remove(backups + "/.notes.tmp-xyz");

  // Once the program is ending, a backup or snapshot stops and removes its unfinished copy.
  app.core.stopTasks(0ms);
  EXPECT_EQ(errorOf(app.backups.CreateBackup(s.ID)), "stopped: Mavol is closing");
  EXPECT_EQ(errorOf(app.snapshots.CreateSnapshot(s.ID, "")), "stopped: Mavol is closing");
  EXPECT_EQ(files(backups), before);
  EXPECT_EQ(files(owner), snapsBefore);
  EXPECT_EQ(app.backups.GetBackups(s.ID).value().size(), 1u);
  EXPECT_TRUE(app.core.claims.waitForReaders(0ms));
}

// The step at which deletes stop as a cut would stop them; "" lets them run.
std::string cutStep;
bool cutHere(std::string_view step) { return step == cutStep; }

// A delete cut after its record, after it took its target out of reach, or after its record's
// deletion was committed: nothing is listed without its files, and the next start finishes it
// (dropping the record when it is still there) or, cut before the rename, finds it whole. Only
// what a record of Mavol's own names is touched.
TEST_F(Backups, ADeleteCutShortIsFinishedAtTheNextStart) {
  files::setDeleteCutHook(cutHere);
  const std::string backups = app.core.cfg.BackupsDir;
  for (const char* step : {"recorded", "set aside", "committed"}) {
    SCOPED_TRACE(step);
    const auto s = server(std::string("Cut ") + step);
    auto backup = app.backups.CreateBackup(s.ID);
    auto snap = app.snapshots.CreateSnapshot(s.ID, "");
    ASSERT_TRUE(backup && snap);
    const std::string owner = app.core.cfg.SnapshotsDir + "/" + std::to_string(s.ID);
    cutStep = step;
    const std::string stopped = std::string("delete stopped after ") + step;
    EXPECT_EQ(errorOf(app.snapshots.DeleteSnapshot(snap->ID)), stopped);
    EXPECT_EQ(errorOf(app.backups.DeleteBackup(backup->ID)), stopped);
    EXPECT_EQ(errorOf(app.servers.DeleteServer(s.ID, true)), stopped);
    cutStep.clear();
    const bool whole = std::string_view(step) == "recorded";
    EXPECT_EQ(files(app.core.cfg.DataDir + "/deleting").size(), 3u);

    app.settleWorkCutShort();
    EXPECT_TRUE(files(app.core.cfg.DataDir + "/deleting").empty());
    EXPECT_EQ(app.servers.GetServer(s.ID).has_value(), whole);
    EXPECT_EQ(app.backups.GetBackups(s.ID).value().size(), whole ? 1u : 0u);
    EXPECT_EQ(app.snapshots.GetSnapshots(s.ID).value().size(), whole ? 1u : 0u);
    EXPECT_EQ(fs::exists(s.Directory), whole);
    EXPECT_EQ(fs::exists(backups + "/" + backup->Filename), whole);
    EXPECT_EQ(fs::exists(snap->Path), whole);
    for (const auto& dir : {backups, owner, app.core.cfg.ServersDir})
      for (const auto& n : files(dir)) EXPECT_FALSE(n.starts_with(".mavol-deleting-")) << dir << "/" << n;
    EXPECT_TRUE(fs::exists(FAKE_GAME_SERVER)) << "a link in the server folder is removed, never followed";
    if (whole) {
      ASSERT_TRUE(app.servers.DeleteServer(s.ID, true));
      EXPECT_TRUE(app.snapshots.GetSnapshots(s.ID).value().empty());
    }
  }
  files::setDeleteCutHook(nullptr);

  // The deletes themselves leave nothing set aside, no record, and what is deleted is no longer listed.
  const auto s = server("Whole");
  auto backup = app.backups.CreateBackup(s.ID);
  auto snap = app.snapshots.CreateSnapshot(s.ID, "");
  ASSERT_TRUE(backup && snap);
  ASSERT_TRUE(app.snapshots.DeleteSnapshot(snap->ID));
  ASSERT_TRUE(app.backups.DeleteBackup(backup->ID));
  ASSERT_TRUE(app.servers.DeleteServer(s.ID, true));
  EXPECT_FALSE(fs::exists(backups + "/" + backup->Filename));
  for (const auto& n : files(backups)) EXPECT_FALSE(n.starts_with(".mavol-deleting-")) << n;
  EXPECT_TRUE(files(app.core.cfg.SnapshotsDir + "/" + std::to_string(s.ID)).empty());
  EXPECT_TRUE(files(app.core.cfg.ServersDir).empty());
  EXPECT_TRUE(files(app.core.cfg.DataDir + "/deleting").empty());
}

// Names shaped like a set-aside that no record of Mavol's names (planted, or left by a version that
// kept no records) stay, and so does one a listed server's folder is, even where a record names it.
TEST_F(Backups, SetAsideNamesWithoutARecordOrHoldingAServerStay) {
  const std::string servers = app.core.cfg.ServersDir;
  const std::vector<std::string> planted = {servers + "/.mavol-deleting-1-c0ffee00",
                                            servers + "/.mavol-deleting-424242-c0ffee01",
                                            app.core.cfg.BackupsDir + "/.mavol-deleting-3-0123abcd"};
  for (const auto& p : planted) {
    fs::create_directories(p + "/world");
    for (int i = 0; i < 20; ++i) writeText(p + "/world/f" + std::to_string(i), "someone's");
  }
  // One of them a listed server's folder, as an in-place import of an earlier version made it.
  database::Server listed;
  listed.Name = "Planted";
  listed.GameID = game.ID;
  listed.Directory = planted[0];
  ASSERT_TRUE(app.core.db->CreateServer(listed));

  // A delete cut after its set-aside, whose name a listed server's record then took.
  const auto s = server("Taken");
  files::setDeleteCutHook(cutHere);
  cutStep = "set aside";
  EXPECT_EQ(errorOf(app.servers.DeleteServer(s.ID, true)), "delete stopped after set aside");
  cutStep.clear();
  files::setDeleteCutHook(nullptr);
  std::string aside;
  for (const auto& n : files(servers))
    if (n.starts_with(".mavol-deleting-" + std::to_string(s.ID) + "-")) aside = servers + "/" + n;
  ASSERT_FALSE(aside.empty());
  ASSERT_TRUE(app.core.db->DeleteServer(s.ID));
  listed.Name = "Took it";
  listed.Directory = aside;
  ASSERT_TRUE(app.core.db->CreateServer(listed));

  app.settleWorkCutShort();
  for (const auto& p : planted) EXPECT_EQ(fs::directory_entry(p + "/world").exists() ? files(p + "/world").size() : 0u, 20u) << p;
  EXPECT_TRUE(fs::exists(aside + "/world.dat"));
  EXPECT_EQ(app.servers.GetServers().value().size(), 2u);
  EXPECT_TRUE(files(app.core.cfg.DataDir + "/deleting").empty());
  const auto lines = activity();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Mavol left " + aside + " as it is: it holds the folder of your Mavol server \"Took it\""),
            lines.end());
}

void endAtFirstRename(size_t done) {
  if (done == 1) ::_exit(0);
}

// A rollback cut after its first rename, whose put-back something in the way then keeps from
// going through: work on the server is refused with the folder that holds the replaced files,
// until that folder is removed.
TEST_F(Backups, WorkOnAFolderWithCutWorkNotPutBackIsRefusedNamingIt) {
  const auto s = server("Kept");
  fs::create_directories(root + "/snap");
  writeText(root + "/snap/world.dat", "world v2");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    archive::setMoveHook(endAtFirstRename);
    (void)archive::restoreTree(root + "/snap", s.Directory, app.core.moves);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  fs::create_directories(s.Directory + "/world.dat/in-the-way");
  std::string staging;
  for (const auto& e : fs::directory_iterator(s.Directory))
    if (archive::isStagingName(e.path().filename().string())) staging = e.path().string();
  ASSERT_FALSE(staging.empty());

  const std::string refusal = "an earlier rollback was cut short and its files could not be put back: rename "
                              "world.dat: is a directory. The files it replaced are in \"" + staging +
                              "\": put them back or remove that folder, then try again";
  EXPECT_EQ(errorOf(app.backups.CreateBackup(s.ID)), refusal);
  EXPECT_EQ(errorOf(app.snapshots.CreateSnapshot(s.ID, "")), refusal);
  EXPECT_EQ(errorOf(app.files.WriteFile(s.ID, "notes.txt", "x")), refusal);
  auto log = activity();
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "Rollback of \"Kept\" was cut short and its files could not be put back: rename "
                      "world.dat: is a directory"),
            log.end());

  // Removed by hand: nothing is left to put back, and work goes on.
  fs::remove_all(staging);
  EXPECT_TRUE(app.backups.CreateBackup(s.ID));
  log = activity();
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "Rollback of \"Kept\" was cut short; nothing was left to put back, so its record was dropped"),
            log.end());
}


// --- cut work settled while other work comes ---

constexpr int kCutFiles = 3000;
std::atomic<size_t> cutAfter{0};
void endAtCut(size_t done) {
  if (done == cutAfter) ::_exit(0);
}

// What the put-back does at its 100th rename, once: the test's, on the thread that settles.
std::function<void()> midPutBack;
std::atomic<bool> midPutBackRan{false};
void atPutBack(size_t done) {
  if (done == 100 && !midPutBackRan.exchange(true) && midPutBack) midPutBack();
}

// The files of "data/" in a folder: how many say "O" (as before the rollback), "N" (as the
// snapshot it rolls back to), and how many are missing.
std::map<std::string, int> tally(const std::string& dir, int files = kCutFiles) {
  std::map<std::string, int> out;
  for (int i = 0; i < files; ++i) {
    const std::string p = fmt::format("{}/data/f{:04}", dir, i);
    ++out[fs::exists(p) ? readText(p) : "missing"];
  }
  return out;
}

// Another process's rollback of a server of a few thousand files, killed midway through its
// renames (a copy of the program that dies): in this copy a backup and a snapshot begun at once,
// a start of the server while the put-back runs, and a start of a server imported in place inside
// it. Exactly one settles; each of the rest is refused, saying that the rollback is being put
// back, or sees the folder whole; nothing stores or starts on a mixed folder.
TEST_F(Backups, CutWorkIsPutBackUnderAClaimThatMeetsNothing) {
  const auto outer = server("Outer");
  for (int i = 0; i < kCutFiles; ++i) {
    if (i == 0) fs::create_directories(outer.Directory + "/data");
    writeText(fmt::format("{}/data/f{:04}", outer.Directory, i), "N");
  }
  auto snap = app.snapshots.CreateSnapshot(outer.ID, "new");
  ASSERT_TRUE(snap) << errorOf(snap);
  for (int i = 0; i < kCutFiles; ++i) writeText(fmt::format("{}/data/f{:04}", outer.Directory, i), "O");
  // Imported in place: its folder is inside the outer one's.
  fs::create_directories(outer.Directory + "/inner");
  fs::create_symlink(FAKE_GAME_SERVER, outer.Directory + "/inner/fake_server");
  database::Server in;
  in.Name = "Inner";
  in.GameID = game.ID;
  in.Directory = outer.Directory + "/inner";
  const auto inner = app.core.db->CreateServer(in).value();

  cutAfter = kCutFiles + 1;  // about half the files replaced
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    archive::setMoveHook(endAtCut);
    (void)archive::restoreTree(snap->Path, outer.Directory, app.core.moves);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the rollback was not cut";
  const auto mixed = tally(outer.Directory);
  ASSERT_GT(mixed.count("N"), 0u);
  ASSERT_GT(mixed.count("O"), 0u);

  const std::string settling = "an earlier rollback of this server was cut short and is being put back";
  // Asked on the settling thread while the put-back waits; bounded, so that a start that waits
  // for the settle fails the test rather than holds it.
  std::mutex mu;
  std::condition_variable cv;
  int startsDone = 0;
  bool late = false;  // an answer after the wait counts for nothing
  std::string outerStart = "not answered", innerStart = "not answered";
  std::vector<std::thread> starts;
  midPutBack = [&] {
    starts.emplace_back([&] {
      auto st = app.servers.StartServer(outer.ID);
      std::lock_guard lock(mu);
      if (!late) outerStart = st ? "started" : st.error().message;
      ++startsDone;
      cv.notify_all();
    });
    starts.emplace_back([&] {
      auto st = app.servers.StartServer(inner.ID);
      std::lock_guard lock(mu);
      if (!late) innerStart = st ? "started" : st.error().message;
      ++startsDone;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return startsDone == 2; });
    if (startsDone < 2) {
      outerStart = innerStart = "waited for the settle";
      late = true;
    }
  };
  midPutBackRan = false;
  // The claim that begins the put-back goes on once it is done, however long that takes here.
  app.core.cutWork.claimWait = std::chrono::seconds(120);
  archive::setMoveHook(atPutBack);
  std::atomic<bool> go{false};
  Result<database::Backup> backup = fail("not run");
  Result<database::Snapshot> snapshot = fail("not run");
  std::thread b([&] {
    go.wait(false);
    backup = app.backups.CreateBackup(outer.ID);
  });
  std::thread n([&] {
    go.wait(false);
    snapshot = app.snapshots.CreateSnapshot(outer.ID, "");
  });
  go = true;
  go.notify_all();
  b.join();
  n.join();
  archive::setMoveHook(nullptr);
  for (auto& t : starts) t.join();
  midPutBack = nullptr;
  ASSERT_TRUE(midPutBackRan) << "nothing settled the cut rollback";

  const std::map<std::string, int> whole = {{"O", kCutFiles}};
  EXPECT_EQ(tally(outer.Directory), whole);
  EXPECT_EQ(outerStart, settling);
  EXPECT_EQ(innerStart, "an earlier rollback of the server \"Outer\" was cut short and is being put back: its "
                        "folder holds this server's folder");
  if (backup) {
    TestMoves scratch;
    const std::string out = root + "/unzipped";
    fs::create_directories(out);
    ASSERT_TRUE(archive::unzipInto(app.core.cfg.BackupsDir + "/" + backup->Filename, out, scratch.gate));
    EXPECT_EQ(tally(out), whole);
  } else {
    EXPECT_EQ(backup.error().message, settling);
  }
  if (snapshot) EXPECT_EQ(tally(snapshot->Path), whole);
  else EXPECT_EQ(snapshot.error().message, settling);
  EXPECT_TRUE(backup || snapshot) << errorOf(backup) << " / " << errorOf(snapshot);  // the one that settled went on

  // Settled once: what follows finds nothing to put back and goes ahead.
  EXPECT_TRUE(app.snapshots.CreateSnapshot(inner.ID, ""));
  EXPECT_TRUE(app.backups.CreateBackup(outer.ID));
  EXPECT_EQ(tally(outer.Directory), whole);
}


// --- cut work put back in the background, and folders known by their identity ---

// Holds a put-back at its first rename until let go; bounded, so that a claim that waits for the
// put-back fails the test rather than hangs it.
struct Hold {
  std::mutex mu;
  std::condition_variable cv;
  bool reached = false, go = false, timedOut = false;
  bool waitReached() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return reached; });
  }
  void release() {
    std::lock_guard lock(mu);
    go = true;
    cv.notify_all();
  }
};
// Waits at h, if set, until it is let go.
void holdAt(Hold* h) {
  if (!h) return;
  std::unique_lock lock(h->mu);
  if (h->go) return;
  h->reached = true;
  h->cv.notify_all();
  if (!h->cv.wait_for(lock, std::chrono::seconds(60), [&] { return h->go; })) h->timedOut = true;
}
Hold* hold = nullptr;
void holdPutBack(size_t) { holdAt(hold); }

// Holds the background removal of what a work replaced, as holdPutBack holds a put-back.
Hold* removalHold = nullptr;
void holdRemoval() { holdAt(removalHold); }

// Holds the first put-back to reach a rename, and counts the renames of any other meanwhile.
std::atomic<std::thread::id> firstPutBack{};
std::atomic<int> otherPutBacks{0};
void holdFirstPutBack(size_t renames) {
  std::thread::id none{};
  if (firstPutBack.compare_exchange_strong(none, std::this_thread::get_id()) ||
      firstPutBack.load() == std::this_thread::get_id())
    return holdPutBack(renames);
  ++otherPutBacks;
}

class CutWork : public Backups {
 protected:
  void TearDown() override {
    archive::setMoveHook(nullptr);
    archive::setRemovalHook(nullptr);
    hold = nullptr;
    removalHold = nullptr;
    Backups::TearDown();
  }
  // The entries of the folder named as Mavol's own work (staging folders, set-asides).
  static std::vector<std::string> ownNames(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
      if (archive::isStagingName(e.path().filename().string())) out.push_back(e.path().filename());
    return out;
  }
  // A rollback of the folder to the snapshot in another process, ended once its files are in
  // place (before its staging goes), or, with `removal`, once that is set aside to be removed.
  void endedRollback(const std::string& snapshot, const std::string& folder, bool removal) {
    app.core.moves.records.awaitRemovals();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (!removal) {
        auto done = archive::restoreTree(snapshot, folder, app.core.moves);
        ::_exit(done ? 0 : 3);
      }
      archive::setRemovalHook([] { ::_exit(0); });
      if (!archive::restoreTree(snapshot, folder, app.core.moves)) ::_exit(3);
      // The removal runs in the background, where its hook ends this process.
      for (int i = 0; i < 600; ++i) ::usleep(100000);
      ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the rollback did not end there";
  }
  // `n` files under data/ saying "N", a snapshot of them, then each saying "O".
  Result<database::Snapshot> oldAndNew(const database::Server& s, int n = kCutFiles) {
    fs::create_directories(s.Directory + "/data");
    for (int i = 0; i < n; ++i) writeText(fmt::format("{}/data/f{:04}", s.Directory, i), "N");
    auto snap = app.snapshots.CreateSnapshot(s.ID, "new");
    for (int i = 0; i < n; ++i) writeText(fmt::format("{}/data/f{:04}", s.Directory, i), "O");
    return snap;
  }
  // A rollback of the folder to the snapshot in another process, killed after `after` renames.
  void cutRollback(const std::string& snapshot, const std::string& folder, size_t after) {
    cutAfter = after;
    app.core.moves.records.awaitRemovals();  // no background thread is mid-call when the child is made
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      archive::setMoveHook(endAtCut);
      (void)archive::restoreTree(snapshot, folder, app.core.moves);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the rollback was not cut";
  }
  database::Server inPlace(const std::string& name, const std::string& dir, int64_t gameId) {
    database::Server in;
    in.Name = name;
    in.GameID = gameId;
    in.Directory = dir;
    return app.core.db->CreateServer(in).value();
  }
  // A server whose rollback of kCutFiles files a cut ended midway, this copy closed after it.
  database::Server cutMidway(const std::string& name) {
    const auto s = server(name);
    auto snap = oldAndNew(s);
    EXPECT_TRUE(snap) << errorOf(snap);
    if (snap) cutRollback(snap->Path, s.Directory, kCutFiles + 1);
    EXPECT_GT(tally(s.Directory).count("N"), 0u) << "cut midway";
    app.shutdown();
    return s;
  }
  static void signInAdmin(app::App& of) {
    database::User admin;
    admin.ID = 1;
    admin.Username = "alice";
    admin.Role = "admin";
    of.core.setUser(admin);
  }
  static std::vector<Json> cutWorkEvents(FakeShell& sh, int64_t id) {
    std::vector<Json> out;
    std::lock_guard lock(sh.mu);
    for (const auto& [ev, p] : sh.events)
      if (ev == "server:cutwork" && p.value("serverId", int64_t{0}) == id) out.push_back(p);
    return out;
  }
  static bool logged(app::App& of, const std::string& level, const std::string& message) {
    auto logs = of.core.db->RecentLogs(200);
    return logs && std::any_of(logs->begin(), logs->end(), [&](const database::ActivityLog& l) {
             return l.Level == level && l.Message == message;
           });
  }
  static Json listed(app::App& of) {
    auto l = of.core.cutWork.ListCutWork();
    return l ? *l : Json("error: " + l.error().message);
  }
};

// A start-up that finds a rollback of a few thousand files cut midway comes up and answers while
// the put-back runs; every press meanwhile is refused at once, saying so; the page hears it go
// from "settling" to "done", and then the folder is whole and work goes ahead.
TEST_F(CutWork, AStartUpWithCutWorkAnswersWhileItIsPutBack) {
  const auto s = server("Slow");
  auto snap = oldAndNew(s);
  ASSERT_TRUE(snap) << errorOf(snap);
  cutRollback(snap->Path, s.Directory, kCutFiles + 1);
  ASSERT_GT(tally(s.Directory).count("N"), 0u);
  app.shutdown();

  Hold h;
  hold = &h;
  archive::setMoveHook(holdPutBack);
  FakeShell nextShell;
  app::App next;
  next.startup(nextShell);
  ASSERT_TRUE(nextShell.fatals.empty());
  ASSERT_TRUE(h.waitReached()) << "nothing put the rollback back";
  signInAdmin(next);

  auto list = next.servers.GetServers();
  ASSERT_TRUE(list) << errorOf(list);
  EXPECT_EQ(list->size(), 1u);
  const Json shown = listed(next);
  ASSERT_EQ(shown.size(), 1u) << shown.dump();
  EXPECT_EQ(shown[0]["serverId"], s.ID);
  EXPECT_EQ(shown[0]["work"], "rollback");
  EXPECT_EQ(shown[0]["state"], "settling");
  EXPECT_EQ(shown[0]["folder"], s.Directory);
  const std::string settling = "an earlier rollback of this server was cut short and is being put back";
  EXPECT_EQ(errorOf(next.servers.StartServer(s.ID)), settling);
  EXPECT_EQ(errorOf(next.backups.CreateBackup(s.ID)), settling);
  EXPECT_EQ(errorOf(next.snapshots.RestoreSnapshot(snap->ID)), settling);
  h.release();

  EXPECT_TRUE(eventually([&] { return listed(next).empty(); })) << listed(next).dump();
  EXPECT_FALSE(h.timedOut) << "a press waited for the put-back";
  EXPECT_EQ(tally(s.Directory), (std::map<std::string, int>{{"O", kCutFiles}}));
  const auto events = cutWorkEvents(nextShell, s.ID);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front()["state"], "settling");
  EXPECT_EQ(events.back()["state"], "done");
  const auto far = std::find_if(events.begin(), events.end(), [](const Json& e) {
    return e["state"] == "settling" && e["done"].get<size_t>() > 0 && e["done"] < e["total"];
  });
  EXPECT_NE(far, events.end()) << "no event told how far the put-back had come";
  EXPECT_TRUE(logged(next, "warn", "Rollback of \"Slow\" was cut short; its files were put back as they were before it"));
  EXPECT_TRUE(next.backups.CreateBackup(s.ID));
  next.shutdown();
}

// What a rollback and a put-back replaced is removed in the background, after the answer and
// outside the claim: with that removal held, the rollback has answered, the put-back's row is gone,
// the folder holds the files whole and nothing of the work but what is set aside, and the server
// takes work at once. Once let go, the set-aside and its record go.
TEST_F(CutWork, RollbacksAndPutBacksAnswerBeforeWhatTheyReplacedIsRemoved) {
  const auto s = server("Many");
  auto snap = oldAndNew(s);
  ASSERT_TRUE(snap) << errorOf(snap);
  app.core.cutWork.claimWait = std::chrono::seconds(120);
  archive::setRemovalHook(holdRemoval);
  const std::string deleting = app.core.cfg.DataDir + "/deleting";
  for (const bool putBack : {false, true}) {
    SCOPED_TRACE(putBack ? "a put-back" : "a rollback");
    if (putBack) {
      for (int i = 0; i < kCutFiles; ++i) writeText(fmt::format("{}/data/f{:04}", s.Directory, i), "O");
      cutRollback(snap->Path, s.Directory, kCutFiles + 1);
    }
    Hold h;
    removalHold = &h;
    // The put-back is begun by the claim of this backup, which goes on once it is done.
    std::string answered;
    if (putBack) answered = errorOf(app.backups.CreateBackup(s.ID));
    else answered = errorOf(app.snapshots.RestoreSnapshot(snap->ID));
    ASSERT_EQ(answered, "");
    ASSERT_TRUE(h.waitReached()) << "nothing was set aside";
    EXPECT_EQ(tally(s.Directory), (std::map<std::string, int>{{putBack ? "O" : "N", kCutFiles}}));
    const auto own = ownNames(s.Directory);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_TRUE(files::setAsideRecord(own[0])) << own[0];
    EXPECT_TRUE(listed(app).empty()) << listed(app).dump();
    EXPECT_TRUE(app.backups.CreateBackup(s.ID));
    h.release();
    EXPECT_TRUE(eventually([&] { return ownNames(s.Directory).empty() && fs::is_empty(deleting); }));
    EXPECT_FALSE(h.timedOut) << "the answer waited for the removal";
  }
}

// A work cut once its files were in place, before its staging went, is finished at the next start
// with a line saying so; one whose removal was cut has that removal finished, by its record.
TEST_F(CutWork, WorkCutOnceItEndedIsFinishedAtTheNextStart) {
  const auto ended = server("Ended");
  const auto removing = server("Removing");
  auto endedSnap = oldAndNew(ended, 200);
  auto removingSnap = oldAndNew(removing, 200);
  ASSERT_TRUE(endedSnap && removingSnap);
  endedRollback(endedSnap->Path, ended.Directory, false);
  endedRollback(removingSnap->Path, removing.Directory, true);
  ASSERT_EQ(ownNames(ended.Directory).size(), 1u);
  ASSERT_EQ(ownNames(removing.Directory).size(), 1u);
  EXPECT_TRUE(files::setAsideRecord(ownNames(removing.Directory)[0]));
  app.shutdown();

  FakeShell nextShell;
  app::App next;
  next.startup(nextShell);
  ASSERT_TRUE(nextShell.fatals.empty());
  EXPECT_TRUE(eventually([&] {
    return logged(next, "info", "Rollback of \"Ended\" was cut short once its files were in place; Mavol finished it");
  }));
  EXPECT_TRUE(eventually([&] {
    return ownNames(ended.Directory).empty() && ownNames(removing.Directory).empty() &&
           fs::is_empty(next.core.cfg.DataDir + "/deleting");
  }));
  EXPECT_EQ(tally(ended.Directory, 200), (std::map<std::string, int>{{"N", 200}}));
  EXPECT_EQ(tally(removing.Directory, 200), (std::map<std::string, int>{{"N", 200}}));
  auto logs = next.core.db->RecentLogs(200);
  ASSERT_TRUE(logs);
  EXPECT_EQ(std::count_if(logs->begin(), logs->end(),
                          [](const database::ActivityLog& l) { return l.Message.find("cut short") != std::string::npos; }),
            1)
      << "only the rollback that had not gone had anything to say";
  next.shutdown();
}

// A claim settles what cut work it finds before it takes the server; cut work recorded after that
// look and before the take (by a copy killed before its claim could be seen) is found once the
// claim is held, and settled too before the claim is granted: the work never meets a mixed folder.
TEST_F(CutWork, CutWorkRecordedWhileAClaimIsTakenIsSettledBeforeItIsGranted) {
  const auto s = server("Between");
  auto snap = oldAndNew(s, 50);
  ASSERT_TRUE(snap) << errorOf(snap);
  int settled = 0;
  app.core.cutWork.afterSettle = [&](const database::Server& at) {
    if (at.ID == s.ID && settled++ == 0) cutRollback(snap->Path, s.Directory, 20);
  };
  auto claimed = app.core.claimServer(s.ID, app::ServerClaims::Kind::Backup);
  app.core.cutWork.afterSettle = nullptr;
  ASSERT_TRUE(claimed) << errorOf(claimed);
  EXPECT_EQ(refusalOf(claimed), "");
  EXPECT_GE(settled, 2) << "taken again after the settle";
  EXPECT_EQ(tally(s.Directory, 50), (std::map<std::string, int>{{"O", 50}}));
  EXPECT_FALSE(app.core.moves.records.pendingFor(s.Directory));
}

// Removals whose folders are away at a start (a bare folder at each path, as a mount point without
// its disk) keep their records and say so once each, leaving the trees where they are; a start once
// the folders are back finishes them: what a rollback left in a server's folder, and a deleted
// server's folder in the servers folder.
TEST_F(CutWork, ARemovalWaitsWhileItsFolderIsAwayAndIsFinishedOnceItIsBack) {
  const auto kept = server("Kept");
  const auto gone = server("Gone");
  auto snap = oldAndNew(kept, 50);
  ASSERT_TRUE(snap) << errorOf(snap);
  endedRollback(snap->Path, kept.Directory, true);
  files::setDeleteCutHook(cutHere);
  cutStep = "committed";
  EXPECT_EQ(errorOf(app.servers.DeleteServer(gone.ID, true)), "delete stopped after committed");
  cutStep.clear();
  files::setDeleteCutHook(nullptr);
  const std::string servers = app.core.cfg.ServersDir, away = root + "/away";
  const std::string deleting = app.core.cfg.DataDir + "/deleting";
  const auto records = files(deleting);
  ASSERT_EQ(records.size(), 2u);
  const auto asides = [](const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with(files::kDeletingPrefix)) out.push_back(e.path().filename());
    return out;
  };
  const auto keptAsides = asides(kept.Directory), goneAsides = asides(servers);
  ASSERT_EQ(keptAsides.size(), 1u);
  ASSERT_EQ(goneAsides.size(), 1u);
  const auto waits = [](const std::string& dir, const std::string& aside) {
    return fmt::format("Mavol keeps \"{}/{}\" to be removed at a later start: its folder \"{}\" is not there now "
                       "(a disk not mounted?)",
                       dir, aside, dir);
  };

  fs::rename(servers, away);
  fs::create_directories(kept.Directory);
  app.settleWorkCutShort();
  app.core.moves.records.awaitRemovals();
  EXPECT_EQ(files(deleting), records);
  EXPECT_EQ(asides(away + "/" + paths::baseName(kept.Directory)), keptAsides);
  EXPECT_EQ(asides(away), goneAsides);
  EXPECT_TRUE(logged(app, "warn", waits(kept.Directory, keptAsides[0])));
  EXPECT_TRUE(logged(app, "warn", waits(servers, goneAsides[0])));

  fs::remove_all(servers);
  fs::rename(away, servers);
  app.settleWorkCutShort();
  EXPECT_TRUE(eventually([&] { return files(deleting).empty(); })) << fmt::format("{}", fmt::join(files(deleting), " "));
  app.core.moves.records.awaitRemovals();
  EXPECT_TRUE(asides(kept.Directory).empty());
  EXPECT_TRUE(asides(servers).empty());
  EXPECT_EQ(tally(kept.Directory, 50), (std::map<std::string, int>{{"N", 50}}));
  EXPECT_FALSE(app.servers.GetServer(gone.ID));
}

// Removal records of restores and put-backs planted beside trees of the set-aside form (in a
// user's folder, inside another server's folder, outside the data folder through a link; in a
// server's own folder: a link, a folder mounted there, another server's folder, a name that is no
// staging folder's) are left as they are, each with a warn line naming its record and why, at
// start-up and again by the pass a claim makes once their folder is back; a genuine one, left by
// a real rollback's cut removal, still goes and says so.
TEST_F(CutWork, ARemovalRecordActsOnlyOnWhatItsWorkSetAsideInAServersFolder) {
  const auto a = server("Alpha");
  const auto b = server("Beta");
  const auto genuine = server("Genuine");
  auto snap = oldAndNew(genuine, 50);
  ASSERT_TRUE(snap) << errorOf(snap);
  endedRollback(snap->Path, genuine.Directory, true);
  std::string genuineAside;
  for (const auto& n : ownNames(genuine.Directory))
    if (files::setAsideRecord(n)) genuineAside = genuine.Directory + "/" + n;
  ASSERT_FALSE(genuineAside.empty());

  const std::string deleting = app.core.cfg.DataDir + "/deleting";
  const std::string user = root + "/home/user", outside = root + "/outside";
  fs::create_directories(user);
  fs::create_directories(b.Directory + "/sub");
  fs::create_directories(outside + "/mounted");
  writeText(outside + "/mounted/keep", "someone's");
  fs::create_directory_symlink(outside, a.Directory + "/out");
  enum How { Folder, Link, Mount, Listed, BadName };
  struct Case {
    std::string what, dir;
    int64_t id;
    How how;
    std::string why;  // %s stands for where its tree is
  };
  const std::vector<Case> cases = {
      {"in a user's folder", user, 0xa1, Folder, "\"" + user + "\" is no Mavol server's folder"},
      {"inside another server's folder", b.Directory + "/sub", 0xa2, Folder,
       "\"" + b.Directory + "/sub\" is no Mavol server's folder"},
      {"outside the data folder through a link", a.Directory + "/out", 0xa3, Folder,
       "\"" + a.Directory + "/out\" is no Mavol server's folder"},
      {"a link in a server's folder", a.Directory, 0xa4, Link, "\"%s\" is a link"},
      {"a folder mounted in a server's folder", a.Directory, 0xa5, Mount, "another file system is mounted at \"%s\""},
      {"another server's folder in a server's folder", a.Directory, 0xa6, Listed,
       "\"%s\" is the folder of your Mavol server \"Gamma\""},
      {"no staging folder's name", a.Directory, 0xa7, BadName,
       "it names \".mavol-staging-x\", which is no staging folder of its own"},
  };
  const bool mounts = ::geteuid() == 0;
  struct Planted {
    const Case* c;
    std::string aside, record, line;
  };
  std::vector<Planted> planted;
  const auto mountAt = [&](const std::string& at) {
    return ::mount((outside + "/mounted").c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
  };
  for (const auto& c : cases) {
    if (c.how == Mount && !mounts) continue;  // bind mounts need root
    const std::string asideName = fmt::format("{}{}-c0ffee{:02x}", files::kDeletingPrefix, c.id, c.id & 0xff);
    const std::string aside = c.dir + "/" + asideName;
    if (c.how == Link) {
      fs::create_directory_symlink(outside + "/mounted", aside);
    } else if (c.how == Mount) {
      fs::create_directories(aside);
      ASSERT_TRUE(mountAt(aside)) << c.what;
    } else {
      fs::create_directories(aside);
      writeText(aside + "/keep", "someone's");
    }
    if (c.how == Listed) inPlace("Gamma", aside, game.ID);
    Json rec{{"kind", "staging"},
             {"id", c.id},
             {"dir", c.dir},
             {"name", c.how == BadName ? std::string(".mavol-staging-x") : fmt::format(".mavol-staging-{:012x}", c.id)},
             {"aside", asideName}};
    auto fd = files::openFolder(c.dir);
    ASSERT_TRUE(fd);
    rec["identity"] = files::identityText(files::folderIdentity(fd->get(), c.dir).value());
    const std::string record = deleting + "/staging" + asideName;
    writeText(record, rec.dump() + "\n");
    std::string why = c.why;
    if (auto at = why.find("%s"); at != std::string::npos) why.replace(at, 2, aside);
    planted.push_back({&c, aside, record, "Mavol left \"" + record + "\" and what it names as they are: " + why});
  }
  const auto untouched = [&](const std::string& when) {
    for (const auto& p : planted) {
      SCOPED_TRACE(when + ": " + p.c->what);
      EXPECT_TRUE(fs::exists(p.record));
      EXPECT_EQ(readText(p.aside + "/keep"), "someone's");
    }
    EXPECT_EQ(readText(b.Directory + "/world.dat"), "world v1");
  };
  const auto warned = [&](const Planted& p) {
    const auto lines = activity();
    return std::count(lines.begin(), lines.end(), p.line);
  };

  app.settleWorkCutShort();
  app.core.moves.records.awaitRemovals();
  untouched("at start-up");
  for (const auto& p : planted) EXPECT_EQ(warned(p), 1) << p.line;
  EXPECT_FALSE(fs::exists(genuineAside));
  EXPECT_TRUE(logged(app, "info",
                     "Mavol finished removing \"" + genuineAside + "\", the old files of earlier work on \"Genuine\""));
  EXPECT_EQ(files(deleting).size(), planted.size());

  // The records of Alpha's folder wait while a bare folder is at its path; the first claim once it
  // is back tries them again.
  for (const auto& p : planted)
    if (p.c->how == Mount) ASSERT_EQ(::umount(p.aside.c_str()), 0);
  fs::rename(a.Directory, root + "/alpha-away");
  fs::create_directories(a.Directory);
  app.settleWorkCutShort();
  for (const auto& p : planted) EXPECT_EQ(warned(p), p.c->dir == a.Directory ? 1 : 2) << p.line;
  fs::remove(a.Directory);
  fs::rename(root + "/alpha-away", a.Directory);
  for (const auto& p : planted)
    if (p.c->how == Mount) ASSERT_TRUE(mountAt(p.aside));
  EXPECT_TRUE(app.backups.CreateBackup(a.ID));
  app.core.moves.records.awaitRemovals();
  untouched("at a claim");
  for (const auto& p : planted) EXPECT_EQ(warned(p), 2) << p.line;
  for (const auto& p : planted)
    if (p.c->how == Mount) EXPECT_EQ(::umount(p.aside.c_str()), 0);
}

// A rollback's removal whose folder's disk was not mounted at start-up (a bare mount point at its
// path) waits, saying so; once the disk is mounted, the first claim on the server finishes it in
// the running copy, and logs what went.
TEST_F(CutWork, ARemovalWhoseDiskIsMountedLateIsFinishedInTheRunningCopy) {
  if (::geteuid() != 0) GTEST_SKIP() << "bind mounts need root";
  const auto s = server("Late");
  auto snap = oldAndNew(s, 50);
  ASSERT_TRUE(snap) << errorOf(snap);
  endedRollback(snap->Path, s.Directory, true);
  const auto own = ownNames(s.Directory);
  ASSERT_EQ(own.size(), 1u);
  const std::string deleting = app.core.cfg.DataDir + "/deleting", disk = root + "/disk";
  ASSERT_EQ(files(deleting).size(), 1u);
  fs::create_directories(disk);
  fs::rename(s.Directory, disk + "/late");
  fs::create_directories(s.Directory);

  app.settleWorkCutShort();
  app.core.moves.records.awaitRemovals();
  EXPECT_TRUE(logged(app, "warn",
                     fmt::format("Mavol keeps \"{0}/{1}\" to be removed at a later start: its folder \"{0}\" is not "
                                 "there now (a disk not mounted?)",
                                 s.Directory, own[0])));
  EXPECT_EQ(files(deleting).size(), 1u);
  EXPECT_TRUE(fs::exists(disk + "/late/" + own[0]));

  ASSERT_EQ(::mount((disk + "/late").c_str(), s.Directory.c_str(), nullptr, MS_BIND, nullptr), 0);
  EXPECT_TRUE(app.backups.CreateBackup(s.ID));
  EXPECT_TRUE(eventually([&] { return files(deleting).empty(); }));
  app.core.moves.records.awaitRemovals();
  EXPECT_TRUE(ownNames(s.Directory).empty());
  EXPECT_EQ(tally(s.Directory, 50), (std::map<std::string, int>{{"N", 50}}));
  EXPECT_TRUE(logged(app, "info",
                     fmt::format("Mavol finished removing \"{}/{}\", the old files of earlier work on \"Late\"",
                                 s.Directory, own[0])));
  EXPECT_EQ(::umount(s.Directory.c_str()), 0);
}

// The start-up put-back begins only once its claim is seen by other copies: a second copy asked
// to start the server while that put-back is held is refused, and puts nothing back itself.
TEST_F(CutWork, AStartUpPutBackIsSeenByACopyStartedDuringIt) {
  const auto s = cutMidway("Shared");

  Hold h;
  hold = &h;
  firstPutBack = std::thread::id{};
  otherPutBacks = 0;
  archive::setMoveHook(holdFirstPutBack);
  FakeShell firstShell, secondShell;
  app::App first, second;
  first.startup(firstShell);
  ASSERT_TRUE(h.waitReached()) << "nothing put the rollback back";
  second.startup(secondShell);
  ASSERT_TRUE(secondShell.fatals.empty());
  signInAdmin(first);
  signInAdmin(second);
  second.core.cutWork.claimWait = std::chrono::milliseconds(0);
  const auto refused = second.servers.StartServer(s.ID);
  EXPECT_FALSE(refused);
  EXPECT_EQ(otherPutBacks, 0) << "the second copy put the folder back beside the first";
  h.release();
  EXPECT_TRUE(eventually([&] { return listed(first).empty(); })) << listed(first).dump();
  EXPECT_EQ(tally(s.Directory), (std::map<std::string, int>{{"O", kCutFiles}}));
  EXPECT_EQ(errorOf(refused), "an earlier rollback of this server was cut short and is being put back");
  second.shutdown();
  first.shutdown();
}

// Nor does any put-back of the start-up pass begin before then, in a task or otherwise: a copy
// whose claims are not shared yet puts nothing back, however long its tasks are waited for.
TEST_F(CutWork, NoStartUpPutBackBeginsBeforeTheClaimsAreShared) {
  const auto s = cutMidway("Unshared");
  const auto mixed = tally(s.Directory);

  app::Core unshared;
  unshared.cfg = app.core.cfg;
  auto db = database::DB::Open(unshared.cfg.DBPath);
  ASSERT_TRUE(db) << errorOf(db);
  unshared.db = *db;
  ASSERT_TRUE(unshared.moves.open(paths::join(unshared.cfg.DataDir, "moves")));
  unshared.cutWork.settleAtStart();
  (void)unshared.stopTasks(std::chrono::seconds(60));
  unshared.joinTasks();
  EXPECT_EQ(tally(s.Directory), mixed) << "put back before this copy's claims were shared";
  EXPECT_TRUE(unshared.moves.records.pendingFor(s.Directory));
  unshared.moves.close();
}

// A copy closed while its start-up put-back runs past the tasks' grace ends all the same: the
// put-back's removal of what it replaced, handed to a background task that can no longer start,
// is told so rather than waited for; the next start finishes the work.
TEST_F(CutWork, AClosingCopyWhosePutBackRunsOnStillEnds) {
  const auto s = cutMidway("Closing");

  Hold h;
  hold = &h;
  archive::setMoveHook(holdPutBack);
  auto closing = std::make_unique<app::App>();
  FakeShell closingShell;
  closing->startup(closingShell);
  ASSERT_TRUE(h.waitReached()) << "nothing put the rollback back";
  const std::stop_token stopped = closing->core.stopToken();
  std::promise<void> ended;
  auto done = ended.get_future();
  std::thread closer([&closing, &ended] {
    closing->shutdown();
    closing.reset();
    ended.set_value();
  });
  // Let go only once the tasks take no more: the removal's hand-off then finds none to run it.
  EXPECT_TRUE(eventually([&] { return stopped.stop_requested(); }));
  h.release();
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    closer.detach();
    FAIL() << "the closing copy never ended";
  }
  closer.join();
  archive::setMoveHook(nullptr);

  FakeShell nextShell;
  app::App next;
  next.startup(nextShell);
  ASSERT_TRUE(nextShell.fatals.empty());
  signInAdmin(next);
  EXPECT_TRUE(eventually([&] { return listed(next).empty() && ownNames(s.Directory).empty(); }))
      << listed(next).dump();
  EXPECT_EQ(tally(s.Directory), (std::map<std::string, int>{{"O", kCutFiles}}));
  next.shutdown();
}

// A cut that a copy beside a live one finds, or that the live one has not come to yet, is shown on
// the server's row at once, in both copies, without touching it: waiting, then being put back
// while the other copy's settle holds it, and the second window hears when that has ended.
TEST_F(CutWork, CutWorkIsShownInEveryCopyBeforeAnyPressAndFollowedToItsEnd) {
  const auto s = server("Seen");
  const auto other = server("Other");
  auto snap = oldAndNew(s, 200);
  ASSERT_TRUE(snap) << errorOf(snap);
  cutRollback(snap->Path, s.Directory, 201);
  const auto cut = tally(s.Directory, 200);
  ASSERT_GT(cut.count("N"), 0u);

  FakeShell secondShell;
  app::App second;
  second.startup(secondShell);
  ASSERT_TRUE(secondShell.fatals.empty());
  ASSERT_TRUE(app.core.user());
  second.core.setUser(*app.core.user());
  const auto shownAs = [&](app::App& of, std::string_view state) {
    const Json l = listed(of);
    return l.is_array() && l.size() == 1 && l[0]["serverId"] == s.ID && l[0]["work"] == "rollback" &&
           l[0]["state"] == state && l[0]["folder"] == s.Directory;
  };
  EXPECT_TRUE(shownAs(app, "waiting")) << listed(app).dump();
  EXPECT_TRUE(shownAs(second, "waiting")) << listed(second).dump();
  EXPECT_EQ(listed(second)[0]["text"],
            "an earlier rollback of this server was cut short; it is put back before any other work on it");
  EXPECT_EQ(tally(s.Directory, 200), cut) << "a listing acted on the record";
  EXPECT_EQ(ownNames(s.Directory).size(), 1u);

  // The first copy's press begins the put-back, held at its first rename.
  Hold h;
  hold = &h;
  archive::setMoveHook(holdPutBack);
  app.core.cutWork.claimWait = std::chrono::milliseconds(0);
  EXPECT_FALSE(app.servers.StartServer(s.ID));
  ASSERT_TRUE(h.waitReached()) << "nothing put the rollback back";
  second.otherCopies.follow();
  auto told = cutWorkEvents(secondShell, s.ID);
  EXPECT_FALSE(told.empty() || told.back()["state"] != "settling") << Json(told).dump();
  EXPECT_TRUE(cutWorkEvents(secondShell, other.ID).empty());
  EXPECT_TRUE(shownAs(second, "settling")) << listed(second).dump();

  h.release();
  ASSERT_TRUE(eventually([&] { return listed(app).empty(); })) << listed(app).dump();
  second.otherCopies.follow();
  told = cutWorkEvents(secondShell, s.ID);
  EXPECT_EQ(told.back()["state"], "done");
  EXPECT_TRUE(listed(second).empty()) << listed(second).dump();
  EXPECT_EQ(tally(s.Directory, 200), (std::map<std::string, int>{{"O", 200}}));
  second.shutdown();
}

// A settle asked for by a server whose folder lies inside the cut folder holds the whole cut folder
// as the work of the server whose folder it is: a sibling inside meets it, and all of it is put back.
TEST_F(CutWork, ASettleAskedFromInsideACutFolderPutsTheWholeFolderBack) {
  const auto outer = server("Outer");
  fs::create_directories(outer.Directory + "/inner");
  fs::create_directories(outer.Directory + "/sibling");
  writeText(outer.Directory + "/sibling/world.dat", "N");
  auto snap = oldAndNew(outer, 400);
  ASSERT_TRUE(snap) << errorOf(snap);
  writeText(outer.Directory + "/sibling/world.dat", "O");
  const auto inner = inPlace("Inner", outer.Directory + "/inner", game.ID);
  const auto sibling = inPlace("Sibling", outer.Directory + "/sibling", game.ID);
  cutRollback(snap->Path, outer.Directory, 200);

  Hold h;
  hold = &h;
  archive::setMoveHook(holdPutBack);
  app.core.cutWork.claimWait = std::chrono::milliseconds(0);
  auto asked = app.core.claimServer(inner.ID, app::ServerClaims::Kind::Snapshot);
  ASSERT_TRUE(h.waitReached());
  const std::string held = "an earlier rollback of the server \"Outer\" was cut short and is being put back: its "
                           "folder holds this server's folder";
  EXPECT_EQ(refusalOf(asked), held);
  EXPECT_EQ(errorOf(app.servers.StartServer(sibling.ID)), held);
  EXPECT_EQ(errorOf(app.backups.CreateBackup(outer.ID)),
            "an earlier rollback of this server was cut short and is being put back");
  const Json shown = listed(app);
  ASSERT_EQ(shown.size(), 1u) << shown.dump();
  EXPECT_EQ(shown[0]["serverId"], outer.ID);
  EXPECT_EQ(shown[0]["folder"], outer.Directory);
  h.release();

  EXPECT_TRUE(eventually([&] { return listed(app).empty(); })) << listed(app).dump();
  EXPECT_EQ(tally(outer.Directory, 400), (std::map<std::string, int>{{"O", 400}}));
  EXPECT_EQ(readText(outer.Directory + "/sibling/world.dat"), "O");
  EXPECT_TRUE(logged(app, "warn", "Rollback of \"Outer\" was cut short; its files were put back as they were before it"));
  EXPECT_EQ(refusalOf(app.core.claimServer(inner.ID, app::ServerClaims::Kind::Snapshot)), "");
}

// Cut work belongs to the folder: a server whose cut rollback waits for its folder is deleted
// keeping its files, the record stays, and an import of the folder, once it is back, puts the
// rollback back before it takes the folder. A delete with files of a folder that is not there is
// refused, naming it.
TEST_F(CutWork, CutWorkOutlivesItsServerAndIsPutBackBeforeAnImportOfItsFolder) {
  const int64_t java = catalogueGame("minecraft-java").ID;
  const std::string folder = root + "/games/world";
  fs::create_directories(folder);
  writeText(folder + "/server.properties", "server-port=25570\n");
  writeText(folder + "/eula.txt", "eula=true\n");
  writeText(folder + "/server.jar", "jar");
  const auto away = inPlace("Away", folder, java);
  auto snap = oldAndNew(away, 200);
  ASSERT_TRUE(snap) << errorOf(snap);
  cutRollback(snap->Path, folder, 100);
  fs::rename(folder, root + "/games/moved");

  const std::string waits = "an earlier rollback was cut short and its folder \"" + folder +
                            "\" is not there now: mount the disk, or put the folder back, then try again";
  EXPECT_EQ(errorOf(app.servers.StartServer(away.ID)), waits);
  EXPECT_TRUE(eventually([&] { return listed(app).size() == 1 && listed(app)[0]["state"] == "waiting"; }))
      << listed(app).dump();
  EXPECT_EQ(listed(app)[0]["text"], waits);
  ASSERT_TRUE(app.servers.DeleteServer(away.ID, false));
  EXPECT_TRUE(app.core.moves.records.pendingFor(folder)) << "the deletion dropped the cut work";

  fs::rename(root + "/games/moved", folder);
  app::ImportInput in;
  in.Path = folder;
  in.GameID = java;
  in.Name = "Back";
  in.Mode = "inplace";
  // While the put-back it began runs, the import is refused, saying so, and stores nothing.
  Hold h;
  hold = &h;
  archive::setMoveHook(holdPutBack);
  app.core.cutWork.claimWait = std::chrono::milliseconds(0);
  EXPECT_EQ(errorOf(app.imports.ImportServer(in)),
            "an earlier rollback of this server was cut short and is being put back");
  ASSERT_TRUE(h.waitReached());
  EXPECT_TRUE(app.servers.GetServers().value().empty());
  h.release();
  Result<database::Server> imported = fail("not tried");
  EXPECT_TRUE(eventually([&] { return (imported = app.imports.ImportServer(in)).has_value(); }));
  ASSERT_TRUE(imported) << errorOf(imported);
  EXPECT_FALSE(h.timedOut);
  EXPECT_EQ(tally(folder, 200), (std::map<std::string, int>{{"O", 200}}));
  EXPECT_FALSE(app.core.moves.records.pendingFor(folder));
  // What the put-back took out again is set aside, then removed in the background.
  EXPECT_TRUE(eventually([&] {
    for (const auto& e : fs::directory_iterator(folder))
      if (archive::isStagingName(e.path().filename().string())) return false;
    return true;
  }));

  const auto gone = server("Gone");
  fs::rename(gone.Directory, root + "/gone-elsewhere");
  EXPECT_EQ(errorOf(app.servers.DeleteServer(gone.ID, true)),
            "this server's folder \"" + gone.Directory +
                "\" is not there now: mount the disk, or put the folder back, then try again, or delete the server "
                "and keep its files");
  EXPECT_TRUE(app.servers.GetServer(gone.ID));
  EXPECT_TRUE(app.servers.DeleteServer(gone.ID, false));
}

// A server imported in place writes only into the folder it was imported from: with another folder
// at its path (a disk's bare mount point), or none, a restore, a rollback, an install and a start
// are refused, and nothing is created or written. A user who moved the folder deletes the server,
// keeping its files, and imports it from where it is now.
TEST_F(CutWork, AFolderImportedInPlaceGetsNoWritesWhereItIsNotThere) {
  const int64_t java = catalogueGame("minecraft-java").ID;
  const std::string disk = root + "/disk", folder = disk + "/vale";
  fs::create_directories(folder);
  writeText(folder + "/server.properties", "server-port=25570\n");
  writeText(folder + "/server.jar", "jar");
  writeText(folder + "/world.dat", "v1");
  const auto s = inPlace("Vale", folder, java);
  auto backup = app.backups.CreateBackup(s.ID);
  auto snap = app.snapshots.CreateSnapshot(s.ID, "");
  ASSERT_TRUE(backup && snap);
  EXPECT_FALSE(app.core.db->GetSettingDefault(database::serverKey(s.ID, "folder_identity"), "").empty())
      << "the first work did not record the folder";

  const std::string notThere = "this server's folder \"" + folder +
                               "\" is not there now: mount the disk, or put the folder back, then try again";
  auto refusedAll = [&] {
    EXPECT_EQ(errorOf(app.backups.RestoreBackup(backup->ID)), notThere);
    EXPECT_EQ(errorOf(app.snapshots.RestoreSnapshot(snap->ID)), notThere);
    EXPECT_EQ(errorOf(app.install.InstallServerFiles(s.ID)), notThere);
    EXPECT_EQ(errorOf(app.servers.StartServer(s.ID)), notThere);
  };
  {
    SCOPED_TRACE("another folder at its path");
    fs::rename(folder, root + "/vale-real");
    fs::create_directory(folder);
    refusedAll();
    EXPECT_TRUE(fs::is_empty(folder));
  }
  {
    SCOPED_TRACE("nothing at its path");
    fs::remove(folder);
    fs::rename(disk, root + "/disk-away");
    refusedAll();
    EXPECT_FALSE(fs::exists(disk));
  }
  fs::rename(root + "/disk-away", disk);
  {
    SCOPED_TRACE("a tmpfs mounted at its path");
    fs::create_directory(folder);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m") == 0) {
      refusedAll();
      EXPECT_TRUE(fs::is_empty(folder));
      EXPECT_EQ(::umount(folder.c_str()), 0);
    }
    fs::remove(folder);
  }

  // Moved for good: deleted keeping its files, and imported from where it is now.
  ASSERT_TRUE(app.servers.DeleteServer(s.ID, false));
  app::ImportInput in;
  in.Path = root + "/vale-real";
  in.GameID = java;
  in.Name = "Vale";
  in.Mode = "inplace";
  auto again = app.imports.ImportServer(in);
  ASSERT_TRUE(again) << errorOf(again);
  auto rebacked = app.backups.CreateBackup(again->ID);
  ASSERT_TRUE(rebacked) << errorOf(rebacked);
  writeText(root + "/vale-real/world.dat", "v2");
  EXPECT_TRUE(app.backups.RestoreBackup(rebacked->ID)) << errorOf(app.backups.RestoreBackup(rebacked->ID));
  EXPECT_EQ(readText(root + "/vale-real/world.dat"), "v1");
}

}  // namespace
}  // namespace mavol::testing
