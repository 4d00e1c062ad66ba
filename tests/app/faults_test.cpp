// The program on a file system that fails it: one that refuses locks, where a copy runs as the
// only one once its record shows no other copy lives (its restores, rollbacks and settling of cut
// work go on as usual), refuses to run beside a live copy, and takes over the records of ended
// ones; a copy whose locks work, which does not run beside a live one without; a flush that fails
// once a rollback is done, which leaves it done; and a second copy that cannot share the claims
// with the first, which then does no work that needs one and runs no duties. The faults come from
// support/fault_interposer.hpp.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "archive/restore.hpp"
#include "archive/staging.hpp"
#include "archive/tree.hpp"
#include "app/data_folder.hpp"
#include "common/time.hpp"
#include "server_fixture.hpp"
#include "support/bindfs_mount.hpp"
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
  // Starts `other` on the data folder as a copy whose locks are refused, beside this live one:
  // it may not run there.
  void startWithoutLocks(app::App& other, FakeShell& shell) {
    faults::failLocksUnder(fs::canonical(dataDir).string(), ENOLCK);
    other.startup(shell);
    faults::failLocksUnder("", 0);
    ASSERT_TRUE(shell.fatals.empty());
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

// A create that makes the servers folder itself syncs the folder holding it too: where that sync
// fails the create fails and leaves no server, as where its own folder's sync fails.
TEST_F(Faults, ACreateThatMakesTheServersFolderSyncsTheFolderHoldingIt) {
  (void)server("First");  // the folder of the create records is there from here on
  const std::string servers = app.core.cfg.ServersDir;
  fs::rename(servers, servers + "-away");
  faults::failSyncOf(fs::canonical(fs::path(servers).parent_path()).string());
  app::NewServerInput in;
  in.Name = "Second";
  in.GameID = game.ID;
  auto made = app.servers.CreateServer(in);
  faults::failSyncOf("");
  ASSERT_FALSE(made);
  EXPECT_EQ(app.core.db->ListServers()->size(), 1u);
  EXPECT_TRUE(fs::is_empty(servers));
  EXPECT_TRUE(app.servers.CreateServer(in));
}

// A copy whose locks are refused, started beside a live copy whose locks work, does not run; nor
// does one whose locks work beside a live one without: neither could see the other's claims.
TEST_F(Faults, ACopyWhoseLocksAreRefusedDoesNotRunBesideALiveOne) {
  const auto s = server("Shared");
  ASSERT_TRUE(app.core.db->SetServerStatus(s.ID, "starting"));
  FakeShell otherShell;
  app::App other;
  startWithoutLocks(other, otherShell);
  other.core.setUser(app.core.user());
  expectRefusedToRun(other, s, "another Mavol window uses this data folder, and this window can't share it");
  EXPECT_EQ(recordsIn(dataDir), 1u);  // the first copy's
  other.shutdown();
}

// A copy that may not run on the data folder answers every write the page can ask for with its
// reason, before the write is even read, and every read as usual; what the working copy stores
// and keeps in its servers folder stays as it was, while that copy's own writes go through.
TEST_F(Faults, ACopyThatDoesNoWorkRefusesEveryWriteAndNoRead) {
  auto s = server("Shared");
  FakeShell otherShell;
  app::App other;
  startWithoutLocks(other, otherShell);
  other.core.setUser(app.core.user());
  const std::string why = other.otherCopies.DataFolderRefusal();
  ASSERT_FALSE(why.empty());

  // More arguments than any operation takes: a read answers that it got too many, and runs nothing.
  const Json tooMany = Json::array({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
  size_t writes = 0;
  for (const auto& name : other.operations().names()) {
    EXPECT_TRUE(app::Registry::listed(name)) << name << " is neither a read nor a write in registry.cpp";
    auto res = other.operations().call(name, tooMany);
    ASSERT_FALSE(res.has_value()) << name;
    if (app::Registry::writes(name)) {
      ++writes;
      EXPECT_EQ(res.error().message, why) << name;
    } else {
      EXPECT_TRUE(res.error().message.starts_with(name + ": expected ")) << name << ": " << res.error().message;
    }
  }
  EXPECT_GT(writes, 0u);

  // The writes that changed the working copy's servers, games and settings, with real arguments.
  const auto stored = [](app::App& a) {
    return std::pair(database::toJson(*a.core.db->ListServers()), database::toJson(*a.core.db->ListGames()));
  };
  const auto before = stored(app);
  const auto folders = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(app.core.cfg.ServersDir)) out.insert(e.path().filename());
    return out;
  };
  const auto foldersBefore = folders();
  auto edited = database::toJson(s);
  edited["name"] = "Renamed";
  edited["port"] = s.Port + 1;
  const std::pair<const char*, Json> asked[] = {
      {"CreateServer", Json::array({Json{{"name", "Made"}, {"gameId", game.ID}, {"port", 0}, {"maxPlayers", 4}, {"launchArgs", ""}}})},
      {"UpdateServer", Json::array({edited})},
      {"DeleteServer", Json::array({s.ID, true})},
      {"DeleteGame", Json::array({game.ID})},
      {"SetServerSetting", Json::array({s.ID, "rcon_password", "hunter2"})},
      {"WriteFile", Json::array({s.ID, "world.dat", "v9"})},
  };
  for (const auto& [name, args] : asked) EXPECT_EQ(errorOf(other.operations().call(name, args)), why) << name;
  EXPECT_EQ(stored(app), before);
  EXPECT_EQ(folders(), foldersBefore);
  EXPECT_EQ(readText(s.Directory + "/world.dat"), "v1");
  EXPECT_EQ(app.core.db->GetSettingDefault(database::serverKey(s.ID, "rcon_password"), ""), "");

  // The copy that works is not held back by the other's refusal.
  EXPECT_TRUE(app.operations().call("UpdateServer", Json::array({edited})));
  EXPECT_EQ(app.core.db->GetServer(s.ID)->Name, "Renamed");
  other.shutdown();
}

// The list of a copy that does no work follows the working copy's deletes and creates, though
// no server runs anywhere; where that copy's servers run it can't tell, so it tells no status.
TEST_F(Faults, ACopyThatDoesNoWorkFollowsTheOthersList) {
  const auto kept = server("Kept");
  const auto gone = server("Gone");
  ASSERT_TRUE(app.core.db->SetServerStatus(kept.ID, "running"));
  FakeShell otherShell;
  app::App other;
  startWithoutLocks(other, otherShell);
  ASSERT_FALSE(other.core.claims.refusedAll().empty());
  const auto told = [&](std::string_view name) {
    std::vector<Json> out;
    std::lock_guard lock(otherShell.mu);
    for (const auto& [ev, p] : otherShell.events)
      if (ev == name) out.push_back(p);
    return out;
  };
  other.otherCopies.follow();
  ASSERT_TRUE(app.servers.DeleteServer(gone.ID, true));
  const auto added = server("Added");
  other.otherCopies.follow();
  const auto changes = told("servers:changed");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes.back(), (Json{{"deleted", Json::array({gone.ID})}, {"added", Json::array({added.ID})}, {"changed", Json::array()}}));
  EXPECT_TRUE(told("server:status").empty());
  EXPECT_EQ(app.core.db->GetServer(kept.ID)->Status, "running");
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

// A copy /proc can't see, by its record: one in another PID namespace of this computer, beside
// which a copy whose locks are refused does not run; one on another computer, beside which no copy
// runs, its locks working or not (they do not reach the other computer). Each refuses this copy,
// which names it and runs no start-up pass; once the user takes over from it, exactly its record
// is gone, this copy still does nothing and says to start Mavol again, and the next start runs.
TEST_F(Faults, ACopyProcCantSeeRefusesThisOneUntilTakenOver) {
  const auto s = server("Unseen");
  ASSERT_TRUE(app.core.db->SetServerStatus(s.ID, "starting"));
  app.shutdown();
  auto me = app::processStamp(::getpid());
  ASSERT_TRUE(me);
  auto sandboxed = *me, elsewhere = *me;
  sandboxed.pid = 2;
  sandboxed.pidNs = me->pidNs + 1;
  elsewhere.boot = "11111111-2222-3333-4444-555555555555";
  elsewhere.machine = me->machine == std::string(32, 'e') ? std::string(32, 'f') : std::string(32, 'e');
  struct Case {
    app::ProcessStamp stamp;
    bool itsLocks, locksRefusedHere;
    std::string_view where, text;
  } cases[] = {
      {sandboxed, true, true, "sandboxed",
       "a sandboxed copy on this computer uses this data folder, and this window can't share it with that one"},
      {elsewhere, true, false, "computer",
       "Mavol on computer box-2 uses this data folder, and copies of Mavol on two computers can't share one"},
      {elsewhere, false, true, "computer", "Mavol on computer box-2 uses this data folder, and this window can't"},
  };
  const std::string bystander = app::DataFolderLocks::recordName({sandboxed, true, "ee"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string record = app::DataFolderLocks::recordName({c.stamp, c.itsLocks, "0ther"});
    writeText(dataDir + "/copies/" + record, R"({"host":"box-2"})");
    if (!c.locksRefusedHere) writeText(dataDir + "/copies/" + bystander, "");  // shares by its locks
    if (c.locksRefusedHere) faults::failLocksUnder(fs::canonical(dataDir).string(), ENOLCK);
    {
      FakeShell shell2;
      app::App refused;
      refused.startup(shell2);
      ASSERT_TRUE(shell2.fatals.empty());
      refused.core.setUser(database::User{.ID = 1, .Username = "alice", .Role = "admin"});
      const std::string text = refused.otherCopies.DataFolderRefusal();
      EXPECT_TRUE(text.starts_with(c.text)) << text;
      EXPECT_TRUE(text.ends_with("if you know that copy is gone, take over its record from this window")) << text;
      EXPECT_EQ(errorOf(refused.servers.StartServer(s.ID)), text);
      EXPECT_EQ(refused.core.db->GetServer(s.ID)->Status, "starting");
      const Json copy = refused.otherCopies.DataFolderCopy();
      EXPECT_EQ(copy.value("record", ""), record);
      EXPECT_EQ(copy.value("where", ""), c.where);
      EXPECT_FALSE(refused.otherCopies.TakeOverDataFolder(bystander));
      ASSERT_TRUE(refused.otherCopies.TakeOverDataFolder(record));
      EXPECT_FALSE(fs::exists(dataDir + "/copies/" + record));
      EXPECT_EQ(fs::exists(dataDir + "/copies/" + bystander), !c.locksRefusedHere);
      EXPECT_EQ(refused.otherCopies.DataFolderCopy(), (Json{{"takenOver", true}}));
      const std::string after = refused.otherCopies.DataFolderRefusal();
      EXPECT_TRUE(after.ends_with("close Mavol and start it again")) << after;
      EXPECT_EQ(errorOf(refused.servers.StartServer(s.ID)), after);
      refused.shutdown();
    }
    fs::remove(dataDir + "/copies/" + bystander);
    FakeShell shell3;
    app::App next;
    next.startup(shell3);
    next.core.setUser(database::User{.ID = 1, .Username = "alice", .Role = "admin"});
    EXPECT_EQ(next.otherCopies.DataFolderRefusal(), "");
    EXPECT_EQ(next.core.db->GetServer(s.ID)->Status, "stopped");
    ASSERT_TRUE(next.core.db->SetServerStatus(s.ID, "starting"));
    next.shutdown();
    faults::failLocksUnder("", 0);
  }
}

// A closing copy whose work outlasts the tasks' grace (a put-back, say) keeps its record and its
// share of mavol.lock while that work runs, so that no copy starting meanwhile takes the data
// folder for its own; both go once the work has ended.
TEST_F(Faults, AClosingCopyKeepsItsRecordUntilItsLastWorkHasEnded) {
  app.shutdown();
  ASSERT_EQ(recordsIn(dataDir), 0u);
  std::promise<void> gate;
  std::shared_future<void> held = gate.get_future().share();
  std::atomic<bool> began{false};
  {
    FakeShell shell2;
    auto closing = std::make_unique<app::App>();
    closing->startup(shell2);
    closing->core.spawnTask([held, &began](std::stop_token) {
      began = true;
      held.wait();  // heeds no stop, as a put-back does not
    });
    ASSERT_TRUE(eventually([&] { return began.load(); }));
    closing->shutdown();
    EXPECT_EQ(recordsIn(dataDir), 1u);
    app::DataFolderLocks starting;
    auto copies = starting.openFolderLock(dataDir);
    ASSERT_TRUE(copies);
    EXPECT_EQ(*copies, app::DataFolderLocks::Copies::Others);
    starting.release();
    gate.set_value();
    closing.reset();
  }
  EXPECT_EQ(recordsIn(dataDir), 0u);
  app::DataFolderLocks next;
  auto copies = next.openFolderLock(dataDir);
  ASSERT_TRUE(copies);
  EXPECT_EQ(*copies, app::DataFolderLocks::Copies::Alone);
  next.release();
}

// Where the store's own locks are refused too, the store can't be opened: what the window shows
// says first that the data folder's file system refuses locks, and where to put the folder
// instead. A first start there leaves nothing it made behind; one on a data folder that was there
// leaves it as it was.
TEST_F(Faults, AStoreWhoseLocksAreRefusedSaysWhyAndLeavesNothingItMade) {
  app.shutdown();
  // A start on the data folder `dir` in the folder `under`, where locks are refused.
  const auto refusedStart = [](const std::string& under, const std::string& dir) {
    faults::failLocksUnder(fs::canonical(under).string(), ENOLCK, true);
    setenv("MAVOL_DATA_DIR", (under + dir).c_str(), 1);
    FakeShell shell;
    app::App refused;
    refused.startup(shell);
    faults::failLocksUnder("", 0);
    EXPECT_EQ(refused.core.db, nullptr);
    return shell.fatals;
  };
  const auto listed = [](const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(fs::relative(e.path(), dir).string());
    return out;
  };
  const std::string fresh = root + "/first";
  fs::create_directories(fresh);
  const auto fatals = refusedStart(fresh, "/new/data");
  ASSERT_EQ(fatals.size(), 1u);
  EXPECT_TRUE(fatals[0].starts_with("the file system of the data folder " + fresh + "/new/data refuses locks, which "
                                    "the database needs: put the data folder on a local disk"))
      << fatals[0];
  EXPECT_TRUE(fatals[0].ends_with("(database open failed: database is locked)")) << fatals[0];
  EXPECT_EQ(listed(fresh), std::set<std::string>{});

  // Copied there with its store, say: the store and what was beside it stay.
  const std::string kept = root + "/kept";
  fs::create_directories(kept + "/data/servers/1-vale");
  writeText(kept + "/data/servers/1-vale/world.dat", "v1");
  fs::copy_file(dataDir + "/mavol.db", kept + "/data/mavol.db");
  const auto before = listed(kept);
  ASSERT_EQ(refusedStart(kept, "/data").size(), 1u);
  EXPECT_EQ(listed(kept), before);
  setenv("MAVOL_DATA_DIR", dataDir.c_str(), 1);
}

// A real second copy in a PID namespace of its own, with a /proc of its own (as sandboxes run
// it), where locks are refused: this copy does not take its record for an ended one.
TEST_F(Faults, ACopyInItsOwnPidNamespaceIsNotTakenForGone) {
  app.shutdown();
  int told[2], end[2];
  ASSERT_EQ(::pipe(told), 0);
  ASSERT_EQ(::pipe(end), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(told[0]);
    ::close(end[1]);
    char verdict = 'n';  // no namespace to be had here
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) == 0) {
      const pid_t inner = ::fork();
      if (inner == 0) {
        char c = 'm';  // no /proc of its own
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NOEXEC | MS_NODEV, nullptr) == 0) {
          app::DataFolderLocks sandboxed;
          c = ::getpid() == 1 && sandboxed.announce(dataDir, false) ? 'y' : 'e';
        }
        (void)!::write(told[1], &c, 1);
        (void)!::read(end[0], &c, 1);  // lives until the test is done with it
        ::_exit(0);
      }
      ::waitpid(inner, nullptr, 0);
      ::_exit(0);
    }
    (void)!::write(told[1], &verdict, 1);
    ::_exit(0);
  }
  ::close(told[1]);
  ::close(end[0]);
  char verdict = 0;
  ASSERT_EQ(::read(told[0], &verdict, 1), 1);
  ::close(told[0]);
  if (verdict != 'y') {
    ::close(end[1]);
    ::waitpid(pid, nullptr, 0);
    ASSERT_NE(verdict, 'e') << "the copy in its own namespace could not announce itself";
    GTEST_SKIP() << (verdict == 'n' ? "no PID namespace of its own here (needs root)" : "cannot mount a /proc of its own");
  }
  faults::failLocksUnder(fs::canonical(dataDir).string(), ENOLCK);
  FakeShell shell2;
  app::App refused;
  refused.startup(shell2);
  refused.core.setUser(database::User{.ID = 1, .Username = "alice", .Role = "admin"});
  const std::string text = refused.otherCopies.DataFolderRefusal();
  EXPECT_TRUE(text.starts_with("a sandboxed copy on this computer uses this data folder")) << text;
  EXPECT_EQ(refused.otherCopies.DataFolderCopy().value("where", ""), "sandboxed");
  refused.shutdown();
  faults::failLocksUnder("", 0);
  ::close(end[1]);
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
}

