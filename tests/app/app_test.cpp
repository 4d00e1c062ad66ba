// Start-up, shutdown, the event hook and the core operations of App.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/made_records.hpp"
#include "app_fixture.hpp"
#include "database/db.hpp"
#include "database/sqlite.hpp"
#include "support/eventually.hpp"

namespace mavol::testing {
namespace {

namespace fs = std::filesystem;

using AppStartup = TempDataDir;

TEST_F(AppStartup, FreshDirectoryGetsFoldersKeyAndStartLine) {
  FakeShell shell;
  app::App app;
  app.startup(shell);
  ASSERT_TRUE(shell.fatals.empty());

  for (const char* d : {"servers", "backups", "snapshots", "steamcmd", "logs"})
    EXPECT_TRUE(fs::is_directory(dataDir + "/" + d)) << d;
  struct stat st{};
  ASSERT_EQ(stat((dataDir + "/secret.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_NE(app.core.box, nullptr);

  auto logs = app.core.db->RecentLogs(10);
  ASSERT_TRUE(logs.has_value());
  ASSERT_EQ(logs->size(), 1u);
  EXPECT_EQ((*logs)[0].Level, "info");
  EXPECT_EQ((*logs)[0].Message, "Mavol 1.11.1 started");
  EXPECT_EQ((*logs)[0].ServerID, 0);

  EXPECT_EQ(app.system.GetVersion(), "1.11.1");
  EXPECT_EQ(app.system.GetDataDir(), "");  // nobody signed in
  app.shutdown();
}

TEST_F(AppStartup, ServersLeftRunningByAKilledRunReadStopped) {
  const std::string dbPath = dataDir + "/mavol.db";
  fs::create_directories(dataDir);
  std::vector<std::pair<int64_t, int64_t>> ids;  // id, players
  {
    auto db = database::DB::Open(dbPath);
    ASSERT_TRUE(db.has_value()) << db.error().message;
    auto games = (*db)->ListGames();
    ASSERT_TRUE(games && !games->empty());
    for (const char* status : {"running", "starting", "stopping", "stopped", "Stopped"}) {
      database::Server s;
      s.Name = status;
      s.GameID = (*games)[0].ID;
      auto created = (*db)->CreateServer(s);
      ASSERT_TRUE(created.has_value());
      ASSERT_TRUE((*db)->SetServerStatus(created->ID, status));
      ASSERT_TRUE((*db)->SetServerPlayers(created->ID, 7));
    }
    ASSERT_TRUE((*db)->Close());
  }

  FakeShell shell;
  app::App app;
  app.startup(shell);
  ASSERT_TRUE(shell.fatals.empty());
  auto servers = app.core.db->ListServers();
  ASSERT_TRUE(servers.has_value());
  ASSERT_EQ(servers->size(), 5u);
  for (const auto& s : *servers) {
    EXPECT_EQ(s.Status, "stopped") << s.Name;
    // A server already stored as exactly "stopped" is left as it is.
    EXPECT_EQ(s.PlayerCount, s.Name == "stopped" ? 7 : 0) << s.Name;
  }
  EXPECT_TRUE(shell.events.empty());
  app.shutdown();
}

TEST_F(AppStartup, UnreadableKeyLeavesCredentialsUnsealable) {
  fs::create_directories(dataDir + "/secret.key");  // a folder where the key file belongs
  FakeShell shell;
  app::App app;
  app.startup(shell);
  ASSERT_TRUE(shell.fatals.empty());
  EXPECT_EQ(app.core.box, nullptr);

  auto logs = app.core.db->RecentLogs(10);
  ASSERT_TRUE(logs && logs->size() == 2);
  // Newest first: the start line comes after the key failure.
  EXPECT_EQ((*logs)[0].Message, "Mavol 1.11.1 started");
  EXPECT_EQ((*logs)[1].Level, "error");
  EXPECT_TRUE((*logs)[1].Message.starts_with("Credential encryption unavailable: "))
      << (*logs)[1].Message;

  auto saved = app.core.setSecret("notify_smtp_pass", "hunter22");
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message,
            "credential encryption is unavailable on this machine; not saving notify_smtp_pass");
  EXPECT_FALSE(app.core.db->GetSetting("notify_smtp_pass").has_value());

  // Clearing works without the key, and stored values are handed out as they are.
  ASSERT_TRUE(app.core.db->SetSetting("offsite_secret", "enc:v1:c2VhbGVk"));
  EXPECT_EQ(app.core.getSecret("offsite_secret"), "enc:v1:c2VhbGVk");
  EXPECT_TRUE(app.core.setSecret("offsite_secret", ""));
  EXPECT_EQ(*app.core.db->GetSetting("offsite_secret"), "");
  app.shutdown();
}

TEST_F(AppStartup, DataDirectoryThatCannotBeMadeIsFatalBeforeAnyDatabase) {
  const std::string file = root + "/plain-file";
  std::ofstream(file) << "x";
  setenv("MAVOL_DATA_DIR", (file + "/data").c_str(), 1);
  FakeShell shell;
  app::App app;
  app.startup(shell);
  ASSERT_EQ(shell.fatals.size(), 1u);
  EXPECT_TRUE(shell.fatals[0].starts_with("config load failed: ")) << shell.fatals[0];
  EXPECT_EQ(app.core.db, nullptr);
  EXPECT_FALSE(fs::exists(file + "/data/mavol.db"));
}

TEST_F(AppStartup, DatabaseThatCannotBeOpenedIsFatal) {
  fs::create_directories(dataDir + "/mavol.db");
  FakeShell shell;
  app::App app;
  app.startup(shell);
  ASSERT_EQ(shell.fatals.size(), 1u);
  EXPECT_TRUE(shell.fatals[0].starts_with("database open failed: ")) << shell.fatals[0];
  EXPECT_EQ(app.core.db, nullptr);
  EXPECT_EQ(app.core.box, nullptr);  // nothing after the failed step ran
}

using AppRunning = StartedApp;

TEST_F(AppRunning, ProcessEventsReachThePageUnchanged) {
  app.onProcessEvent("server:status", Json{{"serverId", 3}, {"status", "running"}});
  app.onProcessEvent("server:crash", Json::array({"not a map"}));
  app.onProcessEvent("server:console", Json{{"serverId", 3}, {"line", "a\xff"}});
  ASSERT_EQ(shell.events.size(), 3u);
  EXPECT_EQ(shell.events[0].first, "server:status");
  EXPECT_EQ(shell.events[0].second, (Json{{"serverId", 3}, {"status", "running"}}));
  EXPECT_EQ(shell.events[1].first, "server:crash");
  EXPECT_EQ(shell.events[1].second, Json::array({"not a map"}));
  EXPECT_EQ(shell.events[2].first, "server:console");
  EXPECT_EQ(shell.events[2].second["line"], "a\xff");
}

TEST_F(AppRunning, ActivityIsReadNewestFirstAfterSignIn) {
  auto refused = app.operations().call("GetActivity", {10});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "sign in to continue");
  ASSERT_TRUE(app.users.CompleteSetup("alice", "secret1"));
  auto logs = app.operations().call("GetActivity", {1});
  ASSERT_TRUE(logs) << logs.error().message;
  ASSERT_TRUE(logs->is_array());
  ASSERT_EQ(logs->size(), 1u);
  EXPECT_EQ((*logs)[0]["message"], "Admin account created: alice");
  EXPECT_EQ((*logs)[0]["level"], "info");
  EXPECT_EQ((*logs)[0]["serverId"], 0);
}

TEST_F(AppRunning, ShutdownClosesTheDatabase) {
  app.shutdown();
  auto n = app.core.db->CountUsers();
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().is(ErrorKind::Closed));
}

TEST_F(AppRunning, SealedSettingsRoundTripAndReportUndecryptableValues) {
  ASSERT_TRUE(app.core.setSecret("notify_smtp_pass", "hunter22"));
  auto stored = app.core.db->GetSetting("notify_smtp_pass");
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->starts_with("enc:v1:"));
  EXPECT_EQ(stored->find("hunter22"), std::string::npos);
  EXPECT_EQ(app.core.getSecret("notify_smtp_pass"), "hunter22");

