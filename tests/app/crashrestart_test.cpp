// The crash guard: its bookkeeping, the crash reaction on an injected clock, the ways a pending
// restart is voided or skipped, and the crash banner's operations.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/app_fixture.hpp"
#include "app/crashrestart.hpp"
#include "database/db.hpp"
#include "process/crash.hpp"
#include "process/manager.hpp"
#include "support/eventually.hpp"
#include "support/fake_clock.hpp"

namespace mavol::testing {
namespace {

using namespace std::chrono_literals;
using app::CrashGuard;

// A webhook on loopback that keeps the body of every request and answers 204. Plain sockets, so
// the suite stays clean under ThreadSanitizer.
class WebhookSink {
 public:
  // Port 0, left by the zeroed address, lets the kernel pick a free port, and getsockname reads
  // back which one it was. The socket listens before the thread starts, so a client may connect as
  // soon as the constructor returns. If the set-up fails, the test is marked failed and the thread
  // still starts; accept4 then fails and serve returns, so the destructor can join it.
  WebhookSink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "webhook sink cannot listen";
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~WebhookSink() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the blocked accept
    // The join comes before the close, so that serve can't call accept4 on a descriptor number
    // that has already been given back.
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }
  // Hands out a copy made under the lock, since the serving thread may append while the test looks
  // through the result.
  std::vector<std::string> bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  // Takes one connection at a time, reads until the header and the announced body are in, keeps
  // the body and answers. It ends when accept4 fails, which is how the destructor's shutdown stops
  // it.
  void serve() {
    while (true) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      // A client that connects and then goes quiet holds the thread for five seconds per read at
      // most, so the destructor's join can't hang on it.
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string in;
      char buf[4096];
      // npos means the end of the header has not been seen yet; after that it is the full size of
      // the request, header and body together.
      size_t want = std::string::npos;
      while (want == std::string::npos || in.size() < want) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        if (want != std::string::npos) continue;
        size_t end = in.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        std::string head = in.substr(0, end);
        // Header names may come in any case, so the search runs on a lowered copy of the head. The
        // body is later cut from the untouched input.
        for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        size_t cl = head.find("content-length:");
        // The 4 is the blank line's "\r\n\r\n" and the 15 the length of "content-length:"; stoul
        // skips the space after it and stops at the line's end. With the header ending at 120 and
        // a length of 50, want is 174. Without that header the body counts as empty.
        want = end + 4 + (cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 15)));
      }
      // A request cut off by a timeout or a closed connection is not kept, though it is still
      // answered below.
      if (want != std::string::npos && in.size() >= want) {
        std::lock_guard lock(mu_);
        bodies_.push_back(in.substr(in.find("\r\n\r\n") + 4));
      }
      const char reply[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
      (void)::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  // Guards bodies_, which both threads use. fd_ and port_ are set before the thread starts and not
  // changed after, so they need no lock.
  std::mutex mu_;
  std::vector<std::string> bodies_;
};

// --- the guard's bookkeeping ---

TEST(CrashGuardTest, CrashesWithinTenMinutesCountTowardsALoop) {
  // One guard is fed the whole table, so the rows depend on those before them and their order
  // matters.
  CrashGuard g;
  const MonoTime t0(std::chrono::hours(1));
  struct Case {
    std::chrono::seconds at;
    int count;
    std::chrono::seconds delay;
    bool loop;
  };
  // At 12 min the crashes at 4, 6 and 12 min are left, which makes 3: the crash that was reported
  // as a loop still counts like the others. At 16 min just those at 12 and 16 min remain, hence 2.
  const Case cases[] = {
      {0min, 1, 10s, false},
      {2min, 2, 30s, false},
      {4min, 3, 60s, false},
      {6min, 4, 0s, true},
      {12min, 3, 60s, false},      // 0 and 2 min are ten minutes or more before: dropped
      {16min, 2, 30s, false},      // 6 min is exactly ten minutes before: dropped
      {25min + 59s, 2, 30s, false},  // 16 min is 9:59 before: kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at.count());
    auto r = g.record(1, t0 + c.at);
    EXPECT_EQ(r.count, c.count);
    EXPECT_EQ(r.loop, c.loop);
    // A loop has no restart to delay, so the 0s in that row is a filler and is not compared.
    if (!c.loop) {
      EXPECT_EQ(r.delay, c.delay);
    }
  }
  EXPECT_EQ(g.record(2, t0 + 26min).count, 1);  // servers are counted apart
  // Without the reset the crash at 25:59 would still be within ten minutes and the next count
  // would be 2.
  g.reset(1);
  EXPECT_EQ(g.record(1, t0 + 26min).count, 1);
}

