// The program on a file system that fails it: one that refuses locks, where this copy is the only
// one and its restores, rollbacks and settling of cut work go on as usual; a flush that fails once
// a rollback is done, which leaves it done; and a second copy that cannot share the claims with
// the first, which then does no work that needs one and runs no duties. The faults come from
// support/fault_interposer.hpp.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>

#include "archive/restore.hpp"
#include "archive/staging.hpp"
#include "archive/tree.hpp"
#include "server_fixture.hpp"
#include "support/fault_interposer.hpp"

namespace mavol::testing {
namespace {

namespace fs = std::filesystem;

bool logged(app::App& app, std::string_view level, std::string_view part) {
  auto logs = app.core.db->RecentLogs(1000);
  return logs && std::any_of(logs->begin(), logs->end(), [&](const database::ActivityLog& l) {
           return l.Level == level && l.Message.find(part) != std::string::npos;
         });
}

std::vector<std::string> stagingIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (archive::isStagingName(e.path().filename().string())) out.push_back(e.path().filename());
  return out;
}

void endAtFirstRename(size_t done) {
  if (done == 1) ::_exit(0);
}

class Faults : public AppServers {
 protected:
  void SetUp() override {
    AppServers::SetUp();
    game = fakeGame("--game fake --ready --echo");
  }
  void TearDown() override {
    faults::failLocksUnder("", 0);
    faults::failSyncOf("");
    archive::setMoveHook(nullptr);
    AppServers::TearDown();
  }
  database::Server server(const std::string& name) {
    auto s = fakeServer(game, name);
    writeText(s.Directory + "/world.dat", "v1");
    return s;
  }
  database::Game game;
};

// Every lock in the program's temporary data folders is refused, from before the start.
class LocksRefused : public Faults {
 protected:
  void SetUp() override {
    faults::failLocksUnder((fs::temp_directory_path() / "mavol-app-").string(), ENOLCK);
    Faults::SetUp();
  }
};

// Where the file system refuses locks the copy says it runs as the only one; a restore and a
// rollback then go through, and a rollback cut in another process is put back at the next start.
TEST_F(LocksRefused, RestoresRollbacksAndSettlingWorkAsTheOnlyCopy) {
  EXPECT_TRUE(logged(app, "error", "file system refuses locks"));
  const auto s = server("Solo");
  auto backup = app.backups.CreateBackup(s.ID);
  auto snap = app.snapshots.CreateSnapshot(s.ID, "");
  ASSERT_TRUE(backup && snap);
  writeText(s.Directory + "/world.dat", "v2");
  ASSERT_TRUE(app.backups.RestoreBackup(backup->ID)) << errorOf(app.backups.RestoreBackup(backup->ID));
  EXPECT_EQ(readText(s.Directory + "/world.dat"), "v1");
  writeText(s.Directory + "/world.dat", "v3");
  auto rolled = app.snapshots.RestoreSnapshot(snap->ID);
  ASSERT_TRUE(rolled) << errorOf(rolled);
  EXPECT_EQ(readText(s.Directory + "/world.dat"), "v1");

  writeText(s.Directory + "/world.dat", "v4");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    archive::setMoveHook(endAtFirstRename);
    (void)archive::restoreTree(snap->Path, s.Directory, app.core.moves);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the rollback was not cut";
  EXPECT_FALSE(fs::exists(s.Directory + "/world.dat"));  // set aside, the new one not yet in place
  ASSERT_EQ(stagingIn(s.Directory).size(), 1u);
  app.shutdown();

  FakeShell nextShell;
  app::App next;
  next.startup(nextShell);
  ASSERT_TRUE(nextShell.fatals.empty());
  // Put back in the background, after start-up.
  EXPECT_TRUE(eventually([&] {
    return logged(next, "warn", "Rollback of \"Solo\" was cut short; its files were put back as they were before it");
  }));
  EXPECT_EQ(readText(s.Directory + "/world.dat"), "v4");
  EXPECT_TRUE(stagingIn(s.Directory).empty());
  next.shutdown();
}

std::string recordsFolder;
void failRecordFlushes(size_t) { faults::failSyncOf(recordsFolder); }

// The record's flush fails once the rollback's renames are in place and it says "done": the
// rollback stays done, says it may not outlast a power cut, leaves no staging folder nor record,
// and nothing later puts the old files back.
TEST_F(Faults, AFlushThatFailsOnceARollbackIsDoneLeavesItDone) {
  const auto s = server("Flush");
  auto snap = app.snapshots.CreateSnapshot(s.ID, "");
  ASSERT_TRUE(snap);
  writeText(s.Directory + "/world.dat", "v2");
  recordsFolder = fs::canonical(dataDir + "/moves").string();
  archive::setMoveHook(failRecordFlushes);  // from the record's "moving" on
  auto rolled = app.snapshots.RestoreSnapshot(snap->ID);
  archive::setMoveHook(nullptr);
  faults::failSyncOf("");
  ASSERT_TRUE(rolled) << errorOf(rolled);
  EXPECT_EQ(readText(s.Directory + "/world.dat"), "v1");
  EXPECT_TRUE(logged(app, "warn", "may not outlast a power cut"));
  EXPECT_TRUE(stagingIn(s.Directory).empty());
  EXPECT_TRUE(fs::is_empty(recordsFolder));
  app.settleWorkCutShort();
  EXPECT_EQ(readText(s.Directory + "/world.dat"), "v1");
  EXPECT_TRUE(app.backups.CreateBackup(s.ID));
}

// The claims can't be shared (claims.lock fails) while another copy uses the data folder: the
// second copy says so once, refuses the work that needs a claim saying to close one window, and
// runs no duties, not even once the first has left them.
TEST_F(Faults, ACopyThatCannotShareBesideAnotherDoesNoClaimWorkNorDuties) {
  const auto s = server("Shared");
  ASSERT_TRUE(app.core.holdOrTakeDuties());
  faults::failLocksUnder(fs::canonical(dataDir).string() + "/claims.lock", EIO);
  FakeShell otherShell;
  app::App other;
  other.startup(otherShell);
  ASSERT_TRUE(otherShell.fatals.empty());
  other.core.setUser(app.core.user());
  EXPECT_TRUE(logged(other, "warn",
                     "Cannot share work with the other Mavol window on this data folder, so this one does no work "
                     "that needs it and runs no background duties: close one of the windows."));
  const std::string refusal = "close one of the windows, then try again";
  EXPECT_NE(errorOf(other.backups.CreateBackup(s.ID)).find(refusal), std::string::npos);
  EXPECT_NE(errorOf(other.snapshots.CreateSnapshot(s.ID, "")).find(refusal), std::string::npos);
  EXPECT_NE(errorOf(other.servers.StartServer(s.ID)).find(refusal), std::string::npos);
  EXPECT_FALSE(other.core.holdOrTakeDuties());
  app.core.leaveDuties();
  EXPECT_FALSE(other.core.holdOrTakeDuties());
  EXPECT_FALSE(other.core.pm->IsRunning(s.ID));
  faults::failLocksUnder("", 0);
  other.shutdown();
}

}  // namespace
}  // namespace mavol::testing
