#pragma once
// An App started on a temporary data directory with an administrator signed in, a game whose
// executable is the fake game server linked into each server folder, and helpers to wait on
// what the real child processes do.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "app/app_fixture.hpp"
#include "app/made_records.hpp"
#include "database/db.hpp"
#include "process/manager.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"

namespace mavol::testing {

using namespace std::chrono_literals;

template <class R>
std::string errorOf(const R& r) {
  return r ? std::string() : r.error().message;
}

// Why a claim through the core was not granted (its error or its refusal); "" when it was.
inline std::string refusalOf(const Result<app::Core::ClaimedServer>& c) {
  if (!c) return c.error().message;
  return c->granted() ? std::string() : c->refusal();
}

// A copy import's record for the server, as its import would have written it, this process its
// owner: while it stands, the server counts as being imported.
inline app::MadeRecord copyImportOf(const database::Server& s) {
  app::MadeRecord r = app::newMadeRecord(app::kMadeImport);
  r.id = s.ID;
  r.name = s.Name;
  r.mode = "copy";
  r.target = s.Directory;
  return r;
}

inline void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

class AppServers : public StartedApp {
 protected:
  void SetUp() override {
    StartedApp::SetUp();
    signIn("admin");
  }

  void signIn(const std::string& role) {
    database::User u;
    u.ID = 1;
    u.Username = role == "admin" ? "alice" : "oscar";
    u.Role = role;
    app.core.setUser(u);
  }

  database::Game catalogueGame(const std::string& slug) {
    auto games = app.core.db->ListGames();
    if (games)
      for (const auto& g : *games)
        if (g.Slug == slug) return g;
    ADD_FAILURE() << "no game " << slug;
    return {};
  }

  // A game run by the fake game server with these arguments; "Server is ready" makes it running.
  database::Game fakeGame(const std::string& args, const std::string& slug = "fake-game") {
    database::Game g;
    g.Name = "Fake game " + slug;
    g.Slug = slug;
    g.ExecutableLinux = "fake_server";
    g.LaunchArgs = args;
    g.StopCommand = "stop";
    g.DefaultPort = 4242;
    g.ConsoleReadyRegex = "Server is ready";
    auto created = app.core.db->CreateGame(g);
    EXPECT_TRUE(created) << errorOf(created);
    return created ? *created : g;
  }

  // A server of the game, created through the app, with the fake server linked into its folder.
  database::Server fakeServer(const database::Game& game, const std::string& name = "Fake") {
    app::NewServerInput in;
    in.Name = name;
    in.GameID = game.ID;
    auto s = app.servers.CreateServer(in);
    EXPECT_TRUE(s) << errorOf(s);
    if (!s) return {};
    std::filesystem::create_symlink(FAKE_GAME_SERVER, s->Directory + "/fake_server");
    return *s;
  }

  int countEvents(const std::string& name, const std::function<bool(const Json&)>& match) {
    std::lock_guard lock(shell.mu);
    int n = 0;
    for (const auto& [ev, payload] : shell.events) n += ev == name && match(payload);
    return n;
  }
  int statusEvents(int64_t id, const std::string& status) {
    return countEvents("server:status", [&](const Json& p) {
      return p.value("serverId", int64_t{0}) == id && p.value("status", "") == status;
    });
  }
  bool waitStatus(int64_t id, const std::string& status, int times = 1) {
    return eventually([&] { return statusEvents(id, status) >= times; });
  }
  bool waitStopped(int64_t id) {
    return eventually([&] { return !app.core.pm->IsRunning(id); });
  }
  int serverEvents(int64_t id, const std::string& kind) {
    auto series = app.core.db->Metrics(id, 0);
    int n = 0;
    if (series)
      for (const auto& e : series->Events) n += e.Kind == kind;
    return n;
  }
};

}  // namespace mavol::testing