TEST(CrashGuardTest, OnlyTheNewestTokenOfAServerFiresAndOnlyOnce) {
  CrashGuard g;
  // The initialisers run from left to right, so the tokens are drawn as a, b, c. The numbers 1, 2,
  // 3 show one counter shared by the servers, not one for each.
  const uint64_t a = g.schedule(1), b = g.schedule(2), c = g.schedule(1);
  EXPECT_EQ(std::vector<uint64_t>({a, b, c}), std::vector<uint64_t>({1, 2, 3}));
  EXPECT_FALSE(g.take(1, a));  // replaced by c
  EXPECT_TRUE(g.isPending(1));
  EXPECT_TRUE(g.take(1, c));
  EXPECT_FALSE(g.take(1, c));
  EXPECT_FALSE(g.isPending(1));

  // Crash times and the pending token are separate state: clearing the history leaves server 2's
  // restart due until cancel voids it.
  g.reset(2);  // the crash times only
  EXPECT_TRUE(g.isPending(2));
  EXPECT_TRUE(g.cancel(2));
  EXPECT_FALSE(g.cancel(2));
  EXPECT_FALSE(g.take(2, b));
  EXPECT_EQ(g.schedule(2), 4u);  // never reused
}

// --- the reaction in App ---

// A started, signed-in App on a fake clock, with one stopped server "Alpha" whose game runs the
// fake game server (it waits until killed), and a restart action that only counts.
class CrashTest : public StartedApp {
 protected:
  // Runs after the base fixture's start-up, and the order inside matters: the game must be stored
  // before makeServer can refer to its ID. A fatal failure in the base SetUp returns from that
  // function alone, so it has to be asked about here before app is used.
  void SetUp() override {
    StartedApp::SetUp();
    if (HasFatalFailure()) return;
    // After start-up, so that the metrics janitor keeps the real ones and only the crash
    // reaction sleeps on the fake sleeper.
    app.core.clock = &clock;
    app.core.sleeper = &sleeper;
    // The operations refuse a caller who isn't signed in, so crashState and the tests that go
    // through operations() depend on this user.
    database::User u;
    u.ID = 1;
    u.Username = "admin";
    u.Role = "admin";
    app.core.setUser(u);

    database::Game g;
    g.Name = "Fake Game";
    g.Slug = "fake-game";
    g.ExecutableLinux = "fake_server";
    g.LaunchArgs = "--wait";
    g.StopCommand = "stop";
    g.DefaultPort = 27015;
    auto created = app.core.db->CreateGame(g);
    ASSERT_TRUE(created) << created.error().message;
    game = *created;
    server = makeServer("Alpha");
    id = server.ID;

    // Stands in for the real start. It runs on the reaction's thread while the test reads the
    // count, hence the lock. A test that wants a failing restart sets restartResult before the
    // crash.
    app.crashes.crash.restart = [this](int64_t serverId) -> Status {
      std::lock_guard lock(mu);
      restarts.push_back(serverId);
      return restartResult;
    };
  }

  // Stores the server first because its folder is named after the ID the database gives it, then
  // saves the folder in a second step. The symlink bears the name set as the game's
  // ExecutableLinux, so a launch finds the fake game server there.
  database::Server makeServer(const std::string& name) {
    database::Server s;
    s.Name = name;
    s.GameID = game.ID;
    s.Port = 27015;
    auto created = app.core.db->CreateServer(s);
    EXPECT_TRUE(created) << created.error().message;
    s = *created;
    s.Directory = app.core.cfg.ServersDir + "/" + std::to_string(s.ID) + "-server";
    std::filesystem::create_directories(s.Directory);
    std::filesystem::create_symlink(FAKE_GAME_SERVER, s.Directory + "/fake_server");
    EXPECT_TRUE(app.core.db->UpdateServer(s));
    return s;
  }

  size_t restartCount() {
    std::lock_guard lock(mu);
    return restarts.size();
  }