// A copy /proc shows running on this computer is a window the user can close, never one to take
// over: beside it and one of another computer, only the other computer's is offered, by where it
// runs, its pid and since when; the window's take-over is refused, its record left. Once the other
// computer's is taken over, every refusal names the window that is still in the way.
TEST_F(Faults, AWindowProcShowsRunningIsNeverTakenOver) {
  const auto s = server("Watched");
  app.shutdown();
  auto me = app::processStamp(::getpid());
  ASSERT_TRUE(me);
  auto elsewhere = *me;
  elsewhere.boot = "11111111-2222-3333-4444-555555555555";
  elsewhere.machine = me->machine == std::string(32, 'e') ? std::string(32, 'f') : std::string(32, 'e');
  const std::string window = app::DataFolderLocks::recordName({*me, false, "w1ndow"});
  const std::string onOther = app::DataFolderLocks::recordName({elsewhere, true, "0ther"});
  writeText(dataDir + "/copies/" + window, "");
  writeText(dataDir + "/copies/" + onOther, R"({"host":"box-2","since":1700000000})");
  FakeShell shell2;
  app::App refused;
  refused.startup(shell2);
  ASSERT_TRUE(shell2.fatals.empty());
  refused.core.setUser(database::User{.ID = 1, .Username = "alice", .Role = "admin"});
  EXPECT_TRUE(refused.otherCopies.DataFolderRefusal().starts_with("Mavol on computer box-2 uses this data folder"));
  EXPECT_EQ(refused.otherCopies.DataFolderCopy(),
            (Json{{"record", onOther}, {"where", "computer"}, {"host", "box-2"}, {"pid", elsewhere.pid},
                  {"since", formatRfc3339Local(1700000000)}}));
  const std::string open = "Mavol is open in another window on this computer (process " + std::to_string(me->pid) +
                           "): close it, then start Mavol again";
  EXPECT_EQ(errorOf(refused.otherCopies.TakeOverDataFolder(window)), open);
  ASSERT_TRUE(refused.otherCopies.TakeOverDataFolder(onOther));
  EXPECT_FALSE(fs::exists(dataDir + "/copies/" + onOther));
  const std::string left = refused.otherCopies.DataFolderRefusal();
  EXPECT_EQ(left,
            "this window started beside another copy of Mavol and does no work on its data folder until Mavol is "
            "started again, and another Mavol window still uses it. Close this window and work in the other one");
  EXPECT_EQ(errorOf(refused.servers.StartServer(s.ID)), left);
  EXPECT_EQ(refused.otherCopies.DataFolderCopy(), (Json{{"takenOver", true}}));
  EXPECT_EQ(errorOf(refused.otherCopies.TakeOverDataFolder(window)), open);
  EXPECT_TRUE(fs::exists(dataDir + "/copies/" + window));
  refused.shutdown();
  fs::remove(dataDir + "/copies/" + window);
}

