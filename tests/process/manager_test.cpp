// Starting and stopping real child processes (the fake game server).

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>
#include <fstream>
#include <filesystem>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/text.hpp"
#include "process/fixture.hpp"
#include "process/lifetime.hpp"

namespace mavol::process::testing {
namespace {

// Starts and stops real child processes through the process manager and checks the result from
// three sides: the report the fake game writes about itself, the events and console lines the
// recorder collects, and the rows left in the database. Output and exits arrive on their own time,
// so the tests poll or wait for a condition before they look. Tests that need other options or a
// fresh shutdown state build a new manager, and a second server that should start beside a running
// one gets a folder of its own.
class ManagerTest : public ProcessTest {};

TEST_F(ManagerTest, ChildSeesItsOwnArgumentsFolderGroupDescriptorsAndEnvironment) {
  std::string report = tmp / "report.json";
  // A descriptor of ours without close-on-exec must not reach the child either.
  int leaked = open("/dev/null", O_RDONLY);
  // Numbers 0 to 2 are expected in the child, so the descriptor must lie above them for the later
  // check to notice it.
  ASSERT_GE(leaked, 3);
  auto srv = makeServer("My \"odd\"  name -op x");
  // Created before the start, because the library path names this subfolder only if it exists when
  // the environment is built.
  std::filesystem::create_directories(dir + "/linux64");
  // The name stands once bare and once in quotes; both must reach the child as one unchanged
  // argument.
  auto g = fakeGame("--report " + report + " -name {{serverName}} -q \"{{serverName}}\" "
                    "-port {{port}} --wait");
  ASSERT_TRUE(mgr->Start(srv, g));
  // Start returns before the child has written its report, so the test polls for it.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(report); }));
  auto j = parseJson(readText(report));
  ASSERT_TRUE(j) << j.error().message;
  close(leaked);

  EXPECT_EQ((*j)["argv"], Json({dir + "/fake_server", "--report", report, "-name",
                                "My \"odd\"  name -op x", "-q", "My \"odd\"  name -op x", "-port",
                                "25565", "--wait"}));
  EXPECT_EQ((*j)["cwd"], dir);
  EXPECT_EQ((*j)["pgid"], (*j)["pid"]) << "leads a process group of its own";
  // A group separate from ours lets a signal to the whole group reach the game and its children
  // without hitting this process.
  EXPECT_NE((*j)["pgid"], getpgrp());
  EXPECT_EQ((*j)["fds"], Json({0, 1, 2}));
  // The signal mask survives exec, so a signal blocked in the starting thread would stay blocked
  // in the game; "0" means none is.
  EXPECT_EQ((*j)["sigmask"], "0");
  EXPECT_EQ((*j)["sigign"], Json::array()) << "the application ignores SIGPIPE; the child must not";
  int ldEntries = 0;
  // Counted in the raw list, since the env object can hold a name only once and would hide a
  // duplicate entry.
  for (const auto& e : (*j)["envList"]) ldEntries += std::string(e).starts_with("LD_LIBRARY_PATH=");
  EXPECT_EQ(ldEntries, 1);
  std::string ld = (*j)["env"]["LD_LIBRARY_PATH"];
  EXPECT_TRUE(ld.starts_with(dir + "/linux64:" + dir)) << ld;
  EXPECT_EQ((*j)["env"]["HOME"], getenv("HOME") ? getenv("HOME") : "");

  EXPECT_TRUE(mgr->IsRunning(srv.ID));
  EXPECT_EQ(mgr->RunningIDs(), std::vector<int64_t>{srv.ID});
  // The game was not told to report itself ready, so its status stays at "starting".
  EXPECT_EQ(storedStatus(srv.ID), "starting");
  auto logs = db->RecentLogs(10);
  EXPECT_EQ(logs->front().Message, "Starting server: " + srv.Name);
  EXPECT_EQ(rec.lines().front(), "Mavol: launching fake_server");
}

// Given the folder its caller opened, the child works there and runs the executable found there,
// even where the path names another folder by now (a disk unmounted under it, say): nothing of it
// lands at the path. Whether the folder is still there is asked last, before the process starts.
TEST_F(ManagerTest, AChildGivenItsOpenedFolderWorksThereWhateverThePathNamesNow) {
  auto srv = makeServer();
  // The report path is relative, so the folder it lands in shows where the child really works.
  auto g = fakeGame("--report seen.json --wait");
  // An open descriptor stands for the folder itself, not its name, so it still leads to the same
  // folder after the rename below.
  const int held = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  const std::string away = dir + "-away";
  std::filesystem::rename(dir, away);
  // The old path now names a new, empty folder; a start that went by the path would find no
  // executable there.
  std::filesystem::create_directory(dir);
  const auto started = mgr->Start(srv, g, nullptr, {held, nullptr});
  ::close(held);
  ASSERT_TRUE(started) << started.error().message;
  // Waits until the report parses, not just until it exists, so a half-written file is not taken
  // for the result.
  ASSERT_TRUE(eventually([&] { return parseJson(readText(away + "/seen.json")).has_value(); }));
  auto j = parseJson(readText(away + "/seen.json")).value();
  EXPECT_EQ(j["cwd"], away);
  // The executable is named relative to the working folder, unlike the full path a start without
  // an opened folder uses, because the full path would lead into the new folder.
  EXPECT_EQ(j["argv"][0], "./fake_server");
  EXPECT_EQ(j["fds"], Json({0, 1, 2})) << "the folder's descriptor stays the caller's";
  EXPECT_TRUE(std::filesystem::is_empty(dir)) << "written at the path";

  // Asked last before the process starts: a folder gone by then runs nothing.
  auto other = makeServer("Other");
  other.Directory = serverFolder("2-other");
  // With -1 no opened folder is given, so only the final check is at work; its error comes back
  // unchanged as the error of the start.
  const auto refused = mgr->Start(other, g, nullptr, {-1, [] { return Status(fail("gone")); }});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "gone");
  EXPECT_FALSE(mgr->IsRunning(other.ID));
  EXPECT_FALSE(std::filesystem::exists(other.Directory + "/seen.json"));
}

// The descriptors of this process that stand for `folder`.
int descriptorsOf(const std::string& folder) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // A descriptor may close while the list is being read; the error code turns that into an empty
    // path, which does not match, instead of an exception.
    n += std::filesystem::read_symlink(e.path(), ec) == folder;
  }
  return n;
}