  // The crash reaction on a thread of the test's own, so the test can wait for its end. Should
  // the test fail while it sleeps, its destructor lets the clock run out first.
  class Reaction {
   public:
    Reaction(CrashTest& t, int64_t serverId, std::string name = "Alpha")
        : clock_(t.clock), th_([&a = t.app, serverId, name] { a.crashes.onServerCrash(serverId, name); }) {}
    // After join() the thread is no longer joinable and nothing happens here. On an early exit
    // from the test, the 24 hours outlast the longest delay of 60 s, so the sleeper wakes and the
    // join can end. Destroying a std::thread that is still joinable would end the whole test
    // program.
    ~Reaction() {
      if (th_.joinable()) {
        clock_.advance(24h);
        th_.join();
      }
    }
    void join() { th_.join(); }

   private:
    FakeClock& clock_;
    std::thread th_;
  };

  std::vector<database::ActivityLog> logs() {
    // The newest line comes first, so the range is copied backwards. If the read fails the list is
    // empty, and the helpers below then find no line.
    auto l = app.core.db->RecentLogs(1000);
    if (!l) return {};
    std::vector<database::ActivityLog> out(l->rbegin(), l->rend());
    return out;  // oldest first
  }
  int logCount(const std::string& message, int64_t serverId) {
    int n = 0;
    for (const auto& l : logs()) n += l.Message == message && l.ServerID == serverId;
    return n;
  }
  // The level of the newest line with this text for the server, "" when there is none.
  std::string logLevel(const std::string& message, int64_t serverId) {
    // The lines run from oldest to newest and a later match overwrites an earlier one, so the last
    // match stands.
    std::string level;
    for (const auto& l : logs())
      if (l.Message == message && l.ServerID == serverId) level = l.Level;
    return level;
  }
  // For reactions started through the event hook: they run on App's own tasks, which a test can't
  // join, so it polls the log instead.
  bool waitLogged(const std::string& message, int64_t serverId) {
    return eventually([&] { return logCount(message, serverId) > 0; });
  }
  // Lines about the server that say a due restart ran, failed or was skipped.
  int outcomeLines(int64_t serverId) {
    int n = 0;
    for (const auto& l : logs())
      n += l.ServerID == serverId && (l.Message.starts_with("Restarted ") ||
                                      l.Message.starts_with("Crash auto-restart skipped") ||
                                      l.Message.starts_with("Crash auto-restart failed"));
    return n;
  }

  std::vector<Json> events(const std::string& name) {
    // The crash reaction may emit from another thread while the test reads, so the list is copied
    // under the shell's lock.
    std::lock_guard lock(shell.mu);
    std::vector<Json> out;
    for (const auto& [n, p] : shell.events)
      if (n == name) out.push_back(p);
    return out;
  }

  std::vector<database::ServerEvent> serverEvents(int64_t serverId) {
    auto m = app.core.db->Metrics(serverId, 0);
    return m ? m->Events : std::vector<database::ServerEvent>{};
  }

  std::string setting(int64_t serverId, const std::string& option) {
    // The default tells a setting that was never stored from one stored as empty: "<missing>"
    // against "".
    return app.core.db->GetSettingDefault(database::serverKey(serverId, option), "<missing>");
  }

  Json crashState(int64_t serverId) {
    // Goes through the operation table, as the page's call would, not straight to the method. If
    // the call fails the test is marked failed and a null value comes back.
    auto r = app.operations().call("GetCrashState", Json::array({serverId}));
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : Json();
  }

  FakeClock clock;
  FakeSleeper sleeper{clock};
  database::Game game;
  database::Server server;
  int64_t id = 0;

  std::mutex mu;
  std::vector<int64_t> restarts;
  Status restartResult;
};

