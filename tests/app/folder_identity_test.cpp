// A server's folder as work holds it: opened once, checked on that descriptor, written only through
// it, and answered ok for only while its path still names it. The folder imported in place is
// known by its identity from its import on; one stored before identities, from its first work in a
// folder that holds something; one on a disk numbered anew, by its volume; and another folder at
// its path is taken only where the user says it is the server's.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "app/app.hpp"
#include "archive/restore.hpp"
#include "archive/staging.hpp"
#include "archive/tree.hpp"
#include "common/files.hpp"
#include "database/records.hpp"
#include "server_fixture.hpp"
#include "support/loop_image.hpp"

namespace mavol::testing {
namespace {

namespace fs = std::filesystem;

std::function<void()> onPlanned;
void plannedHook(archive::Step step) {
  if (step == archive::Step::Planned && onPlanned) onPlanned();
}

class FolderHeld : public AppServers {
 protected:
  void SetUp() override {
    AppServers::SetUp();
    java = catalogueGame("minecraft-java").ID;
  }
  void TearDown() override {
    archive::setStepHook(nullptr);
    onPlanned = nullptr;
    app.core.folders.afterOpen = nullptr;
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) (void)::umount2(it->c_str(), MNT_DETACH);
    AppServers::TearDown();
  }

  // A server folder a game is found in, as an import needs.
  void fill(const std::string& folder, const std::string& world) {
    fs::create_directories(folder);
    writeText(folder + "/server.properties", "server-port=25570\n");
    writeText(folder + "/server.jar", "jar");
    writeText(folder + "/world.dat", world);
  }
  database::Server importInPlace(const std::string& folder) {
    app::ImportInput in;
    in.Path = folder;
    in.GameID = java;
    in.Name = fs::path(folder).filename().string();
    in.Mode = "inplace";
    auto s = app.imports.ImportServer(in);
    EXPECT_TRUE(s) << errorOf(s);
    return s ? *s : database::Server{};
  }
  std::string identity(int64_t id) {
    return app.core.db->GetSettingDefault(database::serverKey(id, "folder_identity"), "");
  }
  bool mountTmpfs(const std::string& at) {
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=4m") != 0) return false;
    mounts.push_back(at);
    return true;
  }
  static std::string notThere(const std::string& folder) {
    return "this server's folder \"" + folder +
           "\" is not there now: mount the disk, or put the folder back, then try again";
  }
  // The refusal where another folder with files is at the path.
  static std::string anotherThere(const std::string& folder) {
    return notThere(folder) + ", or take the folder that is there now";
  }
  static files::FolderIdentity seen(const std::string& folder) {
    auto fd = files::openFolder(folder);
    EXPECT_TRUE(fd) << folder;
    auto id = fd ? files::folderIdentity(fd->get(), folder) : Result<files::FolderIdentity>(fail("not open"));
    EXPECT_TRUE(id) << errorOf(id);
    return id.value_or(files::FolderIdentity{});
  }
  std::string snapshot(int64_t id) { return errorOf(app.snapshots.CreateSnapshot(id, "")); }
  // A server of the game kept in place in folder, which holds the fake game server.
  database::Server inPlaceServer(const std::string& folder, const database::Game& game) {
    fs::create_directories(folder);
    fs::create_symlink(FAKE_GAME_SERVER, folder + "/fake_server");
    database::Server in;
    in.Name = fs::path(folder).filename().string();
    in.GameID = game.ID;
    in.Directory = folder;
    auto s = app.core.db->CreateServer(in);
    EXPECT_TRUE(s) << errorOf(s);
    if (!s) return {};
    EXPECT_TRUE(app.core.inPlace.record(s->ID, folder));
    return *s;
  }
  // What is at the path right after the work opened and checked it: the folder renamed to away
  // and an empty one in its place, as a disk's bare mount point looks.
  void replaceOnOpen(const std::string& folder, const std::string& away) {
    app.core.folders.afterOpen = [=, done = false](const database::Server&) mutable {
      if (std::exchange(done, true)) return;
      fs::rename(folder, away);
      fs::create_directory(folder);
    };
  }
  // The folder back at its path in place of what stood there.
  static void putBack(const std::string& folder, const std::string& away) {
    fs::remove_all(folder);
    fs::rename(away, folder);
  }
  static bool holdsStaging(const std::string& folder) {
    for (const auto& e : fs::directory_iterator(folder))
      if (archive::isStagingName(e.path().filename().string())) return true;
    return false;
  }