  EXPECT_EQ(app.core.getSecret("never_written"), "");
  ASSERT_TRUE(app.core.db->SetSetting("plain_before_sealing", "old-password"));
  EXPECT_EQ(app.core.getSecret("plain_before_sealing"), "old-password");

  ASSERT_TRUE(app.core.db->SetSetting("offsite_secret", "enc:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"));
  EXPECT_EQ(app.core.getSecret("offsite_secret"), "");
  EXPECT_EQ(activity().back(),
            "Could not decrypt saved credential offsite_secret \u2014 re-enter it in settings");
}

// --- the end of the object ---

// Blocks until the token is stopped.
void waitForStop(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, stop, [] { return false; });
}

TEST_F(AppStartup, AnAppDestroyedWithoutShutdownEndsItsLoops) {
  FakeShell shell;
  auto app = std::make_unique<app::App>();
  // The scheduler, the watchers and the janitor wait on the real clock, for minutes or hours.
  app->startup(shell);
  ASSERT_TRUE(shell.fatals.empty());
  std::atomic<bool> taskEnded{false};
  app->core.spawnTask([&](std::stop_token stop) {
    waitForStop(stop);
    taskEnded = true;
  });

  const auto began = std::chrono::steady_clock::now();
  app.reset();
  // Every loop ended when asked, so none held the teardown for its grace.
  EXPECT_LT(std::chrono::steady_clock::now() - began, app::App::kTasksGrace);
  EXPECT_TRUE(taskEnded);
}

