// Exit handling: stop or crash, the crash record and its files.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include <fmt/format.h>
#include <sys/stat.h>

#include "common/paths.hpp"
#include "common/utf8.hpp"

#include "process/crash.hpp"
#include "process/fixture.hpp"

namespace mavol::process::testing {
namespace {

// Gives the manager a crash folder inside the temporary directory. The folder belongs to the
// manager object, so a test that builds a new manager must set it again.
class ExitTest : public ProcessTest {
 protected:
  // The base class creates the manager, so it has to run before the folder can be set.
  void SetUp() override {
    ProcessTest::SetUp();
    crashDir = tmp / "crashes";
    mgr->SetCrashDir(crashDir);
  }
  // Returns the first matching crash payload, where id 0 accepts any server. Without a match the
  // result is a null Json, so callers check is_object() before reading fields.
  Json crashEvent(int64_t id = 0) {
    for (auto& e : rec.named("server:crash"))
      if (id == 0 || e.payload["serverId"] == id) return e.payload;
    return Json();
  }
  std::string crashDir;
};

TEST_F(ExitTest, CrashBeforeReadinessKeepsTheLastWords) {
  std::string script = tmp / "crash.txt";
  std::ofstream(script) << "print loading world\n"
                           "eprint FATAL: address already in use\n"
                           "exit 1\n";
  auto srv = makeServer("Alpha");
  ASSERT_TRUE(mgr->Start(srv, fakeGame("--script " + script)));
  // The crash event is the last step of the exit handling, so the file, the setting and the
  // activity entry can be read right after it.
  ASSERT_TRUE(waitExitHandled());

  Json c = crashEvent();
  ASSERT_TRUE(c.is_object());
  // No ready line is printed before the exit, which adds ", while starting" to the text for code
  // 1.
  const std::string reason = "exit code 1 (the server reported an error), while starting";
  EXPECT_EQ(c["serverId"], srv.ID);
  EXPECT_EQ(c["name"], "Alpha");
  EXPECT_EQ(c["error"], reason);
  EXPECT_EQ(c["reason"], reason);
  EXPECT_EQ(c["exitCode"], 1);
  EXPECT_EQ(c["duringStartup"], true);
  EXPECT_GE(c["uptimeSec"], 0);
  // The readers drained before the record was taken: both lines are in it.
  std::set<std::string> last(c["lastLines"].begin(), c["lastLines"].end());
  // Compared as a set because the lines come through two pipes, whose relative order is not fixed.
  EXPECT_EQ(last, (std::set<std::string>{"loading world", "FATAL: address already in use"}));

  std::string logFile = c["logFile"];
  ASSERT_FALSE(logFile.empty());
  EXPECT_EQ(paths::dirName(logFile), crashDir);
  EXPECT_TRUE(paths::baseName(logFile).starts_with("server-" + std::to_string(srv.ID) + "-"));
  std::string text = readText(logFile);
  // The check stops at "Time: " because the time differs from run to run.
  EXPECT_TRUE(text.starts_with("Mavol crash report\nServer: Alpha (id " + std::to_string(srv.ID) +
                               ")\nTime: "))
      << text;
  EXPECT_NE(text.find("\nReason: " + reason + "\nUptime: "), std::string::npos);
  EXPECT_NE(text.find("\n\nLast 2 console lines:\n"), std::string::npos);
  EXPECT_NE(text.find(" [err] FATAL: address already in use\n"), std::string::npos);

  auto stored = db->GetSetting(database::serverKey(srv.ID, "last_crash"));
  ASSERT_TRUE(stored);
  // ordered_json keeps the keys as they were written, while the default type would sort them and
  // hide the stored order.
  auto j = nlohmann::ordered_json::parse(*stored);
  std::vector<std::string> keys;
  for (auto& [k, _] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"serverId", "name", "at", "exitCode", "reason",
                                            "duringStartup", "uptimeSec", "lastLines", "logFile"}));
  EXPECT_TRUE(parseRfc3339(std::string(j["at"])));