TEST_F(CrashTest, ThreeCrashesRestartAfterGrowingDelaysAndTheFourthIsALoop) {
  // A Discord webhook on loopback, to see the crash loop's notification go out.
  WebhookSink webhook;
  ASSERT_TRUE(app.core.db->SetSetting("notify_discord", webhook.url()));

  const MonoTime t0 = clock.monotonic();
  auto crashAt = [&](std::chrono::seconds at) {
    // Moves to a time counted from t0, whatever the delays have used up: after the first restart
    // the clock stands at 10 s, so going to 2 min advances it by 110 s.
    clock.advance(at - (clock.monotonic() - t0));
    app.onProcessEvent("server:crash", Json{{"serverId", id}, {"name", "Alpha"}});
  };

  const std::chrono::seconds at[] = {0min, 2min, 4min};
  const int delays[] = {10, 30, 60};
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    const int delay = delays[attempt - 1];
    crashAt(at[attempt - 1]);
    // The reaction runs on another thread. Waiting until it sleeps makes sure that the duration is
    // there to read and that the clock doesn't move on before the wait has begun.
    ASSERT_TRUE(sleeper.waitForSleepers(1));
    EXPECT_EQ(sleeper.lastDuration(), std::chrono::seconds(delay));
    const std::string restarting = "Restarting Alpha in " + std::to_string(delay) +
                                   "s after a crash (attempt " + std::to_string(attempt) +
                                   " of 3)";
    EXPECT_EQ(logLevel(restarting, id), "warn");
    EXPECT_EQ(events("server:crashrestart").back(),
              (Json{{"serverId", id}, {"attempt", attempt}, {"max", 3}, {"delaySec", delay}}));
    EXPECT_EQ(crashState(id)["pending"], true);

    clock.advance(std::chrono::seconds(delay) - 1s);
    EXPECT_EQ(sleeper.sleeping(), 1u);  // not a second early
    EXPECT_EQ(restartCount(), size_t(attempt - 1));
    clock.advance(1s);
    const std::string restarted =
        "Restarted Alpha after a crash (attempt " + std::to_string(attempt) + " of 3)";
    // This line is what the test synchronises on: the restart count, the cleared pending flag and
    // the server event are read right after it without further waiting, so the reaction must have
    // them in place before it logs.
    ASSERT_TRUE(waitLogged(restarted, id));
    EXPECT_EQ(logLevel(restarted, id), "info");
    EXPECT_EQ(restartCount(), size_t(attempt));
    EXPECT_EQ(crashState(id)["pending"], false);
    auto ev = serverEvents(id);
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back().Kind, "autorestart");
    EXPECT_EQ(ev.back().Detail, "attempt " + std::to_string(attempt) + " of 3");
  }

  // The fourth crash within ten minutes.
  crashAt(6min);
  ASSERT_TRUE(eventually([&] { return !events("server:crashloop").empty(); }));
  const std::string message =
      "Crash loop: Alpha crashed 4 times in 10 minutes, so Mavol stopped restarting it. Check the "
      "crash details on the server page, then start it again yourself.";
  EXPECT_EQ(events("server:crashloop").back(),
            (Json{{"serverId", id}, {"name", "Alpha"}, {"crashes", 4}, {"message", message}}));
  EXPECT_EQ(logLevel(message, id), "error");
  EXPECT_EQ(setting(id, "crash_loop"), "1");
  // The three sleeps are those of the first three attempts; the fourth crash added none.
  EXPECT_EQ(sleeper.calls(), 3u);  // no restart is waiting
  EXPECT_EQ(restartCount(), 3u);
  Json st = crashState(id);
  EXPECT_EQ(st["crashLoop"], true);
  EXPECT_EQ(st["pending"], false);
  // The post arrives on the sink's thread at a time of its own, so it is polled for. Bodies with
  // other text are passed over, and one with the loop message must come.
  EXPECT_TRUE(eventually([&] {
    auto posted = webhook.bodies();
    return std::count_if(posted.begin(), posted.end(), [&](const std::string& body) {
             auto j = parseJson(body);
             return j && j->value("content", "") == message;
           }) == 1;
  }));

  // Ten minutes after the last of them the count starts again.
  crashAt(16min);
  ASSERT_TRUE(sleeper.waitForSleepers(1));
  // The crash at 6 min is exactly ten minutes old and drops out, so this one is attempt 1 with its
  // 10 s again. The same line was logged at the start, which makes two below.
  EXPECT_EQ(sleeper.lastDuration(), 10s);
  EXPECT_EQ(logCount("Restarting Alpha in 10s after a crash (attempt 1 of 3)", id), 2);
}

