// Power cuts: the program works on a data folder whose disk is cut off at a chosen moment (see
// support/power_cut.hpp), and is started again on what the disk held. What it answered ok stays;
// what it was deleting is either whole and listed or not listed and gone.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/app.hpp"
#include "app/app_fixture.hpp"
#include "app/cut_child.hpp"
#include "database/db.hpp"
#include "support/power_cut.hpp"

namespace mavol::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

template <class R>
std::string errorOf(const R& r) {
  return r ? std::string() : r.error().message;
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

class PowerCut : public ::testing::Test {
 protected:
  // Regular files under `dir`, and how many of them hold what fillWorld wrote.
  struct Tally {
    size_t files = 0, whole = 0;
  };

  static constexpr size_t kWorldFiles = 6001;

  static std::string worldText(size_t i) { return "region " + std::to_string(i) + "\n"; }

  // kWorldFiles small files under dir/world, each with a text of its own.
  static void fillWorld(const std::string& dir) {
    fs::create_directories(dir + "/world");
    for (size_t i = 0; i < kWorldFiles; ++i) writeText(dir + "/world/r" + std::to_string(i), worldText(i));
  }

  static Tally tallyWorld(const std::string& dir) {
    Tally t;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      ++t.files;
      const std::string name = it->path().filename().string();
      if (name.size() > 1 && name[0] == 'r' && readText(it->path().string()) == worldText(std::stoul(name.substr(1))))
        ++t.whole;
    }
    return t;
  }

  static size_t entries(const std::string& dir) {
    std::error_code ec;
    size_t n = 0;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  }

  void SetUp() override {
    if (auto why = PowerCutDisk::unavailable(); !why.empty()) GTEST_SKIP() << "power cuts: " << why;
    const auto error = disk.setUp();
    if (error == "no free loop device") GTEST_SKIP() << "power cuts: " << error;
    ASSERT_EQ(error, "");
    setenv("MAVOL_DATA_DIR", disk.dataDir().c_str(), 1);
  }
  void TearDown() override {
    child.kill();
    stop();
    unsetenv("MAVOL_DATA_DIR");
    disk.tearDown();
  }

  // The program on the data folder in this process, with an administrator signed in.
  app::App& start() {
    stop();
    app = std::make_unique<app::App>();
    app->startup(shell);
    EXPECT_TRUE(shell.fatals.empty()) << shell.fatals.front();
    app->core.setUser(admin());
    return *app;
  }
  void stop() {
    if (!app) return;
    app->shutdown();
    app.reset();
  }

  static database::User admin() {
    database::User u;
    u.ID = 1;
    u.Username = "alice";
    u.Role = "admin";
    return u;
  }

  database::Server newServer(const std::string& slug, const std::string& name) {
    auto games = app->core.db->ListGames();
    app::NewServerInput in;
    in.Name = name;
    if (games)
      for (const auto& g : *games)
        if (g.Slug == slug) in.GameID = g.ID;
    auto s = app->servers.CreateServer(in);
    EXPECT_TRUE(s) << errorOf(s);
    return s ? *s : database::Server{};
  }

  // The program again in a child process, which does `work` there and reports each step with a
  // line through `say`; the child then waits to be cut. The in-process copy is stopped first, and
  // what it set up is on the disk before the work begins.
  using Say = CutChild::Say;
  void spawn(const std::function<void(app::App&, const Say&)>& work) {
    stop();
    disk.settle();
    child.spawn(childShell, work);
  }
  // The child's next line, or "" when none came in time.
  std::string heard(std::chrono::seconds within = 120s) { return child.heard(within); }

  // Runs the delete in the child and, once half of a world's files are gone (free inodes on the
  // disk), stops it there, commits the journal at that moment, so the disk holds the delete as far
  // as it went, and cuts the power.
  void cutMidDelete(const std::function<Status(app::App&)>& remove) {
    spawn([remove](app::App& program, const Say& say) {
      say("go");
      auto done = remove(program);
      say(done ? "ok" : "error: " + done.error().message);
    });
    const auto before = disk.freeInodes();
    ASSERT_EQ(heard(), "go");
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (disk.freeInodes() < before + kWorldFiles / 2 && std::chrono::steady_clock::now() < until) {
    }
    ::kill(child.pid(), SIGSTOP);
    const size_t gone = disk.freeInodes() - before;
    disk.commit();
    ASSERT_GE(gone, kWorldFiles / 2) << "the delete did not get under way: " << heard(1s);
    ASSERT_LT(gone, kWorldFiles) << "the delete ended before the cut";
    cutAndRestart();
  }

  // Cuts the power with the child still in its work, and starts the program again on the disk.
  // A cut or a start that fails ends the case there, at whatever depth this is called (gtest
  // reports the text), before anything reaches for a program that never started.
  void cutAndRestart() {
    const dev_t device = disk.innerDevice();
    const pid_t program = child.release();
    if (auto error = disk.cut(program); !error.empty()) throw std::runtime_error("the power cut failed: " + error);
    if (disk.innerDevice() != device) throw std::runtime_error("the disk came back on another device");
    start();
    if (!app->core.db) throw std::runtime_error("the program did not start on the disk after the cut");
  }

  std::vector<std::string> activity() {
    std::vector<std::string> out;
    auto logs = app->core.db->RecentLogs(1000);
    if (logs)
      for (const auto& l : *logs) out.push_back(l.Message);
    return out;
  }
  bool logged(const std::string& line) {
    const auto lines = activity();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  PowerCutDisk disk;
  FakeShell shell;
  std::unique_ptr<app::App> app;
  FakeShell childShell;  // the child's window, made before it is forked
  CutChild child;
};

// The model itself: what was fsynced comes back whole, what wasn't is empty or absent, and a
// journal commit carries names without the data the page cache still held.
TEST_F(PowerCut, TheDiskKeepsWhatWasSyncedAndNothingElse) {
  const std::string dir = disk.innerMount() + "/model";
  fs::create_directories(dir);
  const std::string whole(1 << 20, 'w');
  {
    const int fd = ::open((dir + "/synced").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, whole.data(), whole.size()), static_cast<ssize_t>(whole.size()));
    ASSERT_EQ(::fsync(fd), 0);
    ::close(fd);
    const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(::fsync(d), 0);
    ::close(d);
  }
  writeText(dir + "/named", whole);
  disk.commit();  // the name reaches the disk; the text is still in the page cache
  writeText(dir + "/loose", whole);
  writeText(dir + "/synced", "overwritten, not synced");

  const dev_t device = disk.innerDevice();
  ASSERT_EQ(disk.cut(0), "");
  EXPECT_EQ(disk.innerDevice(), device);
  EXPECT_EQ(readText(dir + "/synced"), whole);
  EXPECT_FALSE(fs::exists(dir + "/loose"));
  ASSERT_TRUE(fs::exists(dir + "/named"));
  EXPECT_EQ(fs::file_size(dir + "/named"), 0u);
}

