// Claims shared by the copies of the program on one data folder: each copy here is a ServerClaims
// of its own (its locks are open file descriptions of its own, which meet those of another even in
// one process), or a child process where a copy has to die.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/claims.hpp"
#include "claim_holder.hpp"
#include "support/temp_dir.hpp"

namespace mavol::testing {
namespace {

namespace fs = std::filesystem;
using Kind = app::ServerClaims::Kind;

constexpr Kind kKinds[] = {Kind::Start,    Kind::Install, Kind::Restore,    Kind::Delete,     Kind::Backup,
                           Kind::Snapshot, Kind::Change,  Kind::ImportCopy, Kind::ImportMove, Kind::Running,
                           Kind::Settle};

database::Server server(int64_t id, const std::string& name, const std::string& dir) {
  database::Server s;
  s.ID = id;
  s.Name = name;
  s.Directory = dir;
  return s;
}

class SharedClaims : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp / "data");
    fs::create_directories(tmp / "srv/a/inner");
    ASSERT_TRUE(first.share(data));
    ASSERT_TRUE(second.share(data));
  }
  std::vector<std::string> claimFiles() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(data + "/claims")) out.push_back(e.path().filename());
    return out;
  }

  TempDir tmp;
  const std::string data = tmp / "data";
  app::ServerClaims first, second;
  const database::Server a = server(1, "A", tmp / "srv/a");
  const database::Server inner = server(2, "Inner", tmp / "srv/a/inner");
};

// Every pair of kinds, on the server itself and on one whose folder lies inside its folder: work
// held in one copy lets the other's begin exactly when it would within one copy, and a refusal
// reads the same.
TEST_F(SharedClaims, AnotherCopysClaimMeetsAsItWouldInThisCopy) {
  for (Kind held : kKinds)
    for (Kind wanted : kKinds)
      if (held != Kind::Running)
      for (const auto* target : {&a, &inner}) {
        SCOPED_TRACE("held " + std::to_string(int(held)) + ", wanted " + std::to_string(int(wanted)) + " on " +
                     target->Name);
        app::ServerClaims alone;
        auto there = alone.take(a, held);
        auto here = alone.take(*target, wanted);
        auto holding = first.take(a, held);
        ASSERT_TRUE(there && holding);
        auto wanting = second.take(*target, wanted);
        EXPECT_EQ(bool(wanting), bool(here));
        if (!here) {
          EXPECT_EQ(wanting.refusal(), here.refusal());
          EXPECT_EQ(wanting.refusal("running text"), here.refusal("running text"));
        }
      }
  // Nothing is left held once every claim has gone.
  EXPECT_TRUE(claimFiles().empty());
  EXPECT_TRUE(second.take(a, Kind::Restore));
}

// A server running in one copy meets in another what a running server meets, and refuses a start
// with the caller's running text and the rest saying where it runs, or names the server whose
// folder holds this one's.
TEST_F(SharedClaims, AServerRunningInOneCopyIsRunningForTheOther) {
  auto running = first.running(a);
  ASSERT_TRUE(running);
  for (Kind wanted : kKinds) {
    SCOPED_TRACE(std::to_string(int(wanted)));
    const bool meets = wanted == Kind::Backup || wanted == Kind::Snapshot || wanted == Kind::Change ||
                       wanted == Kind::ImportCopy;
    auto onIt = second.take(a, wanted);
    auto inside = second.take(inner, wanted);
    EXPECT_EQ(bool(onIt), meets);
    EXPECT_EQ(bool(inside), meets);
    if (meets) continue;
    EXPECT_TRUE(onIt.elsewhere());
    EXPECT_EQ(onIt.refusal("stop the server first"), wanted == Kind::Start || wanted == Kind::Running
                                                         ? "stop the server first"
                                                         : "this server runs in another Mavol window: stop it there first");
    EXPECT_EQ(inside.refusal("stop the server first"), "the server \"A\" is running: its folder holds this server's folder");
  }
  // Within the copy that runs it, the process manager tells.
  EXPECT_TRUE(first.take(a, Kind::Restore));
}

TEST_F(SharedClaims, RunningElsewhereIsSeenOnlyWhileHeld) {
  {
    auto running = first.running(a);
    EXPECT_EQ(second.runsElsewhere(a.ID), true);
    EXPECT_EQ(first.runsElsewhere(a.ID), false);  // its own is not elsewhere
    EXPECT_EQ(second.runsElsewhere(inner.ID), false);
  }
  EXPECT_EQ(second.runsElsewhere(a.ID), false);
}