TEST_F(AppStartup, NoTaskStartsWhileTheAppEnds) {
  for (bool shutdownFirst : {false, true}) {
    FakeShell shell;
    auto app = std::make_unique<app::App>();
    app->startup(shell);
    ASSERT_TRUE(shell.fatals.empty());
    std::atomic<bool> lateRan{false}, outerEnded{false};
    // As a backup cut short by the stop would still hand its archive to the offsite copy.
    app->core.spawnTask([&, core = &app->core](std::stop_token stop) {
      waitForStop(stop);
      core->spawnTask([&](std::stop_token) { lateRan = true; });
      outerEnded = true;
    });
    if (shutdownFirst) app->shutdown();
    app.reset();
    EXPECT_TRUE(outerEnded) << "shutdown first: " << shutdownFirst;
    EXPECT_FALSE(lateRan) << "shutdown first: " << shutdownFirst;
  }
}

void writeFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

bool logged(app::App& app, const std::string& level, const std::string& message) {
  auto logs = app.core.db->RecentLogs(100);
  return logs && std::any_of(logs->begin(), logs->end(), [&](const database::ActivityLog& l) {
           return l.Level == level && l.Message == message;
         });
}

// A second copy of the program on the same data folder leaves what it finds there to the first,
// whose work in flight it may be; a start-up with no other copy left clears and settles it: a
// backup's and a snapshot's temporary copies, an import's copy, and a rollback cut during its
// move (the new world.dat still staged, the old one aside, the new mods folder in place).
TEST_F(AppStartup, ASecondCopyLeavesTheWorkOfTheFirstAlone) {
  FakeShell firstShell;
  auto first = std::make_unique<app::App>();
  first->startup(firstShell);
  ASSERT_TRUE(firstShell.fatals.empty());
  auto add = [&](const std::string& name, const std::string& dir) {
    database::Server s;
    s.Name = name;
    s.GameID = (*first->core.db->ListGames())[0].ID;
    s.Directory = dir;
    return first->core.db->CreateServer(s).value();
  };
  const auto world = add("World", root + "/world");
  // An import cut during its copy, by a copy that has ended: its record names no copy.
  app::MadeRecord cutImport = app::newMadeRecord(app::kMadeImport);
  cutImport.owner.reset();
  database::Server toImport;
  toImport.Name = cutImport.name = "Importing";
  toImport.GameID = world.GameID;
  cutImport.mode = "copy";
  const auto importing = first->core.db
                             ->CreateServerWithFolder(
                                 toImport,
                                 [&](int64_t id) -> Result<std::string> {
                                   cutImport.id = id;
                                   cutImport.target = dataDir + "/servers/" + std::to_string(id) + "-importing";
                                   return std::string();
                                 },
                                 database::MadeBy{.digest = app::madeDigest(cutImport)})
                             .value();
  ASSERT_TRUE(app::writeMadeRecord(first->core.cfg, cutImport));
  // Running under the first copy, and set to start with Mavol.
  auto running = world;
  running.AutoStart = true;
  ASSERT_TRUE(first->core.db->UpdateServer(running));
  ASSERT_TRUE(first->core.db->SetServerStatus(world.ID, "running"));
  const std::string autoStartFailed = "Couldn't start World automatically";
  auto startsTried = [&](app::App& app) {
    auto logs = app.core.db->RecentLogs(100);
    return std::count_if(logs->begin(), logs->end(), [&](const database::ActivityLog& l) {
      return l.Message.starts_with(autoStartFailed);
    });
  };
  const std::string staging = root + "/world/.mavol-staging-0a0b0c0d0e0f";
  const std::string record = dataDir + "/moves/0a0b0c0d0e0f.move";
  using namespace std::string_literals;
  fs::create_directories(root + "/world");
  struct stat folder;
  ASSERT_EQ(::stat((root + "/world").c_str(), &folder), 0);
  // As a rollback cut after its first two renames leaves its record.
  writeFile(record, "mavol-move\0"s + std::to_string(folder.st_dev) + "\0"s + std::to_string(folder.st_ino) +
                        "\0"s + root + "/world\0.mavol-staging-0a0b0c0d0e0f\0rollback\0moving\0rworld.dat\0nmods\0"s);
  writeFile(dataDir + "/moves/0a0b0c0d0e0f.lock", "");
  writeFile(staging + "/new/world.dat", "new world");
  writeFile(staging + "/old/0", "old world");
  writeFile(root + "/world/mods/m.jar", "new mod");
  const std::vector<std::string> left = {
      dataDir + "/backups/.1-world-2024-03-09_140509.zip.tmp-0123abcd",
      dataDir + "/snapshots/" + std::to_string(world.ID) + "/.20240309-140509.tmp-89abcdef/a",
      dataDir + "/servers/.import-" + std::to_string(importing.ID) + "/part",
      record,
      dataDir + "/imports/" + std::to_string(importing.ID) + ".import",
  };
  for (size_t i = 0; i < 3; ++i) writeFile(left[i], "partial");

  {
    FakeShell shell;
    app::App second;
    second.startup(shell);
    ASSERT_TRUE(shell.fatals.empty());
    for (const auto& p : left) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_FALSE(fs::exists(root + "/world/world.dat"));
    EXPECT_TRUE(logged(second, "info",
                       "Another Mavol is using this data folder; what interrupted work left behind is "
                       "cleared at a later start"));
    EXPECT_EQ(second.core.db->GetServer(world.ID)->Status, "running");
    second.shutdown();
    EXPECT_EQ(startsTried(*first), 0);
  }
  first->shutdown();
  first.reset();

  FakeShell shell;
  app::App third;
  third.startup(shell);
  ASSERT_TRUE(shell.fatals.empty());
  // The rollback is put back in the background; World, set to start with Mavol, waits for it.
  EXPECT_TRUE(eventually([&] {
    return logged(third, "warn", "Rollback of \"World\" was cut short; its files were put back as they were before it");
  }));
  for (const auto& p : left) EXPECT_FALSE(fs::exists(p)) << p;
  // What the put-back took out again is removed in the background.
  std::vector<std::string> inWorld;
  EXPECT_TRUE(eventually([&] {
    inWorld.clear();
    for (const auto& e : fs::directory_iterator(root + "/world")) inWorld.push_back(e.path().filename());
    return inWorld == std::vector<std::string>{"world.dat"};
  })) << inWorld.size();
  std::ifstream in(root + "/world/world.dat");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old world");
  EXPECT_TRUE(logged(third, "warn",
                     "Rollback of \"World\" was cut short; its files were put back as they were before it"));
  EXPECT_FALSE(third.core.db->GetServer(importing.ID));
  EXPECT_EQ(third.core.db->GetServer(world.ID)->Status, "stopped");
  EXPECT_TRUE(eventually([&] { return startsTried(third) == 1; }));
  third.shutdown();
}