// A folder swapped at the path after the last check, just before the process starts, holds the
// same library: the game loads its own from the folder the start held, by a name of that folder
// that this process keeps while the game runs, and never finds the new one through the path.
TEST_F(ManagerTest, TheGameLoadsItsLibrariesFromTheHeldFolderWhateverThePathNamesByThen) {
  const std::string lib = "libstandin.so";
  // Puts the same library into linux64 and into the folder itself. The copies are identical, so
  // only the path of the loaded file can tell which one was used.
  auto fill = [&](const std::string& folder) {
    std::filesystem::create_directories(folder + "/linux64");
    std::filesystem::copy_file(FAKE_GAME_LIB, folder + "/linux64/" + lib);
    std::filesystem::copy_file(FAKE_GAME_LIB, folder + "/" + lib);
  };
  fill(dir);
  auto srv = makeServer();
  auto g = fakeGame("--report seen.json --load " + lib + " loaded.txt --wait");
  files::Fd held(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held);
  const std::string away = dir + "-away";
  // Runs as the last check of the start, so the folder is replaced at the latest moment a caller
  // can reach. The new folder gets the libraries and the executable too: a start that followed the
  // path would work and show only by its files being in the wrong place.
  const auto swap = [&]() -> Status {
    std::filesystem::rename(dir, away);
    fill(dir);
    std::filesystem::create_symlink(fakeServerPath(), dir + "/fake_server");
    return ok();
  };
  const auto started = mgr->Start(srv, g, nullptr, {held.get(), swap});
  held.reset();  // the caller's goes at once, as a start's does
  ASSERT_TRUE(started) << started.error().message;
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(away + "/loaded.txt"); }));
  // The linux64 copy of the held folder was loaded, reported under the name the folder has had
  // since the swap.
  EXPECT_EQ(readText(away + "/loaded.txt"), away + "/linux64/" + lib);
  ASSERT_TRUE(eventually([&] { return parseJson(readText(away + "/seen.json")).has_value(); }));
  auto j = parseJson(readText(away + "/seen.json")).value();
  EXPECT_EQ(j["fds"], Json({0, 1, 2})) << "the kept descriptor is this process's alone";
  const auto ld = split(j["env"]["LD_LIBRARY_PATH"].get<std::string>(), ":");
  ASSERT_GE(ld.size(), 2u);
  // The entry goes through /proc, to a descriptor this process holds, because an entry with the
  // folder's path would lead to the replacement by now.
  EXPECT_TRUE(ld[0].starts_with("/proc/")) << ld[0];
  // Compares the folders themselves rather than their names. The /proc name resolves only while
  // the descriptor behind it is open, so this has to be checked before the stop.
  EXPECT_TRUE(std::filesystem::equivalent(ld[0], away + "/linux64")) << ld[0];
  EXPECT_TRUE(std::filesystem::equivalent(ld[1], away)) << ld[1];
  EXPECT_FALSE(std::filesystem::exists(dir + "/seen.json"));

  // Kept while the game runs, and only so long.
  EXPECT_EQ(descriptorsOf(away), 1);
  ASSERT_TRUE(mgr->Stop(srv.ID));
  ASSERT_TRUE(waitExitHandled(srv.ID));
  // Polled, because the descriptor may be closed a moment after the exit has been handled.
  EXPECT_TRUE(eventually([&] { return descriptorsOf(away) == 0; }));
}

