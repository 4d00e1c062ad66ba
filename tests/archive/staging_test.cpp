// Moves into place cut at every point: a child process runs a rollback and ends itself after k
// renames (or once it is done, before its staging goes), leaving its state as a kill would; what
// it left is then settled to the folder as it was, with names that hold a newline or bytes that
// are no UTF-8 and nothing missing. A put-back that fails keeps the staging folder and holds up
// new work until it succeeds; a put-back cut short settles when run again. Staging folders that no
// record names are never touched, whatever they hold; records that are not plain move nothing; a
// record knows its folder by its file system's id and inode, never by its device number, and goes
// once nothing is left to put back; a live staging of another process is left to it; the gate lets
// a begun move end and refuses a new one.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "archive/restore.hpp"
#include "archive/staging.hpp"
#include "archive/tree.hpp"
#include "common/dirs.hpp"
#include "common/setaside.hpp"
#include "support/eventually.hpp"
#include "support/test_moves.hpp"
#include "tree_fixture.hpp"

namespace mavol::testing {
namespace {

// The folder before the rollback and the snapshot it rolls back to: files replaced (one of them
// a link), a folder merged, a folder and files that are new, and names a journal must carry.
void oldTree(const std::string& dir) {
  writeText(dir + "/keep.txt", "kept");
  writeText(dir + "/a.txt", "old a");
  writeText(dir + "/line\nbreak", "old nl");
  writeText(dir + "/\xff\xfe.bin", "old ff");
  writeText(dir + "/r", "old r");
  writeText(dir + "/world/level.dat", "old level");
  ::chmod((dir + "/world/level.dat").c_str(), 0600);
  writeText(dir + "/world/region/r.0", "region");
  fs::create_symlink("a.txt", dir + "/link");
}

void snapshotTree(const std::string& dir) {
  writeText(dir + "/a.txt", "new a");
  writeText(dir + "/line\nbreak", "new nl");
  writeText(dir + "/\xff\xfe.bin", "new ff");
  writeText(dir + "/r", "new r");
  writeText(dir + "/n", "new n");
  writeText(dir + "/world/level.dat", "new level");
  writeText(dir + "/world/new.dat", "new in world");
  writeText(dir + "/mods/m1.jar", "mod");
  writeText(dir + "/link", "a file now");
}

std::string errorOf(const Status& st) { return st ? std::string() : st.error().message; }

// The start-up finish of the removals a cut left, each in the folder its record names, opened by
// its path (the program opens its servers' folders so).
void finishRemovals(archive::MoveRecords& records) {
  for (const auto& a : records.removals()) {
    auto folder = files::setAsideFolder(a, files::openFolder(a.dir));
    if (folder.state == files::SetAsideFolder::There) (void)records.finishRemoval(a, std::move(folder.fd), {});
  }
}

std::vector<std::string> stagingFolders(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (archive::isStagingName(e.path().filename().string())) out.push_back(e.path().filename());
  return out;
}

std::atomic<size_t> cutAt{0};
std::atomic<size_t> renamesSeen{0};

void endHere(size_t done) {
  if (done == cutAt) ::_exit(0);
}
void count(size_t done) { renamesSeen = done; }

// What cuts the child's rollback: a number of renames, or its end before the staging goes.
constexpr size_t kOnceDone = SIZE_MAX;

// Runs the rollback in a child that ends itself once `renames` renames are made.
void cutRollback(const std::string& snap, const std::string& dir, archive::MoveGate& gate, size_t renames) {
  cutAt = renames;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    archive::setMoveHook(endHere);
    auto done = archive::restoreTree(snap, dir, gate);
    ::_exit(done && renames == kOnceDone ? 0 : 3);  // the staging is left as a kill would leave it
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "not cut after " << renames;
}

std::vector<archive::Settled> settle(archive::MoveGate& gate, const std::string& dir) {
  return gate.records.settleFor(dir);
}

class Moves : public ::testing::Test {
 protected:
  void SetUp() override {
    oldMask = ::umask(022);
    snap = tmp / "snap";
    snapshotTree(snap);
    oldTree(tmp / "model");
    before = treeState(tmp / "model");
    // The rollback made whole once: what it leaves, and how many renames it takes.
    archive::setMoveHook(count);
    auto done = archive::restoreTree(snap, tmp / "model", moves.gate);
    archive::setMoveHook(nullptr);
    ASSERT_TRUE(done) << done.error().message;
    done = {};
    after = treeState(tmp / "model");
    renames = renamesSeen;
  }
  void TearDown() override { ::umask(oldMask); }

  // The server folder "srv" made anew, with a file beside it and one in the folder outside.
  std::string victims(const std::string& outside) {
    const std::string dir = tmp / "srv";
    fs::remove_all(dir);
    fs::remove_all(outside);
    oldTree(dir);
    writeText(tmp / "victim.txt", "beside");
    writeText(outside + "/victim.txt", "outside");
    return dir;
  }