  auto lines = rec.lines();
  EXPECT_EQ(lines.back(), "Mavol: server crashed — " + reason);
  auto log = db->RecentLogs(1)->front();
  EXPECT_EQ(log.Level, "error");
  EXPECT_TRUE(log.Message.starts_with("Server crashed: Alpha (" + reason + ") | last output: "))
      << log.Message;
  auto series = db->Metrics(srv.ID, 0);
  ASSERT_EQ(series->Events.back().Kind, "crash");
  EXPECT_EQ(series->Events.back().Detail, reason);
  // A crashed server is stored as "stopped"; the crash itself is found in the event, the setting
  // and the metrics.
  EXPECT_EQ(storedStatus(srv.ID), "stopped");
  EXPECT_EQ(rec.named("server:players").back().payload["count"], 0);
}

TEST_F(ExitTest, ExitCodesAndSignals) {
  // A signal gives no exit code, so the record holds -1. Of the crashing cases, the one that
  // reports ready first is the one whose reason lacks ", while starting".
  struct Case {
    std::string args;
    bool crash;
    int64_t code;
    std::string reason;
  } cases[] = {
      {"--exit 0", false, 0, ""},
      {"--exit 3", true, 3, "exit code 3, while starting"},
      {"--signal 9", true, -1, "stopped unexpectedly, while starting"},
      {"--signal 11", true, -1, "stopped unexpectedly, while starting"},
      {"--ready --exit 2", true, 2, "exit code 2"},
  };
  mgr->SetCrashDir("");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // The recorder and the database keep what earlier cases left, so each case gets its own server
    // and looks things up by its id.
    auto srv = makeServer();
    ASSERT_TRUE(mgr->Start(srv, fakeGame(c.args)));
    ASSERT_TRUE(waitExitHandled(srv.ID));
    Json ev = crashEvent(srv.ID);
    EXPECT_EQ(ev.is_object(), c.crash);
    // Exit code 0 counts as a normal stop: an activity entry is written, but neither a crash event
    // nor a stored crash record.
    if (!c.crash) {
      EXPECT_TRUE(logged("Server stopped: Test server"));
      EXPECT_FALSE(db->GetSetting(database::serverKey(srv.ID, "last_crash")));
      continue;
    }
    EXPECT_EQ(ev["exitCode"], c.code);
    EXPECT_EQ(ev["reason"], c.reason);
    EXPECT_EQ(ev["duringStartup"], c.reason.ends_with(", while starting"));
    EXPECT_EQ(ev["logFile"], "") << "no crash folder on this manager";
  }
}

TEST_F(ExitTest, CrashRecordKeepsTheNewestTwentyAndTheLogTheNewestTwoHundred) {
  struct Case {
    int lines;
    int lastFrom;  // first "flood line" in lastLines
    int logFrom;   // first one in the log file
  };
  // With 25 lines the last twenty start at 25 - 20 + 1 = 6, and the log holds them all. With 300
  // lines the record starts at 281 and the log at 300 - 200 + 1 = 101.
  for (const Case& c : {Case{25, 6, 1}, Case{300, 281, 101}}) {
    SCOPED_TRACE(c.lines);
    auto srv = makeServer();
    ASSERT_TRUE(mgr->Start(srv, fakeGame(fmt::format("--flood {} --exit 7", c.lines))));
    ASSERT_TRUE(waitExitHandled(srv.ID));
    Json ev = crashEvent(srv.ID);
    ASSERT_TRUE(ev.is_object());
    std::vector<std::string> want;
    for (int i = c.lastFrom; i <= c.lines; ++i) want.push_back(fmt::format("flood line {}", i));
    EXPECT_EQ(ev["lastLines"], Json(want)) << "system lines are left out";

    std::string text = readText(ev["logFile"]);
    const int logged = c.lines - c.logFrom + 1;
    EXPECT_NE(text.find(fmt::format("\n\nLast {} console lines:\n", logged)), std::string::npos);
    size_t body = text.find("console lines:\n");
    // Counting starts at the heading, whose own line break is the extra one: 26 for 25 lines and
    // 201 for 200.
    EXPECT_EQ(std::count(text.begin() + static_cast<std::ptrdiff_t>(body), text.end(), '\n'),
              logged + 1);
    EXPECT_NE(text.find(fmt::format(" [out] flood line {}\n", c.logFrom)), std::string::npos);
    EXPECT_EQ(text.find(fmt::format(" [out] flood line {}\n", c.logFrom - 1)), std::string::npos);
    EXPECT_TRUE(text.ends_with(fmt::format(" [out] flood line {}\n", c.lines)));
    // The launch notice is a system line, and those are kept out of the log file as well as out of
    // lastLines.
    EXPECT_EQ(text.find("Mavol: launching"), std::string::npos);
  }
}

