// The program on a file system that fails it: one that refuses locks, where a copy runs as the
// only one once its record shows no other copy lives (its restores, rollbacks and settling of cut
// work go on as usual), refuses to run beside a live copy, and takes over the records of ended
// ones; a copy whose locks work, which does not run beside a live one without; a flush that fails
// once a rollback is done, which leaves it done; and a second copy that cannot share the claims
// with the first, which then does no work that needs one and runs no duties. The faults come from
// support/fault_interposer.hpp.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <string>

#include "archive/restore.hpp"
#include "archive/staging.hpp"
#include "archive/tree.hpp"
#include "app/data_folder.hpp"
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

// A copy that may not run on the data folder beside another: it says why in its log, to its page
// and in every claim's refusal, runs no start-up pass (a status a pass would set stopped stays) and
// no duties, starts nothing, and leaves no record of itself for later copies to meet.
void expectRefusedToRun(app::App& copy, const database::Server& s, std::string_view why) {
  const std::string text = copy.otherCopies.DataFolderRefusal();
  EXPECT_TRUE(text.starts_with(why)) << text;
  EXPECT_TRUE(text.ends_with("Close this window and work in the other one")) << text;
  std::string logged = text;
  logged[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(logged[0])));
  auto logs = copy.core.db->RecentLogs(1000);
  ASSERT_TRUE(logs);
  EXPECT_TRUE(std::ranges::any_of(*logs, [&](const auto& l) { return l.Level == "error" && l.Message == logged; }));
  EXPECT_EQ(errorOf(copy.backups.CreateBackup(s.ID)), text);
  EXPECT_EQ(errorOf(copy.servers.StartServer(s.ID)), text);
  EXPECT_EQ(errorOf(copy.servers.DeleteServer(s.ID, true)), text);
  EXPECT_FALSE(copy.core.holdOrTakeDuties());
  EXPECT_EQ(copy.core.db->GetServer(s.ID)->Status, "starting");
  EXPECT_FALSE(copy.core.pm->IsRunning(s.ID));
}

size_t recordsIn(const std::string& dataDir) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dataDir + "/copies"))
    n += app::DataFolderLocks::parseRecordName(e.path().filename().string()).has_value();
  return n;
}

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
  app.core.moves.records.awaitRemovals();  // no background thread is mid-call when the child is made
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
  EXPECT_TRUE(eventually([&] { return stagingIn(s.Directory).empty(); }));  // set aside, then removed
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
  EXPECT_TRUE(eventually([&] { return stagingIn(s.Directory).empty(); }));  // set aside, then removed
  EXPECT_TRUE(fs::is_empty(recordsFolder));
  app.settleWorkCutShort();
  EXPECT_EQ(readText(s.Directory + "/world.dat"), "v1");
  EXPECT_TRUE(app.backups.CreateBackup(s.ID));
}

// A copy whose locks are refused, started beside a live copy whose locks work, does not run; nor
// does one whose locks work beside a live one without: neither could see the other's claims.
TEST_F(Faults, ACopyWhoseLocksAreRefusedDoesNotRunBesideALiveOne) {
  const auto s = server("Shared");
  ASSERT_TRUE(app.core.db->SetServerStatus(s.ID, "starting"));
  faults::failLocksUnder(fs::canonical(dataDir).string(), ENOLCK);
  FakeShell otherShell;
  app::App other;
  other.startup(otherShell);
  ASSERT_TRUE(otherShell.fatals.empty());
  faults::failLocksUnder("", 0);
  other.core.setUser(app.core.user());
  expectRefusedToRun(other, s, "another Mavol window uses this data folder, and this window can't share it");
  EXPECT_EQ(recordsIn(dataDir), 1u);  // the first copy's
  other.shutdown();
}

TEST_F(LocksRefused, ACopyWhoseLocksWorkDoesNotRunBesideALiveOneWithout) {
  const auto s = server("Lone");
  ASSERT_TRUE(app.core.db->SetServerStatus(s.ID, "starting"));
  faults::failLocksUnder("", 0);
  FakeShell otherShell;
  app::App other;
  other.startup(otherShell);
  ASSERT_TRUE(otherShell.fatals.empty());
  other.core.setUser(app.core.user());
  expectRefusedToRun(other, s, "another Mavol window uses this data folder where the file system refuses it locks");
  EXPECT_EQ(recordsIn(dataDir), 1u);
  other.shutdown();
  // The first goes on as the only one.
  EXPECT_TRUE(app.backups.CreateBackup(s.ID));
}

// The records of copies that ended without removing theirs (one killed, one of another boot) are
// taken over: a copy whose locks are refused runs as the only one, its start-up pass too, and at
// its shutdown no record is left.
TEST_F(Faults, StaleRecordsAreTakenOverByACopyWhoseLocksAreRefused) {
  const auto s = server("Stale");
  ASSERT_TRUE(app.core.db->SetServerStatus(s.ID, "starting"));
  app.shutdown();
  EXPECT_EQ(recordsIn(dataDir), 0u);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    app::DataFolderLocks killed;
    ::_exit(killed.announce(dataDir, false) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto me = app::processStamp(::getpid());
  ASSERT_TRUE(me);
  me->boot = "00000000-0000-0000-0000-000000000000";
  writeText(dataDir + "/copies/" + app::DataFolderLocks::recordName({*me, true, "0ld"}), "");
  ASSERT_EQ(recordsIn(dataDir), 2u);

  faults::failLocksUnder(fs::canonical(dataDir).string(), ENOLCK);
  FakeShell nextShell;
  app::App next;
  next.startup(nextShell);
  ASSERT_TRUE(nextShell.fatals.empty());
  next.core.setUser(database::User{.ID = 1, .Username = "alice", .Role = "admin"});
  EXPECT_TRUE(logged(next, "error", "file system refuses locks; no other Mavol window uses it"));
  EXPECT_EQ(next.otherCopies.DataFolderRefusal(), "");
  EXPECT_EQ(next.core.db->GetServer(s.ID)->Status, "stopped");
  EXPECT_EQ(recordsIn(dataDir), 1u);  // its own
  EXPECT_TRUE(next.backups.CreateBackup(s.ID));
  next.shutdown();
  EXPECT_EQ(recordsIn(dataDir), 0u);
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