  TempDir tmp;
  TestMoves moves;
  std::string snap;
  std::map<std::string, std::string> before, after;
  size_t renames = 0;
  mode_t oldMask = 022;
};

TEST_F(Moves, ACutAtAnyRenameIsPutBackWhole) {
  // Nine moves, six of which replace something.
  ASSERT_EQ(renames, 15u);
  ASSERT_NE(before, after);
  for (size_t k = 0; k <= renames; ++k) {
    SCOPED_TRACE("cut after " + std::to_string(k) + " renames");
    const std::string dir = tmp / ("srv" + std::to_string(k));
    oldTree(dir);
    cutRollback(snap, dir, moves.gate, k);
    ASSERT_EQ(stagingFolders(dir).size(), 1u);

    // The start-up pass finds the folder by the path its record names, and tells how far it has
    // come: every move of the record, whatever the cut left to put back.
    std::vector<std::pair<size_t, size_t>> progress;
    auto settled = moves.gate.records.settleAll([&](size_t done, size_t total) { progress.emplace_back(done, total); });
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), std::make_pair(size_t{9}, size_t{9}));
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    ASSERT_EQ(settled.size(), 1u);
    EXPECT_EQ(settled[0].work, archive::Work::Rollback);
    EXPECT_EQ(settled[0].folder, dir);
    EXPECT_TRUE(settled[0].outcome) << settled[0].outcome.error().message;
    EXPECT_EQ(treeState(dir), before);
    EXPECT_TRUE(stagingFolders(dir).empty());
    EXPECT_TRUE(fs::is_empty(moves.records()));

    // Settled once, the folder takes the rollback as any other.
    auto again = archive::restoreTree(snap, dir, moves.gate);
    ASSERT_TRUE(again) << again.error().message;
    again = {};
    EXPECT_EQ(treeState(dir), after);
  }
}

// Stops a settle's put-back once its record says "done", before its staging folder goes.
bool endAtRecorded(std::string_view step) {
  if (step == "recorded") ::_exit(0);
  return false;
}

// Cut once the work has ended (its move done, or put back by a settle), before its staging folder
// went: the files stay as they are, the staging goes, and the settle tells how the work stood.
TEST_F(Moves, ACutAfterTheWorkEndedOnlyRemovesTheStagingAndSaysHowItStood) {
  for (const bool putBack : {false, true}) {
    SCOPED_TRACE(putBack ? "a put-back" : "a rollback");
    const std::string dir = tmp / (putBack ? "put-back" : "rollback");
    oldTree(dir);
    cutRollback(snap, dir, moves.gate, putBack ? 5 : kOnceDone);
    if (putBack) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        files::setDeleteCutHook(endAtRecorded);
        (void)settle(moves.gate, dir);
        ::_exit(3);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ASSERT_EQ(stagingFolders(dir).size(), 1u);
    auto settled = settle(moves.gate, dir);
    ASSERT_EQ(settled.size(), 1u);
    EXPECT_TRUE(settled[0].outcome);
    EXPECT_EQ(settled[0].stood, putBack ? archive::Stood::PutBack : archive::Stood::InPlace);
    EXPECT_EQ(treeState(dir), putBack ? before : after);
    EXPECT_TRUE(stagingFolders(dir).empty());
    EXPECT_TRUE(fs::is_empty(moves.records()));
    finishRemovals(moves.gate.records);  // the put-back's set-aside record, whose rename never came
    EXPECT_TRUE(fs::is_empty(moves.dir / "deleting"));
  }
}

// A put-back cut at any of its own renames is put back whole when settled again.
TEST_F(Moves, APutBackCutShortSettlesWhenRunAgain) {
  for (size_t k : {1u, 4u, 9u}) {
    SCOPED_TRACE("put-back cut after " + std::to_string(k) + " renames");
    const std::string dir = tmp / ("srv" + std::to_string(k));
    oldTree(dir);
    cutRollback(snap, dir, moves.gate, 12);
    cutAt = k;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      archive::setMoveHook(endHere);
      (void)settle(moves.gate, dir);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    size_t done = 0, total = 0;
    auto settled = moves.gate.records.settleFor(dir, [&](size_t d, size_t t) { done = d, total = t; });
    ASSERT_EQ(settled.size(), 1u);
    EXPECT_TRUE(settled[0].outcome) << settled[0].outcome.error().message;
    EXPECT_EQ(treeState(dir), before);
    EXPECT_TRUE(stagingFolders(dir).empty());
    EXPECT_EQ(done, 9u);
    EXPECT_EQ(total, 9u);
  }
}