// A claim taken while its folder is still to be made (an install's) meets claims taken once the
// folder exists, on it and inside it, in this copy and in another.
TEST_F(SharedClaims, AClaimOnAFolderStillToBeMadeMeetsItOnceMade) {
  const auto fresh = server(3, "Fresh", tmp / "srv/new");
  auto installing = first.take(fresh, Kind::Install);
  ASSERT_TRUE(installing);
  fs::create_directories(tmp / "srv/new/world");
  const auto same = server(4, "Same", tmp / "srv/new");
  const auto within = server(5, "Within", tmp / "srv/new/world");
  for (auto* copy : {&first, &second}) {
    auto onIt = copy->take(same, Kind::Change);
    EXPECT_FALSE(onIt);
    EXPECT_EQ(onIt.refusal(),
              "an install of the server \"Fresh\" is running: its folder is this server's folder");
    auto inside = copy->take(within, Kind::Backup);
    EXPECT_FALSE(inside);
    EXPECT_EQ(inside.refusal(), "an install of the server \"Fresh\" is running: its folder holds this server's folder");
    EXPECT_FALSE(copy->take(fresh, Kind::Start));
  }
}

// A copy that dies holds nothing: the claim it held is free at once, and its file goes.
TEST_F(SharedClaims, AClaimOfACopyKilledIsFree) {
  ClaimHolder child;
  child.hold(data, a, Kind::Restore);
  auto refused = second.take(a, Kind::Restore);
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.refusal("stop the server"), "a restore of this server is under way");
  EXPECT_FALSE(second.take(inner, Kind::Backup));
  child.kill();
  auto taken = second.take(a, Kind::Restore);
  EXPECT_TRUE(taken);
  EXPECT_EQ(claimFiles().size(), 1u);  // this one's own
}

// A Running claim whose copy is gone (its file there, its lock held by nobody) runs nothing: the
// server is not running elsewhere, work on it goes ahead, and the file goes.
TEST_F(SharedClaims, ARunningClaimNeverHeldCountsForNothing) {
  const std::string dead = data + "/claims/0badc0de0badc0de-1.claim";
  std::ofstream(dead) << R"({"server":1,"name":"A","kind":"running","work":"","ids":[],"names":[],"missing":[]})";
  EXPECT_EQ(second.runsElsewhere(a.ID), false);
  EXPECT_FALSE(fs::exists(dead));
  std::ofstream(dead) << R"({"server":1,"name":"A","kind":"running","work":"","ids":[],"names":[],"missing":[]})";
  EXPECT_TRUE(second.take(a, Kind::Restore));
  EXPECT_TRUE(second.take(inner, Kind::Delete));
  EXPECT_FALSE(fs::exists(dead));
  // The same file held by a live copy runs the server there.
  std::ofstream(dead) << R"({"server":1,"name":"A","kind":"running","work":"","ids":[],"names":[],"missing":[]})";
  auto held = files::FileLock::open(dead);
  ASSERT_TRUE(held && *held->tryExclusive());
  EXPECT_EQ(second.runsElsewhere(a.ID), true);
  EXPECT_FALSE(second.take(a, Kind::Restore));
}

// A claim file that can't be read, of a live copy: the work is unknown, so it is refused.
TEST_F(SharedClaims, AnUnreadableClaimOfALiveCopyRefusesWithThePlainText) {
  auto lock = files::FileLock::open(data + "/claims/other-1.claim");
  ASSERT_TRUE(lock && *lock->tryExclusive());
  ASSERT_TRUE(files::writeAll(lock->fd(), "not a claim", "claim"));
  auto refused = second.take(a, Kind::Backup);
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.refusal(), "another Mavol window is working on this server");
}

// A settle meets nothing: whatever comes meanwhile, in this copy or another, on the folder or
// one inside it, is refused with a text naming the work being put back; and it waits for nothing.
TEST_F(SharedClaims, ASettleMeetsNoOtherWork) {
  {
    auto settling = first.settle(a, "rollback");
    ASSERT_TRUE(settling);
    for (Kind wanted : kKinds) {
      SCOPED_TRACE(std::to_string(int(wanted)));
      auto here = first.take(a, wanted);
      auto there = second.take(a, wanted);
      auto inside = second.take(inner, wanted);
      EXPECT_FALSE(there);
      EXPECT_FALSE(inside);
      if (wanted != Kind::Running) {
        EXPECT_FALSE(here);
        EXPECT_EQ(here.refusal(), "an earlier rollback of this server was cut short and is being put back");
      }
      EXPECT_EQ(there.refusal(), "an earlier rollback of this server was cut short and is being put back");
      EXPECT_EQ(inside.refusal(), "an earlier rollback of the server \"A\" was cut short and is being put back: "
                                  "its folder holds this server's folder");
    }
  }
  auto backup = second.take(a, Kind::Backup);
  ASSERT_TRUE(backup);
  EXPECT_FALSE(first.settle(a, "restore"));
}