// A snapshot delete cut midway: the snapshot is not listed (so no rollback can lay half of it
// over the server) and what was left of it is removed at the start.
TEST_F(PowerCut, ASnapshotDeleteCutMidwayIsNotListedAndItsRestGoes) {
  start();
  const auto s = newServer("valheim", "Worlds");
  fillWorld(s.Directory);
  auto snap = app->snapshots.CreateSnapshot(s.ID, "before");
  ASSERT_TRUE(snap) << errorOf(snap);
  const std::string snapshots = app->core.cfg.SnapshotsDir + "/" + std::to_string(s.ID);
  ASSERT_NO_FATAL_FAILURE(
      cutMidDelete([id = snap->ID](app::App& program) { return program.snapshots.DeleteSnapshot(id); }));

  auto listed = app->snapshots.GetSnapshots(s.ID);
  ASSERT_TRUE(listed) << errorOf(listed);
  EXPECT_TRUE(listed->empty()) << "a half-deleted snapshot is offered: " << tallyWorld(snap->Path).files
                               << " of " << kWorldFiles << " files left";
  EXPECT_EQ(entries(snapshots), 0u) << "what was left of the snapshot stays";
  const auto live = tallyWorld(s.Directory);
  EXPECT_EQ(live.whole, kWorldFiles);
}

// A server deleted with its files, cut midway: not listed, so no backup can take half of it, its
// folder's rest is removed at the start, and a new server of that name starts empty.
TEST_F(PowerCut, AServerDeleteCutMidwayIsNotListedAndItsRestGoes) {
  start();
  const auto s = newServer("valheim", "Doomed");
  fillWorld(s.Directory);
  const std::string servers = app->core.cfg.ServersDir;
  ASSERT_NO_FATAL_FAILURE(
      cutMidDelete([id = s.ID](app::App& program) { return program.servers.DeleteServer(id, true); }));

  auto listed = app->servers.GetServers();
  ASSERT_TRUE(listed) << errorOf(listed);
  EXPECT_TRUE(listed->empty()) << "a half-deleted server is listed: " << tallyWorld(s.Directory).files << " of "
                               << kWorldFiles << " files left";
  EXPECT_EQ(entries(servers), 0u) << "what was left of the server's folder stays";
  const auto again = newServer("valheim", "Doomed");
  EXPECT_EQ(tallyWorld(again.Directory).files, 0u);
}