// Two mounts of one folder whose locks do not meet (a FUSE mount of it beside the folder itself):
// a copy started through the other mount finds the live copy's record but not its lock held, so
// it refuses, says why, and writes nothing to the store; a copy started through the same mount as
// the live one shares the folder with it as usual.
TEST_F(Faults, ACopyWhoseLocksDoNotMeetALiveOnesRefuses) {
  if (auto why = BindfsMount::unavailable(); !why.empty()) GTEST_SKIP() << why;
  const auto s = server("Mounted twice");
  BindfsMount fuse;
  ASSERT_EQ(fuse.mount(root, root + "-again"), "");
  const std::string otherMount = root + "-again/data";
  {
    FakeShell sameShell;
    app::App beside;
    beside.startup(sameShell);
    ASSERT_TRUE(sameShell.fatals.empty());
    beside.core.setUser(app.core.user());
    EXPECT_EQ(beside.otherCopies.DataFolderRefusal(), "");
    beside.shutdown();
  }
  ::setenv("MAVOL_DATA_DIR", otherMount.c_str(), 1);
  {
    FakeShell shell2;
    app::App refused;
    refused.startup(shell2);
    ASSERT_TRUE(shell2.fatals.empty()) << shell2.fatals.front();
    refused.core.setUser(app.core.user());
    const std::string text = refused.otherCopies.DataFolderRefusal();
    EXPECT_EQ(text,
              "another Mavol window uses this data folder through another mount of it, whose locks do not meet "
              "this window's, so the two can't share it and this window does no work on it. Close this window "
              "and work in the other one");
    auto created = refused.operations().call("CreateServer", Json::array());
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message, text);
    EXPECT_EQ(refused.otherCopies.DataFolderCopy(), Json::object());
    EXPECT_EQ(recordsIn(dataDir), 1u);  // the live copy's
    refused.shutdown();
  }
  ::setenv("MAVOL_DATA_DIR", dataDir.c_str(), 1);
  // Its store was only read: its refusal went to standard error, not into the live copy's log.
  EXPECT_FALSE(logged(app, "error", "through another mount of it"));
  EXPECT_TRUE(app.backups.CreateBackup(s.ID));
}