// A settle of cut work that the outer folder holds, asked for by one server inside it, is held as
// the outer server's: a sibling inside meets it in the other copy, and no second settle begins.
TEST_F(SharedClaims, ASettleAskedFromInsideHoldsTheWholeCutFolder) {
  fs::create_directories(tmp / "srv/a/sibling");
  const auto sibling = server(3, "Sibling", tmp / "srv/a/sibling");
  auto settling = first.settle(inner, "rollback", &a);
  ASSERT_TRUE(settling);
  auto start = second.take(sibling, Kind::Start);
  EXPECT_FALSE(start);
  EXPECT_EQ(start.refusal(), "an earlier rollback of the server \"A\" was cut short and is being put back: "
                             "its folder holds this server's folder");
  EXPECT_FALSE(second.settle(sibling, "rollback", &a));
  EXPECT_EQ(second.take(a, Kind::Backup).refusal(),
            "an earlier rollback of this server was cut short and is being put back");
}

// Copies taking claims at one moment: of the processes that want one server's folder for a
// restore, exactly one gets it, round after round, as looking at the others' claims and adding one's
// own are one step.
TEST_F(SharedClaims, CopiesTakingClaimsAtOnceGetOneEach) {
  constexpr int kCopies = 6;
  for (int round = 0; round < 15; ++round) {
    int go[2], told[2], counted[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(told), 0);
    ASSERT_EQ(::pipe(counted), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < kCopies; ++i) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(go[1]);
        ::close(told[0]);
        ::close(counted[1]);
        app::ServerClaims copy;
        if (!copy.share(data)) ::_exit(1);
        char c = 0;
        if (::read(go[0], &c, 1) != 0) ::_exit(1);  // all begin when the pipe closes
        auto held = copy.take(a, round % 2 ? Kind::Restore : Kind::Delete);
        (void)!::write(told[1], held ? "1" : "0", 1);
        if (held) (void)!::read(counted[0], &c, 1);  // held until the parent has counted
        ::_exit(0);
      }
      pids.push_back(pid);
    }
    ::close(go[0]);
    ::close(told[1]);
    ::close(go[1]);
    int granted = 0;
    char c = 0;
    for (int i = 0; i < kCopies; ++i) {
      ASSERT_EQ(::read(told[0], &c, 1), 1);
      granted += c == '1';
    }
    ::close(told[0]);
    ::close(counted[0]);
    ::close(counted[1]);
    for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
    EXPECT_EQ(granted, 1) << "round " << round;
  }
}

// Where the claims folder's name holds a file or a link, it is replaced, the link never followed;
// a copy holding claims.lock too long has a claim refused after the wait, not waited on for good.
TEST_F(SharedClaims, AClaimsFolderInTheWayIsReplacedAndAHungScanRefuses) {
  for (bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link" : "a file");
    TempDir other;
    const std::string dir = other / "data";
    fs::create_directories(dir);
    fs::create_directories(other / "elsewhere");
    if (link) fs::create_directory_symlink(other / "elsewhere", dir + "/claims");
    else std::ofstream(dir + "/claims") << "x";
    app::ServerClaims copy;
    ASSERT_TRUE(copy.share(dir, std::chrono::milliseconds(50)));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir + "/claims")));
    {
      auto held = copy.take(a, Kind::Backup);
      EXPECT_TRUE(held);
      EXPECT_TRUE(fs::is_empty(other / "elsewhere"));
    }
    auto hung = files::FileLock::open(dir + "/claims.lock");
    ASSERT_TRUE(hung && *hung->tryExclusive());
    auto refused = copy.take(a, Kind::Backup);
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.refusal(), "cannot share this claim with the other Mavol windows: another Mavol window "
                                 "holds claims.lock too long; try again");
    // Nor does it answer that the server runs nowhere: that is not known.
    auto unknown = copy.runsElsewhere(a.ID);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "another Mavol window holds claims.lock too long; try again");
    EXPECT_FALSE(copy.heldElsewhere(Kind::Running));
  }
  EXPECT_EQ(first.refusedAll(), "");
  first.refuseAll("close one");
  EXPECT_EQ(first.take(a, Kind::Backup).refusal(), "close one");
  EXPECT_EQ(first.refusedAll(), "close one");
}

}  // namespace
}  // namespace mavol::testing