TEST_F(ExitTest, TheExitClosesSessionsAfterTheQueuedJoinsLand) {
  std::promise<void> release;
  std::shared_future<void> disk = release.get_future().share();
  db->Enqueue([disk](database::DB&) { disk.wait(); });  // the store's writer is held
  auto srv = makeServer();
  ASSERT_TRUE(mgr->Start(srv, fakeGame("--join Steve --join Alex --exit 0")));
  // Both join events arrive while the writer is still held, so their writes are waiting in the
  // queue when it is released.
  ASSERT_TRUE(rec.waitFor([](const auto& ev) { return Recorder::count(ev, "server:playerjoin") == 2; }));
  release.set_value();
  ASSERT_TRUE(waitExitHandled());
  // waitExitHandled returns at the stop line, and the exit watcher still writes after that, so the
  // manager is taken down before the store is read.
  mgr.reset();
  auto history = db->PlayerHistory(srv.ID);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 2u);
  for (const auto& p : *history) {
    EXPECT_EQ(p.Sessions, 1) << p.Name;
    EXPECT_FALSE(p.Online) << p.Name << ": closed by the exit";
  }
  EXPECT_EQ(db->GetServer(srv.ID)->PlayerCount, 0);
}

TEST_F(ExitTest, DrainIsBoundedWhenAGrandchildHoldsThePipes) {
  // This replaces the manager from SetUp, which is why the crash folder is set again below.
  makeManager(ManagerOptions{.drainTimeout = 200ms});
  mgr->SetCrashDir(crashDir);
  std::string pidFile = tmp / "escaped.pid";
  auto srv = makeServer();
  // The grandchild keeps the output pipes open after the game has exited, so the readers see no
  // end of file and the drain has to end by its timeout.
  ASSERT_TRUE(mgr->Start(srv, fakeGame("--grandchild-escape " + pidFile + " --print bye --exit 4")));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pidFile); }));
  pid_t escaped = std::stoi(readText(pidFile));
  // The crash must be reported although the grandchild is still holding the pipes; ten seconds
  // leave ample room above the 200 ms drain.
  ASSERT_TRUE(rec.waitForEvent("server:crash", 10s));
  EXPECT_FALSE(mgr->IsRunning(srv.ID));
  // The grandchild is outside the manager's reach by now, so the test has to end it.
  kill(escaped, SIGKILL);
}

TEST(CrashRecord, ExplainsExits) {
  // -1 stands for an exit without a code. Code 1 gets an extra hint, and 137 is reported as a
  // plain number.
  EXPECT_EQ(ExplainExit(-1), "stopped unexpectedly");
  EXPECT_EQ(ExplainExit(1), "exit code 1 (the server reported an error)");
  EXPECT_EQ(ExplainExit(137), "exit code 137");
}

TEST(CrashRecord, SummaryNamesTheLastThreeLinesAndIsCut) {
  CrashInfo c;
  c.Name = "A";
  c.Reason = "exit code 2";
  // Without any last lines the " | last output: " part is left out altogether.
  EXPECT_EQ(c.ActivitySummary(), "Server crashed: A (exit code 2)");
  c.LastLines = {"one", "two", "three", "four"};
  EXPECT_EQ(c.ActivitySummary(), "Server crashed: A (exit code 2) | last output: two / three / four");
  c.LastLines = {std::string(700, 'x')};
  auto s = c.ActivitySummary();
  // The 600 bytes include the dots: 47 of prefix, 550 "x" and 3 for "...".
  EXPECT_EQ(s.size(), 600u);
  EXPECT_TRUE(s.ends_with("x..."));
  // Never cut inside a character: 47 bytes of prefix, 549 "x", then three-byte euro signs.
  c.LastLines = {std::string(549, 'x') + "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"};
  s = c.ActivitySummary();
  // The dots leave room for 597 bytes of text. Prefix and "x" take 596, so the first euro sign
  // would be split after one byte. It is dropped whole, and the result is 599 bytes long.
  EXPECT_EQ(s, "Server crashed: A (exit code 2) | last output: " + std::string(549, 'x') + "...");
}

