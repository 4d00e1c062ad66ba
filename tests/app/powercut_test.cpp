// Power cuts: the program works on a data folder whose disk is cut off at a chosen moment (see
// support/power_cut.hpp), and is started again on what the disk held. What it answered ok stays;
// what it was deleting is either whole and listed or not listed and gone.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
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
#include <string>
#include <thread>

#include "app/app.hpp"
#include "app/app_fixture.hpp"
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
  void SetUp() override {
    if (auto why = PowerCutDisk::unavailable(); !why.empty()) GTEST_SKIP() << "power cuts: " << why;
    const auto error = disk.setUp();
    if (error == "no free loop device") GTEST_SKIP() << "power cuts: " << error;
    ASSERT_EQ(error, "");
    setenv("MAVOL_DATA_DIR", disk.dataDir().c_str(), 1);
  }
  void TearDown() override {
    if (child > 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    if (fromChild >= 0) ::close(fromChild);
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
  // line through `say`; the child then waits to be cut. The in-process copy is stopped first.
  using Say = std::function<void(const std::string&)>;
  void spawn(const std::function<void(app::App&, const Say&)>& work) {
    stop();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      const int out = fds[1];
      const Say say = [out](const std::string& line) {
        const std::string text = line + "\n";
        (void)!::write(out, text.data(), text.size());
      };
      FakeShell childShell;
      auto* program = new app::App;  // never ended but by the cut
      program->startup(childShell);
      if (!childShell.fatals.empty()) {
        say("fatal: " + childShell.fatals.front());
        ::_exit(1);
      }
      program->core.setUser(admin());
      work(*program, say);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    fromChild = fds[0];
  }

  // The child's next line, or "" when none came in time.
  std::string heard(std::chrono::seconds within = 120s) {
    std::string line;
    const auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{fromChild, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char c = 0;
      if (::read(fromChild, &c, 1) != 1) return line;
      if (c == '\n') return line;
      line += c;
    }
  }

  // Once `gone` of what the child deletes is gone (free inodes on the disk), stops it there and
  // commits the journal at that moment, so the disk holds the delete as far as it went. Returns
  // how many had gone.
  size_t haltMidDelete(unsigned long before, size_t gone) {
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (disk.freeInodes() < before + gone && std::chrono::steady_clock::now() < until) {
    }
    ::kill(child, SIGSTOP);
    const size_t done = disk.freeInodes() - before;
    disk.commit();
    return done;
  }

  // Cuts the power with the child still in its work, and starts the program again on the disk.
  void cutAndRestart() {
    const dev_t device = disk.innerDevice();
    const pid_t program = child;
    child = 0;
    ASSERT_EQ(disk.cut(program), "");
    ASSERT_EQ(disk.innerDevice(), device);
    start();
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
  pid_t child = 0;
  int fromChild = -1;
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

}  // namespace
}  // namespace mavol::testing