  // A FUSE file system at `at` showing the folder `from` (bindfs, `options` given to it).
  bool mountFuse(const std::string& from, const std::string& at, const std::string& options = "") {
    if (std::system(("bindfs " + options + " '" + from + "' '" + at + "'").c_str()) != 0) return false;
    mounts.push_back(at);
    return true;
  }
  bool bindMount(const std::string& from, const std::string& at) {
    if (::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    mounts.push_back(at);
    return true;
  }
  void unmountLast() {
    ASSERT_FALSE(mounts.empty());
    ASSERT_EQ(::umount2(mounts.back().c_str(), MNT_DETACH), 0) << mounts.back();
    mounts.pop_back();
  }
  static std::string managed(const std::string& name) {
    return "Mavol already manages this folder as \"" + name + "\".";
  }

  int64_t java = 0;
  std::vector<std::string> mounts;
};

// The folder is replaced, or its disk lazily unmounted, after the restore opened and checked it
// (before anything is staged, or once the staging folder is made): the restore fails with the
// "not there" text, writes nothing at the path, leaves nothing in the folder it opened, and a
// restore with the folder back goes ahead.
TEST_F(FolderHeld, ARestoreWhoseFolderGoesAfterItsCheckWritesNothingAtThePath) {
  enum class When { AfterOpen, OncePlanned };
  enum class How { Replaced, Unmounted };
  struct Case {
    const char* name;
    bool snapshot;
    When when;
    How how;
  };
  const Case cases[] = {
      {"backup, replaced after its open", false, When::AfterOpen, How::Replaced},
      {"backup, replaced once planned", false, When::OncePlanned, How::Replaced},
      {"snapshot, replaced after its open", true, When::AfterOpen, How::Replaced},
      {"snapshot, replaced once planned", true, When::OncePlanned, How::Replaced},
      {"backup, unmounted after its open", false, When::AfterOpen, How::Unmounted},
      {"backup, unmounted once planned", false, When::OncePlanned, How::Unmounted},
      {"snapshot, unmounted after its open", true, When::AfterOpen, How::Unmounted},
      {"snapshot, unmounted once planned", true, When::OncePlanned, How::Unmounted},
  };
  archive::setStepHook(plannedHook);
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = root + "/disk" + std::to_string(++round), away = folder + "-away";
    fs::create_directories(folder);
    if (c.how == How::Unmounted && (::geteuid() != 0 || !mountTmpfs(folder))) {
      std::cout << "[ skipped  ] " << c.name << ": needs root to mount a file system at the folder\n";
      continue;
    }
    fill(folder, "v1");
    const auto s = importInPlace(folder);
    auto backup = app.backups.CreateBackup(s.ID);
    auto snap = app.snapshots.CreateSnapshot(s.ID, "");
    ASSERT_TRUE(backup && snap);
    writeText(folder + "/world.dat", "v2");
    auto restore = [&] {
      return c.snapshot ? app.snapshots.RestoreSnapshot(snap->ID) : app.backups.RestoreBackup(backup->ID);
    };

    bool gone = false;
    auto take = [&] {
      if (gone) return;
      gone = true;
      if (c.how == How::Replaced) {
        fs::rename(folder, away);
        fs::create_directory(folder);
      } else {
        ASSERT_EQ(::umount2(folder.c_str(), MNT_DETACH), 0);
        mounts.pop_back();
      }
    };
    if (c.when == When::AfterOpen) app.core.folders.afterOpen = [&](const database::Server&) { take(); };
    else onPlanned = take;
    EXPECT_EQ(errorOf(restore()), notThere(folder));
    app.core.folders.afterOpen = nullptr;
    onPlanned = nullptr;
    ASSERT_TRUE(gone);
    EXPECT_TRUE(fs::is_empty(folder)) << "written at the path";
    if (c.how == How::Unmounted) continue;  // the disk went with its last descriptor

    EXPECT_EQ(readText(away + "/world.dat"), "v2");
    app.core.moves.records.awaitRemovals();  // what the restore staged goes in the background
    EXPECT_FALSE(holdsStaging(away));
    fs::remove(folder);
    fs::rename(away, folder);
    EXPECT_TRUE(restore()) << errorOf(restore());
    EXPECT_EQ(readText(folder + "/world.dat"), "v1");
  }
}

// A start whose folder is replaced right after its check runs nothing at the path and is refused;
// with the folder back, the server runs in it.
TEST_F(FolderHeld, AStartWhoseFolderGoesAfterItsCheckRunsNothingAtThePath) {
  const std::string folder = root + "/vale", away = root + "/vale-away";
  const auto s = inPlaceServer(folder, fakeGame("--report seen.json --ready --echo"));
  replaceOnOpen(folder, away);
  EXPECT_EQ(errorOf(app.servers.StartServer(s.ID)), notThere(folder));
  EXPECT_FALSE(app.core.pm->IsRunning(s.ID));
  EXPECT_TRUE(fs::is_empty(folder)) << "written at the path";
  EXPECT_FALSE(fs::exists(away + "/seen.json"));

  putBack(folder, away);
  ASSERT_TRUE(app.servers.StartServer(s.ID));
  ASSERT_TRUE(eventually([&] { return parseJson(readText(folder + "/seen.json")).has_value(); }));
  EXPECT_EQ(parseJson(readText(folder + "/seen.json")).value()["cwd"], folder);
  ASSERT_TRUE(app.servers.StopServer(s.ID));
  ASSERT_TRUE(waitStopped(s.ID));
}

// A delete with the files whose folder is replaced, or its disk lazily unmounted, right after its
// check sets nothing else aside and keeps the server; with the folder back, both go.
TEST_F(FolderHeld, ADeleteWhoseFolderGoesAfterItsCheckKeepsTheServer) {
  const auto game = fakeGame("--wait");
  for (const bool unmounted : {false, true}) {
    SCOPED_TRACE(unmounted ? "unmounted" : "replaced");
    const auto s = fakeServer(game, unmounted ? "Disk" : "Vale");
    const std::string folder = s.Directory, away = root + "/away-" + s.Name;
    if (unmounted) fs::remove(folder + "/fake_server");  // the bare mount point holds nothing
    if (unmounted && (::geteuid() != 0 || !mountTmpfs(folder))) {
      std::cout << "[ skipped  ] unmounted: needs root to mount a file system at the folder\n";
      continue;
    }
    writeText(folder + "/world.dat", "v1");
    if (unmounted) {
      app.core.folders.afterOpen = [&, done = false](const database::Server&) mutable {
        if (std::exchange(done, true)) return;
        ASSERT_EQ(::umount2(folder.c_str(), MNT_DETACH), 0);
        mounts.pop_back();
      };
    } else {
      replaceOnOpen(folder, away);
    }
    EXPECT_EQ(errorOf(app.servers.DeleteServer(s.ID, true)),
              notThere(folder) + ", or delete the server and keep its files");
    ASSERT_TRUE(app.core.db->GetServer(s.ID)) << "the server went";
    ASSERT_TRUE(fs::is_directory(folder)) << "what was at the path is not back";
    EXPECT_TRUE(fs::is_empty(folder));
    const std::string records = app.core.cfg.DataDir + "/deleting";
    EXPECT_TRUE(!fs::exists(records) || fs::is_empty(records)) << "a delete left its record";
    if (unmounted) continue;  // the disk went with its last descriptor

    EXPECT_EQ(readText(away + "/world.dat"), "v1");
    putBack(folder, away);
    ASSERT_TRUE(app.servers.DeleteServer(s.ID, true));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(app.core.db->GetServer(s.ID));
  }
}

// A backup or a snapshot whose folder is replaced after it was checked is not made of what is
// found at the path instead.
TEST_F(FolderHeld, ABackupOrSnapshotWhoseFolderGoesAfterItsCheckIsNotMade) {
  const std::string folder = root + "/vale", away = root + "/vale-away";
  fill(folder, "v1");
  const auto s = importInPlace(folder);
  app.core.folders.afterOpen = [&](const database::Server&) {
    fs::rename(folder, away);
    fill(folder, "other");
  };
  EXPECT_EQ(errorOf(app.backups.CreateBackup(s.ID)), notThere(folder));
  fs::remove_all(folder);
  fs::rename(away, folder);
  EXPECT_EQ(errorOf(app.snapshots.CreateSnapshot(s.ID, "")), notThere(folder));
  app.core.folders.afterOpen = nullptr;
  EXPECT_TRUE(app.core.db->ListBackups(s.ID).value().empty());
  EXPECT_TRUE(app.core.db->ListSnapshots(s.ID).value().empty());
  EXPECT_TRUE(fs::is_empty(app.core.cfg.BackupsDir));
}

// A start's settings go into the folder it checked, never into one found at the path after the
// check (where a disk's bare mount point may hold stale files of its own): the start is refused
// with the "not there" text and what stands at the path is left as it was.
TEST_F(FolderHeld, AStartWritesItsSettingsOnlyInTheFolderItChecked) {
  const struct {
    const char* slug;
    const char* written;  // the file the start's settings write
    bool planted;         // whether the folder at the path holds that file too
  } cases[] = {
      {"terraria", "serverconfig.txt", false},
      {"minecraft-bedrock", "server.properties", true},  // its settings and the transport write only an existing file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slug);
    const std::string folder = root + "/" + c.slug, away = folder + "-away";
    const auto s = inPlaceServer(folder, catalogueGame(c.slug));
    writeText(folder + "/" + c.written, "checked=1\n");
    ASSERT_TRUE(app.core.db->SetSetting(database::serverKey(s.ID, "game_settings"), R"({"transport":"nethernet"})"));
    app.core.folders.afterOpen = [&, done = false](const database::Server&) mutable {
      if (std::exchange(done, true)) return;
      fs::rename(folder, away);
      fs::create_directory(folder);
      if (c.planted) writeText(folder + "/" + c.written, "planted=1\n");
    };
    EXPECT_EQ(errorOf(app.servers.StartServer(s.ID)), notThere(folder));
    app.core.folders.afterOpen = nullptr;
    EXPECT_FALSE(app.core.pm->IsRunning(s.ID));
    if (c.planted) EXPECT_EQ(readText(folder + "/" + c.written), "planted=1\n") << "written at the path";
    else EXPECT_TRUE(fs::is_empty(folder)) << "written at the path";
    EXPECT_NE(readText(away + "/" + c.written).find("port="), std::string::npos) << "not written in the folder checked";
    putBack(folder, away);
  }
}

// A backup or a snapshot reads the folder it checked, never one found at the path after the
// check: here one it could not read whole (a link in it leads to a folder), whose read error would
// show instead of the "not there" text.
TEST_F(FolderHeld, ABackupOrSnapshotReadsOnlyTheFolderItChecked) {
  const std::string folder = root + "/vale", away = root + "/vale-away";
  fill(folder, "v1");
  const auto s = importInPlace(folder);
  const struct {
    const char* name;
    std::function<std::string()> work;
  } cases[] = {
      {"backup", [&] { return errorOf(app.backups.CreateBackup(s.ID)); }},
      {"snapshot", [&] { return snapshot(s.ID); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.core.folders.afterOpen = [&, done = false](const database::Server&) mutable {
      if (std::exchange(done, true)) return;
      fs::rename(folder, away);
      fill(folder, "planted");
      fs::create_directory_symlink(".", folder + "/loop");
    };
    EXPECT_EQ(c.work(), notThere(folder));
    app.core.folders.afterOpen = nullptr;
    putBack(folder, away);
  }
  EXPECT_TRUE(app.core.db->ListBackups(s.ID).value().empty());
  EXPECT_TRUE(app.core.db->ListSnapshots(s.ID).value().empty());
  EXPECT_TRUE(fs::is_empty(app.core.cfg.BackupsDir));
  // Read through the descriptor, the folder still backs up whole.
  ASSERT_TRUE(app.backups.CreateBackup(s.ID));
  EXPECT_EQ(snapshot(s.ID), "");
}

// Another folder at the path, one that holds files too, is not the server's: the Files tab's reads
// and writes and every work are refused with the "not there" text and the offer to take it, and
// nothing is written there.
// A disk mounted at the path in place of the one imported there has a root of the same inode, so
// only the file system's id tells them apart.
TEST_F(FolderHeld, AnotherFolderAtThePathIsRefused) {
  auto refusedAll = [&](const database::Server& s, const std::string& folder) {
    auto backup = app.core.db->ListBackups(s.ID);
    ASSERT_TRUE(backup && !backup->empty());
    EXPECT_EQ(errorOf(app.files.ListFiles(s.ID, "")), anotherThere(folder));
    EXPECT_EQ(errorOf(app.files.ReadFile(s.ID, "world.dat")), anotherThere(folder));
    EXPECT_EQ(errorOf(app.files.WriteFile(s.ID, "world.dat", "x")), anotherThere(folder));
    EXPECT_EQ(errorOf(app.files.CreateFolder(s.ID, "made")), anotherThere(folder));
    EXPECT_EQ(errorOf(app.backups.RestoreBackup(backup->front().ID)), anotherThere(folder));
    EXPECT_EQ(errorOf(app.servers.StartServer(s.ID)), anotherThere(folder));
    // None of its files are there, so the page asks why (ListFiles) before anything is pressed.
    EXPECT_FALSE(app.install.ServerHasFiles(s.ID));
    EXPECT_EQ(readText(folder + "/world.dat"), "other");
    EXPECT_FALSE(fs::exists(folder + "/made"));
    EXPECT_FALSE(holdsStaging(folder));
  };
  {
    SCOPED_TRACE("a folder renamed away and another made at its path");
    const std::string folder = root + "/vale";
    fill(folder, "v1");
    const auto s = importInPlace(folder);
    ASSERT_TRUE(app.backups.CreateBackup(s.ID));
    ASSERT_TRUE(app.files.ListFiles(s.ID, ""));
    EXPECT_TRUE(app.install.ServerHasFiles(s.ID));
    fs::rename(folder, root + "/vale-away");
    fill(folder, "other");
    refusedAll(s, folder);
  }
  {
    SCOPED_TRACE("a disk mounted at the path in place of another");
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount file systems at the folder";
    const std::string folder = root + "/mount";
    fs::create_directories(folder);
    ASSERT_TRUE(mountTmpfs(folder));
    fill(folder, "v1");
    const auto s = importInPlace(folder);
    ASSERT_TRUE(app.backups.CreateBackup(s.ID));
    struct stat before{};
    ASSERT_EQ(::stat(folder.c_str(), &before), 0);
    ASSERT_EQ(::umount2(folder.c_str(), MNT_DETACH), 0);
    mounts.pop_back();
    ASSERT_TRUE(mountTmpfs(folder));
    fill(folder, "other");
    struct stat after{};
    ASSERT_EQ(::stat(folder.c_str(), &after), 0);
    ASSERT_EQ(before.st_ino, after.st_ino) << "the roots differ by inode: the id's part is not what is shown";
    refusedAll(s, folder);
  }
}

// An import in place records its folder's identity with the server. A server stored before
// identities takes the folder found at its path from its first work on, unless that folder is
// empty (a disk's bare mount point): then it is not there, and nothing is recorded.
TEST_F(FolderHeld, TheIdentityIsRecordedAtAnImportInPlaceAndNotForAnEmptyFolder) {
  const std::string imported = root + "/imported";
  fill(imported, "v1");
  const auto s = importInPlace(imported);
  EXPECT_FALSE(identity(s.ID).empty()) << "the import did not record its folder";

  const std::string folder = root + "/legacy";
  fs::create_directories(folder);
  database::Server in;
  in.Name = "Legacy";
  in.GameID = java;
  in.Directory = folder;
  const auto legacy = app.core.db->CreateServer(in).value();
  EXPECT_EQ(errorOf(app.files.ListFiles(legacy.ID, "")), notThere(folder));
  EXPECT_EQ(errorOf(app.snapshots.CreateSnapshot(legacy.ID, "")), notThere(folder));
  EXPECT_EQ(errorOf(app.install.InstallServerFiles(legacy.ID)), notThere(folder));
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_EQ(identity(legacy.ID), "");

  writeText(folder + "/world.dat", "v1");
  EXPECT_TRUE(app.files.ListFiles(legacy.ID, "")) << "a folder that holds files is the server's";
  EXPECT_FALSE(identity(legacy.ID).empty());
  fs::rename(folder, root + "/legacy-away");
  fill(folder, "other");
  EXPECT_EQ(errorOf(app.files.ListFiles(legacy.ID, "")), anotherThere(folder));
}

// Another folder with files at the path is refused with the offer to take it, an empty one (a
// bare mount point, say) without it and can't be taken; one replaced after the take opened it is
// not taken; once taken, work goes on in it and the new identity is stored.
TEST_F(FolderHeld, TheFolderThereNowIsTakenOnlyWhenAsked) {
  const std::string folder = root + "/games/vale";
  fill(folder, "v1");
  const auto s = importInPlace(folder);
  const std::string first = identity(s.ID);
  fs::rename(folder, root + "/games/vale-away");
  fs::create_directory(folder);

  EXPECT_EQ(snapshot(s.ID), notThere(folder));
  EXPECT_EQ(errorOf(app.core.inPlace.TakeServerFolder(s.ID)),
            "the folder \"" + folder + "\" is empty, so Mavol does not take it for this server's: mount the disk, or "
            "put the server's files in it, then try again");
  EXPECT_EQ(identity(s.ID), first);

  fill(folder, "other");
  EXPECT_EQ(snapshot(s.ID), anotherThere(folder));
  signIn("user");
  EXPECT_EQ(errorOf(app.core.inPlace.TakeServerFolder(s.ID)), "administrator access required");
  signIn("admin");
  app.core.folders.afterOpen = [&](const database::Server&) {
    fs::rename(folder, root + "/games/vale-other");
    fill(folder, "third");
  };
  EXPECT_EQ(errorOf(app.core.inPlace.TakeServerFolder(s.ID)), notThere(folder));
  app.core.folders.afterOpen = nullptr;
  EXPECT_EQ(identity(s.ID), first);
  ASSERT_TRUE(app.core.inPlace.TakeServerFolder(s.ID));
  EXPECT_EQ(identity(s.ID), files::identityText(seen(folder)));
  EXPECT_NE(identity(s.ID), first);
  EXPECT_EQ(snapshot(s.ID), "");
  const auto lines = activity();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "\"" + s.Name + "\" now uses the folder that is there now: " + folder),
            lines.end());
}

// A server on an XFS disk, stored with the identity of before volumes were known: its first work
// matches it as it always did and stores the form with the volume, so once the disk is mounted
// through another loop device (f_fsid there is the device number, so it changes) its work goes on.
TEST_F(FolderHeld, AServerOnAnXfsDiskNumberedAnewWorksOn) {
  const auto kind = LoopImage::xfs();
  if (auto why = LoopImage::unavailable(kind); !why.empty()) GTEST_SKIP() << "xfs: " << why;
  fs::create_directories(root + "/xfs");
  LoopImage disk;
  const std::string uuid = "0d8e3c4a-51f2-4b7e-9c06-7a2b1e5d3f98";
  ASSERT_EQ(disk.setUp(kind, root + "/xfs", uuid), "");
  const std::string folder = disk.mountPoint() + "/vale";
  fill(folder, "v1");
  const auto s = importInPlace(folder);
  const auto now = seen(folder);
  ASSERT_EQ(now.volume, uuid);
  ASSERT_TRUE(app.core.db->SetSetting(database::serverKey(s.ID, "folder_identity"),
                                      files::identityText(files::FolderIdentity{"", now.fsid, now.ino})));
  EXPECT_EQ(snapshot(s.ID), "");
  EXPECT_EQ(identity(s.ID), files::identityText(now));

  ASSERT_EQ(disk.renumber(), "");
  EXPECT_EQ(snapshot(s.ID), "");
}

// What the import in place refuses is not taken either: with a bind mount at an in-place server's
// path of another server's folder (imported in place, or made in the servers folder), the data
// folder, a folder of its own or "/", the take is refused with the scan's text and the identity
// stays; a folder of the user's mounted there is taken.
TEST_F(FolderHeld, TheFolderTakenIsNeverAnotherServersNorMavolsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to bind mount folders at the server's path";
  const std::string folder = root + "/games/vale";
  fill(folder, "v1");
  const auto s = importInPlace(folder);
  const std::string first = identity(s.ID);
  fs::rename(folder, root + "/games/vale-away");
  fs::create_directory(folder);
  const std::string otherFolder = root + "/games/other";
  fill(otherFolder, "o");
  const auto other = importInPlace(otherFolder);
  const auto made = fakeServer(fakeGame("--wait"), "Made");
  ASSERT_TRUE(app.backups.CreateBackup(other.ID));  // so that the backups folder holds something
  const std::string holds = "That folder holds Mavol's own data folder.",
                    inside = "That folder is inside Mavol's own data folder.";
  const struct {
    const char* what;
    std::string source, refusal;
  } cases[] = {
      {"another server's folder imported in place", otherFolder, managed(other.Name)},
      {"a server's folder of the servers folder", made.Directory, managed(made.Name)},
      {"the data folder", app.core.cfg.DataDir, holds},
      {"the backups folder", app.core.cfg.BackupsDir, inside},
      {"the servers folder", app.core.cfg.ServersDir, inside},
      {"the root folder", "/", holds},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(bindMount(c.source, folder));
    EXPECT_EQ(errorOf(app.core.inPlace.TakeServerFolder(s.ID)), c.refusal);
    EXPECT_EQ(identity(s.ID), first);
    unmountLast();
  }
  const std::string users = root + "/copied-back";
  fill(users, "v1");
  ASSERT_TRUE(bindMount(users, folder));
  EXPECT_TRUE(app.core.inPlace.TakeServerFolder(s.ID));
  EXPECT_EQ(identity(s.ID), files::identityText(seen(folder)));
}

// On a file system that keeps no lasting identity (FUSE: here bindfs over two fresh tmpfs disks,
// whose folders have one inode number), the folder imported in place is known by the marker
// written in it: another share mounted at its path is refused and gets nothing, the same share
// mounted again works, an identity stored before markers tells nothing (until the folder is
// taken), and where no marker can be written the import in place is refused.
TEST_F(FolderHeld, OnFuseTheFolderIsKnownByItsMarker) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount file systems";
  if (std::system("command -v bindfs >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs bindfs (scripts/install-deps)";
  const std::string one = root + "/disk1", two = root + "/disk2", folder = root + "/share";
  for (const auto& d : {one, two, folder}) fs::create_directories(d);
  ASSERT_TRUE(mountTmpfs(one) && mountTmpfs(two));
  fill(one + "/share", "v1");
  fill(two + "/share", "other");
  ASSERT_TRUE(mountFuse(one + "/share", folder)) << "bindfs can't mount here";
  ASSERT_EQ(seen(folder).ino, seen(two + "/share").ino) << "the two shares must read alike but for the marker";
  ASSERT_FALSE(seen(folder).lasting);

  const auto s = importInPlace(folder);
  const std::string marker = files::folderMarker(files::openFolder(one + "/share")->get());
  ASSERT_FALSE(marker.empty()) << "no marker written";
  EXPECT_EQ(identity(s.ID), "marker:" + marker);
  auto backup = app.backups.CreateBackup(s.ID);
  ASSERT_TRUE(backup) << errorOf(backup);

  unmountLast();
  ASSERT_TRUE(mountFuse(two + "/share", folder));
  EXPECT_EQ(errorOf(app.files.ListFiles(s.ID, "")), anotherThere(folder));
  EXPECT_EQ(errorOf(app.backups.RestoreBackup(backup->ID)), anotherThere(folder));
  EXPECT_EQ(readText(two + "/share/world.dat"), "other");
  EXPECT_FALSE(holdsStaging(two + "/share"));
  EXPECT_FALSE(fs::exists(two + "/share/" + std::string(files::kFolderMarkerName)));

  unmountLast();
  ASSERT_TRUE(mountFuse(one + "/share", folder));
  EXPECT_TRUE(app.files.ListFiles(s.ID, "")) << "the share mounted again";
  EXPECT_TRUE(app.backups.RestoreBackup(backup->ID));

  // As stored before markers were: the node number, which the other share has too.
  ASSERT_TRUE(app.core.db->SetSetting(database::serverKey(s.ID, "folder_identity"),
                                      files::identityText(files::FolderIdentity{"", 0, seen(folder).ino})));
  EXPECT_EQ(errorOf(app.files.ListFiles(s.ID, "")), anotherThere(folder));
  ASSERT_TRUE(app.core.inPlace.TakeServerFolder(s.ID));
  EXPECT_EQ(identity(s.ID), "marker:" + marker) << "the folder's own marker is kept";
  EXPECT_TRUE(app.files.ListFiles(s.ID, ""));

  const std::string readOnly = root + "/read-only";
  fs::create_directories(readOnly);
  ASSERT_TRUE(mountFuse(two + "/share", readOnly, "-r"));
  app::ImportInput in;
  in.Path = readOnly;
  in.GameID = java;
  in.Mode = "inplace";
  const std::string refused = errorOf(app.imports.ImportServer(in));
  EXPECT_TRUE(refused.starts_with("Can't use this folder where it is: its file system can't tell it apart")) << refused;
  const auto servers = app.core.db->ListServers().value();
  EXPECT_TRUE(std::none_of(servers.begin(), servers.end(), [&](const auto& x) { return x.Directory == readOnly; }));
}

// A server imported in place whose folder was moved, with a link left at its path, works through
// the link, its identity deciding; a link to another folder does not pass for it, and one in place
// of a folder of the servers folder is not followed.
TEST_F(FolderHeld, ALinkAtThePathToTheServersOwnFolderWorks) {
  const std::string user = root + "/user", folder = user + "/srv", moved = user + "/moved";
  const auto game = fakeGame("--report seen.json --ready --echo");
  const auto s = inPlaceServer(folder, game);
  writeText(folder + "/world.dat", "v1");
  fs::rename(folder, moved);
  fs::create_directory_symlink("moved", folder);
  const auto started = app.servers.StartServer(s.ID);
  ASSERT_TRUE(started) << errorOf(started);
  EXPECT_TRUE(eventually([&] { return parseJson(readText(moved + "/seen.json")).has_value(); }));
  ASSERT_TRUE(app.servers.StopServer(s.ID));
  ASSERT_TRUE(waitStopped(s.ID));
  auto backup = app.backups.CreateBackup(s.ID);
  EXPECT_TRUE(backup) << errorOf(backup);

  fs::remove(folder);
  fill(user + "/else", "other");
  fs::create_directory_symlink("else", folder);
  EXPECT_EQ(errorOf(app.backups.CreateBackup(s.ID)), anotherThere(folder));
  EXPECT_EQ(errorOf(app.servers.StartServer(s.ID)), anotherThere(folder));

  const auto made = fakeServer(game, "Made");
  fs::rename(made.Directory, root + "/made-away");
  fs::create_directory_symlink(root + "/made-away", made.Directory);
  EXPECT_FALSE(app.files.WriteFile(made.ID, "planted.txt", "x"));
  EXPECT_FALSE(fs::exists(root + "/made-away/planted.txt"));
}

// A change in the Files tab whose folder leaves its path between its open and its answer is not
// answered ok: it went into the folder it held, and nothing was made at the path.
TEST_F(FolderHeld, AFilesTabChangeWhoseFolderLeftItsPathIsNotAnsweredOk) {
  const std::string folder = root + "/vale", away = root + "/vale-away";
  fill(folder, "v1");
  const auto s = importInPlace(folder);
  const struct {
    const char* what;
    std::function<Status()> change;
    std::function<bool()> madeAway;
  } cases[] = {
      {"write", [&] { return app.files.WriteFile(s.ID, "world.dat", "v2"); },
       [&] { return readText(away + "/world.dat") == "v2"; }},
      {"new folder", [&] { return app.files.CreateFolder(s.ID, "made"); },
       [&] { return fs::is_directory(away + "/made"); }},
      {"delete", [&] { return app.files.DeleteFile(s.ID, "server.jar"); },
       [&] { return !fs::exists(away + "/server.jar"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    replaceOnOpen(folder, away);
    EXPECT_EQ(errorOf(c.change()), notThere(folder));
    app.core.folders.afterOpen = nullptr;
    EXPECT_TRUE(fs::is_empty(folder)) << "made at the path";
    EXPECT_TRUE(c.madeAway());
    putBack(folder, away);
  }
}

}  // namespace
}  // namespace mavol::testing