// a.txt comes first: after one rename its old copy waits in "old" and the new one in "new". A
// folder made at its place meanwhile keeps the old copy from going back; new work is refused with
// the folder that holds it, until the way is clear or that folder is removed.
TEST_F(Moves, APutBackThatFailsKeepsTheOnlyCopy) {
  const std::string dir = tmp / "srv";
  oldTree(dir);
  cutRollback(snap, dir, moves.gate, 1);
  ASSERT_FALSE(fs::exists(dir + "/a.txt"));
  writeText(dir + "/a.txt/in-the-way", "x");

  auto settled = settle(moves.gate, dir);
  ASSERT_EQ(settled.size(), 1u);
  EXPECT_EQ(errorOf(settled[0].outcome), "rename a.txt: is a directory");
  ASSERT_EQ(stagingFolders(dir).size(), 1u);
  const std::string kept = dir + "/" + stagingFolders(dir)[0];
  EXPECT_EQ(settled[0].kept, kept);
  const std::string refusal = "an earlier rollback was cut short and its files could not be put back: "
                              "rename a.txt: is a directory. The files it replaced are in \"" + kept +
                              "\": put them back or remove that folder, then try again";
  auto refused = archive::restoreTree(snap, dir, moves.gate);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, refusal);
  ASSERT_EQ(stagingFolders(dir).size(), 1u);

  fs::remove_all(dir + "/a.txt");
  settled = settle(moves.gate, dir);
  ASSERT_EQ(settled.size(), 1u);
  EXPECT_TRUE(settled[0].outcome);
  EXPECT_EQ(treeState(dir), before);
  EXPECT_TRUE(stagingFolders(dir).empty());

  // Kept again, and removed by hand this time: its record goes and work goes on.
  cutRollback(snap, dir, moves.gate, 1);
  writeText(dir + "/a.txt/in-the-way", "x");
  ASSERT_EQ(settle(moves.gate, dir).size(), 1u);
  fs::remove_all(dir + "/" + stagingFolders(dir)[0]);
  settled = settle(moves.gate, dir);
  ASSERT_EQ(settled.size(), 1u);
  EXPECT_TRUE(settled[0].nothingLeft);
  EXPECT_TRUE(settled[0].outcome);
  EXPECT_TRUE(fs::is_empty(moves.records()));
  fs::remove_all(dir + "/a.txt");
  EXPECT_TRUE(archive::restoreTree(snap, dir, moves.gate));
}

