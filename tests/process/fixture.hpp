#pragma once
// A real database in a temporary folder, a server folder holding the fake game server, a process
// manager with a short kill timer, and a recorder of every event it emits.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "database/db.hpp"
#include "process/manager.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace mavol::process::testing {

using namespace std::chrono_literals;
using mavol::testing::eventually;

struct Event {
  std::string name;
  Json payload;
};

class Recorder {
 public:
  void operator()(const std::string& name, const Json& payload) {
    {
      std::lock_guard lock(mu_);
      events_.push_back({name, payload});
    }
    cv_.notify_all();
  }

  // Waits until pred holds over the events so far.
  bool waitFor(const std::function<bool(const std::vector<Event>&)>& pred,
               std::chrono::milliseconds timeout = 15s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
  }
  bool waitForEvent(const std::string& name, std::chrono::milliseconds timeout = 15s) {
    return waitFor([&](const auto& ev) { return count(ev, name) > 0; }, timeout);
  }
  // A console line with this exact text.
  bool waitForLine(const std::string& text, std::chrono::milliseconds timeout = 15s) {
    return waitFor(
        [&](const auto& ev) {
          for (const auto& e : ev)
            if (e.name == "server:console" && e.payload["line"]["text"] == text) return true;
          return false;
        },
        timeout);
  }

  std::vector<Event> all() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<Event> named(const std::string& name) {
    std::vector<Event> out;
    for (auto& e : all())
      if (e.name == name) out.push_back(e);
    return out;
  }
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (auto& e : named("server:status")) out.push_back(e.payload["status"]);
    return out;
  }
  // Texts of the console events, in order.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (auto& e : named("server:console")) out.push_back(e.payload["line"]["text"]);
    return out;
  }
  static size_t count(const std::vector<Event>& ev, const std::string& name) {
    size_t n = 0;
    for (const auto& e : ev) n += e.name == name;
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

inline std::string fakeServerPath() { return FAKE_GAME_SERVER; }

inline std::string readText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Polls a condition that no event announces (a file appearing, a process going away).
// A process that is gone or a zombie (an orphan nobody reaps here).
inline bool processGone(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  if (!f) return true;
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' ||
         stat[close + 2] == 'X';
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = database::DB::Open(tmp / "mavol.db");
    ASSERT_TRUE(opened) << opened.error().message;
    db = *opened;
    dir = serverFolder("1-test");
    makeManager();
  }

  void TearDown() override {
    mgr.reset();
    if (db) (void)db->Close();
  }

  void makeManager(ManagerOptions opts = {}) {
    mgr.reset();
    if (opts.killAfter == std::chrono::seconds(25)) opts.killAfter = 300ms;
    mgr = std::make_unique<Manager>(db, opts);
    mgr->SetEmitter([this](const std::string& n, const Json& p) { rec(n, p); });
  }

  // A server folder holding the fake game server.
  std::string serverFolder(const std::string& name) {
    std::string d = tmp / ("servers/" + name);
    std::filesystem::create_directories(d);
    std::filesystem::create_symlink(fakeServerPath(), d + "/fake_server");
    return d;
  }

  database::Game catalogueGame(const std::string& slug) {
    auto games = db->ListGames();
    for (const auto& g : *games)
      if (g.Slug == slug) return g;
    ADD_FAILURE() << "no game " << slug;
    return {};
  }

  // A game that runs the fake server with this launch template.
  database::Game fakeGame(const std::string& args, const std::string& slug = "minecraft-java",
                          const std::string& stop = "stop") {
    database::Game g = catalogueGame(slug);
    g.ExecutableLinux = "fake_server";
    g.LaunchArgs = args;
    g.StopCommand = stop;
    return g;
  }

  database::Server makeServer(const std::string& name = "Test server",
                              const std::string& slug = "minecraft-java") {
    database::Server s;
    s.Name = name;
    s.GameID = catalogueGame(slug).ID;
    s.Directory = dir;
    s.Port = 25565;
    auto created = db->CreateServer(s);
    EXPECT_TRUE(created) << created.error().message;
    return *created;
  }

  std::string storedStatus(int64_t id) { return db->GetServer(id)->Status; }

  // The exit watcher writes its activity line after the console line tests wait for.
  bool logged(const std::string& message) {
    return eventually([&] {
      auto logs = db->RecentLogs(50);
      for (const auto& l : *logs)
        if (l.Message == message) return true;
      return false;
    });
  }

  // The exit has been handled completely: its last event was sent.
  bool waitExitHandled(int64_t id = 0) {
    return rec.waitFor([id](const auto& ev) {
      for (const auto& e : ev) {
        if (id != 0 && e.payload["serverId"] != id) continue;
        if (e.name == "server:crash") return true;
        if (e.name == "server:console" && e.payload["line"]["text"] == "Mavol: server stopped.")
          return true;
      }
      return false;
    });
  }

  mavol::testing::TempDir tmp;
  std::shared_ptr<database::DB> db;
  std::string dir;
  Recorder rec;
  std::unique_ptr<Manager> mgr;
};

}  // namespace mavol::process::testing