TEST_F(ManagerTest, StartErrors) {
  auto srv = makeServer();
  auto g = fakeGame("--wait");
  ASSERT_TRUE(mgr->Start(srv, g));
  // The same id is refused because it is already in the table of running servers, before its
  // folder matters.
  auto again = mgr->Start(srv, g);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "server is already running");

  auto other = makeServer("Other");
  // A directory of blanks only counts as not configured.
  other.Directory = "  ";
  EXPECT_EQ(mgr->Start(other, g).error().message, "server has no directory configured");
  other.Directory = tmp / "missing";
  EXPECT_EQ(mgr->Start(other, g).error().message, "server directory not found: " + (tmp / "missing"));

  // The running server's folder is taken: a second server there would write the same world.
  other.Directory = dir;
  EXPECT_EQ(mgr->Start(other, g).error().message,
            fmt::format("another process is already running in this server's folder (pid {})",
                        mgr->find(srv.ID)->cmd->pid()));

  // Also moves the fixture's dir to the new folder, since the messages expected below are built
  // from it.
  other.Directory = dir = serverFolder("2-other");
  // A failed start must send no event at all, not even "starting", so the count taken here has to
  // stay the same through all three failures.
  size_t before = rec.all().size();
  auto bad = fakeGame("");
  // The slash ties the name to the server's folder, so the error shows the full path; the bare
  // name further down is not found in the folder and is reported as it was given.
  bad.ExecutableLinux = "bin/no-such-server";
  auto r = mgr->Start(other, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "failed to start " + dir + "/bin/no-such-server: no such file or directory");
  EXPECT_FALSE(mgr->IsRunning(other.ID));
  EXPECT_EQ(storedStatus(other.ID), "stopped");
  EXPECT_EQ(rec.all().size(), before);
  // An exec that fails behind the exec helper is reported as a failed start all the same.
  std::ofstream(dir + "/garbage") << "neither a binary nor a script";
  // With the execute bit set the permission check passes, so the failure comes from the content of
  // the file: the kernel knows no way to run it.
  std::filesystem::permissions(dir + "/garbage", std::filesystem::perms::owner_all);
  bad.ExecutableLinux = "garbage";
  EXPECT_EQ(mgr->Start(other, bad).error().message,
            "failed to start " + dir + "/garbage: exec format error");
  bad.ExecutableLinux = "no-such-program-on-the-path";
  EXPECT_EQ(mgr->Start(other, bad).error().message,
            "failed to start no-such-program-on-the-path: no such file or directory");
  EXPECT_EQ(rec.all().size(), before);
  // The failed start left nothing behind: the id starts normally afterwards.
  EXPECT_TRUE(mgr->Start(other, g));
}