// A backup and a snapshot answered ok, and the power cut at once: both are listed, whole.
TEST_F(PowerCut, ABackupAndASnapshotAnsweredOkAreKept) {
  start();
  const auto s = newServer("valheim", "Kept");
  fs::create_directories(s.Directory + "/world");
  for (size_t i = 0; i < 200; ++i) writeText(s.Directory + "/world/r" + std::to_string(i), worldText(i));
  spawn([id = s.ID](app::App& program, const Say& say) {
    auto backup = program.backups.CreateBackup(id);
    if (!backup) return say("error: " + backup.error().message);
    auto snap = program.snapshots.CreateSnapshot(id, "kept");
    say(snap ? "ok " + backup->Filename : "error: " + snap.error().message);
  });
  const std::string answer = heard();
  ASSERT_TRUE(answer.starts_with("ok ")) << answer;
  cutAndRestart();

  auto backups = app->backups.GetBackups(s.ID);
  ASSERT_TRUE(backups) << errorOf(backups);
  ASSERT_EQ(backups->size(), 1u) << "a backup answered ok is gone";
  EXPECT_EQ((*backups)[0].Filename, answer.substr(3));
  EXPECT_TRUE(logged("Backup created: " + answer.substr(3)));
  auto snaps = app->snapshots.GetSnapshots(s.ID);
  ASSERT_TRUE(snaps) << errorOf(snaps);
  ASSERT_EQ(snaps->size(), 1u) << "a snapshot answered ok is gone";
  EXPECT_EQ(tallyWorld((*snaps)[0].Path).whole, 200u);

  // Both put back what they hold. What each replaced is removed in the background, inside the
  // folder the tally walks: it is counted once that removal has ended.
  fs::remove_all(s.Directory + "/world");
  ASSERT_TRUE(app->backups.RestoreBackup((*backups)[0].ID));
  app->core.moves.records.awaitRemovals();
  EXPECT_EQ(tallyWorld(s.Directory).whole, 200u);
  fs::remove_all(s.Directory + "/world");
  ASSERT_TRUE(app->snapshots.RestoreSnapshot((*snaps)[0].ID));
  app->core.moves.records.awaitRemovals();
  EXPECT_EQ(tallyWorld(s.Directory).whole, 200u);
}

// A copy import answered ok, and the power cut a few seconds later (after the journal's timer
// has committed): the server is listed and every file holds its data.
TEST_F(PowerCut, ACopyImportCutAFewSecondsAfterOkIsWholeAndListed) {
  const std::string source = disk.scratch() + "/elsewhere/Blocky";
  fillWorld(source);
  writeText(source + "/server.properties", "motd=Blocky\nserver-port=25570\nmax-players=12\n");
  writeText(source + "/eula.txt", "eula=true\n");
  writeText(source + "/server.jar", "jar");
  spawn([source](app::App& program, const Say& say) {
    app::ImportInput in;
    in.Path = source;
    in.Mode = "copy";
    auto s = program.imports.ImportServer(in);
    say(s ? "ok" : "error: " + s.error().message);
  });
  ASSERT_EQ(heard(), "ok");
  disk.commit();  // the few seconds: the journal's timer has run
  cutAndRestart();

  auto listed = app->servers.GetServers();
  ASSERT_TRUE(listed) << errorOf(listed);
  ASSERT_EQ(listed->size(), 1u) << "an import answered ok is gone";
  const auto& s = (*listed)[0];
  EXPECT_EQ(s.Name, "Blocky");
  EXPECT_EQ(tallyWorld(s.Directory).whole, kWorldFiles) << "files lost their data";
  EXPECT_EQ(readText(s.Directory + "/server.jar"), "jar");
  EXPECT_TRUE(logged("Server imported (copied): Blocky from " + source));
  EXPECT_TRUE(app->backups.CreateBackup(s.ID));
}

