// Moves into place cut at every point: a child process runs a rollback and ends itself after k
// renames, leaving its state as a kill would; what it left is then settled to the folder as it
// was, with names that hold a newline or bytes that are no UTF-8 and nothing missing. A put-back
// that fails keeps the staging folder and holds up new work until it succeeds; the gate lets a
// begun move end and refuses a new one.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "archive/restore.hpp"
#include "archive/staging.hpp"
#include "archive/tree.hpp"
#include "support/eventually.hpp"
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

// Runs the rollback in a child that ends itself once `renames` renames are made.
void cutRollback(const std::string& snap, const std::string& dir, size_t renames) {
  cutAt = renames;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    archive::setMoveHook(endHere);
    (void)archive::restoreTree(snap, dir);
    ::_exit(3);  // not cut: the test is wrong
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "not cut after " << renames;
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
    auto done = archive::restoreTree(snap, tmp / "model");
    archive::setMoveHook(nullptr);
    ASSERT_TRUE(done) << done.error().message;
    after = treeState(tmp / "model");
    renames = renamesSeen;
  }
  void TearDown() override { ::umask(oldMask); }

  TempDir tmp;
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
    cutRollback(snap, dir, k);
    ASSERT_EQ(stagingFolders(dir).size(), 1u);

    auto settled = archive::settleLeftStaging(dir);
    ASSERT_EQ(settled.size(), 1u);
    EXPECT_EQ(settled[0].work, archive::Work::Rollback);
    EXPECT_TRUE(settled[0].outcome) << settled[0].outcome.error().message;
    EXPECT_EQ(treeState(dir), before);
    EXPECT_TRUE(stagingFolders(dir).empty());

    // Settled once, the folder takes the rollback as any other.
    auto again = archive::restoreTree(snap, dir);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(treeState(dir), after);
  }
}

// New work on the folder settles a cut first, tells the gate, and then runs on the folder as it
// was; a staging folder cut before its move began only goes.
TEST_F(Moves, NewWorkSettlesACutFirst) {
  const std::string dir = tmp / "srv";
  oldTree(dir);
  cutRollback(snap, dir, 7);
  fs::create_directories(dir + "/" + std::string(archive::kEarlierStagingPrefix) + "00aa11/new");
  writeText(dir + "/" + std::string(archive::kEarlierStagingPrefix) + "00aa11/new/a.txt", "half");

  archive::MoveGate gate;
  std::vector<archive::Work> told;
  gate.onSettled = [&](int, const archive::Settled& s) {
    EXPECT_TRUE(s.outcome);
    told.push_back(s.work);
  };
  auto st = archive::restoreTree(snap, dir, &gate);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(told, std::vector{archive::Work::Rollback});
  EXPECT_EQ(treeState(dir), after);
  EXPECT_TRUE(stagingFolders(dir).empty());
}

// a.txt comes first: after one rename its old copy waits in "old" and the new one in "new". A
// folder made at its place meanwhile keeps the old copy from going back.
TEST_F(Moves, APutBackThatFailsKeepsTheOnlyCopy) {
  const std::string dir = tmp / "srv";
  oldTree(dir);
  cutRollback(snap, dir, 1);
  ASSERT_FALSE(fs::exists(dir + "/a.txt"));
  writeText(dir + "/a.txt/in-the-way", "x");

  auto settled = archive::settleLeftStaging(dir);
  ASSERT_EQ(settled.size(), 1u);
  EXPECT_EQ(errorOf(settled[0].outcome), "rename a.txt: is a directory");
  ASSERT_EQ(stagingFolders(dir).size(), 1u);
  const std::string refusal = "an earlier rollback was cut short and its files could not be put back: "
                              "rename a.txt: is a directory";
  EXPECT_EQ(errorOf(archive::restoreTree(snap, dir)), refusal);
  ASSERT_EQ(stagingFolders(dir).size(), 1u);

  fs::remove_all(dir + "/a.txt");
  settled = archive::settleLeftStaging(dir);
  ASSERT_EQ(settled.size(), 1u);
  EXPECT_TRUE(settled[0].outcome);
  EXPECT_EQ(treeState(dir), before);
  EXPECT_TRUE(stagingFolders(dir).empty());
}

std::atomic<bool> moving{false}, mayGoOn{false};

void holdAtFirstRename(size_t done) {
  if (done != 1) return;
  moving = true;
  moving.notify_all();
  mayGoOn.wait(false);
}

// Closing waits for the move that has begun, which then ends whole; a move after that is refused
// and leaves its folder as it was.
TEST_F(Moves, ClosingLetsABegunMoveEndAndRefusesANewOne) {
  const std::string dir = tmp / "srv", other = tmp / "other";
  oldTree(dir);
  oldTree(other);
  archive::MoveGate gate;
  archive::setMoveHook(holdAtFirstRename);
  Status result = ok();
  std::thread restore([&] { result = archive::restoreTree(snap, dir, &gate); });
  moving.wait(false);
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    gate.close();
    closed = true;
  });
  ASSERT_TRUE(eventually([&] { return gate.closed(); }));
  EXPECT_FALSE(closed);
  archive::setMoveHook(nullptr);
  EXPECT_EQ(errorOf(archive::restoreTree(snap, other, &gate)), "stopped: Mavol is closing");
  EXPECT_EQ(treeState(other), before);
  EXPECT_FALSE(closed);

  mayGoOn = true;
  mayGoOn.notify_all();
  restore.join();
  closer.join();
  EXPECT_TRUE(closed);
  EXPECT_TRUE(result) << errorOf(result);
  EXPECT_EQ(treeState(dir), after);
}

}  // namespace
}  // namespace mavol::testing