TEST_F(ManagerTest, ServersDieWithAKilledProgram) {
  // The manager has to live in a process of its own here, because SIGKILL must hit the owner of
  // the server and the test cannot do that to itself.
  SpawnOptions o;
  o.executable = PARENT_DEATH_PROGRAM;
  // The program takes exactly one argument, its data folder, and exits with code 2 otherwise.
  o.argv = {o.executable, tmp / "killed"};
  o.env = currentEnvironment();
  o.pipeStdin = false;
  ChildProcess program;
  ASSERT_TRUE(program.openPipes(o));
  ASSERT_TRUE(program.start(o));
  std::string out;
  // Reads one byte at a time up to the line end. The program keeps its output open and waits
  // forever, so reading until end of file would never return.
  char c;
  while (read(program.stdoutFd(), &c, 1) == 1 && c != '\n') out += c;
  // If the program fails before its server runs it exits without printing a pid; the loop then
  // ends at end of file with nothing read.
  ASSERT_FALSE(out.empty()) << "the program did not start its server";
  const pid_t server = std::stoi(out);
  ASSERT_FALSE(processGone(server));

  ::kill(program.pid(), SIGKILL);  // no shutdown of any kind
  // Reaps the killed program. The server is its child and not ours, so the end of the server can
  // only be observed from outside.
  ASSERT_TRUE(program.wait());
  EXPECT_TRUE(eventually([&] { return processGone(server); }, 1s)) << "the server outlived the program";
}

TEST_F(ManagerTest, ConcurrentStartsGiveOneProcess) {
  auto srv = makeServer();
  auto g = fakeGame("--wait");
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // All eight threads use the same row, so the check for a running server and the claim on its
      // id must be one step; if they were separate, two threads could both pass.
      if (mgr->Start(srv, g)) ++started;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(started.load(), 1);
  // Only the winner reports "starting"; the seven refused calls must not send a status.
  EXPECT_EQ(Recorder::count(rec.all(), "server:status"), 1u);
}

TEST_F(ManagerTest, StopObeyed) {
  auto srv = makeServer();
  ASSERT_TRUE(mgr->Start(srv, fakeGame("--ready --echo")));
  // The stop waits for "running"; sent earlier, it could overtake that status and the exact
  // sequence checked below would not hold.
  ASSERT_TRUE(rec.waitFor([](const auto& ev) {
    for (const auto& e : ev)
      if (e.name == "server:status" && e.payload["status"] == "running") return true;
    return false;
  }));
  ASSERT_TRUE(mgr->Stop(srv.ID));
  ASSERT_TRUE(waitExitHandled());
  EXPECT_FALSE(mgr->IsRunning(srv.ID));
  EXPECT_EQ(rec.statuses(), (std::vector<std::string>{"starting", "running", "stopping", "stopped"}));
  auto lines = rec.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Stopping the server"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Mavol: stopping server..."), lines.end());
  EXPECT_EQ(Recorder::count(rec.all(), "server:crash"), 0u);
  mgr.reset();  // joins the exit watcher: every write of the exit is done
  EXPECT_EQ(storedStatus(srv.ID), "stopped");
  EXPECT_EQ(db->RecentLogs(1)->front().Message, "Server stopped: Test server");
  auto series = db->Metrics(srv.ID, 0);
  // Only the start and the end of the run leave an event in the series; "running" and "stopping"
  // are statuses without one.
  ASSERT_EQ(series->Events.size(), 2u);
  EXPECT_EQ(series->Events[0].Kind, "start");
  EXPECT_EQ(series->Events[1].Kind, "stop");
}

TEST_F(ManagerTest, StopIgnoredIsKilledAfterTheTimerAndIsNoCrash) {
  auto srv = makeServer();
  ASSERT_TRUE(mgr->Start(srv, fakeGame("--ignore-stop --echo")));
  // Taken before the stop, so the measured time includes the whole wait for the kill timer.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(mgr->Stop(srv.ID));
  // What a stop sends itself: its status and its console line. The game's own lines (the echo
  // of the command among them) keep arriving meanwhile, so they are not counted here.
  auto sent = [&] {
    // Pairs the statuses so far with the number of stop lines, so one comparison shows whether the
    // second stop added either.
    auto lines = rec.lines();
    return std::pair(rec.statuses(), std::count(lines.begin(), lines.end(), "Mavol: stopping server..."));
  };
  auto before = sent();
  ASSERT_TRUE(mgr->Stop(srv.ID)) << "a second stop succeeds";
  EXPECT_EQ(sent(), before) << "and sends nothing";
  ASSERT_TRUE(waitExitHandled());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms) << "killed by the timer, not at once";
  auto lines = rec.lines();
  // A second stop that wrote the command again would show up as a second echo, since this game
  // reads its input but does not obey.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "echo: stop"), 1) << "the command went once";
  EXPECT_EQ(rec.statuses().back(), "stopped");
  EXPECT_EQ(Recorder::count(rec.all(), "server:crash"), 0u);
  EXPECT_EQ(storedStatus(srv.ID), "stopped");
}