// A copy that starts while another holds mavol.lock for its start-up pass waits for the lock before
// it leaves its record: a copy's record is there only while the copy holds mavol.lock, so that one
// which finds a record and not the lock knows that their locks do not meet, and never takes a
// starting copy for such a one.
TEST_F(Faults, ACopyLeavesItsRecordOnlyOnceItHoldsTheFolderLock) {
  app.shutdown();
  app::DataFolderLocks passing;
  auto held = passing.openFolderLock(dataDir);
  ASSERT_TRUE(held);
  ASSERT_EQ(*held, app::DataFolderLocks::Copies::Alone);
  struct stat st;
  ASSERT_EQ(::stat((dataDir + "/mavol.lock").c_str(), &st), 0);
  // /proc/locks marks a request that waits with "->", and names the file's inode.
  auto waitsForTheLock = [&] {
    std::ifstream in("/proc/locks");
    for (std::string line; std::getline(in, line);)
      if (line.find("->") != std::string::npos && line.find(":" + std::to_string(st.st_ino) + " ") != std::string::npos)
        return true;
    return false;
  };
  FakeShell shell2;
  app::App next;
  std::thread starting([&] { next.startup(shell2); });
  const bool waited = eventually(waitsForTheLock);
  const size_t records = recordsIn(dataDir);
  passing.release();
  starting.join();
  ASSERT_TRUE(waited);
  EXPECT_EQ(records, 0u);
  EXPECT_EQ(recordsIn(dataDir), 1u);
  next.core.setUser(database::User{.ID = 1, .Username = "alice", .Role = "admin"});
  EXPECT_EQ(next.otherCopies.DataFolderRefusal(), "");
  next.shutdown();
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