// Staging-named folders that no record names are not ours, whatever their journals say: settling
// and new work leave them, and every file inside and outside the folder, as they were.
TEST_F(Moves, UnrecordedStagingFoldersAreLeftAlone) {
  const std::string outside = tmp / "outside";
  const std::string oldJournal = std::string("mavol-move\0restore\0", 19);
  struct Case {
    const char* what;
    std::string journal;
    std::function<void(const std::string& staging)> prepare = nullptr;
  };
  const std::vector<Case> cases = {
      {"a file beside the folder", oldJournal + std::string("n../victim.txt\0", 15)},
      {"a folder beside it", oldJournal + std::string("n../outside/docs\0", 17)},
      {"an absolute path", oldJournal + "r" + outside + "/victim.txt" + std::string(1, '\0'),
       [](const std::string& st) { writeText(st + "/old/0", "planted"); }},
      {"a link on the way", oldJournal + std::string("nthrough/victim.txt\0", 20),
       [&](const std::string&) { fs::create_directory_symlink(outside, tmp / "srv/through"); }},
      {"a well-formed journal", oldJournal + std::string("ra.txt\0", 7),
       [](const std::string& st) { writeText(st + "/old/0", "planted a"); }},
      {"an oversized journal", "", [](const std::string& st) { fs::resize_file(st + "/journal", 8 << 20); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = victims(outside);
    writeText(outside + "/docs/d.txt", "doc");
    const std::string staging = dir + "/" + std::string(archive::kStagingPrefix) + "x";
    fs::create_directories(staging + "/new");
    fs::create_directories(staging + "/old");
    writeText(staging + "/journal", c.journal);
    if (c.prepare) c.prepare(staging);
    const auto inside = treeState(dir), beside = treeState(tmp.path());

    EXPECT_TRUE(settle(moves.gate, dir).empty());
    EXPECT_TRUE(moves.gate.records.settleAll().empty());
    EXPECT_EQ(treeState(dir), inside);
    EXPECT_EQ(treeState(tmp.path()), beside);
    auto work = archive::restoreTree(snap, dir, moves.gate);
    EXPECT_TRUE(work) << work.error().message;
    work = {};
    EXPECT_TRUE(fs::exists(staging + "/journal"));
    EXPECT_EQ(readText(tmp / "victim.txt"), "beside");
    EXPECT_EQ(treeState(outside), (std::map<std::string, std::string>{
                                      {"docs", "d 755"}, {"docs/d.txt", "f 644 doc"}, {"victim.txt", "f 644 outside"}}));
  }
}

// A record in the records folder as a cut move leaves it, for a staging folder in dir.
void plantRecord(const std::string& records, const std::string& dir, const std::string& id,
                 const std::string& staging, const std::vector<std::string>& moves) {
  auto root = files::openFolder(dir);
  ASSERT_TRUE(root);
  auto identity = files::folderIdentity(root->get(), dir);
  ASSERT_TRUE(identity);
  std::string text;
  for (const std::string& f : {std::string("mavol-move2"), files::identityText(*identity), dir, staging,
                               std::string("restore"), std::string("moving")})
    text += f + std::string(1, '\0');
  for (const auto& m : moves) text += m + std::string(1, '\0');
  writeText(records + "/" + id + ".move", text);
  writeText(records + "/" + id + ".lock", "");
}

// Records are ours, but one that names no plain path, or meets a link on the way, moves nothing:
// its staging folder and the record stay, and the work is reported as not put back.
TEST_F(Moves, RecordsThatAreNotPlainMoveNothing) {
  const std::string outside = tmp / "outside";
  struct Case {
    const char* what;
    std::string move;
    std::string staging = std::string(archive::kStagingPrefix) + "0a0b0c0d0e0f";
  };
  const std::vector<Case> cases = {
      {"climbs out", "n../victim.txt"},
      {"absolute", "r" + outside + "/victim.txt"},
      {"a dot step", "n./a.txt"},
      {"an empty step", "nworld//level.dat"},
      {"a link on the way", "nthrough/victim.txt"},
      {"a staging name that climbs", "na.txt", "../outside"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = victims(outside);
    fs::create_directory_symlink(outside, dir + "/through");
    const std::string staging = dir + "/" + std::string(archive::kStagingPrefix) + "0a0b0c0d0e0f";
    writeText(staging + "/new/victim.txt", "staged");
    writeText(staging + "/old/0", "stashed");
    plantRecord(moves.records(), dir, "0a0b0c0d0e0f", c.staging, {c.move});
    const auto state = treeState(tmp.path());

    auto settled = settle(moves.gate, dir);
    ASSERT_EQ(settled.size(), 1u);
    EXPECT_FALSE(settled[0].outcome);
    EXPECT_FALSE(settled[0].kept.empty());
    EXPECT_EQ(treeState(tmp.path()), state);
    EXPECT_TRUE(fs::exists(moves.records() + "/0a0b0c0d0e0f.move"));
    fs::remove(moves.records() + "/0a0b0c0d0e0f.move");
    fs::remove(moves.records() + "/0a0b0c0d0e0f.lock");
  }
}

// The record a cut left: its one file in the records folder.
std::string onlyRecord(const std::string& records) {
  std::string out;
  for (const auto& e : fs::directory_iterator(records))
    if (e.path().extension() == ".move") out = e.path();
  return out;
}

// The fields of a record, each NUL-ended, and the record written back from them.
std::vector<std::string> recordFields(const std::string& record) {
  std::vector<std::string> out;
  const std::string text = readText(record);
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\0', at);
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

void writeRecordFields(const std::string& record, const std::vector<std::string>& fields) {
  std::string text;
  for (const auto& f : fields) text += f + std::string(1, '\0');
  writeText(record, text);
}

// The identity a record keeps of its folder, changed.
void changeIdentity(const std::string& record, const std::function<void(files::FolderIdentity&)>& change) {
  auto fields = recordFields(record);
  ASSERT_GE(fields.size(), 2u);
  auto identity = files::parseIdentity(fields[1]);
  ASSERT_TRUE(identity) << fields[1];
  change(*identity);
  fields[1] = files::identityText(*identity);
  writeRecordFields(record, fields);
}

// The record as the earlier version wrote it, with the folder's device number and inode in place
// of its identity: a device number other than the folder's, as after a boot that numbered the disk
// anew.
void toEarlierRecord(const std::string& record, const std::string& dir) {
  auto fields = recordFields(record);
  ASSERT_GE(fields.size(), 2u);
  ASSERT_EQ(fields[0], "mavol-move2");
  auto identity = files::parseIdentity(fields[1]);
  ASSERT_TRUE(identity);
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  fields[0] = "mavol-move";
  fields[1] = std::to_string(st.st_dev + 1);
  fields.insert(fields.begin() + 2, std::to_string(identity->ino));
  writeRecordFields(record, fields);
}

// A tmpfs mounted on a path for the guard's life; false where mounting is refused.
struct TmpfsOn {
  explicit TmpfsOn(const std::string& path) : path(path) {
    mounted = ::mount("mavol-test", path.c_str(), "tmpfs", 0, "size=1m") == 0;
  }
  ~TmpfsOn() { unmount(); }
  void unmount() {
    if (mounted) ::umount2(path.c_str(), MNT_DETACH);
    mounted = false;
  }
  std::string path;
  bool mounted = false;
};

// A record whose folder is not there at the start-up pass (a disk not mounted: nothing at its path,
// a folder of another inode, or another file system on it) stays, and says so; once the folder is
// back it is put back whole. A record of the earlier version, whose device number has changed
// since, still settles: its inode and staging folder tell.
TEST_F(Moves, ARecordWaitsForItsFolderKnownByItsFileSystemAndInode) {
  for (const std::string how : {"absent", "another folder at its path", "written by the earlier version",
                                "another file system on its path"}) {
    SCOPED_TRACE(how);
    const std::string dir = tmp / "srv", away = tmp / "away";
    fs::remove_all(dir);
    fs::remove_all(away);
    oldTree(dir);
    cutRollback(snap, dir, moves.gate, 7);
    const auto mixed = treeState(dir);
    const std::string record = onlyRecord(moves.records());
    const std::string text = readText(record);
    std::optional<TmpfsOn> mount;
    if (how == "written by the earlier version") {
      toEarlierRecord(record, dir);
    } else {
      if (how == "another file system on its path") {
        mount.emplace(dir);
        if (!mount->mounted) GTEST_SKIP() << "tmpfs cannot be mounted here";
        // Only the file system's id tells it apart: the record is given the inode found there now.
        struct stat st;
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        changeIdentity(record, [&](files::FolderIdentity& id) { id.ino = st.st_ino; });
      } else {
        fs::rename(dir, away);
        if (how == "another folder at its path") fs::create_directories(dir);
      }
      auto settled = moves.gate.records.settleAll();
      ASSERT_EQ(settled.size(), 1u);
      EXPECT_TRUE(settled[0].unreached);
      EXPECT_FALSE(settled[0].nothingLeft);
      EXPECT_EQ(settled[0].folder, dir);
      EXPECT_EQ(archive::notPutBack(settled[0]).message,
                "an earlier rollback was cut short and its folder \"" + dir +
                    "\" is not there now: mount the disk, or put the folder back, then try again");
      EXPECT_EQ(onlyRecord(moves.records()), record);
      EXPECT_TRUE(moves.gate.records.pendingFor(dir));
      if (how != "absent") {
        auto refused = archive::restoreTree(snap, dir, moves.gate);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, archive::notPutBack(settled[0]).message);
        EXPECT_TRUE(fs::is_empty(dir));
      }
      if (mount) {
        mount->unmount();
        writeText(record, text);
      } else {
        EXPECT_EQ(treeState(away), mixed);
        fs::remove_all(dir);
        fs::rename(away, dir);
      }
    }
    EXPECT_EQ(treeState(dir), mixed);
    auto settled = moves.gate.records.settleAll();
    ASSERT_EQ(settled.size(), 1u);
    EXPECT_FALSE(settled[0].unreached);
    EXPECT_FALSE(settled[0].nothingLeft);
    EXPECT_TRUE(settled[0].outcome);
    EXPECT_EQ(treeState(dir), before);
    EXPECT_TRUE(fs::is_empty(moves.records()));
  }
}

// A cut between a record made durable and its staging folder: what a Staging leaves whose process
// ended while its record says "made" and no staging folder is there.
void cutBeforeTheStagingFolder(const std::string& dir, archive::MoveGate& gate) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto root = files::openFolder(dir);
    if (!root) ::_exit(3);
    auto staging = archive::Staging::make(root->get(), dir, archive::Work::Install, gate);
    if (!staging) ::_exit(4);
    std::error_code ec;
    fs::remove_all(dir + "/" + (*staging)->name(), ec);
    ::_exit(ec ? 5 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A record whose staging folder is gone has nothing left to put back: where its folder is found by
// its file system's id and inode (whatever its device number now), the record goes and the settle
// says so, and work goes on; where another file system or another folder is at its path, it waits.
TEST_F(Moves, ARecordWithNothingLeftGoesWhereItsFolderIsFound) {
  enum class Left { Made, Done };
  struct Case {
    const char* what;
    Left left;
    std::function<void(const std::string& record, const std::string& dir)> change = nullptr;
    bool found = true;
  };
  const std::vector<Case> cases = {
      {"made, cut before its staging folder", Left::Made},
      {"done, cut between its staging folder's removal and its own", Left::Done},
      {"made, of the earlier version", Left::Made, toEarlierRecord},
      {"done, of the earlier version", Left::Done, toEarlierRecord},
      {"made, of another file system", Left::Made,
       [](const std::string& record, const std::string&) {
         changeIdentity(record, [](files::FolderIdentity& id) {
           id.fsid ^= 1;
           if (!id.volume.empty()) id.volume.back() = id.volume.back() == 'a' ? 'b' : 'a';
         });
       },
       false},
      {"done, of another folder", Left::Done,
       [](const std::string& record, const std::string&) {
         changeIdentity(record, [](files::FolderIdentity& id) { id.ino += 1; });
       },
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = tmp / ("srv" + std::to_string(n++));
    oldTree(dir);
    if (c.left == Left::Made) {
      cutBeforeTheStagingFolder(dir, moves.gate);
    } else {
      cutRollback(snap, dir, moves.gate, kOnceDone);
      ASSERT_EQ(stagingFolders(dir).size(), 1u);
      fs::remove_all(dir + "/" + stagingFolders(dir)[0]);
    }
    ASSERT_TRUE(stagingFolders(dir).empty());
    const std::string record = onlyRecord(moves.records());
    ASSERT_FALSE(record.empty());
    if (c.change) c.change(record, dir);
    const auto state = treeState(dir);
    ASSERT_TRUE(moves.gate.records.pendingFor(dir));

    auto settled = settle(moves.gate, dir);
    ASSERT_EQ(settled.size(), 1u);
    EXPECT_EQ(settled[0].folder, dir);
    EXPECT_EQ(treeState(dir), state);
    const bool recordsLeft = !fs::is_empty(moves.records());
    auto work = archive::restoreTree(snap, dir, moves.gate);
    if (c.found) {
      EXPECT_TRUE(settled[0].nothingLeft);
      EXPECT_FALSE(settled[0].unreached);
      EXPECT_TRUE(settled[0].outcome);
      EXPECT_FALSE(recordsLeft);
      EXPECT_TRUE(work) << work.error().message;
      work = {};
      EXPECT_EQ(treeState(dir), after);
      EXPECT_FALSE(moves.gate.records.pendingFor(dir));
      EXPECT_TRUE(fs::is_empty(moves.records()));
    } else {
      EXPECT_FALSE(settled[0].nothingLeft);
      EXPECT_TRUE(settled[0].unreached);
      EXPECT_EQ(onlyRecord(moves.records()), record);
      ASSERT_FALSE(work);
      EXPECT_EQ(work.error().message, archive::notPutBack(settled[0]).message);
      EXPECT_EQ(treeState(dir), state);
      fs::remove(record);
      fs::remove(record.substr(0, record.size() - 5) + ".lock");
    }
  }
}

// A settle of one folder reads only the records of that folder, of one inside it and of one
// holding it: another folder's cut work, and a lock file a new work is still making, stay as
// they are.
TEST_F(Moves, ASettleOfOneFolderLeavesAnothersRecords) {
  const std::string x = tmp / "x", y = tmp / "y";
  oldTree(x);
  oldTree(y + "/inner");
  cutRollback(snap, x, moves.gate, 5);
  const auto mixed = treeState(x);
  writeText(moves.records() + "/0123456789ab.locking", "");
  EXPECT_FALSE(moves.gate.records.pendingFor(y));
  EXPECT_TRUE(settle(moves.gate, y).empty());
  EXPECT_EQ(treeState(x), mixed);
  EXPECT_TRUE(fs::exists(moves.records() + "/0123456789ab.locking"));
  // Work on a folder holding the cut one settles it first.
  const auto pending = moves.gate.records.pendingFor(tmp.path());
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->work, archive::Work::Rollback);
  EXPECT_EQ(pending->scope, tmp.path()) << "the folder asked holds the cut one";
  // Work on a folder inside the cut one keeps others off the whole of the cut folder while it settles.
  EXPECT_EQ(moves.gate.records.pendingFor(x + "/world")->scope, x);
  auto settled = settle(moves.gate, tmp.path());
  ASSERT_EQ(settled.size(), 1u);
  EXPECT_TRUE(settled[0].outcome);
  EXPECT_EQ(treeState(x), before);
  fs::remove(moves.records() + "/0123456789ab.locking");

  // And one inside the cut folder settles the holding one's.
  cutRollback(snap, y, moves.gate, 5);
  ASSERT_EQ(settle(moves.gate, y + "/inner").size(), 1u);
  EXPECT_TRUE(fs::is_empty(moves.records()));
}

// A cut in state "made", before its first rename: only the staging folder and its record go. A
// server deleted drops its records, whatever they hold.
TEST_F(Moves, ACutBeforeTheFirstRenameOnlyRemovesTheStagingAndADeleteDropsRecords) {
  const std::string dir = tmp / "srv";
  oldTree(dir);
  const std::string staging = std::string(archive::kStagingPrefix) + "0a0b0c0d0e0f";
  writeText(dir + "/" + staging + "/new/a.txt", "staged");
  plantRecord(moves.records(), dir, "0a0b0c0d0e0f", staging, {});
  std::string text = readText(moves.records() + "/0a0b0c0d0e0f.move");
  text.replace(text.find("moving"), 6, "made");
  writeText(moves.records() + "/0a0b0c0d0e0f.move", text);
  auto settled = settle(moves.gate, dir);
  ASSERT_EQ(settled.size(), 1u);
  EXPECT_EQ(settled[0].stood, archive::Stood::NotBegun);
  EXPECT_TRUE(settled[0].outcome);
  EXPECT_EQ(treeState(dir), before);
  EXPECT_TRUE(fs::is_empty(moves.records()));

  cutRollback(snap, dir, moves.gate, 3);
  const auto mixed = treeState(dir);
  moves.gate.records.dropFor(tmp / "other");
  EXPECT_FALSE(fs::is_empty(moves.records()));
  moves.gate.records.dropFor(dir);
  EXPECT_TRUE(fs::is_empty(moves.records()));
  EXPECT_EQ(treeState(dir), mixed);
}

// Settles begun together in one copy take turns: the cut work is put back once, and a record kept
// (not put back) is met by each of them.
TEST_F(Moves, SettlesBegunTogetherPutBackOnce) {
  for (int round = 0; round < 20; ++round) {
    const std::string dir = tmp / ("srv" + std::to_string(round));
    oldTree(dir);
    cutRollback(snap, dir, moves.gate, 1);
    writeText(dir + "/a.txt/in-the-way", "x");
    std::vector<archive::Settled> one, two;
    std::thread t([&] { one = settle(moves.gate, dir); });
    two = settle(moves.gate, dir);
    t.join();
    ASSERT_EQ(one.size(), 1u);
    ASSERT_EQ(two.size(), 1u);
    EXPECT_FALSE(one[0].outcome);
    EXPECT_FALSE(two[0].outcome);
    fs::remove_all(dir + "/a.txt");
    ASSERT_EQ(settle(moves.gate, dir).size(), 1u);
    EXPECT_EQ(treeState(dir), before);
  }
}

// The entries of dir named as set-asides are.
std::vector<std::string> setAsides(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (files::setAsideRecord(e.path().filename().string())) out.push_back(e.path().filename());
  return out;
}

void endAtRemoval() { ::_exit(0); }

// A removal cut short leaves what the move replaced set aside, with its record and no record of
// the move; the next start removes it where that record names it, and nothing merely named like it.
TEST_F(Moves, ARemovalCutShortIsFinishedWhereItsRecordNamesIt) {
  const std::string dir = tmp / "srv";
  oldTree(dir);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    archive::setRemovalHook(endAtRemoval);
    (void)archive::restoreTree(snap, dir, moves.gate);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the removal was not cut";
  EXPECT_TRUE(fs::is_empty(moves.records()));
  ASSERT_EQ(setAsides(dir).size(), 1u);
  const std::string aside = setAsides(dir)[0];
  EXPECT_TRUE(fs::exists(dir + "/" + aside + "/old"));
  writeText(dir + "/.mavol-deleting-7-0badf00d/a.txt", "not ours");
  auto state = treeState(dir);
  state.erase(state.lower_bound(aside), state.upper_bound(aside + "/\xff"));
  EXPECT_TRUE(moves.gate.records.settleAll().empty());

  finishRemovals(moves.gate.records);
  EXPECT_EQ(treeState(dir), state);
  EXPECT_EQ(setAsides(dir), std::vector<std::string>{".mavol-deleting-7-0badf00d"});
  EXPECT_TRUE(fs::is_empty(moves.dir / "deleting"));
}

// Runs the removals of what moves leave on threads of their own, as the program's tasks do.
struct Background {
  std::mutex mu;
  std::vector<std::thread> threads;
  void run(std::function<void()> job) {
    std::lock_guard lock(mu);
    threads.emplace_back(std::move(job));
  }
  void join() {
    std::lock_guard lock(mu);
    for (auto& t : threads) t.join();
    threads.clear();
  }
  ~Background() { join(); }
};

// Holds the thread that reaches it until let go; bounded, so that what waits for the held one
// fails the test rather than hangs it.
struct Hold {
  std::mutex mu;
  std::condition_variable cv;
  bool reached = false, go = false, timedOut = false;
  void here() {
    std::unique_lock lock(mu);
    reached = true;
    cv.notify_all();
    if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return go; })) timedOut = go = true;
  }
  bool waitReached() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return reached; });
  }
  void release() {
    std::lock_guard lock(mu);
    go = true;
    cv.notify_all();
  }
};