TEST_F(CrashTest, ALoopCancelsARestartStillPendingFromAnEarlierCrash) {
  // Three crashes, the third one's restart still waiting when the fourth arrives (the server was
  // started meanwhile by something that leaves the crash history alone, a schedule say).
  for (int i = 0; i < 2; ++i) app.crashes.crash.record(id, clock.monotonic());
  // With two crashes recorded directly, this one is the third and waits 60 s, and the next makes
  // the loop.
  Reaction third(*this, id);
  ASSERT_TRUE(sleeper.waitForSleepers(1));
  Reaction fourth(*this, id);
  ASSERT_TRUE(eventually([&] { return !events("server:crashloop").empty(); }));
  fourth.join();
  // Lets the third reaction's full delay run out. It wakes to find its token cancelled by the loop
  // and ends without a restart or a log line.
  clock.advance(60s);
  third.join();
  EXPECT_EQ(restartCount(), 0u);
  EXPECT_EQ(outcomeLines(id), 0);
}

TEST_F(CrashTest, ASecondCrashWhileARestartWaitsReplacesIt) {
  Reaction first(*this, id);
  ASSERT_TRUE(sleeper.waitForSleepers(1));
  clock.advance(5s);
  Reaction second(*this, id);
  // Two sleepers: replacing a restart doesn't wake the older task, it only voids its token. The
  // first is due at 10 s; the second began at 5 s with 30 s to wait, so it is due at 35 s.
  ASSERT_TRUE(sleeper.waitForSleepers(2));
  EXPECT_EQ(sleeper.lastDuration(), 30s);

  clock.advance(5s);  // the first one wakes: its token is void
  first.join();
  EXPECT_EQ(restartCount(), 0u);
  EXPECT_EQ(outcomeLines(id), 0);

  clock.advance(25s);
  second.join();
  EXPECT_EQ(restartCount(), 1u);
  EXPECT_EQ(logCount("Restarted Alpha after a crash (attempt 2 of 3)", id), 1);
}

// Each of these voids the pending restart; the woken task then ends without a word.
struct VoidCase {
  // Also becomes the end of the test's name, so it may hold just letters and digits.
  const char* name;
  std::function<void(app::App&, int64_t id)> act;
  bool cancelledLine;  // "Crash auto-restart cancelled" for the server
};
// GoogleTest finds this by its name and argument types and prints the case's name instead of the
// raw bytes of the struct.
void PrintTo(const VoidCase& c, std::ostream* os) { *os << c.name; }

class CrashVoidTest : public CrashTest, public ::testing::WithParamInterface<VoidCase> {};