TEST_F(ManagerTest, WithoutStopCommandTheGroupIsKilledAtOnce) {
  auto srv = makeServer();
  // A long kill timer shows that nothing waits for it.
  makeManager(ManagerOptions{.killAfter = std::chrono::hours(1)});
  // The last argument is the stop command, and blanks count as none. With the timer at one hour
  // the exit can arrive in time only if the kill comes straight from the stop.
  ASSERT_TRUE(mgr->Start(srv, fakeGame("--echo", "minecraft-java", "  ")));
  ASSERT_TRUE(mgr->Stop(srv.ID));
  ASSERT_TRUE(waitExitHandled());
  // The process dies from a signal, yet this is no crash, because the end was requested.
  EXPECT_EQ(Recorder::count(rec.all(), "server:crash"), 0u);
  EXPECT_EQ(rec.statuses().back(), "stopped");
}

TEST_F(ManagerTest, StopAllKillsGrandchildren) {
  auto srv = makeServer();
  std::string pidFile = tmp / "grandchild.pid";
  ASSERT_TRUE(mgr->Start(srv, fakeGame("--grandchild " + pidFile + " --echo")));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pidFile); }));
  // The pid comes from a file because the manager knows only the game it started, not the process
  // the game started in turn.
  pid_t grandchild = std::stoi(readText(pidFile));
  ASSERT_FALSE(processGone(grandchild));
  // The kill goes to the whole process group. Ending only the direct child would leave the
  // grandchild running.
  mgr->StopAll();
  ASSERT_TRUE(waitExitHandled());
  // Polled, because the grandchild is not reaped by the game that started it, which was killed as
  // well, and may vanish a little later.
  EXPECT_TRUE(eventually([&] { return processGone(grandchild); }));
  EXPECT_EQ(Recorder::count(rec.all(), "server:crash"), 0u) << "a requested stop";
  for (const auto& l : rec.lines()) EXPECT_NE(l, "echo: stop") << "no stop command is written";
}

// Once shutdown has begun nothing starts, also a start that was already past its checks when
// StopAll took its snapshot of the table: its process is killed before Start returns.
TEST_F(ManagerTest, NoStartOnceShutdownHasBegun) {
  auto running = makeServer();
  ASSERT_TRUE(mgr->Start(running, fakeGame("--echo")));
  // Closes the door for new starts only; ending the servers that run is a separate step.
  mgr->BeginShutdown();
  auto late = makeServer("Late");
  late.Directory = serverFolder("2-late");
  auto refused = mgr->Start(late, fakeGame("--wait"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Mavol is closing");
  EXPECT_TRUE(mgr->IsRunning(running.ID)) << "a running server is left to StopAll";
  mgr->StopAll();
  ASSERT_TRUE(waitExitHandled(running.ID));

  // The start waits in its first-run files, before its process exists, while StopAll runs.
  makeManager();
  std::mutex mu;
  std::condition_variable cv;
  // Two flags for a handshake, both guarded by mu: the hook sets inStart once the start has
  // reached it, and the test sets stopped once StopAll has returned.
  bool inStart = false, stopped = false;
  Hooks h;
  h.runBootstrap = [&](const database::Server&, const database::Game&) -> Status {
    std::unique_lock lock(mu);
    inStart = true;
    cv.notify_all();
    // The wait gives up the mutex, so the test can take it and set the flag. The condition also
    // covers a wakeup without cause.
    cv.wait(lock, [&] { return stopped; });
    return ok();
  };
  mgr->SetHooks(h);
  // Written by the starter thread and read only after the join, so it needs no lock.
  Status started = ok();
  std::thread starter([&] { started = mgr->Start(late, fakeGame("--wait")); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return inStart; });
  }
  // Runs while the start is still held in the hook. It has to return without waiting for that
  // start, which goes on only after the flag below is set; waiting for it would block both sides
  // for good.
  mgr->StopAll();
  {
    std::lock_guard lock(mu);
    stopped = true;
    cv.notify_all();
  }
  starter.join();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "Mavol is closing");
  EXPECT_FALSE(mgr->IsRunning(late.ID));
  // Looks for a process by its folder, independent of the manager's table, so a child that was
  // started but never entered there would still be found.
  EXPECT_EQ(processInFolder(late.Directory), std::nullopt) << "its process was killed and reaped";
  EXPECT_EQ(storedStatus(late.ID), "stopped");
  // The late start must leave no trace for listeners: no status, no console line and no crash
  // under its id.
  for (const auto& e : rec.all()) EXPECT_NE(e.payload["serverId"], late.ID) << e.name;
}