// Calls writeCrashLog directly, with no manager, database or process behind it.
class CrashLogs : public ::testing::Test {
 protected:
  // Sorted because a directory iterator returns entries in no particular order.
  std::vector<std::string> files() {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  mavol::testing::TempDir tmp;
  // Initialised from tmp, so tmp has to stay declared before it.
  std::string dir = tmp / "crashes";
};

TEST_F(CrashLogs, TheTwentyFirstPrunesTheOldest) {
  std::filesystem::create_directories(dir);
  // The seconds are padded to two digits, so sorting by name is also sorting by time.
  for (int i = 0; i < 20; ++i) std::ofstream(dir + "/server-1-20240101-0000" + (i < 10 ? "0" : "") + std::to_string(i) + ".log") << "old";
  // The oldest file of all, and its name also begins with "server-1". Pruning must compare the id
  // up to the dash, or this one would be deleted for server 1.
  std::ofstream(dir + "/server-12-20200101-000000.log") << "other server";
  CrashInfo info;
  info.ServerID = 1;
  info.Name = "One";
  info.At = WallTime(std::chrono::seconds(1'800'000'000));
  std::string path = writeCrashLog(dir, {}, info);
  ASSERT_FALSE(path.empty());
  auto names = files();
  // Twenty old files, the other server's file and the new one make 22, less the one pruned.
  EXPECT_EQ(names.size(), 21u);
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](auto& n) { return n.starts_with("server-1-"); }), 20);
  EXPECT_EQ(std::find(names.begin(), names.end(), "server-1-20240101-000000.log"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "server-1-20240101-000001.log"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "server-12-20200101-000000.log"), names.end());
}

TEST_F(CrashLogs, HoldsTheNewestTwoHundredLines) {
  std::vector<ConsoleLine> lines;
  for (int i = 0; i < 300; ++i)
    lines.push_back({WallTime(std::chrono::seconds(1'800'000'000 + i)), "out", "l" + std::to_string(i)});
  // The caller picks the newest 200 here, l100 to l299; writeCrashLog gets no older line to drop.
  std::vector<ConsoleLine> newest(lines.end() - 200, lines.end());
  CrashInfo info;
  info.ServerID = 3;
  info.Name = "Three";
  info.Reason = "exit code 9";
  info.UptimeSec = 42;
  info.At = WallTime(std::chrono::seconds(1'800'000'500));
  std::string path = writeCrashLog(dir, newest, info);
  std::string text = readText(path);
  // The file name and the times inside are in local time, so the expected values are worked out in
  // the zone of the machine running the test.
  auto lt = localTime(1'800'000'500);
  EXPECT_EQ(paths::baseName(path), fmt::format("server-3-{:04}{:02}{:02}-{:02}{:02}{:02}.log", lt.year,
                                               lt.month, lt.day, lt.hour, lt.minute, lt.second));
  EXPECT_TRUE(text.starts_with("Mavol crash report\nServer: Three (id 3)\nTime: " +
                               formatRfc3339Local(1'800'000'500) +
                               "\nReason: exit code 9\nUptime: 42s\n\nLast 200 console lines:\n"));
  auto t = localTime(1'800'000'100);
  EXPECT_NE(text.find(fmt::format("{:02}:{:02}:{:02} [out] l100\n", t.hour, t.minute, t.second)),
            std::string::npos);
  // The leading space and the line break make this match l99 alone and not l199.
  EXPECT_EQ(text.find(" l99\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with(" [out] l299\n"));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The file gets mode 0644 less the process umask. The umask can be read just by setting it, so
  // the lambda sets 0 and puts the old value back at once.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~[] { mode_t m = umask(0); umask(m); return m; }());

  // A folder that cannot be made gives no file.
  std::ofstream(tmp / "blocker") << "file";
  // "blocker" is a regular file, so no folder can be made below it. The failure comes back as an
  // empty path.
  EXPECT_EQ(writeCrashLog(tmp / "blocker/sub", newest, info), "");
}

}  // namespace
}  // namespace mavol::process::testing