// The data folder's lock file is the program's own name: a link there (to a file outside, which is
// neither followed nor changed), a folder or a pipe is replaced, and a copy alone runs its pass.
TEST_F(AppStartup, ALockNameHeldByAnythingButAFileIsReplaced) {
  const std::string outside = root + "/outside";
  writeFile(outside, "not ours");
  const std::string lock = dataDir + "/mavol.lock";
  const std::vector<std::pair<std::string, std::function<void()>>> entries = {
      {"link", [&] { fs::create_symlink(outside, lock); }},
      {"folder", [&] { fs::create_directories(lock + "/inside"); }},
      {"pipe", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0); }},
  };
  for (const auto& [what, make] : entries) {
    SCOPED_TRACE(what);
    int64_t id = 0;
    {
      FakeShell shell;
      app::App earlier;
      earlier.startup(shell);
      database::Server s;
      s.Name = "World";
      s.GameID = (*earlier.core.db->ListGames())[0].ID;
      id = earlier.core.db->CreateServer(s).value().ID;
      ASSERT_TRUE(earlier.core.db->SetServerStatus(id, "running"));  // as a cut run leaves it
      earlier.shutdown();
    }
    fs::remove(lock);
    make();
    FakeShell shell;
    app::App app;
    app.startup(shell);
    ASSERT_TRUE(shell.fatals.empty());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock)));
    EXPECT_EQ(app.core.db->GetServer(id)->Status, "stopped");
    auto logs = app.core.db->RecentLogs(100);
    EXPECT_FALSE(std::any_of(logs->begin(), logs->end(),
                             [](const database::ActivityLog& l) { return l.Level == "warn"; }));
    app.shutdown();
    std::ifstream in(outside);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not ours");
  }
}