TEST_F(ManagerTest, ServerThatNeverReadsItsInputCannotHangACall) {
  auto srv = makeServer();
  ASSERT_TRUE(mgr->Start(srv, fakeGame("--wait")));
  // 200 commands of 4096 bytes make 819,200 bytes, far more than the 65,536 a Linux pipe holds by
  // default, so the queue in front of the pipe must fill up as well.
  std::string big(4096, 'c');
  auto t0 = std::chrono::steady_clock::now();
  int full = 0;
  for (int i = 0; i < 200; ++i) {
    // A full queue is an error returned at once. Waiting for room would hang the caller, since
    // this game never reads.
    auto r = mgr->SendCommand(srv.ID, big);
    if (!r) {
      EXPECT_EQ(r.error().message, "server input is full");
      ++full;
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_GT(full, 0) << "the queue is bounded";
  // The stop command cannot get through either; the kill timer ends it.
  ASSERT_TRUE(mgr->Stop(srv.ID));
  ASSERT_TRUE(waitExitHandled());
  auto r = mgr->SendCommand(srv.ID, "say hi");
  // After the exit the reason changes: the input is no longer full, the server is gone.
  EXPECT_EQ(r.error().message, "server is not running");
}

TEST_F(ManagerTest, SendCommandEchoes) {
  auto srv = makeServer();
  // The id exists in the database but was never started, so there is no input to write to.
  EXPECT_EQ(mgr->SendCommand(srv.ID, "x").error().message, "server is not running");
  ASSERT_TRUE(mgr->Start(srv, fakeGame("--echo")));
  ASSERT_TRUE(mgr->SendCommand(srv.ID, "say hello"));
  ASSERT_TRUE(rec.waitForLine("echo: say hello"));
  // The echo may overtake the command's own line; both are there with their kinds.
  std::set<std::pair<std::string, std::string>> got;
  for (const auto& l : mgr->Console(srv.ID, 0)) got.emplace(l.Kind, l.Text);
  // The launch note, the typed command and the game's output carry different kinds, and the
  // command is shown with "> " in front. Comparing sets ignores the order of arrival.
  EXPECT_EQ(got, (std::set<std::pair<std::string, std::string>>{
                     {"system", "Mavol: launching fake_server"},
                     {"cmd", "> say hello"},
                     {"out", "echo: say hello"}}));
}

TEST_F(ManagerTest, StopRacingTheExitLeavesStopped) {
  // The game exits by itself right away, so a stop may find it alive or already gone. Several
  // rounds give both orders a chance, and the result of the stop is ignored because either answer
  // is fine.
  for (int i = 0; i < 10; ++i) {
    auto srv = makeServer("Race " + std::to_string(i));
    ASSERT_TRUE(mgr->Start(srv, fakeGame("--exit 0")));
    (void)mgr->Stop(srv.ID);
    ASSERT_TRUE(eventually([&] { return !mgr->IsRunning(srv.ID); }));
    // Matches on the id as well, because the recorder still holds the "stopped" events of earlier
    // rounds.
    ASSERT_TRUE(rec.waitFor([&](const auto& ev) {
      for (const auto& e : ev)
        if (e.name == "server:status" && e.payload["serverId"] == srv.ID &&
            e.payload["status"] == "stopped")
          return true;
      return false;
    }));
    // Read without polling, so the status must already be stored when its event goes out; sending
    // the event first would make this check fail now and then.
    EXPECT_EQ(storedStatus(srv.ID), "stopped");
  }
}

TEST_F(ManagerTest, HooksRunInOrder) {
  std::vector<std::string> calls;
  std::mutex mu;
  // Takes the text by value and adds it under the lock, so the hooks may run on any thread.
  auto note = [&](std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  };
  Hooks h;
  // The failure is deliberate: a bootstrap error is only a warning and the start has to go on, as
  // the later hooks in the list show.
  h.runBootstrap = [&](const database::Server&, const database::Game&) -> Status {
    note("bootstrap");
    return fail("cannot write the config");
  };
  h.startSampler = [&](Manager&, const std::shared_ptr<Instance>&) { note("sampler"); };
  // The last argument is null for any game started without Zomboid preparation, so a hook must
  // test it before use.
  h.startPlayerPollers = [&](Manager&, const std::shared_ptr<Instance>&, const ZomboidLaunch* z) {
    note(z ? "pollers zomboid" : "pollers");
  };
  mgr->SetHooks(h);
  auto srv = makeServer();
  ASSERT_TRUE(mgr->Start(srv, fakeGame("--wait")));
  // Compared right after Start returns, without waiting: all three hooks must have run within the
  // call, bootstrap before the process exists and the other two after.
  EXPECT_EQ(calls, (std::vector<std::string>{"bootstrap", "sampler", "pollers"}));
  auto lines = rec.lines();
  ASSERT_GE(lines.size(), 2u);
  // The warning precedes the launch line, because bootstrap runs before the process is started.
  EXPECT_EQ(lines[0], "Mavol: bootstrap warning — cannot write the config");
  EXPECT_EQ(lines[1], "Mavol: launching fake_server");
  bool warned = false;
  auto logs = db->RecentLogs(10);
  for (const auto& l : *logs)
    warned |= l.Level == "warn" && l.Message == "Bootstrap failed for minecraft-java: cannot write the config";
  EXPECT_TRUE(warned);
}

TEST_F(ManagerTest, ZomboidLaunchWrapsTheArguments) {
  std::string report = tmp / "report.json";
  Hooks h;
  // Supplies the parts of the command line that replace the game's own arguments; the path of the
  // report goes into the template, so the child can still be inspected.
  h.prepareZomboid = [&](const database::Server&, const database::Game&, int, const std::string&) -> Result<ZomboidLaunch> {
    ZomboidLaunch z;
    z.JVM = {"-Xmx4g"};
    z.Extra = {"-servername", "pz"};
    z.B41 = true;
    z.B41Template = "--report " + report + " -port {{port}}";
    return z;
  };
  mgr->SetHooks(h);
  auto srv = makeServer("PZ", "project-zomboid");
  // The game's own launch text must not show up in the child's arguments, and the word chosen here
  // would be easy to spot.
  auto g = fakeGame("ignored", "project-zomboid");
  ASSERT_TRUE(mgr->Start(srv, g));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(report); }));
  auto j = parseJson(readText(report));
  // The order is the executable, the JVM options, the filled template and then the extra
  // arguments. {{port}} in this template is filled like in any other and becomes 25565.
  EXPECT_EQ((*j)["argv"], Json({dir + "/fake_server", "-Xmx4g", "--report", report, "-port",
                                "25565", "-servername", "pz"}));

  h.prepareZomboid = [](const database::Server&, const database::Game&, int, const std::string&) -> Result<ZomboidLaunch> {
    return fail("no password");
  };
  mgr->SetHooks(h);
  auto other = makeServer("PZ2", "project-zomboid");
  // The first server is still running in its folder, so without another one the start would be
  // refused for that and never reach the preparation.
  other.Directory = serverFolder("2-pz");
  // Unlike a bootstrap failure this one ends the start, and the message says which step failed.
  EXPECT_EQ(mgr->Start(other, g).error().message, "prepare Project Zomboid: no password");
}

}  // namespace
}  // namespace mavol::process::testing