// A copy import cut midway, before the journal carried its staging folder's name: the next start
// lists no server (none without a folder), leaves nothing in the servers folder and says so; the
// source is whole.
TEST_F(PowerCut, ACopyImportCutMidwayLeavesNoServer) {
  const std::string source = disk.scratch() + "/elsewhere/Imp";
  fillWorld(source);
  writeText(source + "/server.properties", "motd=Imp\nserver-port=25570\n");
  writeText(source + "/eula.txt", "eula=true\n");
  writeText(source + "/server.jar", "jar");
  spawn([source](app::App& program, const Say& say) {
    program.core.attachShell(new StopAtProgress(say));
    app::ImportInput in;
    in.Path = source;
    in.Mode = "copy";
    auto s = program.imports.ImportServer(in);
    say(s ? "ok" : "error: " + s.error().message);
  });
  ASSERT_EQ(heard(), "copying");
  cutAndRestart();

  auto listed = app->servers.GetServers();
  ASSERT_TRUE(listed) << errorOf(listed);
  EXPECT_TRUE(listed->empty()) << "a cut import is listed, folder " << (*listed)[0].Directory;
  EXPECT_EQ(entries(app->core.cfg.ServersDir), 0u);
  // Its copy went with the cut: the line claims no copy removed.
  EXPECT_TRUE(logged("Import of \"Imp\" didn't finish, so Mavol removed the server."));
  EXPECT_EQ(tallyWorld(source).whole, kWorldFiles);
  auto again = app->imports.ImportServer([&] {
    app::ImportInput in;
    in.Path = source;
    in.Mode = "copy";
    return in;
  }());
  ASSERT_TRUE(again) << errorOf(again);
  EXPECT_EQ(again->Name, "Imp");
}

// Creates cut during a flood of them: every server listed after the cut has its folder, and each
// one answered ok is listed.
TEST_F(PowerCut, CreatesCutDuringAFloodLeaveNoServerWithoutItsFolder) {
  start();
  const auto game = newServer("valheim", "First").GameID;
  spawn([game](app::App& program, const Say& say) {
    app::NewServerInput in;
    in.GameID = game;
    for (int i = 0;; ++i) {
      in.Name = "Flood " + std::to_string(i);
      auto s = program.servers.CreateServer(in);
      say(s ? "ok " + s->Name : "error: " + s.error().message);
    }
  });
  std::vector<std::string> answered;
  for (int i = 0; i < 25; ++i) {
    const std::string line = heard();
    ASSERT_TRUE(line.starts_with("ok ")) << line;
    answered.push_back(line.substr(3));
  }
  cutAndRestart();

  auto listed = app->servers.GetServers();
  ASSERT_TRUE(listed) << errorOf(listed);
  std::vector<std::string> names;
  for (const auto& s : *listed) {
    names.push_back(s.Name);
    EXPECT_FALSE(s.Directory.empty()) << s.Name;
    EXPECT_TRUE(fs::is_directory(s.Directory)) << s.Name << ": " << s.Directory;
  }
  for (const auto& n : answered) EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
}

// A rollback, a rename, a port, a game setting and a file saved in the Files tab, answered ok,
// and the power cut at once: all come back new, the rollback with its activity line.
TEST_F(PowerCut, SettingsAFileSaveAndARollbackAnsweredOkAreKept) {
  start();
  auto s = newServer("7-days-to-die", "Old name");
  writeText(s.Directory + "/notes.txt", "old text");
  writeText(s.Directory + "/world.dat", "v1");
  auto snap = app->snapshots.CreateSnapshot(s.ID, "first");
  ASSERT_TRUE(snap) << errorOf(snap);
  writeText(s.Directory + "/world.dat", "v2");
  spawn([s, id = snap->ID](app::App& program, const Say& say) {
    auto rolled = program.snapshots.RestoreSnapshot(id);
    if (!rolled) return say("error: " + rolled.error().message);
    auto edited = s;
    edited.Name = "New name";
    edited.Port = 26950;
    auto updated = program.servers.UpdateServer(edited);
    if (!updated) return say("error: " + updated.error().message);
    auto set = program.gameSettings.SetGameSettings(s.ID, {{"GameDifficulty", "4"}});
    if (!set) return say("error: " + set.error().message);
    auto saved = program.files.WriteFile(s.ID, "notes.txt", "new text");
    say(saved ? "ok" : "error: " + saved.error().message);
  });
  ASSERT_EQ(heard(), "ok");
  cutAndRestart();

  auto back = app->servers.GetServer(s.ID);
  ASSERT_TRUE(back) << errorOf(back);
  EXPECT_EQ(back->Name, "New name");
  EXPECT_EQ(back->Port, 26950);
  auto settings = app->gameSettings.GetGameSettings(s.ID);
  ASSERT_TRUE(settings) << errorOf(settings);
  Json difficulty;
  for (const auto& f : *settings)
    if (f["key"] == "GameDifficulty") difficulty = f["value"];
  EXPECT_EQ(difficulty, "4");
  EXPECT_EQ(readText(s.Directory + "/notes.txt"), "new text");
  EXPECT_EQ(readText(s.Directory + "/world.dat"), "v1");
  EXPECT_TRUE(logged("Rolled back to snapshot: first"));
}

}  // namespace
}  // namespace mavol::testing