TEST_P(CrashVoidTest, VoidsThePendingRestart) {
  const VoidCase& c = GetParam();
  Reaction r(*this, id);
  ASSERT_TRUE(sleeper.waitForSleepers(1));
  c.act(app, id);
  // The restart is void as soon as the action returns, before the clock moves. The 10 s below then
  // let the task wake and show that it does nothing.
  EXPECT_EQ(crashState(id)["pending"], false);
  clock.advance(10s);
  r.join();
  EXPECT_EQ(restartCount(), 0u);
  EXPECT_EQ(outcomeLines(id), 0);
  EXPECT_EQ(logCount("Crash auto-restart cancelled", id), c.cancelledLine ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, CrashVoidTest,
    ::testing::Values(
        VoidCase{"StopServer",
                 [](app::App& a, int64_t id) {
                   // The server isn't running, so this succeeds on the strength of the pending
                   // restart it cancels; the second call has nothing left and fails.
                   EXPECT_TRUE(a.servers.StopServer(id));
                   // With nothing left to cancel a stopped server is just not running.
                   auto again = a.servers.StopServer(id);
                   // A fatal assertion leaves just this lambda, not the test around it, but it
                   // does keep error() from being asked of a success.
                   ASSERT_FALSE(again);
                   EXPECT_EQ(again.error().message, "server is not running");
                 },
                 true},
        VoidCase{"CancelCrashRestart",
                 [](app::App& a, int64_t id) {
                   // Once through the operation and once directly. The second finds nothing to
                   // cancel and must not log, as the test expects exactly one cancelled line.
                   EXPECT_TRUE(a.operations().call("CancelCrashRestart", Json::array({id})));
                   EXPECT_TRUE(a.crashes.CancelCrashRestart(id));  // nothing pending: still success
                 },
                 true},
        VoidCase{"StartServer", [](app::App& a, int64_t id) { EXPECT_TRUE(a.servers.StartServer(id)); },
                 false},
        VoidCase{"DeleteServer",
                 [](app::App& a, int64_t id) { EXPECT_TRUE(a.servers.DeleteServer(id, false)); }, false},
        VoidCase{"AutoRestartOff",
                 [](app::App& a, int64_t id) { EXPECT_TRUE(a.crashes.SetCrashAutoRestart(id, false)); },
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CrashTest, StartingByHandForgetsTheCrashHistoryAndTheLoop) {
  for (int i = 0; i < 4; ++i) app.crashes.crash.record(id, clock.monotonic());
  ASSERT_TRUE(app.core.db->SetSetting(database::serverKey(id, "crash_loop"), "1"));
  ASSERT_TRUE(app.servers.StartServer(id));
  // Empty and not "<missing>": the flag's record is still there with its value cleared. The count
  // of 1 below would be 5 if the four crashes were still remembered.
  EXPECT_EQ(setting(id, "crash_loop"), "");
  EXPECT_EQ(app.crashes.crash.record(id, clock.monotonic()).count, 1);
}

// Each of these makes a due restart unnecessary or unsafe; it is skipped with the reason.
struct BlockCase {
  const char* name;
  std::function<void(app::App&, int64_t id)> act;
  std::string reason;
};
void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

class CrashBlockTest : public CrashTest, public ::testing::WithParamInterface<BlockCase> {};

// Unlike the voiding cases, these leave the token valid. The task wakes, finds the reason when the
// restart is due and writes exactly one line about it.
TEST_P(CrashBlockTest, SkipsTheDueRestart) {
  const BlockCase& c = GetParam();
  Reaction r(*this, id);
  ASSERT_TRUE(sleeper.waitForSleepers(1));
  c.act(app, id);
  clock.advance(10s);
  r.join();
  EXPECT_EQ(restartCount(), 0u);
  const std::string line = "Crash auto-restart skipped for Alpha: " + c.reason;
  EXPECT_EQ(logLevel(line, id), "info");
  EXPECT_EQ(outcomeLines(id), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, CrashBlockTest,
    ::testing::Values(
        BlockCase{"Closing", [](app::App& a, int64_t) { a.core.setShuttingDown(); },
                  "Mavol is closing"},
        // A start that leaves the crash history alone, as a schedule's does.
        BlockCase{"RunningAgain",
                  [](app::App& a, int64_t id) {
                    // The lower-case startServer leaves the pending restart in place. StartServer,
                    // used in the voiding cases, would cancel it, and the check for a running
                    // server would not be reached.
                    ASSERT_TRUE(a.servers.startServer(id));
                    ASSERT_TRUE(a.core.pm->IsRunning(id));
                  },
                  "it is already running again"},
        BlockCase{"Updating", [](app::App& a, int64_t id) { ASSERT_TRUE(a.autoUpdates.autoUpdater.claim(id)); },
                  "a game update is in progress for it (the update restarts it)"},
        BlockCase{"Deleted", [](app::App& a, int64_t id) { ASSERT_TRUE(a.core.db->DeleteServer(id)); },
                  "it was deleted"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CrashTest, ShutdownAbandonsTheRestartAndLaterCrashesChangeNothing) {
  // Through the event hook, so the reaction is one of App's tasks, which shutdown waits for.
  app.onProcessEvent("server:crash", Json{{"serverId", id}, {"name", "Alpha"}});
  ASSERT_TRUE(sleeper.waitForSleepers(1));
  // Copied before the shutdown, since the database is opened again from this path at the end.
  const std::string dbPath = app.core.cfg.DBPath;
  app.shutdown();  // cuts the wait short
  EXPECT_EQ(restartCount(), 0u);

  // The lambda is called on the spot, so the lock is held for this one read and is free again
  // before the crashes below.
  const size_t eventsBefore = [&] {
    std::lock_guard lock(shell.mu);
    return shell.events.size();
  }();
  app.crashes.onServerCrash(id, "Alpha");
  app.onProcessEvent("server:crash", Json{{"serverId", id}, {"name", "Alpha"}});
  // Still the one sleep from before the shutdown: neither the direct call nor the event hook began
  // another wait.
  EXPECT_EQ(sleeper.calls(), 1u);
  {
    std::lock_guard lock(shell.mu);
    ASSERT_EQ(shell.events.size(), eventsBefore);  // the window is gone: nothing reaches it
  }
  EXPECT_FALSE(app.crashes.crash.isPending(id));

  auto reopened = database::DB::Open(dbPath);
  ASSERT_TRUE(reopened) << reopened.error().message;
  // Asks for the newest line alone. That it is the skip line shows both that it reached the file
  // and that the two later crashes logged nothing after it.
  auto l = (*reopened)->RecentLogs(1);
  ASSERT_TRUE(l && l->size() == 1);
  EXPECT_EQ((*l)[0].Message, "Crash auto-restart skipped for Alpha: Mavol is closing");
  (void)(*reopened)->Close();
}

TEST_F(CrashTest, WithAutoRestartOffACrashOnlySaysSo) {
  ASSERT_TRUE(app.operations().call("SetCrashAutoRestart", Json::array({id, false})));
  EXPECT_EQ(setting(id, "crash_restart"), "0");
  EXPECT_EQ(crashState(id)["autoRestart"], false);

  app.crashes.onServerCrash(id, "Alpha");
  EXPECT_EQ(logLevel("Auto-restart after a crash is off for Alpha, so it stays stopped", id),
            "info");
  EXPECT_EQ(sleeper.calls(), 0u);
  EXPECT_TRUE(events("server:crashrestart").empty());
  // The guard's own count is used as the probe: had onServerCrash recorded the crash, this would
  // be 2.
  EXPECT_EQ(app.crashes.crash.record(id, clock.monotonic()).count, 1);  // that crash was not counted

  ASSERT_TRUE(app.crashes.SetCrashAutoRestart(id, true));
  EXPECT_EQ(setting(id, "crash_restart"), "1");
  EXPECT_EQ(crashState(id)["autoRestart"], true);
}

TEST_F(CrashTest, AFailedRestartIsReportedOnce) {
  // Set before the reaction's thread starts, so that thread sees it when the restart action
  // returns it.
  restartResult = fail("the folder is gone");
  Reaction r(*this, id);
  ASSERT_TRUE(sleeper.waitForSleepers(1));
  clock.advance(10s);
  r.join();
  EXPECT_EQ(logLevel("Crash auto-restart failed for Alpha: the folder is gone", id), "error");
  EXPECT_EQ(events("server:crashrestart").back(),
            (Json{{"serverId", id}, {"failed", true}, {"error", "the folder is gone"}}));
  EXPECT_EQ(outcomeLines(id), 1);
  EXPECT_TRUE(serverEvents(id).empty());
  EXPECT_EQ(sleeper.calls(), 1u);  // no further attempt
}

// The first payload is an array around the map and starts nothing. The second is a map, so the
// reaction runs, with 0 for the absent id and an empty text for the name that isn't one.
TEST_F(CrashTest, OnlyAMapPayloadStartsTheReaction) {
  app.onProcessEvent("server:crash", Json::array({Json{{"serverId", id}, {"name", "Alpha"}}}));
  app.onProcessEvent("server:crash", Json{{"name", 5}});  // no id, no text name
  ASSERT_TRUE(sleeper.waitForSleepers(1));
  EXPECT_EQ(events("server:crash").size(), 2u);  // both still reach the page
  auto restarting = events("server:crashrestart");
  ASSERT_EQ(restarting.size(), 1u);
  EXPECT_EQ(restarting[0]["serverId"], 0);
  // The two spaces are right: the empty name stands between them.
  EXPECT_EQ(logCount("Restarting  in 10s after a crash (attempt 1 of 3)", 0), 1);
}

TEST_F(CrashTest, ARealCrashRestartsTheServerThroughTheStartPath) {
  // Takes away the counting action from SetUp, so that the restart goes through the program's own
  // start.
  app.crashes.crash.restart = nullptr;
  database::Game crashing = game;
  // Just this copy, passed straight to the process manager, exits with 3. The stored game keeps
  // "--wait", so the restarted server stays up and can be seen running.
  crashing.LaunchArgs = "--print booting --exit 3";
  ASSERT_TRUE(app.core.pm->Start(server, crashing));

  // The exit watcher's "server:crash" reaches the reaction, which waits on the fake clock.
  ASSERT_TRUE(sleeper.waitForSleepers(1));
  EXPECT_FALSE(app.core.pm->IsRunning(id));
  Json st = crashState(id);
  EXPECT_EQ(st["pending"], true);
  ASSERT_TRUE(st["last"].is_object()) << st.dump();
  EXPECT_EQ(st["last"]["serverId"], id);
  EXPECT_EQ(st["last"]["exitCode"], 3);
  EXPECT_EQ(st["last"]["lastLines"], Json::array({"booting"}));
  EXPECT_EQ(logCount("Restarting Alpha in 10s after a crash (attempt 1 of 3)", id), 1);

  clock.advance(10s);
  ASSERT_TRUE(waitLogged("Restarted Alpha after a crash (attempt 1 of 3)", id));
  EXPECT_TRUE(app.core.pm->IsRunning(id));  // the stored game's launch: it waits
  auto ev = serverEvents(id);
  // Looks for the event anywhere in the list, as a real start and exit may record events of their
  // own around it.
  EXPECT_TRUE(std::any_of(ev.begin(), ev.end(), [](const auto& e) {
    return e.Kind == "autorestart" && e.Detail == "attempt 1 of 3";
  }));
}

// --- the crash banner's operations ---

TEST_F(CrashTest, CrashStateShowsTheStoredCrashUntilDismissed) {
  // With no setting stored for the server, automatic restart counts as on.
  EXPECT_EQ(crashState(id), (Json{{"autoRestart", true},
                                  {"pending", false},
                                  {"crashLoop", false},
                                  {"last", nullptr}}));

  process::CrashInfo info;
  info.ServerID = id;
  info.Name = "Alpha";
  info.At = clock.now() + 250ms;
  info.ExitCode = -1;
  info.Reason = "stopped unexpectedly";
  info.UptimeSec = 42;
  info.LastLines = {"one", "two"};
  info.LogFile = "/tmp/server-1.log";
  const std::string stored = process::crashJson(info);
  ASSERT_TRUE(app.core.db->SetSetting(database::serverKey(id, "last_crash"), stored));
  ASSERT_TRUE(app.core.db->SetSetting(database::serverKey(id, "crash_loop"), "1"));
  Json st = crashState(id);
  EXPECT_EQ(st["crashLoop"], true);
  // The record must come back just as it was stored, so it is compared with the parsed text and
  // not field by field.
  EXPECT_EQ(st["last"], *parseJson(stored));

  // An unreadable record is no record, and no failure.
  for (const char* bad : {"{", "[1]", "\"text\"", R"({"exitCode":"3"})", R"({"at":"yesterday"})",
                          R"({"lastLines":[1]})"}) {
    SCOPED_TRACE(bad);
    ASSERT_TRUE(app.core.db->SetSetting(database::serverKey(id, "last_crash"), bad));
    EXPECT_EQ(crashState(id)["last"], nullptr);
  }

  // The last unreadable record would give a null "last" by itself, so a good one is put back for
  // the dismissal to clear.
  ASSERT_TRUE(app.core.db->SetSetting(database::serverKey(id, "last_crash"), stored));
  ASSERT_TRUE(app.operations().call("DismissCrash", Json::array({id})));
  st = crashState(id);
  EXPECT_EQ(st["crashLoop"], false);
  EXPECT_EQ(st["last"], nullptr);
  EXPECT_EQ(setting(id, "crash_loop"), "");
  EXPECT_EQ(setting(id, "last_crash"), "");
}

TEST_F(CrashTest, TheOperationsNeedSignInAndCheckTheirArguments) {
  app.core.setUser(std::nullopt);
  const std::pair<const char*, Json> calls[] = {
      {"GetCrashState", Json::array({id})},
      {"SetCrashAutoRestart", Json::array({id, false})},
      {"CancelCrashRestart", Json::array({id})},
      {"DismissCrash", Json::array({id})},
  };
  for (const auto& [op, args] : calls) {
    SCOPED_TRACE(op);
    auto r = app.operations().call(op, args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "sign in to continue");
  }
  // The refusal comes before any change: the setting was not written at all.
  EXPECT_EQ(setting(id, "crash_restart"), "<missing>");

  app.core.setUser(database::User{1, "admin", "", "admin", 0});
  EXPECT_FALSE(app.operations().call("SetCrashAutoRestart", Json::array({id, "off"})));
  // The right values in the wrong order, to show that the types are checked by position and no
  // boolean passes for an id.
  EXPECT_FALSE(app.operations().call("SetCrashAutoRestart", Json::array({false, id})));
  EXPECT_EQ(setting(id, "crash_restart"), "<missing>");
}

}  // namespace
}  // namespace mavol::testing