Hold putBackHold, removalHold;
std::atomic<std::thread::id> heldThread{};

void holdThatPutBack(size_t) {
  if (std::this_thread::get_id() == heldThread.load()) putBackHold.here();
}
void holdRemoval() { removalHold.here(); }

// A settle of one folder never waits for another's: a restore of A goes through while B's
// put-back is held at its first rename. With the removals in the background, the restore is done
// once what it replaced is set aside, before it is removed.
TEST_F(Moves, ARestoreWaitsNeitherForAnotherFoldersPutBackNorForItsOwnRemoval) {
  Background background;
  moves.gate.records.runInBackground([&](std::function<void()> job) { background.run(std::move(job)); });
  const std::string a = tmp / "a", b = tmp / "b";
  oldTree(a);
  oldTree(b);
  cutRollback(snap, b, moves.gate, 5);
  std::vector<archive::Settled> settledB;
  archive::setMoveHook(holdThatPutBack);
  std::thread settling([&] {
    heldThread = std::this_thread::get_id();
    settledB = settle(moves.gate, b);
  });
  ASSERT_TRUE(putBackHold.waitReached());

  archive::setRemovalHook(holdRemoval);
  auto restored = archive::restoreTree(snap, a, moves.gate);
  ASSERT_TRUE(restored) << restored.error().message;
  restored = {};
  ASSERT_TRUE(removalHold.waitReached());
  {
    std::lock_guard lock(putBackHold.mu);
    EXPECT_FALSE(putBackHold.timedOut) << "the restore waited for the other folder's put-back";
  }
  auto state = treeState(a);
  ASSERT_EQ(setAsides(a).size(), 1u);
  const std::string aside = setAsides(a)[0];
  state.erase(state.lower_bound(aside), state.upper_bound(aside + "/\xff"));
  EXPECT_EQ(state, after);
  EXPECT_TRUE(stagingFolders(a).size() == 1u) << "only the set-aside is left";
  EXPECT_FALSE(moves.gate.records.pendingFor(a));

  putBackHold.release();
  settling.join();
  archive::setMoveHook(nullptr);
  removalHold.release();
  background.join();
  archive::setRemovalHook(nullptr);
  EXPECT_FALSE(removalHold.timedOut);
  ASSERT_EQ(settledB.size(), 1u);
  EXPECT_TRUE(settledB[0].outcome);
  EXPECT_EQ(treeState(b), before);
  EXPECT_EQ(treeState(a), after);
  EXPECT_TRUE(fs::is_empty(moves.dir / "deleting"));
  EXPECT_TRUE(fs::is_empty(moves.records()));
}