// Beside a live copy on another computer, whose store this one can't share (that computer's WAL
// index and locks stay there), a copy reads the store's main file and writes nothing to it nor to
// its -wal or -shm: not at its start (an older file is not migrated), nor at sign-in, nor for a
// refused write or a take-over, whose lines go to standard error instead; whether that copy's WAL
// holds rows yet or not.
TEST_F(AppStartup, BesideACopyOnAnotherComputerNothingIsWrittenToTheStore) {
  {
    FakeShell shell;
    app::App first;
    first.startup(shell);
    ASSERT_TRUE(first.users.CompleteSetup("alice", "secret-1"));
    first.shutdown();
  }
  const std::string db = dataDir + "/mavol.db";
  ASSERT_TRUE(database::sql::Conn::open(db)->exec("PRAGMA user_version = 1"));
  auto bytes = [](const std::string& p) -> std::optional<std::string> {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto me = app::processStamp(::getpid());
  ASSERT_TRUE(me);
  auto elsewhere = *me;
  elsewhere.boot = "11111111-2222-3333-4444-555555555555";
  elsewhere.machine = me->machine == std::string(32, 'e') ? std::string(32, 'f') : std::string(32, 'e');
  const std::string record = app::DataFolderLocks::recordName({elsewhere, true, "0ther"});
  for (const bool itsWal : {false, true}) {
    SCOPED_TRACE(itsWal ? "rows in its WAL" : "no WAL");
    database::sql::Conn other;
    if (itsWal) {
      other = database::sql::Conn::open(db).value();
      ASSERT_TRUE(other.exec("PRAGMA wal_autocheckpoint = 0; INSERT INTO activity_logs (ts, level, message) "
                             "VALUES (1, 'info', 'Only in the WAL')"));
    }
    writeFile(dataDir + "/copies/" + record, R"({"host":"box-2"})");
    const auto before = std::vector{bytes(db), bytes(db + "-wal"), bytes(db + "-shm")};
    ASSERT_EQ(before[1].has_value(), itsWal);
    ::testing::internal::CaptureStderr();
    {
      FakeShell shell;
      app::App refused;
      refused.startup(shell);
      ASSERT_TRUE(shell.fatals.empty());
      ASSERT_TRUE(refused.users.Login("alice", "secret-1"));
      const std::string banner = refused.otherCopies.DataFolderRefusal();
      EXPECT_TRUE(banner.starts_with("Mavol on computer box-2 uses this data folder, and copies of Mavol on two "
                                     "computers can't share one, so this window does no work on it"))
          << banner;
      auto created = refused.operations().call("CreateServer", Json::array());
      ASSERT_FALSE(created);
      EXPECT_EQ(created.error().message, banner);
      ASSERT_TRUE(refused.otherCopies.TakeOverDataFolder(record));
      EXPECT_FALSE(fs::exists(dataDir + "/copies/" + record));
      refused.shutdown();
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    for (const std::string& line :
         std::vector<std::string>{"mavol error: Mavol on computer box-2 uses this data folder", "mavol info: Signed in: alice",
          "mavol warn: Took over the data folder from Mavol on computer box-2 (process " +
              std::to_string(elsewhere.pid) + "), whose record was " + record,
          "mavol info: Mavol " + std::string(app::kVersion) + " started"})
      EXPECT_NE(said.find(line), std::string::npos) << line << "\n" << said;
    EXPECT_EQ((std::vector{bytes(db), bytes(db + "-wal"), bytes(db + "-shm")}), before);
  }
}

TEST(LaterFeature, RefusesUseBeforeItIsSet) {
  struct Feature {
    int answer() { return 42; }
  };
  app::Later<Feature> later;
  EXPECT_DEATH(later->answer(), "a feature was called before the application had made it");
  Feature feature;
  later.set(feature);
  EXPECT_EQ(later->answer(), 42);
}

}  // namespace
}  // namespace mavol::testing