// A link swapped in on the way after the plan is never followed by the forward renames: the move
// fails, and the folder the link leads to is untouched.
TEST_F(Moves, AForwardRenameNeverFollowsALinkSwappedInAfterThePlan) {
  const std::string dir = tmp / "srv", outside = tmp / "outside";
  oldTree(dir);
  fs::create_directories(outside);
  writeText(outside + "/level.dat", "outside");
  static std::string swapDir, swapTo;
  swapDir = dir;
  swapTo = outside;
  archive::setMoveHook([](size_t done) {
    if (done != 0) return;
    fs::rename(swapDir + "/world", swapDir + "/world.moved");
    fs::create_directory_symlink(swapTo, swapDir + "/world");
  });
  auto done = archive::restoreTree(snap, dir, moves.gate);
  archive::setMoveHook(nullptr);
  EXPECT_FALSE(done);
  EXPECT_EQ(readText(outside + "/level.dat"), "outside");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}

std::atomic<int> holdFd{-1};

void holdAtRename(size_t done) {
  if (done != 3) return;
  char c = 0;
  (void)::write(holdFd, "m", 1);
  (void)::read(holdFd, &c, 1);  // never answered: the parent kills this process
}

// A staging that another process holds is its own: no settle here touches it, until that process
// is gone; then it is put back.
TEST_F(Moves, AStagingOfALiveProcessIsLeftToIt) {
  const std::string dir = tmp / "srv";
  oldTree(dir);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(sv[0]);
    holdFd = sv[1];
    archive::setMoveHook(holdAtRename);
    (void)archive::restoreTree(snap, dir, moves.gate);
    ::_exit(3);
  }
  ::close(sv[1]);
  char c = 0;
  ASSERT_EQ(::read(sv[0], &c, 1), 1);
  const auto midway = treeState(dir);
  EXPECT_TRUE(settle(moves.gate, dir).empty());
  EXPECT_TRUE(moves.gate.records.settleAll().empty());
  EXPECT_EQ(treeState(dir), midway);

  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(sv[0]);
  auto settled = settle(moves.gate, dir);
  ASSERT_EQ(settled.size(), 1u);
  EXPECT_TRUE(settled[0].outcome);
  EXPECT_EQ(treeState(dir), before);
}

std::atomic<bool> moving{false}, mayGoOn{false};

void holdAtFirstRename(size_t done) {
  if (done != 1) return;
  moving = true;
  moving.notify_all();
  mayGoOn.wait(false);
}

// Closing waits for the move that has begun, which then ends whole and is reported before its
// staging goes; a move after that is refused and leaves its folder as it was.
TEST_F(Moves, ClosingLetsABegunMoveEndAndRefusesANewOne) {
  const std::string dir = tmp / "srv", other = tmp / "other";
  oldTree(dir);
  oldTree(other);
  archive::MoveGate& gate = moves.gate;
  archive::setMoveHook(holdAtFirstRename);
  std::atomic<bool> closed{false}, closedBeforeReport{true};
  std::string result;
  std::thread restore([&] {
    auto done = archive::restoreTree(snap, dir, gate);
    result = done ? "" : done.error().message;
    closedBeforeReport = closed.load();  // the caller reports here, with the staging still held
  });
  moving.wait(false);
  std::thread closer([&] {
    gate.close();
    closed = true;
  });
  ASSERT_TRUE(eventually([&] { return gate.closed(); }));
  EXPECT_FALSE(closed);
  archive::setMoveHook(nullptr);
  auto refused = archive::restoreTree(snap, other, gate);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "stopped: Mavol is closing");
  EXPECT_EQ(treeState(other), before);
  EXPECT_FALSE(closed);

  mayGoOn = true;
  mayGoOn.notify_all();
  restore.join();
  closer.join();
  EXPECT_TRUE(closed);
  EXPECT_FALSE(closedBeforeReport);
  EXPECT_EQ(result, "");
  EXPECT_EQ(treeState(dir), after);
  EXPECT_TRUE(stagingFolders(dir).empty());
}

}  // namespace
}  // namespace mavol::testing
